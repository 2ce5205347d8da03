#pragma once

// The entity "MOSourceFolder": its stored attributes and relationships, declared once below
// (see MOObject.h for the form), and its operations.

#include "model/MOObject.h"

namespace nl {

// clang-format off
#define NL_ATTRIBUTES_MOSourceFolder(X) \
    X(uuid, Uuid, String, (), schema::indexed) \
    X(createdDate, CreatedDate, Date, (), schema::none) \
    X(bookmarkData, BookmarkData, Binary, (), schema::none) \
    X(options, Options, Integer16, (0), schema::none) \
    X(autoImportDate, AutoImportDate, Date, (), schema::none) \
    X(autoImportAlbumUUID, AutoImportAlbumUUID, String, (), schema::none) \
    X(autoImportStackUUID, AutoImportStackUUID, String, (), schema::none) \
    X(autoImportFolderUUID, AutoImportFolderUUID, String, (), schema::none)
#define NL_RELATIONSHIPS_MOSourceFolder(X) \
    X(masters, Masters, MOMaster, sourceFolder, ToMany, Nullify, generated)
// clang-format on

class MOSourceFolder : public MOObject {
public:
    NL_ENTITY(MOSourceFolder, MOObject)

    // Source folders (MOSourceFolder.cpp).
    using Accessor = std::function<void(const QUrl& url)>;
    static std::shared_ptr<MOSourceFolder>
    sourceFolderWithUUID(const QString& uuid, const std::shared_ptr<graph::Context>& context);
    // A read-only bookmark of the folder, or a minimal one when that cannot be made.
    [[nodiscard]] static Expected<QByteArray> bookmarkDataForURL(const QUrl& url);
    // Every source folder that has a path, by that path (the recorded one when it does not
    // resolve). Any thread.
    static std::map<QString, std::shared_ptr<MOSourceFolder>>
    sourceFoldersDictionary(const std::shared_ptr<graph::Context>& context);
    static std::shared_ptr<MOSourceFolder>
    sourceFolderWithURL(const QUrl& url, const std::shared_ptr<graph::Context>& context);
    // The folder's URL now, refreshing a stale bookmark (stored unless the document is locked);
    // a refreshed folder takes its masters along (followMovedMasters).
    QUrl resolveURL();
    // Points each master whose file is no longer where it was recorded at the file of the same
    // name in `folderPath` when that is the recorded file itself (same device and inode), with
    // undo off; answers how many moved. Called when the folder is found elsewhere.
    int followMovedMasters(const QString& folderPath);
    QString path();
    QString name();
    bool isAvailable();
    // The accessor runs under coordinated access; a folder that does not resolve is an error
    // (Cocoa code 4) and the accessor does not run.
    [[nodiscard]] Expected<void> coordinateReadingWithOptions(int options, const Accessor& accessor);
    [[nodiscard]] Expected<void> coordinateWritingWithOptions(int options, const Accessor& accessor);
    // Points the folder at a new place (an undoable change) and its masters whose files are
    // missing at the files of the same name there, each only when that file's size and SHA-1 are
    // the recorded ones (read whole: call it off the GUI thread); any other stays missing, with a
    // log line.
    [[nodiscard]] Expected<void> relocateToURL(const QUrl& url);
    // With `recursive`, also every source folder below the current path; every folder is tried,
    // and the first failure is the answer.
    [[nodiscard]] Expected<void> relocateToURL(const QUrl& url, bool recursive);
};

} // namespace nl
