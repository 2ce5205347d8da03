/*
 * Converts between the bytes of an SBIG file and a plane of float samples, and builds the text
 * header that precedes them. Reading checks the declared size against the data that is really
 * there before it allocates the plane, then decodes row by row through one 16-bit row buffer.
 * Writing renders the image between its minimum and maximum, builds the header, and only then
 * opens the output, so a failure in either step creates no file. The header units and line endings
 * mirror what SBIGHeader parses, so a change to one side needs the same change to the other.
 */
#include "image/sbig/SBIGFile.h"

#include "foundation/text/AttributedString.h"
#include "foundation/values/Variant.h"
#include "image/MOImage.h"
#include "image/PixelBuffer.h"
#include "image/sbig/SBIGHeader.h"
#include "image/sbig/SBIGRowCodec.h"
#include "platform/DeveloperLog.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <QFileInfo>
#include <QSaveFile>

namespace nl::sbig {

namespace {

Error corrupt(const QString& description) {
    return Error::cocoa(Error::fileReadCorruptFile, description);
}

// Saturating casts: NaN gives 0.
std::uint32_t toUInt32(double v) {
    // The negated comparison is also true for NaN, which a plain v <= 0 would let through to an
    // undefined cast.
    if (!(v > 0))
        return 0;
    if (v >= 4294967295.0)
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

std::int64_t toInt64(double v) {
    if (std::isnan(v))
        return 0;
    // This literal rounds up to 2^63 as a double, which is why the comparison is >=: the value
    // 2^63 itself does not fit, while the next smaller double does.
    if (v >= 9223372036854775807.0)
        return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// A text value fit for one header line: line breaks become one space, other control characters
// go, and at most `limit` characters are kept.
QString lineText(const QString& text, qsizetype limit) {
    QString out;
    out.reserve(text.size());
    bool inBreak = false;
    for (const QChar c : text) {
        if (c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
            // A run of breaks gives a single space, so "a\r\nb" becomes "a b". A header value has
            // to stay on one line, because the parser ends it at the first LF or CR.
            if (!inBreak)
                out += u' ';
            inBreak = true;
            continue;
        }
        inBreak = false;
        // Tabs fall under this too and leave no space behind: "a" tab "b" becomes "ab".
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            continue;
        out += c;
    }
    // The limit is applied to the cleaned text, so removed characters do not use it up. It counts
    // UTF-16 units, not encoded bytes.
    return out.left(limit);
}

// Collects the header text of one image. It keeps a reference, so the image has to outlive it.
// Lines appear in the order of the calls, and line() adds no ending of its own: the caller
// supplies the "\n\r".
class HeaderBuilder {
public:
    explicit HeaderBuilder(const MOImage& image) : m_image(image) {}

    std::shared_ptr<Variant> variant(const char* name) const {
        return m_image.propertyVariant(QString::fromLatin1(name));
    }
    void line(const QString& text) { m_text += text; }
    // "Key = text" with at most `limit` characters, "-" when empty; nothing without the property.
    void textLine(const char* key, const char* property, qsizetype limit) {
        const auto v = variant(property);
        if (!v)
            return;
        // Attributed text is reduced to its plain characters, as the header has no place for
        // styling.
        QString text =
            v->type() == VariantTypeAttrString ? v->attributedStringValue().string() : v->stringValue();
        text = lineText(text, limit);
        // Both arguments are filled in by one arg call, so a "%1" inside a note is kept as text
        // and not taken for a placeholder.
        m_text += QStringLiteral("%1 = %2\n\r")
                      .arg(QLatin1String(key), text.isEmpty() ? QStringLiteral("-") : text);
    }
    QString text() const { return m_text; }

private:
    const MOImage& m_image;
    QString m_text;
};

} // namespace

Expected<std::shared_ptr<PixelBuffer>> decodePixels(QByteArrayView file, std::uint64_t width,
                                                    std::uint64_t height, bool compressed) {
    const std::uint64_t header = SBIGHeader::kHeaderLength;
    // A file of exactly the header length is refused as well, since it has no samples.
    if (static_cast<std::uint64_t>(file.size()) <= header) {
        devlog::error(QStringLiteral("SBIG pixels not read because the file holds no data"));
        return fail(corrupt(QStringLiteral("The SBIG image holds no pixel data.")));
    }
    std::uint64_t samples = 0;
    // The bound of a quarter of the 64-bit range keeps the later byte counts from wrapping: 2
    // bytes a sample in the file and 4 as floats.
    if (width == 0 || height == 0 || __builtin_mul_overflow(width, height, &samples) ||
        samples > std::numeric_limits<std::uint64_t>::max() / 4) {
        devlog::error(QStringLiteral("SBIG pixels not read because the image size is invalid"));
        return fail(
            corrupt(QStringLiteral("The SBIG image size %1 x %2 is invalid.").arg(width).arg(height)));
    }
    const std::uint64_t available = static_cast<std::uint64_t>(file.size()) - header;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data()) + header;

    // Halving the available bytes avoids a multiplication but loses an odd last byte. For 10 x 10
    // samples 200 bytes are needed; 201 also halves to 100 and passes here, and the next check
    // refuses it.
    if (!compressed && available / 2 != samples) {
        devlog::error(
            QStringLiteral("SBIG pixels not read because the data length does not match the image size"));
        return fail(
            corrupt(QStringLiteral("The SBIG image data holds %1 bytes where %2 x %3 samples need %4.")
                        .arg(available)
                        .arg(width)
                        .arg(height)
                        .arg(samples * 2)));
    }
    if (!compressed && available % 2 != 0) {
        devlog::error(
            QStringLiteral("SBIG pixels not read because the data length does not match the image size"));
        return fail(corrupt(QStringLiteral("The SBIG image data length %1 is odd.").arg(available)));
    }
    // Every compressed row takes at least its length word and one sample.
    if (compressed && available / 4 < height) {
        devlog::error(QStringLiteral("SBIG pixels not read because the data is too short for its rows"));
        return fail(corrupt(QStringLiteral("The SBIG image data is too short for %1 rows.").arg(height)));
    }

    // Every compressed row must lie within the file, and the width must be one that some row can
    // fill: a coded row of n bytes gives at most n - 1 samples, a raw row exactly the width. Both
    // dimensions are thereby bounded by the data before the plane is made.
    if (compressed) {
        std::uint64_t at = 0;
        std::uint64_t widest = 0;
        for (std::uint64_t y = 0; y < height; ++y) {
            // `at` never exceeds `available`, because both advances are checked first, so this
            // unsigned subtraction cannot wrap.
            if (available - at < 2) {
                devlog::error(
                    QStringLiteral("SBIG pixels not read because the data is too short for its rows"));
                return fail(
                    corrupt(QStringLiteral("The SBIG image data is too short for %1 rows.").arg(height)));
            }
            // The length word is little-endian and does not count itself: the bytes 2C 01 mean
            // that 300 bytes follow.
            const std::uint64_t n = std::uint64_t(bytes[at]) | std::uint64_t(bytes[at + 1]) << 8;
            // With a width of 100, a length of 200 marks a raw row and counts as 100 samples,
            // while a length of 150 is a coded row of at most 149. Lengths 0 and 1 can give no
            // sample.
            widest = std::max(widest, n == 2 * width ? width : n >= 2 ? n - 1 : 0);
            at += 2;
            if (available - at < n) {
                devlog::error(
                    QStringLiteral("SBIG pixels not read because the data is too short for its rows"));
                return fail(corrupt(
                    QStringLiteral("Row %1 of the SBIG image runs past the end of the file.").arg(y)));
            }
            at += n;
        }
        // Only the widest row is compared here, so a shorter row can still get past this point; it
        // is left to the row decoder below.
        if (width > widest) {
            devlog::error(QStringLiteral("SBIG pixels not read because no row can fill the width"));
            return fail(
                corrupt(QStringLiteral("The SBIG image is %1 pixels wide, but its rows hold at most %2 "
                                       "samples.")
                            .arg(width)
                            .arg(widest)));
        }
    }

    // The plane is made only now, when the data has been shown to be long enough, so a small file
    // with a huge declared size cannot cause a huge allocation.
    auto buffer = std::make_shared<PixelBuffer>(width, height);
    PixelBuffer::WriteLock lock(*buffer);
    float* out = buffer->mutableData();
    if (!lock.ok() || !out) {
        devlog::error(QStringLiteral("SBIG pixels not read because the image storage could not be made"));
        return fail(Error::cocoa(Error::fileReadTooLarge,
                                 QStringLiteral("There is not enough memory for the image.")));
    }
    // The stride is counted in floats and can differ from the width, so rows are addressed through
    // it and not by y * width.
    const std::uint64_t stride = buffer->rowStride();
    std::vector<std::uint16_t> row(width);
    std::uint64_t offset = 0;
    for (std::uint64_t y = 0; y < height; ++y) {
        if (compressed) {
            // The decoder is given everything left in the file and returns how many bytes it used,
            // which is where the next row starts.
            const auto taken = SBIGDecompressRow(
                row.data(), width, std::span<const std::uint8_t>(bytes + offset, available - offset));
            if (!taken) {
                Error error = corrupt(QStringLiteral("Row %1 of the SBIG image is damaged.").arg(y));
                error.setUnderlyingError(taken.error());
                return fail(error);
            }
            offset += *taken;
        } else {
            // No bounds check is needed here: the length checks above have established that
            // exactly 2 * width bytes exist for each row.
            SBIGCopyRow(row.data(), bytes + offset, width);
            offset += 2 * width;
        }
        float* target = out + y * stride;
        // Each 16-bit value is represented exactly by a float, so no precision is lost.
        for (std::uint64_t x = 0; x < width; ++x)
            target[x] = static_cast<float>(row[x]);
    }
    return buffer;
}

// Properties the image lacks give no line at all, apart from User_3, which then holds "-". Numbers
// are converted to the file's units here and converted back by the factors in SBIGHeader.cpp.
std::optional<QByteArray> createSBIGHeader(const MOImage& image, Size canvasSize, bool compression) {
    if (image.layerType() != 1)
        return std::nullopt;
    HeaderBuilder h(image);
    const auto number = [&](const char* name) -> std::optional<double> {
        const auto v = h.variant(name);
        return v ? std::optional(v->doubleValue()) : std::nullopt;
    };
    const float minimum = image.min();
    const float maximum = image.max();
    const auto exposure = number("exposureDuration");
    const auto each = number("individualExposureDuration");
    const auto dateVariant = h.variant("exposureDate");
    // The header carries no time zone. Local time is written because the parser reads the fields
    // back as local time.
    const QDateTime date = dateVariant ? dateVariant->dateValue().toLocalTime() : QDateTime();

    // Lines end in LF CR, in that order. The parser looks for "\n\r" before each key, so the usual
    // CR LF would hide the keys from it.
    h.line(QStringLiteral("SBIG %1Image\n\r").arg(compression ? QStringLiteral("Compressed ") : QString()));
    h.line(QStringLiteral("File_version = %1\n\r").arg(3));
    h.line(QStringLiteral("Data_version = %1\n\r").arg(1));
    // Durations are stored in whole hundredths of a second, rounded to the nearest: 1.5 s gives
    // 150, which the parser multiplies by 0.01.
    if (exposure)
        h.line(QStringLiteral("Exposure = %1\n\r").arg(toInt64(std::floor(*exposure * 100 + 0.5))));
    if (const auto v = number("focalLength"))
        h.line(QString::asprintf("Focal_length = %.3f\n\r", *v / 25.4));
    // 645.16 is 25.4 squared, the inverse of the parser's factor for this key.
    if (const auto v = number("apertureArea"))
        h.line(QString::asprintf("Aperture = %.4f\n\r", *v / 645.16));
    if (const auto v = number("responseFactorCCD"))
        h.line(QString::asprintf("Response_factor = %.3f\n\r", *v));
    h.textLine("Note", "notes", 70);
    h.line(QStringLiteral("Background = %1\n\r").arg(toUInt32(minimum)));
    // The parser adds this to Background to get the white level: a minimum of 100 and a maximum of
    // 4100 give Background 100 and Range 4000, read back as black 100 and white 4100.
    h.line(QStringLiteral("Range = %1\n\r").arg(toUInt32(static_cast<double>(maximum) - minimum)));
    h.line(QStringLiteral("Height = %1\n\r").arg(toUInt32(canvasSize.height)));
    h.line(QStringLiteral("Width = %1\n\r").arg(toUInt32(canvasSize.width)));
    if (date.isValid()) {
        // The month comes first and the year has two digits, so 9 March 2024 is "03/09/24". The
        // century is kept in User_4 below.
        h.line(QStringLiteral("Date = %1\n\r").arg(date.toString(QStringLiteral("MM/dd/yy"))));
        h.line(QStringLiteral("Time = %1\n\r").arg(date.toString(QStringLiteral("HH:mm:ss"))));
    }
    if (const auto v = number("exposureStateCCD"))
        h.line(QStringLiteral("Exposure_state = %1\n\r").arg(toUInt32(*v)));
    if (const auto v = number("temperature"))
        h.line(QString::asprintf("Temperature = %.2f\n\r", *v));
    if (const auto v = number("numberOfExposures"))
        h.line(QStringLiteral("Number_exposures = %1\n\r").arg(toUInt32(*v)));
    if (each)
        h.line(QStringLiteral("Each_exposure = %1\n\r").arg(toInt64(std::floor(*each * 100 + 0.5))));
    h.textLine("History", "history", 64);
    h.textLine("Observer", "observerName", 64);
    if (const auto v = h.variant("pixelSize")) {
        const Size size = v->sizeValue();
        // The parser multiplies by 1000 again: a pixel size of 9 is written as 0.0090.
        h.line(QString::asprintf("X_pixel_size = %.4f\n\r", size.width / 1000));
        h.line(QString::asprintf("Y_pixel_size = %.4f\n\r", size.height / 1000));
    }
    if (const auto v = number("pedestal"))
        h.line(QStringLiteral("Pedestal = %1\n\r").arg(toInt64(*v)));
    if (const auto v = number("gain"))
        h.line(QString::asprintf("E_gain = %.2f\n\r", *v));
    h.textLine("User_1", "observationSoftware", 64);
    h.textLine("User_2", "cameraName", 64);
    // Repeats both durations in seconds with three decimals, finer than the hundredths above. An
    // exposure of 0.125 s is rounded to 13 in the Exposure line but stays 0.125 here, and the
    // parser lets this value win.
    if (exposure && each)
        h.line(QString::asprintf("User_3 = Exposure = %.3f, Each_exposure = %.3f\n\r", *exposure, *each));
    else
        h.line(QStringLiteral("User_3 = -\n\r"));
    if (date.isValid())
        h.line(QStringLiteral("User_4 = Y2KYear = %1\n\r").arg(date.toString(QStringLiteral("yyyy"))));
    if (const auto v = h.variant("filterName")) {
        const QString filter = lineText(v->stringValue(), 10);
        // Unlike the textLine keys, an empty filter name drops the line instead of writing "-".
        if (!filter.isEmpty())
            h.line(QStringLiteral("Filter = %1\n\r").arg(filter));
    }
    if (const auto v = number("readoutModeCCD"))
        h.line(QStringLiteral("Readout_mode = %1\n\r").arg(toUInt32(*v)));
    if (const auto v = number("trackingExposureDuration"))
        h.line(QStringLiteral("Track_time = %1\n\r").arg(toInt64(std::floor(*v * 100 + 0.5))));
    if (const auto v = number("saturation"))
        h.line(QStringLiteral("Sat_level = %1\n\r").arg(toInt64(*v)));
    h.line(QStringLiteral("End\n\r"));

    QByteArray bytes = h.text().toUtf8();
    bytes += char(0x1A);
    // The size is checked after the UTF-8 encoding, because the text limits count characters and
    // one character can take several bytes. A text of exactly the header length still fits.
    if (bytes.size() > static_cast<qsizetype>(SBIGHeader::kHeaderLength))
        return std::nullopt;
    return bytes;
}

Expected<void> writeFile(const MOImage& image, const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const auto failed = [&] {
        return Error::cocoa(Error::fileWriteUnknown,
                            QStringLiteral("Failed to export \u201C%1\u201D.").arg(name));
    };
    if (image.layerType() != 1) {
        devlog::error(QStringLiteral("SBIG file not written because the image is not gray"));
        return fail(Error::cocoa(Error::featureUnsupported,
                                 QStringLiteral("Failed to export \u201C%1\u201D.").arg(name),
                                 QStringLiteral("The SBIG file format only supports gray scale images.")));
    }
    const Size canvas = image.canvasSize();
    // Fractions are cut off, so a canvas 100.7 wide gives 100 samples a row, and a side below one
    // pixel becomes 0 and is refused.
    const auto width = static_cast<std::uint64_t>(canvas.width);
    const auto height = static_cast<std::uint64_t>(canvas.height);
    if (width == 0 || height == 0 || width > std::numeric_limits<std::uint32_t>::max() ||
        height > std::numeric_limits<std::uint32_t>::max()) {
        devlog::error(QStringLiteral("SBIG file not written because the image size is invalid"));
        return fail(failed());
    }
    // A raw row inside the compressed form takes 2 * width bytes and has to fit the 16-bit length
    // word: 32767 gives 65534, while 32768 would give 65536.
    const bool compression = width <= kMaxCompressedWidth;

    const float minimum = image.min();
    const float maximum = image.max();
    auto bitmap = image.newBitmapContext(canvas, false, minimum, maximum, true);
    if (!bitmap) {
        devlog::error(QStringLiteral("SBIG file not written because the image could not be rendered"));
        Error error = failed();
        error.setUnderlyingError(bitmap.error());
        return fail(error);
    }
    const auto header = createSBIGHeader(image, canvas, compression);
    if (!header) {
        devlog::error(QStringLiteral("SBIG file not written because its header could not be made"));
        return fail(failed());
    }

    // QSaveFile writes to a temporary file and replaces the target on commit. A return before the
    // commit discards the new data and leaves an existing file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        devlog::error(QStringLiteral("SBIG file not written because the file could not be created"));
        Error error = failed();
        error.setRecoverySuggestion(file.errorString()); // why, as the alert shows it
        error.setUnderlyingError(Error::cocoa(Error::fileWriteUnknown, file.errorString()));
        return fail(error);
    }
    QByteArray head = *header;
    // Pads the text with zero bytes so that the samples start at the fixed offset. The count
    // cannot be negative, because createSBIGHeader returns nothing longer than the header length.
    // The parser stops at the first zero.
    head.append(static_cast<qsizetype>(SBIGHeader::kHeaderLength) - head.size(), '\0');
    // The results of the writes are not checked one by one: QSaveFile remembers a write error and
    // commit then fails.
    file.write(head);

