#pragma once

// Where the ephemeris data files (planetary series, minor-planet information and element files)
// are found. A file named N (no extension) is taken from the folder "Catalogs" of the program's
// resource folder (platform/Bundle.h); when that has none, from "Catalogs" inside the user's
// application data folder (QStandardPaths::AppDataLocation), if the file is readable there.
//
// Tests replace the whole search list with setSearchFoldersForTesting (or move the resource
// folder with bundle::setResourceDirectory).
//
// Thread-safe: every function may be called from any thread.

#include <QString>
#include <QStringList>

namespace nl::ephemeris_data {

// The folders searched, in order.
QStringList searchFolders();

// The path of the readable data file `name` in the first search folder that has it, or an empty
// string. The name must be one plain file name: one with a path separator, "." or ".." finds
// nothing.
QString pathForDataFile(const QString& name);

// Searches exactly these folders instead of the defaults; an empty list restores the defaults.
void setSearchFoldersForTesting(const QStringList& folders);

} // namespace nl::ephemeris_data
