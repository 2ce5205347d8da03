#include "platform/graph/ReadOnlyStoreFile.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

namespace nl::graph {

namespace {

// The header of a write-ahead log (its salts change whenever the log restarts); empty when there
// is none that holds anything.
QByteArray walHeader(const QString& walPath) {
    QFile wal(walPath);
    if (!wal.open(QIODevice::ReadOnly))
        return {};
    const QByteArray header = wal.read(32);
    return header.size() == 32 ? header : QByteArray();
}

QByteArray fileUri(const QString& path, const QString& query) {
    QUrl url = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath());
    url.setQuery(query);
    return url.toEncoded();
}

} // namespace

ReadOnlyStoreFile::ReadOnlyStoreFile(const QString& path) {
    const QString wal = path + QStringLiteral("-wal");
    const auto copyFile = [&](const QString& from, const QString& to) {
        QFile::remove(to);
        if (!QFile::copy(from, to)) {
            m_error =
                QStringLiteral("The store could not be copied to be read: '%1' could not be read").arg(from);
            return false;
        }
        // The copy is ours to read through its log, whatever the original allowed.
        QFile::setPermissions(to, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return true;
    };
    for (int attempt = 0; attempt < 5; ++attempt) {
        const QByteArray header = walHeader(wal);
        if (header.isEmpty()) {
            m_copy.reset();
            m_uri = fileUri(path, QStringLiteral("mode=ro&immutable=1"));
            return;
        }
        if (!m_copy) {
            m_copy = std::make_unique<QTemporaryDir>();
            if (!m_copy->isValid()) {
                m_error = QStringLiteral("No private folder to read a copy of the store in: %1")
                              .arg(m_copy->errorString());
                return;
            }
        }
        // The file before its log: a log not restarted meanwhile still holds every page folded
        // into the file while it was copied.
        const QString copy = m_copy->filePath(QFileInfo(path).fileName());
        if (!copyFile(path, copy))
            return;
        if (!copyFile(wal, copy + QStringLiteral("-wal"))) {
            if (QFileInfo::exists(wal))
                return;
            m_error.clear(); // folded in and removed meanwhile: the file alone is whole
            continue;
        }
        if (walHeader(wal) == header) {
            m_uri = fileUri(copy, QStringLiteral("mode=ro"));
            return;
        }
    }
    m_error = QStringLiteral("The store kept changing while it was copied to be read");
}

ReadOnlyStoreFile::~ReadOnlyStoreFile() = default;

} // namespace nl::graph
