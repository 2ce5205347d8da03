/*
 * Checks the translation between type identifiers and the names used elsewhere: file extensions,
 * file names, MIME types and Qt image formats. The identifier is the hub: outside names are turned
 * into one, and preferred names are read back from it, with an empty result for what is unknown.
 * Identifiers also form a hierarchy, which decides whether a type counts as an image or a camera
 * raw file. The last test ties these together by sending Qt formats through identifier and
 * extension and back.
 */
#include "image/TypeIdentifiers.h"
#include "image/engine/NLITypeIdentifiers.h"
#include "support/QtPrinters.h"

#include <QImageReader>

#include <gtest/gtest.h>

namespace nl {
namespace {

using namespace type_identifiers;

TEST(TypeIdentifiersTest, ExtensionsAndMIMETypesNameIdentifiers) {
    struct Case {
        const char* extension;
        const char* identifier;
    };
    // Matching ignores case, as JPEG, FIT and CR2 show, and several extensions may share an
    // identifier. An unknown extension and an empty one both give an empty string.
    for (const Case& c :
         {Case{"jpg", "public.jpeg"}, Case{"JPEG", "public.jpeg"}, Case{"tif", "public.tiff"},
          Case{"png", "public.png"}, Case{"webp", "org.webmproject.webp"}, Case{"fits", "gov.nasa.gsfc.fits"},
          Case{"FIT", "gov.nasa.gsfc.fits"}, Case{"fts", "gov.nasa.gsfc.fits"}, Case{"st7", "com.sbig.sbig"},
          Case{"xisf", "com.pixinsight.xisf"}, Case{"kxif", "com.quillfern.nightloom.image"},
          Case{"kxih", "com.quillfern.nightloom.image"}, Case{"CR2", "com.canon.cr2-raw-image"},
          Case{"nef", "com.nikon.raw-image"}, Case{"dng", "com.adobe.raw-image"}, Case{"txt", ""},
          Case{"", ""}}) {
        EXPECT_EQ(typeIdentifierForExtension(QString::fromLatin1(c.extension)),
                  QString::fromLatin1(c.identifier))
            << c.extension;
    }
    // Earlier dots and spaces belong to the name; the extension is what follows the last dot.
    EXPECT_EQ(typeIdentifierForFile(QStringLiteral("/data/M 31.Light.FITS")),
              QStringLiteral("gov.nasa.gsfc.fits"));
    EXPECT_EQ(typeIdentifierForFile(QStringLiteral("/data/noextension")), QString());
    // For a .gz name the extension beneath decides: M31.fits.gz is seen as fits. The compressed
    // PNG and the bare archive.gz below give nothing, so the ending alone names no type.
    EXPECT_EQ(typeIdentifierForFile(QStringLiteral("/data/M31.fits.gz")),
              QStringLiteral("gov.nasa.gsfc.fits"));
    EXPECT_EQ(typeIdentifierForFile(QStringLiteral("/data/M31.FTS.GZ")),
              QStringLiteral("gov.nasa.gsfc.fits"));
    EXPECT_EQ(typeIdentifierForFile(QStringLiteral("/data/M31.png.gz")), QString());
    EXPECT_EQ(typeIdentifierForFile(QStringLiteral("/data/archive.gz")), QString());
    EXPECT_EQ(typeIdentifierForMIMEType(QStringLiteral("image/jpeg")), QStringLiteral("public.jpeg"));
    // Case is ignored and parameters from the semicolon on are dropped, so this is looked up as
    // image/png.
    EXPECT_EQ(typeIdentifierForMIMEType(QStringLiteral("Image/PNG; charset=binary")),
              QStringLiteral("public.png"));
    EXPECT_EQ(typeIdentifierForMIMEType(QStringLiteral("application/fits")),
              QStringLiteral("gov.nasa.gsfc.fits"));
    EXPECT_EQ(typeIdentifierForMIMEType(QStringLiteral("text/plain")), QString());
    EXPECT_EQ(preferredExtension(QStringLiteral("public.jpeg")), QStringLiteral("jpg"));
    EXPECT_EQ(preferredMIMEType(QStringLiteral("public.tiff")), QStringLiteral("image/tiff"));
    // public.image is a parent of concrete types and has no extension of its own to offer.
    EXPECT_EQ(preferredExtension(QStringLiteral("public.image")), QString());
    // The list comparison is sensitive to order, so rearranging a type's extensions fails here
    // even if the set is unchanged.
    EXPECT_EQ(extensionsForTypeIdentifier(QStringLiteral("public.tiff")), (QStringList{"tiff", "tif"}));
    EXPECT_EQ(extensionsForTypeIdentifier(QStringLiteral("gov.nasa.gsfc.fits")),
              (QStringList{"fits", "fit", "fts"}));
    EXPECT_TRUE(extensionsForTypeIdentifier(QStringLiteral("FITS")).isEmpty())
        << "an extension, no identifier";
}

TEST(TypeIdentifiersTest, ConformanceFollowsParents) {
    struct Case {
        const char* identifier;
        const char* parent;
        bool conforms;
    };
    // Conformance climbs through parents in one direction: a JPEG is an image, but public.data is
    // not. An identifier conforms to itself even when unknown, as com.example.x does, yet the
    // empty string does not.
    for (const Case& c :
         {Case{"public.jpeg", "public.image", true}, Case{"public.image", "public.image", true},
          Case{"com.canon.cr3-raw-image", "public.image", true},
          Case{"com.canon.cr3-raw-image", "public.camera-raw-image", true},
          Case{"public.jpeg", "public.camera-raw-image", false},
          Case{"gov.nasa.gsfc.fits", "public.image", true},
          Case{"com.quillfern.nightloom.image", "public.data", true},
          Case{"public.data", "public.image", false}, Case{"com.example.x", "public.image", false},
          Case{"com.example.x", "com.example.x", true}, Case{"", "", false}}) {
        EXPECT_EQ(conformsTo(QString::fromLatin1(c.identifier), QString::fromLatin1(c.parent)), c.conforms)
            << c.identifier << " / " << c.parent;
    }
    EXPECT_TRUE(isCameraRaw(QStringLiteral("com.sony.arw-raw-image")));
    EXPECT_FALSE(isCameraRaw(QStringLiteral("public.tiff")));
    // The list holds concrete raw types and leaves out the parent they conform to.
    EXPECT_TRUE(cameraRawTypeIdentifiers().contains(QStringLiteral("com.adobe.raw-image")));
    EXPECT_FALSE(cameraRawTypeIdentifiers().contains(QStringLiteral("public.camera-raw-image")));
}

TEST(TypeIdentifiersTest, SystemFormatsNameTheirQtPlugins) {
    EXPECT_EQ(qtFormatForTypeIdentifier(QStringLiteral("public.jpeg")), QByteArray("jpeg"));
    EXPECT_EQ(qtFormatForTypeIdentifier(QStringLiteral("public.tiff")), QByteArray("tiff"));
    // A known identifier may have no Qt format; the result is then empty.
    EXPECT_TRUE(qtFormatForTypeIdentifier(QStringLiteral("gov.nasa.gsfc.fits")).isEmpty());
    EXPECT_TRUE(qtFormatForTypeIdentifier(QStringLiteral("com.nikon.raw-image")).isEmpty());
    // Every plugin format with an identifier, installed here or not (the readable list offers
    // whatever is installed), is an image type the document opens, named by its extension, and
    // maps back to itself (or its alias).
    QList<QByteArray> formats = QImageReader::supportedImageFormats();
    // The fixed names keep the checks below running whichever plugins are installed. Formats that
    // appear twice do no harm, since each pass stands alone.
    formats += QList<QByteArray>{"jpeg", "jpg",  "png", "tiff", "tif", "gif", "bmp", "ico", "cur", "webp",
                                 "heic", "heif", "jp2", "icns", "tga", "pbm", "pgm", "ppm", "xbm", "svg"};
    for (const QByteArray& format : formats) {
        const QString identifier = NLITypeIdentifierForImageFormat(format);
        // An installed plugin may offer a format that has no identifier, and the rules below do
        // not apply to it.
        if (identifier.isEmpty())
            continue;
        EXPECT_TRUE(conformsTo(identifier, publicImage)) << format.constData();
        // The extension need not equal the format name: jpeg gives public.jpeg, whose preferred
        // extension jpg leads back to public.jpeg.
        EXPECT_EQ(typeIdentifierForExtension(preferredExtension(identifier)), identifier)
            << format.constData();
        const QByteArray back = qtFormatForTypeIdentifier(identifier);
        // Identifiers are compared, not format names, because an alias does not return as itself:
        // jpg gives public.jpeg, which maps back to jpeg.
        EXPECT_EQ(NLITypeIdentifierForImageFormat(back), identifier) << format.constData();
    }
}

} // namespace
} // namespace nl
