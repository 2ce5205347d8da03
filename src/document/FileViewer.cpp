/*
 * Shows a path in the desktop's file manager through the installed handler, and opens the
 * containing folder when there is no handler or it answers false. Both replaceable functions sit
 * in function-local statics behind one mutex. A path below a folder that cannot be entered is
 * first replaced by that folder.
 */
#include "document/FileViewer.h"

#include "foundation/system/NativeNames.h"
#include "platform/DeveloperLog.h"

#include <mutex>
#include <unistd.h>

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace nl::document::fileviewer {
namespace {

std::mutex& mutex() {
    static std::mutex m;
    return m;
}
Handler& installed() {
    static Handler h;
    return h;
}
std::function<bool(const QString&)>& openFolder() {
    static std::function<bool(const QString&)> h;
    return h;
}

} // namespace

QString reachableItem(const QString& path) {
    if (!path.startsWith(u'/'))
        return path;
    const QStringList parts = QFileInfo(path).absoluteFilePath().split(u'/', Qt::SkipEmptyParts);
    QString folder;
    // The last component is left out, since only the folders above the item are tested. For
    // /a/b/c.jpg these are /a, then /a/b.
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        folder += u'/' + parts[i];
        if (::access(nativeName(folder).constData(), X_OK) != 0)
            return folder;
    }
    return path;
}

void setShowItemHandler(Handler handler) {
    std::lock_guard lock(mutex());
    installed() = std::move(handler);
}

void setOpenFolderHandlerForTesting(std::function<bool(const QString&)> handler) {
    std::lock_guard lock(mutex());
    openFolder() = std::move(handler);
}

bool showItemInFolder(const QString& path) {
    Handler handler;
    std::function<bool(const QString&)> folderHandler;
    {
        // Copied under the lock and called after it, so a handler may install another one without
        // locking this mutex twice.
        std::lock_guard lock(mutex());
        handler = installed();
        folderHandler = openFolder();
    }
    // Inside a folder the user may not enter the file manager can show nothing: that folder is
    // shown instead.
    const QString item = reachableItem(path);
    if (handler && handler(item))
        return true;
    const QString folder = QFileInfo(item).absolutePath();
    const bool opened = folderHandler ? folderHandler(folder) : QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    if (!opened)
        devlog::error(QStringLiteral("Unable to show '%1' in its folder").arg(path));
    return opened;
}

} // namespace nl::document::fileviewer
