#pragma once

// What nl-library does, as functions: make a new library package, describe one, and check one
// (the package layout, the names of managed files, the items named by a UUID no record of the
// store carries, the store's metadata and SQLite's own integrity check). Checking and describing
// never write to the package and never take its lock.

#include "platform/Error.h"

#include <QString>
#include <QStringList>

namespace nl::librarytool {

[[nodiscard]] Expected<void> createLibrary(const QString& path);
// "key: value" lines: the store's metadata, who holds the lock, and the objects per entity.
[[nodiscard]] Expected<QStringList> describeLibrary(const QString& path);
// Every problem found, one line each; empty when the package is sound.
QStringList checkLibrary(const QString& path);

} // namespace nl::librarytool
