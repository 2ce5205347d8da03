#include "document/FileViewer.h"

#include "platform/DeveloperLog.h"

#include <mutex>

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
        std::lock_guard lock(mutex());
        handler = installed();
        folderHandler = openFolder();
    }
    if (handler && handler(path))
        return true;
    const QString folder = QFileInfo(path).absolutePath();
    const bool opened = folderHandler ? folderHandler(folder) : QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    if (!opened)
        devlog::error(QStringLiteral("Unable to show '%1' in its folder").arg(path));
    return opened;
}

} // namespace nl::document::fileviewer
