#pragma once

// A picture of a file for previews and attachment lists: the image itself scaled to fit the size
// when an image reader takes the file, else the file's icon at that size.

#include <QImage>
#include <QSize>
#include <QString>

namespace nl {

// Null for an empty path. asIcon asks for the icon even when the file is an image. The icon
// needs a QGuiApplication.
QImage imageWithPreviewOfFileAtPath(const QString& path, QSize size, bool asIcon);

} // namespace nl
