#pragma once

// The pictures of the library tree's rows: our own icon set (":/navigators/symbols/<name>.svg",
// named as MOFolder::symbol() names them, plus "photo.on.rectangle" for "All Images" and
// "lock.fill" for the lock drawn over locked folders), drawn in the sidebar's accent colour.
// installFolderSymbols() makes it MOFolder's symbol image provider. Images are made once per name
// and shared; any thread.

#include <QImage>
#include <QString>

namespace nl::navigators {

inline constexpr int folderSymbolExtent = 32; // pixels of a symbol image

// The symbol's image; a null image for a name the set lacks.
QImage folderSymbolImage(const QString& name);
// Installs folderSymbolImage as MOFolder's symbol image provider.
void installFolderSymbols();

} // namespace nl::navigators
