#pragma once

// NoteManager: the rich-text notes of a library's folders and versions. Notes live outside the
// store, one RTF file per UUID inside the package: "Notes/<first two characters>/<uuid>.rtf". A
// note exists exactly when its file does; an empty note has no file. Every access is coordinated
// through the library document; writes replace the file atomically, so a failed write leaves the
// old note. Folders below "Notes" are made when a note is first written there and never removed.
//
// Only a canonical UUID text names a path (see MOMaster::isCanonicalUUID): any other uuid, such as
// one from a damaged or foreign store, gets no path and one log line, so no note operation reaches
// outside the notes folder.
//
// The document makes one manager and keeps it for its life; the manager holds a weak link back
// and forms its paths afresh on every call. What it learns of a note's existence it keeps: hasNote
// looks at the disk once per UUID, and the manager's own writes, removals and copies keep the
// answer right afterwards, so that a view asking for thousands of versions at each reload costs no
// disk look. While the document is open its notes change only through its manager (the purge of
// the trash and the compaction remove the notes of objects that are gone for good). Any thread
// may call it: a lock guards what it knows, and the document's coordination orders the file
// accesses. Failures write one line to the developer log ("Error while reading notes '…': …" and
// the like) and are handed back.

#include "foundation/text/AttributedString.h"
#include "platform/Error.h"

#include <memory>
#include <mutex>
#include <optional>

#include <QHash>
#include <QString>
#include <QUrl>

namespace nl {

class LibraryOwner;

class NoteManager {
public:
    explicit NoteManager(const std::shared_ptr<LibraryOwner>& document);

    std::shared_ptr<LibraryOwner> libraryDocument() const { return m_document.lock(); }

    // The note file's URL; empty when the document has no package (without a log line) or the uuid
    // is not canonical (with one).
    QUrl noteURL(const QString& uuid) const;
    // Whether the note file exists: looked at on the disk the first time a UUID is asked for.
    bool hasNote(const QString& uuid) const;
    // The note; a missing file fails with Cocoa error 260, a damaged one with 259.
    [[nodiscard]] Expected<AttributedString> readNote(const QString& uuid) const;
    // Writes the note, or removes its file when the note is empty (nothing to do when there is none).
    [[nodiscard]] Expected<void> writeNote(const AttributedString& note, const QString& uuid) const;
    // Copies the source's note file to a new UUID; an existing destination is left alone and the
    // copy fails (Cocoa error 516).
    [[nodiscard]] Expected<void> duplicateNote(const QString& sourceUUID,
                                               const QString& destinationUUID) const;

private:
    // A note of `uuid` now exists, or not; nullopt after a failed write or removal, which leaves
    // the file as the disk knows it.
    void know(const QString& uuid, std::optional<bool> exists) const;

    std::weak_ptr<LibraryOwner> m_document;
    mutable std::mutex m_knownMutex;
    mutable QHash<QString, bool> m_known; // by UUID: whether its note file exists
};

} // namespace nl
