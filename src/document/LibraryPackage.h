#pragma once

// The library package on disk: a directory "<name>.nllibrary" (type
// "com.quillfern.nightloom.library") with the store "StoreContent/persistentStore", the lock file
// beside it, and the folders of managed files "Masters", "Versions", "Attachments" and "Notes",
// each holding "<first two characters of a UUID>/<UUID>".
//
// A new package is built in a hidden sibling folder and renamed into place without replacing
// anything, so a crash leaves either no package or a whole one. Any thread.

#include "platform/Error.h"

#include <functional>

#include <QString>
#include <QStringList>

namespace nl::document::package {

inline const QString typeIdentifier = QStringLiteral("com.quillfern.nightloom.library");
inline const QString typeName = QStringLiteral("Nightloom Library");
inline const QString extension = QStringLiteral("nllibrary");
inline const QString storeFolder = QStringLiteral("StoreContent");
inline const QString storeFile = QStringLiteral("persistentStore");
// The process lock (QLockFile) inside the store folder.
inline const QString lockFile = QStringLiteral("persistentStore.lock");
// Store metadata keys.
inline const QString creatorVersionKey = QStringLiteral("creatorVersion");
inline const QString documentLockedKey = QStringLiteral("documentLocked");

// The folders of managed files, in the order a copy visits them.
QStringList managedFolders();

QString storePath(const QString& packagePath);
QString lockFilePath(const QString& packagePath);

// Whether the folder at the path is a library package: a folder named "<name>.nllibrary" (in any
// case), or one holding the store folder "StoreContent", as a package renamed by hand does. Links
// are followed. The one rule of what a library package is, for opening, importing and watching.
bool isLibraryPackage(const QString& path);
// The library package that is the folder or holds it, the nearest one going up the path; empty
// when it lies in none. `canonicalPath` has its links resolved already.
QString enclosingLibraryPackage(const QString& canonicalPath);

// Whether the text is a UUID as the model writes it (36 characters, hex digits and four dashes).
bool isCanonicalUUID(const QString& uuid);
// "<package>/<folder>/<first two>/<uuid>"; empty (and a log line) for a UUID that is not
// canonical text, so that a damaged store can never name a path outside its folder.
QString objectFolderPath(const QString& packagePath, const QString& folder, const QString& uuid);

// Builds a new package at `path` (which must not exist) with an empty store made by `populate`,
// in a hidden sibling folder renamed into place. Fails when anything exists at `path`.
[[nodiscard]] Expected<void>
createPackage(const QString& path, const std::function<Expected<void>(const QString& storePath)>& populate);

// Renames without ever replacing an existing item (fails with EEXIST instead).
[[nodiscard]] Expected<void> renameNoReplace(const QString& from, const QString& to);

} // namespace nl::document::package
