#include "widgets/FilePreview.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>

namespace nl {

QImage imageWithPreviewOfFileAtPath(const QString& path, QSize size, bool asIcon) {
    if (path.isEmpty() || size.isEmpty()) {
        return {};
    }
    if (!asIcon) {
        QImageReader reader(path);
        reader.setAutoTransform(true);
        const QSize full = reader.size();
        if (reader.canRead() && full.isValid() && !full.isEmpty()) {
            // Never larger than asked, never larger than the image.
            QSize scaled = full.scaled(size, Qt::KeepAspectRatio);
            if (scaled.width() > full.width() || scaled.height() > full.height()) {
                scaled = full;
            }
            reader.setScaledSize(scaled.expandedTo(QSize(1, 1)));
            QImage image = reader.read();
            if (!image.isNull()) {
                return image;
            }
        }
    }
    const QIcon icon = QFileIconProvider().icon(QFileInfo(path));
    return icon.pixmap(size).toImage();
}

} // namespace nl
