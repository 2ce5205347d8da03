#pragma once

// The entity "MOFile" (abstract): its stored attributes and relationships, declared once below
// (see MOObject.h for the form), and its operations.

#include "model/MOObject.h"

#include <optional>

namespace nl {

class Progress;

// clang-format off
#define NL_ATTRIBUTES_MOFile(X) \
    X(uuid, Uuid, String, (), schema::indexed) \
    X(createdDate, CreatedDate, Date, (), schema::none) \
    X(bookmarkData, BookmarkData, Binary, (), schema::none) \
    X(isManaged, IsManaged, Boolean, (false), schema::none) \
    X(dataHash, DataHash, String, (), schema::none) \
    X(fileSize, FileSize, Integer64, (0), schema::none) \
    X(fileModifiedDate, FileModifiedDate, Date, (), schema::none) \
    X(fileCreatedDate, FileCreatedDate, Date, (), schema::none)
#define NL_RELATIONSHIPS_MOFile(X)
// clang-format on

class MOFile : public MOObject {
public:
    NL_ENTITY(MOFile, MOObject)

    // File references (MOFile.cpp). Reading options are accepted for the document's sake;
    // the process's coordinator knows only reading and writing.
    using Accessor = std::function<void(const QUrl& url)>;
    // A bookmark in the form the managed flag selects: relative to the package for a managed
    // file, an absolute read-only one otherwise.
    [[nodiscard]] static Expected<QByteArray>
    bookmarkDataForURL(const QUrl& url, const std::shared_ptr<graph::Context>& context);
    [[nodiscard]] static Expected<QByteArray>
    bookmarkDataForURL(const QUrl& url, const QUrl& documentURL, bool managed,
                       const std::shared_ptr<graph::Context>& context);
    // The file's URL now, refreshing a stale bookmark (stored unless the document is locked or in
    // viewing mode); an empty URL when it does not resolve. Any thread.
    QUrl resolveURL();
    QUrl resolveURL(const QUrl& packageURL);
    // The resolved path, or the one recorded in the bookmark; empty without either.
    QString path();
    QString name();
    // Why the file cannot be read now, as the canvas says it (foundation::fileReadError): missing
    // when it does not resolve (Cocoa 4) or nothing, or no file, is there (Cocoa 260); refused
    // (permissions and the like) when it is there; none when it opens for reading.
    std::optional<Error> readError();
    // Whether an error of readError says the file is missing rather than refused.
    static bool isMissingError(const Error& error);
    // No readError; and its missing kind, which Locate Missing Master mends.
    bool isAvailable();
    bool isMissing();
    // Size, modification and creation time against the stored ones (times in milliseconds; a
    // creation time missing on either side is no difference). Never reads the contents.
    bool isModified();
    // Re-reads size, times and, for an unmanaged regular file, the digest. Any thread; the file is
    // read on a global queue, never on the context's (the GUI thread's, for the main context), and
    // the returned progress counts the bytes hashed (cancelling it stops the reading). The values
    // go to the object of the same ID, fetched again on the context's queue, and the completion
    // runs there after them (at once when the object has no context). It gets an error, and
    // nothing changes, when the file does not resolve (Cocoa 4), its attributes or contents cannot
    // be read, the object was deleted meanwhile (Cocoa 4), or the progress was cancelled or the
    // object linked to another file meanwhile (Error::cancelled()).
    using SyncCompletion = std::function<void(Expected<void>)>;
    std::shared_ptr<Progress> syncFile(SyncCompletion completion);
    // Runs the accessor under coordinated access to the file; an error (Cocoa code 4 when the
    // file does not resolve) means the accessor did not run.
    [[nodiscard]] Expected<void> coordinateReadingWithOptions(int options, const Accessor& accessor);
    [[nodiscard]] Expected<void> coordinateWritingWithOptions(int options, const Accessor& accessor);
    // Every file of the context resolved against a package (unresolved ones left out), by uuid.
    static std::map<QString, QUrl> resolveURLs(const QUrl& packageURL,
                                               const std::shared_ptr<graph::Context>& context);
    // New bookmarks against a new package for the files named, then a save. A file whose new
    // bookmark cannot be made keeps its old one; a failing save is the error.
    [[nodiscard]] static Expected<void>
    updateBookmarkDataForURLs(const std::map<QString, QUrl>& urls, const QUrl& documentURL,
                              const std::shared_ptr<graph::Context>& context);
};

} // namespace nl
