#pragma once

// The entity "MOAttachmentFile", a sub-entity of "MOFile": its stored attributes and relationships, declared once below
// (see MOObject.h for the form), and its operations.

#include "model/MOFile.h"

namespace nl {

// clang-format off
#define NL_ATTRIBUTES_MOAttachmentFile(X)
#define NL_RELATIONSHIPS_MOAttachmentFile(X) \
    X(folders, Folders, MOFolder, attachments, ToMany, Nullify, generated) \
    X(versions, Versions, MOVersion, attachments, ToMany, Nullify, generated)
// clang-format on

class MOAttachmentFile : public MOFile {
public:
    NL_ENTITY(MOAttachmentFile, MOFile)

    // Attachments (MOAttachmentFile.cpp): files and packages attached to folders and versions,
    // embedded (copied into "Attachments/<first two>/<uuid>/<name>" in the package) or linked
    // (bookmarked where they lie), found again by the digest of their content.
    //
    // The attachment for the file or package at the URL: an existing one with the same digest
    // (embedded: any; linked: the one whose file is at the same path), else a new one. Null after
    // a log line when the item cannot be read, is neither a regular file nor a package (a plain
    // folder, a link), or cannot be copied or bookmarked; nothing is inserted then, and nothing
    // is left in the package. The caller adds its folders or versions. Any thread.
    static std::shared_ptr<MOAttachmentFile> fileWithURL(const QUrl& url, bool isManaged,
                                                         const std::shared_ptr<graph::Context>& context);
    // The same with the digest of the item taken before (dataHashForURL, on a worker): what is
    // left is the lookup, the copy or the bookmark, and the insertion, so that linking can run on
    // the main context's queue without reading the whole file there.
    static std::shared_ptr<MOAttachmentFile> fileWithURL(const QUrl& url, bool isManaged, const QString& dataHash,
                                                         const std::shared_ptr<graph::Context>& context);
    // Every attachment of the context with the digest and managed flag. Any thread.
    static std::vector<std::shared_ptr<MOAttachmentFile>>
    filesWithDataHash(const QString& dataHash, bool isManaged,
                      const std::shared_ptr<graph::Context>& context);
    // The digest stored in dataHash, as 40 lower-case hex digits, read in pieces. A regular file:
    // the SHA-1 of its bytes. A package: the SHA-1 over its regular files (hidden ones too, links
    // not followed) in the byte order of their paths relative to the package, each fed as the
    // path's length (8 bytes, big-endian), the path (UTF-8, "/" between components), the file's
    // size (8 bytes, big-endian) and its bytes; an empty package gets the SHA-1 of no bytes.
    // Anything else is an error. Failures are logged.
    [[nodiscard]] static Expected<QString> dataHashForURL(const QUrl& url);
    // A folder counts as a package (one document) when its extension, in any case, is in this
    // table: application and code bundles (app, bundle, framework, plugin), rich text with
    // attachments (rtfd), office documents (pages, key, numbers), media projects (fcpbundle,
    // logicx, band), disk-image bundles (sparsebundle), photo libraries (photoslibrary) and this
    // program's own libraries (nightloom).
    static const QStringList& packageExtensions();
    static bool isPackageURL(const QUrl& url);

    // "Attachments/<first two>/<uuid>" in the package. Only a canonical UUID text names a path: any
    // other uuid gets an empty URL and a log line. On the context's queue.
    QUrl attachmentContainerURL() const;
    // Creates the container with its missing parents; NO after a log line on failure.
    bool createAttachmentContainerFolders() const;
    // Detaching: each removes its owners, then conditionallyRemoveAttachment. On the context's queue.
    void removeAttachmentFromFolder(const std::shared_ptr<MOFolder>& folder);
    void removeAttachmentFromVersions(const std::vector<std::shared_ptr<MOVersion>>& versions);
    // Without folders and versions: deletes the attachment; an embedded copy leaves the disk once
    // the deletion is saved and no undo can bring the attachment back (PendingFileRemovals).
    void conditionallyRemoveAttachment();
    // conditionallyRemoveAttachment for every attachment of the context that no folder and no
    // version holds (left behind by deletions that did not let go of their attachments); the
    // number deleted. On the context's queue.
    static int removeUnheldAttachments(const std::shared_ptr<graph::Context>& context);
};


} // namespace nl
