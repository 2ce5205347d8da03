/*
 * Codes rows of 16-bit samples as differences between neighbours and decodes them again. Both
 * directions build samples byte by byte, so a row may start at an odd address and the host's byte
 * order does not matter. The coder falls back to raw samples as soon as coding saves nothing, and
 * the decoder knows a raw row by its length word alone. No state is kept between calls; the
 * returned size is the step to the next row.
 */
#include "image/sbig/SBIGRowCodec.h"

#include "platform/DeveloperLog.h"

#include <bit>
#include <cstring>

namespace nl {

namespace {

inline std::uint16_t load16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline void store16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v & 0xFF);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

Error badRow(const QString& why) {
    devlog::error(QStringLiteral("SBIG row not decoded because ") + why);
    return Error::cocoa(Error::fileReadCorruptFile,
                        QStringLiteral("The compressed image data is damaged: %1.").arg(why));
}

} // namespace

void SBIGCopyRow(std::uint16_t* destination, const std::uint8_t* source, std::size_t count) {
    if constexpr (std::endian::native == std::endian::little) {
        if (static_cast<const void*>(destination) != static_cast<const void*>(source))
            std::memmove(destination, source, count * 2);
    } else {
        for (std::size_t i = 0; i < count; ++i)
            destination[i] = load16(source + 2 * i);
    }
}

std::size_t SBIGCompressRow(const std::uint16_t* source, std::size_t width, std::uint8_t* destination) {
    if (width == 0) {
        store16(destination, 0);
        return 2;
    }
    std::uint8_t* out = destination + 2;
    store16(out, source[0]);
    std::size_t n = 2;
    const std::size_t raw = 2 * width;
    bool coded = true;
    for (std::size_t i = 1; i < width && coded; ++i) {
        const int d = static_cast<int>(source[i]) - static_cast<int>(source[i - 1]);
        // A difference of -128 is left out because its byte, 0x80, is the escape mark.
        if (d >= -127 && d <= 127) {
            out[n] = static_cast<std::uint8_t>(static_cast<std::int8_t>(d));
            n += 1;
            // Keeps n below 2W, so a coded row is never mistaken for a raw one. With W = 3, an
            // escape brings n to 5 and one more difference to 6, which equals 2W, so the row goes
            // out raw.
            coded = n < raw;
        } else if (n + 3 >= raw) {
            coded = false;
        } else {
            out[n] = 0x80;
            store16(out + n + 1, source[i]);
            n += 3;
        }
    }
    if (!coded || n > 0xFFFF) {
        for (std::size_t i = 0; i < width; ++i)
            store16(out + 2 * i, source[i]);
        store16(destination, static_cast<std::uint16_t>(raw));
        return raw + 2;
    }
    store16(destination, static_cast<std::uint16_t>(n));
    return n + 2;
}

Expected<std::size_t> SBIGDecompressRow(std::uint16_t* destination, std::size_t width,
                                        std::span<const std::uint8_t> source) {
    if (source.size() < 2)
        return fail(badRow(QStringLiteral("the row length is missing")));
    const std::size_t n = load16(source.data());
    if (n + 2 > source.size())
        return fail(badRow(QStringLiteral("the row runs past the end of the file")));
    if (n < 2)
        return fail(badRow(QStringLiteral("the row is too short to hold a sample")));
    const std::uint8_t* row = source.data() + 2;

    // Must come before the coded path: the length is the only sign of a raw row.
    if (n == 2 * width) {
        SBIGCopyRow(destination, row, width);
        return n + 2;
    }
    std::memset(destination, 0, width * sizeof(std::uint16_t));
    std::uint16_t previous = load16(row);
    std::size_t written = 0;
    if (width > 0)
        destination[written++] = previous;
    std::size_t i = 2;
    while (i < n) {
        const std::uint8_t b = row[i];
        if (b == 0x80) {
            if (i + 3 > n)
                return fail(badRow(QStringLiteral("an escaped sample is cut off")));
            previous = load16(row + i + 1);
            i += 3;
        } else {
            // The sum wraps at 16 bits: 10 followed by the byte 0xF5 (-11) gives 65535.
            previous = static_cast<std::uint16_t>(previous + static_cast<std::int8_t>(b));
            i += 1;
        }
        // Samples past the width are still parsed, so a cut-off escape there fails the row too.
        if (written < width)
            destination[written++] = previous;
    }
    return n + 2;
}

} // namespace nl