    std::vector<std::uint16_t> samples(width);
    // Room for a row stored raw plus its two-byte length word.
    std::vector<std::uint8_t> coded(2 * width + 2);
    for (std::uint64_t y = 0; y < height; ++y) {
        const float* row = bitmap->floatRow(y);
        for (std::uint64_t x = 0; x < width; ++x) {
            const float v = std::nearbyint(row[x] * 65535.0f);
            // Values are clamped before the cast, since converting an out-of-range float to an
            // integer is undefined. NaN fails the first comparison and becomes 0.
            samples[x] = static_cast<std::uint16_t>(v > 0 ? (v < 65535.0f ? v : 65535.0f) : 0.0f);
        }
        if (compression) {
            const std::size_t n = SBIGCompressRow(samples.data(), width, coded.data());
            file.write(reinterpret_cast<const char*>(coded.data()), static_cast<qint64>(n));
        } else {
            for (std::uint64_t x = 0; x < width; ++x) {
                // Low byte first, whatever the byte order of the machine: the sample 0x1234 is
                // written as 34 12.
                coded[2 * x] = static_cast<std::uint8_t>(samples[x] & 0xFF);
                coded[2 * x + 1] = static_cast<std::uint8_t>(samples[x] >> 8);
            }
            file.write(reinterpret_cast<const char*>(coded.data()), static_cast<qint64>(2 * width));
        }
    }
    if (!file.commit()) {
        devlog::error(QStringLiteral("SBIG file not written because the data could not be saved"));
        Error error = failed();
        error.setUnderlyingError(Error::cocoa(Error::fileWriteUnknown, file.errorString()));
        return fail(error);
    }
    return {};
}

} // namespace nl::sbig
