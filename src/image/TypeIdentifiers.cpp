/*
 * Answers questions about image file types from one constant table, whose rows give an identifier,
 * its parent, its extensions and MIME types, and for some a Qt format name. The first lookup
 * builds the table and three hashes over it, which turn an extension or MIME type into an
 * identifier and an identifier into its row. Lookups by path reduce to lookups by extension, and
 * the package and camera raw tests walk the parent links from row to row. Unknown input gives an
 * empty result or false, not an error. Nothing changes after the build, so the functions need no
 * lock.
 */
#include "image/TypeIdentifiers.h"

#include <vector>

#include <QFileInfo>
#include <QHash>

namespace nl::type_identifiers {

namespace {

// One row of the table. The strings are literals, so the raw pointers stay valid for the whole
// run. Extensions and MIME types must be written in lower case, because lookups lower their input
// but not these keys.
struct Type {
    const char* identifier;
    const char* parent;                  // null for the roots
    std::vector<const char*> extensions; // the first is preferred
    std::vector<const char*> mimeTypes;  // the first is preferred
    // Rows that leave this out, such as the camera raw formats, keep null, which
    // qtFormatForTypeIdentifier returns as an empty array.
    const char* qtFormat = nullptr;
};

const std::vector<Type>& types() {
    // Built once, on the first call, and constant from then on. The index keeps the addresses of
    // these elements, so the vector must never grow or be reordered after that. The parent links
    // must form no cycle, or conformsTo would not end.
    static const std::vector<Type> table = {
        {"public.data", nullptr, {}, {}},
        // Directories shown and handled as one file.
        {"public.package", nullptr, {}, {}},
        {"public.image", "public.data", {}, {}},
        {"public.camera-raw-image", "public.image", {}, {}},
        // System formats that Qt's image plugins read or write.
        {"public.jpeg",
         "public.image",
         {"jpg", "jpeg", "jpe"},
         {"image/jpeg", "image/jpg", "image/pjpeg"},
         "jpeg"},
        {"public.png", "public.image", {"png"}, {"image/png"}, "png"},
        {"public.tiff", "public.image", {"tiff", "tif"}, {"image/tiff"}, "tiff"},
        {"com.compuserve.gif", "public.image", {"gif"}, {"image/gif"}, "gif"},
        {"com.microsoft.bmp", "public.image", {"bmp"}, {"image/bmp", "image/x-bmp", "image/x-ms-bmp"}, "bmp"},
        {"com.microsoft.ico", "public.image", {"ico"}, {"image/vnd.microsoft.icon", "image/x-icon"}, "ico"},
        {"com.microsoft.cur", "public.image", {"cur"}, {}, "cur"},
        {"org.webmproject.webp", "public.image", {"webp"}, {"image/webp"}, "webp"},
        {"com.apple.icns", "public.image", {"icns"}, {"image/x-icns"}, "icns"},
        {"com.truevision.tga-image", "public.image", {"tga"}, {"image/x-tga", "image/x-targa"}, "tga"},
        {"public.pbm", "public.image", {"pbm"}, {"image/x-portable-bitmap"}, "pbm"},
        {"public.pgm", "public.image", {"pgm"}, {"image/x-portable-graymap"}, "pgm"},
        {"public.ppm", "public.image", {"ppm"}, {"image/x-portable-pixmap"}, "ppm"},
        {"public.xbitmap-image", "public.image", {"xbm"}, {"image/x-xbitmap"}, "xbm"},
        // Formats of optional Qt plugins: read when the plugin is installed.
        {"public.heic", "public.image", {"heic"}, {"image/heic"}, "heic"},
        {"public.heif", "public.image", {"heif"}, {"image/heif"}, "heif"},
        {"public.jpeg-2000", "public.image", {"jp2", "j2k", "jpf"}, {"image/jp2"}, "jp2"},
        {"public.svg-image", "public.image", {"svg"}, {"image/svg+xml"}, "svg"},
        // Camera raw formats, read by the raw decoder.
        {"com.adobe.raw-image", "public.camera-raw-image", {"dng"}, {"image/x-adobe-dng", "image/dng"}},
        {"com.canon.cr2-raw-image", "public.camera-raw-image", {"cr2"}, {"image/x-canon-cr2"}},
        {"com.canon.cr3-raw-image", "public.camera-raw-image", {"cr3"}, {"image/x-canon-cr3"}},
        {"com.canon.crw-raw-image", "public.camera-raw-image", {"crw"}, {"image/x-canon-crw"}},
        {"com.nikon.raw-image", "public.camera-raw-image", {"nef"}, {"image/x-nikon-nef"}},
        {"com.nikon.nrw-raw-image", "public.camera-raw-image", {"nrw"}, {"image/x-nikon-nrw"}},
        {"com.sony.arw-raw-image", "public.camera-raw-image", {"arw"}, {"image/x-sony-arw"}},
        {"com.sony.sr2-raw-image", "public.camera-raw-image", {"sr2"}, {"image/x-sony-sr2"}},
        {"com.sony.raw-image", "public.camera-raw-image", {"srf"}, {"image/x-sony-srf"}},
        {"com.fuji.raw-image", "public.camera-raw-image", {"raf"}, {"image/x-fuji-raf"}},
        {"com.olympus.raw-image", "public.camera-raw-image", {"orf"}, {"image/x-olympus-orf"}},
        {"com.panasonic.rw2-raw-image", "public.camera-raw-image", {"rw2"}, {"image/x-panasonic-rw2"}},
        {"com.panasonic.raw-image", "public.camera-raw-image", {"raw"}, {"image/x-panasonic-raw"}},
        {"com.pentax.raw-image", "public.camera-raw-image", {"pef"}, {"image/x-pentax-pef"}},
        {"com.leica.rwl-raw-image", "public.camera-raw-image", {"rwl"}, {}},
        {"com.samsung.raw-image", "public.camera-raw-image", {"srw"}, {"image/x-samsung-srw"}},
        {"com.hasselblad.3fr-raw-image", "public.camera-raw-image", {"3fr"}, {"image/x-hasselblad-3fr"}},
        {"com.hasselblad.fff-raw-image", "public.camera-raw-image", {"fff"}, {}},
        {"com.phaseone.raw-image", "public.camera-raw-image", {"iiq"}, {}},
        {"com.epson.raw-image", "public.camera-raw-image", {"erf"}, {"image/x-epson-erf"}},
        {"com.kodak.raw-image", "public.camera-raw-image", {"dcr"}, {"image/x-kodak-dcr"}},
        {"com.konicaminolta.raw-image", "public.camera-raw-image", {"mrw"}, {"image/x-minolta-mrw"}},
        // The astronomical formats and the program's own.
        {"gov.nasa.gsfc.fits", "public.image", {"fits", "fit", "fts"}, {"image/fits", "application/fits"}},
        {"com.sbig.sbig", "public.image", {"sbig", "st4", "st5", "st6", "st7", "st8", "st9", "st10"}, {}},
        {"com.pixinsight.xisf", "public.image", {"xisf"}, {"image/x-xisf", "application/xisf"}},
        {"com.quillfern.nightloom.image", "public.image", {"kxif", "kxih"}, {}},
        {"com.quillfern.nightloom.library", "public.package", {"nllibrary"}, {}},
    };
    return table;
}

struct Index {
    // The values point into the vector of types() and own nothing.
    QHash<QString, const Type*> byIdentifier;
    QHash<QString, QString> byExtension;
    QHash<QString, QString> byMIMEType;
};

const Index& index() {
    // Initialisation of a local static is thread-safe: threads that arrive during the first call
    // wait until the hashes are complete.
    static const Index built = [] {
        Index i;
        // Taken by reference, since the address stored below must be that of the table's element
        // and not of a copy that dies with the loop pass.
        for (const Type& type : types()) {
            const QString identifier = QString::fromLatin1(type.identifier);
            i.byIdentifier.insert(identifier, &type);
            // Inserting a key that is already present replaces its value, so if two rows listed
            // the same extension or MIME type, the later row would win.
            for (const char* extension : type.extensions)
                i.byExtension.insert(QString::fromLatin1(extension), identifier);
            for (const char* mime : type.mimeTypes)
                i.byMIMEType.insert(QString::fromLatin1(mime), identifier);
        }
        return i;
    }();
    return built;
}

} // namespace

QString typeIdentifierForExtension(const QString& extension) {
    // value() gives an empty string for a missing key and, unlike operator[] on a mutable hash,
    // never inserts one, so the shared hash stays unchanged.
    return index().byExtension.value(extension.toLower());
}

QString typeIdentifierForFile(const QString& path) {
    const QFileInfo info(path);
    // A gzip-compressed FITS file ("M31.fits.gz") is read as FITS: the reader inflates it.
    if (info.suffix().compare(QLatin1String("gz"), Qt::CaseInsensitive) == 0) {
        // Only the last suffix is removed: "M31.fits.gz" leaves "M31.fits" and so "fits", while
        // "M31.gz" leaves "M31", which has no suffix and ends as an empty result.
        const QString inner = QFileInfo(info.completeBaseName()).suffix();
        const QString type = typeIdentifierForExtension(inner);
        // Other known types are refused here: "photo.jpg.gz" finds "public.jpeg" but returns an
        // empty string.
        return type == QLatin1String("gov.nasa.gsfc.fits") ? type : QString();
    }
    return typeIdentifierForExtension(info.suffix());
}

QString typeIdentifierForMIMEType(const QString& mimeType) {
    // Keeps the text before the first semicolon, or all of it when there is none: "Image/JPEG;
    // q=0.8" becomes "image/jpeg".
    const QString bare = mimeType.section(u';', 0, 0).trimmed().toLower();
    return index().byMIMEType.value(bare);
}

QString preferredExtension(const QString& typeIdentifier) {
    const Type* type = index().byIdentifier.value(typeIdentifier);
    // An unknown identifier gives a null pointer, and a group such as "public.image" has an empty
    // list, on which front() would be undefined; both are tested first.
    return type && !type->extensions.empty() ? QString::fromLatin1(type->extensions.front()) : QString();
}

QStringList extensionsForTypeIdentifier(const QString& typeIdentifier) {
    QStringList extensions;
    if (const Type* type = index().byIdentifier.value(typeIdentifier))
        for (const char* extension : type->extensions)
            extensions << QString::fromLatin1(extension);
    return extensions;
}

QString preferredMIMEType(const QString& typeIdentifier) {
    const Type* type = index().byIdentifier.value(typeIdentifier);
    return type && !type->mimeTypes.empty() ? QString::fromLatin1(type->mimeTypes.front()) : QString();
}

bool isPackage(const QString& path) {
    const QFileInfo info(path);
    // The directory test keeps out a plain file that merely bears the extension. An unknown
    // extension gives an empty identifier, which conformsTo rejects.
    return info.isDir() && conformsTo(typeIdentifierForExtension(info.suffix()), publicPackage);
}

bool conformsTo(const QString& typeIdentifier, const QString& parent) {
    if (typeIdentifier.isEmpty())
        return false;
    // Compared before the table is consulted, which is why an identifier without a row still
    // conforms to itself.
    if (typeIdentifier == parent)
        return true;
    const Type* type = index().byIdentifier.value(typeIdentifier);
    // Climbs one parent at a time: "com.canon.cr2-raw-image" tries "public.camera-raw-image", then
    // "public.image", then "public.data", whose null parent ends the loop. A parent without a row
    // would end it too, after being compared.
    while (type && type->parent) {
        if (parent == QLatin1String(type->parent))
            return true;
        type = index().byIdentifier.value(QString::fromLatin1(type->parent));
    }
    return false;
}

bool isCameraRaw(const QString& typeIdentifier) {
    return conformsTo(typeIdentifier, publicCameraRawImage);
}

QByteArray qtFormatForTypeIdentifier(const QString& typeIdentifier) {
    const Type* type = index().byIdentifier.value(typeIdentifier);
    return type && type->qtFormat ? QByteArray(type->qtFormat) : QByteArray();
}

QStringList cameraRawTypeIdentifiers() {
    QStringList out;
    // Walks the table and not the hash, whose order is unspecified, so the result keeps table
    // order.
    for (const Type& type : types()) {
        const QString identifier = QString::fromLatin1(type.identifier);
        // The group conforms to itself, so it must be excluded by name to leave only the actual
        // formats.
        if (identifier != publicCameraRawImage && isCameraRaw(identifier))
            out << identifier;
    }
    return out;
}

} // namespace nl::type_identifiers
