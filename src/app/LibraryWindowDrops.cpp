// The library window takes image files and folders dropped from the file manager and imports them
// where they lie (folders with their subfolders, watched), from their common folder.

#include "app/LibraryWindowController.h"
#include "document/ImportService.h"
#include "document/LibraryDocument.h"
#include "image/TypeIdentifiers.h"

#include <QDir>
#include <QFileInfo>
#include <QMimeData>

namespace nl::app {

// ---- Dropped files ----

bool LibraryWindowController::isFolderDrop(const QString& path) {
    const QFileInfo info(path);
    return info.isDir() && !type_identifiers::isPackage(path);
}

bool LibraryWindowController::isImageDrop(const QString& path) {
    return QFileInfo(path).isFile() && document::ImportService::isImportableImageFile(path);
}

QString LibraryWindowController::commonDirectory(const QStringList& paths) {
    // Whole components: /a/b/x.fits and /a/bc/y.fits share /a, not /a/b.
    QStringList common;
    bool first = true;
    for (const QString& path : paths) {
        QStringList parts = QDir::cleanPath(path).split(QLatin1Char('/'));
        parts.removeLast(); // the file's folder, or a folder's parent
        if (first) {
            common = parts;
            first = false;
            continue;
        }
        qsizetype n = 0;
        while (n < common.size() && n < parts.size() && common[n] == parts[n])
            ++n;
        common = common.mid(0, n);
    }
    if (common.isEmpty())
        return first ? QString() : QStringLiteral("/");
    const QString joined = common.join(QLatin1Char('/'));
    return joined.isEmpty() ? QStringLiteral("/") : joined;
}

bool LibraryWindowController::canAcceptDrop(const QMimeData* data) {
    if (!data || !data->hasUrls())
        return false;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile() && (isFolderDrop(url.toLocalFile()) || isImageDrop(url.toLocalFile())))
            return true;
    return false;
}

bool LibraryWindowController::performDrop(const QList<QUrl>& urls) {
    track(QStringLiteral("File"), QStringLiteral("DnD Import Images"), urls.size());
    QList<QUrl> kept;
    QStringList paths;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile())
            continue;
        const QString path = url.toLocalFile();
        if (isFolderDrop(path) || isImageDrop(path)) {
            // Canonical, so that the items and their common folder agree whatever links led there.
            QString canonical = QFileInfo(path).canonicalFilePath();
            if (canonical.isEmpty())
                canonical = QDir::cleanPath(path);
            kept << QUrl::fromLocalFile(canonical);
            paths << canonical;
        }
    }
    const auto doc = m_document.lock();
    if (kept.isEmpty() || !doc)
        return false;
    const QVariantMap options{
        {QStringLiteral("add"), false},
        {QStringLiteral("recursive"), true},
        {QStringLiteral("watch"), true},
        {QStringLiteral("stack"), false},
        {QStringLiteral("attach"), true},
        {QStringLiteral("directoryURL"), QUrl::fromLocalFile(commonDirectory(paths))},
    };
    if (importDropped)
        return importDropped(kept, options);
    const auto service = doc->libraryImportService();
    if (!service)
        return false;
    service->importImages(std::vector<QUrl>(kept.begin(), kept.end()), options, {});
    return true;
}

} // namespace nl::app
