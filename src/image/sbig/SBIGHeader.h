#pragma once

// SBIGHeader: the 2048-byte text header of an SBIG camera file parsed into standard image
// properties. The first line names the camera and whether rows are compressed ("ST-7 Compressed
// Image"); every further line, ended by LF CR, is "Key = value" until the line "End".
//
// A header is a small value made once by its factory and read afterwards; the parser is a plain
// function for any thread. Nothing is read beyond the first 2048 bytes, and every value is read
// only up to the end of its own line.

#include "platform/Error.h"

#include <memory>
#include <optional>
#include <vector>

#include <QByteArrayView>
#include <QDateTime>
#include <QString>

namespace nl {

class VariantProperty;

class SBIGHeader {
public:
    using PropertyList = std::vector<std::shared_ptr<VariantProperty>>;

    // The header bytes at the front of every file.
    static constexpr std::size_t kHeaderLength = 2048;

    explicit SBIGHeader(PropertyList properties) : m_properties(std::move(properties)) {}

    // Parses the header of the file at `path`. Fails with the Cocoa error 259 when the file
    // cannot be read, is not longer than 2048 bytes or its header does not parse.
    [[nodiscard]] static Expected<std::shared_ptr<SBIGHeader>> initWithContentsOfURL(const QString& path);

    // The properties of a header (the first 2048 bytes of `data` are read, up to the first zero
    // byte): "isCompressed", "size", then the keys in their table order, then "pixelSize",
    // "black", "white" and "exposureDate". Fails with the Cocoa error 259 when the first line is
    // not one of the 26 known ones, when Height or Width is missing or not above 0, or when
    // File_version is not 3 or Data_version not 1 where present.
    [[nodiscard]] static Expected<PropertyList> propertiesWithData(QByteArrayView data);

    const PropertyList& properties() const { return m_properties; }

    // The two-digit year rule of header dates: the year of the century that lies within the 80
    // years before and the 20 years after `referenceYear`.
    static int expandTwoDigitYear(int yy, int referenceYear);
    // "MM/dd/yy" and "HH:mm:ss" in local time; none when either does not read.
    static std::optional<QDateTime> dateFromHeaderFields(const QString& date, const QString& time);

private:
    PropertyList m_properties;
};

} // namespace nl
