#pragma once

// The type identifiers of the program's own and the astronomical image formats, shared by the
// engines, ImageDocument, the library model and the compute subsystem. Every other identifier
// that conforms to "public.image" belongs to the system image formats.

#include <QString>
#include <QStringList>

namespace nl {

inline const QString NLITypeIdentifierFITS = QStringLiteral("gov.nasa.gsfc.fits");
inline const QString NLITypeIdentifierSBIG = QStringLiteral("com.sbig.sbig");
inline const QString NLITypeIdentifierXISF = QStringLiteral("com.pixinsight.xisf");
inline const QString NLITypeIdentifierKXIF = QStringLiteral("com.quillfern.nightloom.image");

// Every type identifier the system image library reads, in its order, followed by FITS, SBIG,
// XISF and KXIF in this order (those four always end the list, even when the system lists one of
// them too). A new list on every call; any thread.
QStringList NLIReadableTypeIdentifiers();

// The type identifier of a system image format named as Qt's image plugins name them ("png",
// "jpeg", "tiff" and so on); empty for a format without one.
QString NLITypeIdentifierForImageFormat(const QByteArray& format);

} // namespace nl
