/*
 * Maps the format names of Qt's image plugins to type identifiers and builds the list of readable
 * types from them. The list takes the formats Qt reports at the time of the call, then the camera
 * raw types, then the four astronomical formats.
 */
#include "image/engine/NLITypeIdentifiers.h"

#include "image/TypeIdentifiers.h"

#include <QImageReader>

namespace nl {

QString NLITypeIdentifierForImageFormat(const QByteArray& format) {
    // Several names may share one identifier, as "jpg" and "jpeg" do. A plugin format without a
    // row here is left out of NLIReadableTypeIdentifiers().
    static const struct {
        const char* format;
        const char* identifier;
    } table[] = {
        {"jpeg", "public.jpeg"},
        {"jpg", "public.jpeg"},
        {"png", "public.png"},
        {"tiff", "public.tiff"},
        {"tif", "public.tiff"},
        {"gif", "com.compuserve.gif"},
        {"bmp", "com.microsoft.bmp"},
        {"ico", "com.microsoft.ico"},
        {"cur", "com.microsoft.cur"},
        {"webp", "org.webmproject.webp"},
        {"heic", "public.heic"},
        {"heif", "public.heif"},
        {"jp2", "public.jpeg-2000"},
        {"icns", "com.apple.icns"},
        {"tga", "com.truevision.tga-image"},
        {"pbm", "public.pbm"},
        {"pgm", "public.pgm"},
        {"ppm", "public.ppm"},
        {"xbm", "public.xbitmap-image"},
        {"svg", "public.svg-image"},
    };
    // The rows are in lower case, so "PNG" matches only after this conversion.
    const QByteArray lower = format.toLower();
    for (const auto& entry : table)
        if (lower == entry.format)
            return QString::fromLatin1(entry.identifier);
    return {};
}

QStringList NLIReadableTypeIdentifiers() {
    QStringList identifiers;
    for (const QByteArray& format : QImageReader::supportedImageFormats()) {
        const QString identifier = NLITypeIdentifierForImageFormat(format);
        // An empty identifier means the table has no row for the format. The second test drops
        // aliases: "tif" and "tiff" add a single "public.tiff", at the place of whichever comes
        // first.
        if (!identifier.isEmpty() && !identifiers.contains(identifier))
            identifiers.append(identifier);
    }
    // The camera raw decoder is part of the system reader.
    for (const QString& identifier : type_identifiers::cameraRawTypeIdentifiers()) {
        if (!identifiers.contains(identifier))
            identifiers.append(identifier);
    }
    // Appended without the duplicate test, which keeps these four at the end in a fixed order.
    identifiers << NLITypeIdentifierFITS << NLITypeIdentifierSBIG << NLITypeIdentifierXISF
                << NLITypeIdentifierKXIF;
    return identifiers;
}

} // namespace nl
