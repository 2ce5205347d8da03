#pragma once

// Showing an item in the desktop's file manager ("Show in Folder"). The application installs a
// handler that asks the file manager over the session bus to select the item
// (org.freedesktop.FileManager1.ShowItems); without one, or when it fails, the item's folder is
// opened with the desktop's default handler. Main thread.

#include <functional>

#include <QString>

namespace nl::document::fileviewer {

// Answers whether the item was shown.
using Handler = std::function<bool(const QString& path)>;

// Null removes the handler.
void setShowItemHandler(Handler handler);
// For tests: replaces the fallback (QDesktopServices::openUrl of the folder); null restores it.
void setOpenFolderHandlerForTesting(std::function<bool(const QString& folder)> handler);

// The item itself, or the outermost folder on its path that the user may not enter.
QString reachableItem(const QString& path);

// The handler, else the folder that holds the item, for the reachable item above. Answers whether
// either was handed over (a false answer is logged; the caller tells the user).
bool showItemInFolder(const QString& path);

} // namespace nl::document::fileviewer
