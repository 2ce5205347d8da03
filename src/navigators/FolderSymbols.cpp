/*
 * Draws SVG symbols from the program's resources as square, accent-coloured images and gives
 * MOFolder that function as its image provider. Finished images stay in a table that lives as long
 * as the program.
 */
#include "navigators/FolderSymbols.h"

#include "model/MOFolder.h"

#include <map>
#include <mutex>

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

namespace nl::navigators {

QImage folderSymbolImage(const QString& name) {
    static std::mutex mutex;
    static std::map<QString, QImage> cache;
    // Held while drawing too, so two threads asking for the same new name cannot both render it.
    const std::lock_guard lock(mutex);
    if (const auto found = cache.find(name); found != cache.end())
        return found->second;
    QImage image;
    QFile file(QStringLiteral(":/navigators/symbols/%1.svg").arg(name));
    if (!name.contains(u'/') && file.open(QIODevice::ReadOnly)) {
        QSvgRenderer renderer(file.readAll());
        if (renderer.isValid()) {
            image = QImage(folderSymbolExtent, folderSymbolExtent, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            renderer.render(&painter, QRectF(0, 0, folderSymbolExtent, folderSymbolExtent));
            // Tint: the symbol's coverage in the accent colour.
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(image.rect(), QColor(0x3b, 0x7d, 0xd8));
        }
    }
    // Failures are stored as null images, so a missing or invalid symbol is not tried again.
    cache.emplace(name, image);
    return image;
}

void installFolderSymbols() {
    MOFolder::setSymbolImageProvider([](const QString& name) { return folderSymbolImage(name); });
}

} // namespace nl::navigators
