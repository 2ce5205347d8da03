#pragma once

// "Show in Folder" through the desktop's file manager: org.freedesktop.FileManager1.ShowItems on
// the session bus opens the item's folder with the item selected. When no file manager offers
// the interface (not running and not activatable), the document layer's fallback opens the
// folder instead; when the call fails, the folder is opened here. Main thread.

#include <QString>
#include <QStringList>

namespace nl::app {

// Sends ShowItems for the files (as file URLs); NO when no file manager offers the interface.
bool showItemsWithFileManager(const QStringList& paths);
// Makes it the document layer's handler (document/FileViewer.h).
void installFileManagerShowItems();

} // namespace nl::app
