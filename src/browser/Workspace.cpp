#include "browser/Workspace.h"

#include "document/FileViewer.h"

#include <QDesktopServices>

namespace nl::browser {

std::shared_ptr<Workspace> Workspace::make() {
    return std::make_shared<Workspace>();
}

bool Workspace::openURL(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

Expected<void> Workspace::openFiles(const openwith::DesktopApplication& application,
                                    const QList<QUrl>& files) {
    return openwith::openFiles(application, files);
}

bool Workspace::showItemsInFolder(const QList<QUrl>& files) {
    bool shown = true;
    for (const QUrl& file : files)
        shown = document::fileviewer::showItemInFolder(file.toLocalFile()) && shown;
    return shown;
}

bool Workspace::hasDefaultApplication(const QUrl& file) {
    const QString type = fileType(file);
    return !type.isEmpty() && hasDefaultApplicationForType(type);
}

QString Workspace::fileType(const QUrl& file) {
    return openwith::mimeTypeForFile(file);
}

bool Workspace::hasDefaultApplicationForType(const QString& type) {
    return openwith::defaultApplicationForMimeType(type).has_value();
}

} // namespace nl::browser
