#pragma once

// The registry of image type identifiers: which identifier a file extension or a MIME type
// names, which identifiers conform to which ("public.jpeg" to "public.image", every camera raw
// format to "public.camera-raw-image" and through it to "public.image"), and how each system
// format is named by the decoders behind the system reader and writer (Qt's image plugins, or
// the camera raw decoder). The identifier constants of the program's own formats and the
// readable list live beside it in engine/NLITypeIdentifiers.h.
//
// A fixed table built once on first use and read-only afterwards: every function may be called
// from any thread.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace nl::type_identifiers {

inline const QString publicImage = QStringLiteral("public.image");
inline const QString publicCameraRawImage = QStringLiteral("public.camera-raw-image");
inline const QString publicJPEG = QStringLiteral("public.jpeg");
inline const QString publicPNG = QStringLiteral("public.png");
inline const QString publicTIFF = QStringLiteral("public.tiff");
inline const QString publicPackage = QStringLiteral("public.package");
// A library: a directory ("*.nllibrary") that conforms to "public.package".
inline const QString nightloomLibrary = QStringLiteral("com.quillfern.nightloom.library");

// The identifier of a file extension (without the dot, any case); empty when none is known.
QString typeIdentifierForExtension(const QString& extension);
// The identifier of a file's extension; empty when none is known. A FITS extension followed by
// ".gz" is FITS (the reader inflates gzip-compressed files); other ".gz" files are not images.
QString typeIdentifierForFile(const QString& path);
// The identifier of a MIME type ("image/jpeg"; parameters after ";" and case ignored); empty
// when none is known.
QString typeIdentifierForMIMEType(const QString& mimeType);
// The preferred extension and MIME type of an identifier; empty when it has none.
QString preferredExtension(const QString& typeIdentifier);
// Every file name extension of the type, the preferred one first (lower case; none for an
// identifier not in the table).
QStringList extensionsForTypeIdentifier(const QString& typeIdentifier);
QString preferredMIMEType(const QString& typeIdentifier);

// True when the identifier is `parent` or conforms to it through the table's parents. Unknown
// identifiers conform only to themselves.
bool conformsTo(const QString& typeIdentifier, const QString& parent);
// A directory whose extension names a package type (a library): enumerations of folders the
// user hands over (imports, watched folders) treat it as one item and never descend into it.
bool isPackage(const QString& path);
// conformsTo(identifier, "public.camera-raw-image").
bool isCameraRaw(const QString& typeIdentifier);

// The Qt image plugin format ("jpeg", "png", "tiff", …) of a system format; empty for the
// program's own formats, camera raw formats and unknown identifiers.
QByteArray qtFormatForTypeIdentifier(const QString& typeIdentifier);

// Every camera raw identifier of the table, in table order (what the raw decoder reads).
QStringList cameraRawTypeIdentifiers();

} // namespace nl::type_identifiers
