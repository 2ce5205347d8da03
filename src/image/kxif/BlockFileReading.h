#pragma once

// The first steps shared by the KXIF and XISF readers: opening the file, parsing its XML header,
// and the error of an image that cannot be read. Each failure writes a line naming `format`
// ("KXIF", "XISF") to the developer log.
//
// Plain functions; the caller's thread.

#include "image/kxif/HeaderXml.h"
#include "platform/Error.h"

#include <cstdint>
#include <memory>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QUrl>

namespace nl {

class NLIEngineInterval;

namespace blockfile {

// The local file of `url`, open for reading. Fails with a Cocoa 259 error naming the reason.
[[nodiscard]] Expected<std::unique_ptr<QFile>> openForReading(const QUrl& url, const char* format);

// The header bytes parsed as XML, without the zero bytes and white space that some writers pad
// the header with; fails with the parser's error.
[[nodiscard]] Expected<headerxml::XmlDocument> parseHeader(const QByteArray& header, const char* format);

// The Cocoa 259 error for image `index` of the file at `url` that cannot be read because of
// `detail`; also ends `interval` as failed.
Error imageReadError(const char* format, std::uint64_t index, const QUrl& url, NLIEngineInterval& interval,
                     const QString& detail);

} // namespace blockfile
} // namespace nl
