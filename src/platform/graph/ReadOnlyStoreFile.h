#pragma once

#include <memory>

#include <QByteArray>
#include <QString>

class QTemporaryDir;

namespace nl::graph {

// A store file as SQLite reads it (SQLITE_OPEN_READONLY | SQLITE_OPEN_URI) without making,
// changing or leaving a file beside it, for a look from outside: a check, the metadata. With no
// write-ahead log beside the file, or one that holds nothing (a clean close), the file alone is
// the whole store and is read in place as immutable. Read in place through a log, SQLite would
// open the log's shared-memory file for writing and rebuild it, or make one where it is missing,
// even in a read-only folder as root; so the file and its log are copied into a private folder
// of this object's and the copy is read. A log folded in and restarted while it was copied (by
// a process that has the store open) has the copy taken again.
class ReadOnlyStoreFile {
public:
    explicit ReadOnlyStoreFile(const QString& path);
    ~ReadOnlyStoreFile();
    ReadOnlyStoreFile(const ReadOnlyStoreFile&) = delete;
    ReadOnlyStoreFile& operator=(const ReadOnlyStoreFile&) = delete;

    // What to open; empty when the copy could not be made (error() says why).
    const QByteArray& uri() const { return m_uri; }
    const QString& error() const { return m_error; }

private:
    std::unique_ptr<QTemporaryDir> m_copy;
    QByteArray m_uri;
    QString m_error;
};

} // namespace nl::graph
