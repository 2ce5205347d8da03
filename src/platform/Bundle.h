#pragma once

// The application's resources: the one folder that holds what the program ships beside its
// executable (catalog files, property lists). By default it is the executable's folder; the
// environment variable NIGHTLOOM_RESOURCES or `setResourceDirectory` (for tests) chooses another.
//
// Thread-safe: every function may be called from any thread.

#include <QString>

namespace nl::bundle {

// The resource folder, without a trailing slash.
QString resourceDirectory();
// Makes the resource folder `path`; an empty path restores the default.
void setResourceDirectory(const QString& path);

// The path of resource `name`.`extension` in `subdirectory` of the resource folder (no
// subdirectory when empty), or an empty string when no such file exists. The name is taken as
// one plain file name: a name with a path separator or "." / ".." finds nothing.
QString pathForResource(const QString& name, const QString& extension, const QString& subdirectory = {});

} // namespace nl::bundle
