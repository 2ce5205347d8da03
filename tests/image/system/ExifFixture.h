#pragma once

// Test fixtures of the system-format tests: an EXIF block made byte by byte (a little-endian
// TIFF structure with IFD0 and an Exif IFD), put into a JPEG that Qt wrote, so that the reader's
// EXIF handling is checked against data it did not write itself.

#include <algorithm>
#include <cstdint>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>

namespace nl::test {

struct ExifTag {
    std::uint16_t tag;
    std::uint16_t type; // 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL, 10 SRATIONAL
    std::uint32_t count;
    QByteArray data; // little-endian values, count × the type's size

    static ExifTag ascii(std::uint16_t tag, const QByteArray& text) {
        QByteArray data = text + '\0';
        return {tag, 2, static_cast<std::uint32_t>(data.size()), data};
    }
    static ExifTag shorts(std::uint16_t tag, std::vector<std::uint16_t> values) {
        QByteArray data;
        for (std::uint16_t v : values) {
            data += char(v & 0xFF);
            data += char(v >> 8);
        }
        return {tag, 3, static_cast<std::uint32_t>(values.size()), data};
    }
    static ExifTag rational(std::uint16_t tag, std::int32_t numerator, std::int32_t denominator,
                            bool isSigned = false) {
        QByteArray data;
        for (std::uint32_t v :
             {static_cast<std::uint32_t>(numerator), static_cast<std::uint32_t>(denominator)})
            for (int i = 0; i < 4; ++i)
                data += char((v >> (8 * i)) & 0xFF);
        return {tag, static_cast<std::uint16_t>(isSigned ? 10 : 5), 1, data};
    }
};

namespace exif_detail {

inline void put16(QByteArray& out, std::uint16_t v) {
    out += char(v & 0xFF);
    out += char(v >> 8);
}
inline void put32(QByteArray& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out += char((v >> (8 * i)) & 0xFF);
}

// One IFD at `offset` of the TIFF structure: the directory, then the values longer than four
// bytes. `link` is the offset of the Exif IFD for a pointer tag 0x8769 (0 for none).
inline QByteArray ifd(std::uint32_t offset, std::vector<ExifTag> tags, std::uint32_t link) {
    if (link)
        tags.push_back({0x8769, 4, 1, QByteArray()});
    std::sort(tags.begin(), tags.end(), [](const ExifTag& a, const ExifTag& b) { return a.tag < b.tag; });
    const std::uint32_t directory = 2 + 12 * static_cast<std::uint32_t>(tags.size()) + 4;
    QByteArray dir;
    QByteArray data;
    put16(dir, static_cast<std::uint16_t>(tags.size()));
    for (const ExifTag& t : tags) {
        put16(dir, t.tag);
        put16(dir, t.type);
        put32(dir, t.count);
        if (t.tag == 0x8769) {
            put32(dir, link);
        } else if (t.data.size() <= 4) {
            dir += t.data + QByteArray(4 - t.data.size(), '\0');
        } else {
            put32(dir, offset + directory + static_cast<std::uint32_t>(data.size()));
            data += t.data;
            if (data.size() % 2)
                data += '\0';
        }
    }
    put32(dir, 0);
    return dir + data;
}

} // namespace exif_detail

// The TIFF structure of an EXIF block.
inline QByteArray exifTiff(const std::vector<ExifTag>& ifd0, const std::vector<ExifTag>& exifIfd) {
    QByteArray tiff("II*\0", 4);
    exif_detail::put32(tiff, 8);
    // IFD0 is laid out twice: first to learn its length, then with the Exif IFD's offset.
    const QByteArray probe = exif_detail::ifd(8, ifd0, exifIfd.empty() ? 0 : 1);
    const std::uint32_t exifOffset = 8 + static_cast<std::uint32_t>(probe.size());
    tiff += exif_detail::ifd(8, ifd0, exifIfd.empty() ? 0 : exifOffset);
    if (!exifIfd.empty())
        tiff += exif_detail::ifd(exifOffset, exifIfd, 0);
    return tiff;
}

// The JPEG encoding of the image (quality 100) with an APP1 "Exif" segment after its JFIF
// segment.
inline QByteArray jpegWithExif(const QImage& image, const QByteArray& tiff) {
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(100);
    writer.write(image);
    if (tiff.isEmpty())
        return jpeg;
    QByteArray segment("\xFF\xE1", 2);
    const int length = 2 + 6 + static_cast<int>(tiff.size());
    segment += char(length >> 8);
    segment += char(length & 0xFF);
    segment += QByteArray("Exif\0\0", 6) + tiff;
    // After SOI and, when there is one, the APP0 segment.
    int at = 2;
    if (static_cast<unsigned char>(jpeg[2]) == 0xFF && static_cast<unsigned char>(jpeg[3]) == 0xE0)
        at = 4 + ((static_cast<unsigned char>(jpeg[4]) << 8) | static_cast<unsigned char>(jpeg[5]));
    return jpeg.left(at) + segment + jpeg.mid(at);
}

} // namespace nl::test
