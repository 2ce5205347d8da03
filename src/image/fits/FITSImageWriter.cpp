#include "image/fits/FITSImageWriter.h"

#include "foundation/formatters/Sexagesimal.h"
#include "foundation/system/NativeNames.h"
#include "foundation/text/AttributedString.h"
#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/BlendModes.h"
#include "image/MOImage.h"
#include "image/SampleValues.h"
#include "image/fits/FITSKeywordTable.h"
#include "image/fits/FITSStringTable.h"
#include "image/fits/internal/FITSFile.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/device/StoragePool.h"

// The library's byte-level writing (ffpbyt) is declared in its internal header, without C linkage.
extern "C" {
#include <fitsio2.h>
}

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <limits>
#include <unistd.h>
#include <vector>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace nl::fits {

namespace {

// Samples converted (in parallel pieces of at least kPieceSamples) and written at a time.
constexpr std::int64_t kBandSamples = std::int64_t(1) << 22;
constexpr std::int64_t kPieceSamples = std::int64_t(1) << 18;

} // namespace

LevelMapping LevelMapping::choose(double minimum, double maximum, bool allIntegers, bool hasInvalid) {
    LevelMapping mapping;
    if (!(minimum <= maximum)) {
        // No valid sample at all.
        if (hasInvalid) {
            mapping.topLevel = 65534;
            mapping.blankLevel = 65535;
        }
        return mapping;
    }
    if (allIntegers && minimum >= 0 && maximum <= 65535) {
        if (!hasInvalid)
            return mapping;
        if (maximum < 65535) {
            mapping.blankLevel = 65535;
            return mapping;
        }
        if (minimum > 0) {
            mapping.blankLevel = 0;
            return mapping;
        }
    }
    mapping.topLevel = hasInvalid ? 65534 : 65535;
    mapping.offset = minimum;
    // Divided first, so that the widest float range does not overflow.
    mapping.step = maximum / mapping.topLevel - minimum / mapping.topLevel;
    if (!(mapping.step > 0) || !std::isfinite(mapping.step))
        mapping.step = 1;
    if (hasInvalid)
        mapping.blankLevel = 65535;
    return mapping;
}

namespace {

// Card text is printable ASCII: accents are dropped from letters, anything else becomes '?'.
QByteArray fitsText(const QString& text) {
    QByteArray result;
    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    result.reserve(decomposed.size());
    for (QChar c : decomposed) {
        const char16_t u = c.unicode();
        if (u >= 0x20 && u <= 0x7e)
            result.append(char(u));
        else if (c.category() != QChar::Mark_NonSpacing)
            result.append('?');
    }
    return result;
}

// The fewest significant digits (up to 17) that read back as the same double.
int roundTripDigits(double value, bool isFloat) {
    for (int digits = isFloat ? 7 : 15; digits < 17; ++digits) {
        char text[40];
        std::snprintf(text, sizeof text, "%.*G", digits, value);
        const double back = std::strtod(text, nullptr);
        if (isFloat ? float(back) == float(value) : back == value)
            return digits;
    }
    return 17;
}

} // namespace

QString dateText(const QDateTime& date) {
    const QDateTime utc = date.toUTC();
    const QTime time = utc.time();
    // A date alone means 0 h UT: a date read without a time is written back as it was read.
    if (time == QTime(0, 0))
        return utc.toString(QStringLiteral("yyyy-MM-dd"));
    return utc.toString(time.msec() != 0 ? QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")
                                         : QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
}

QString sexagesimalHours(double degrees) {
    double a = std::fmod(degrees, 360.0);
    if (a < 0)
        a += 360.0;
    const sexagesimal::Parts parts = sexagesimal::split(a / 15.0, 2);
    return QString::asprintf("%02lld %02d ", parts.whole % 24, parts.minutes) +
           sexagesimal::secondsText(parts.seconds, 2);
}

QString sexagesimalDegrees(double degrees) {
    const sexagesimal::Parts parts = sexagesimal::split(std::fabs(degrees), 1);
    return QString::asprintf("%c%02lld %02d ", degrees < 0 ? '-' : '+', parts.whole, parts.minutes) +
           sexagesimal::secondsText(parts.seconds, 1);
}

namespace {

const char* orNull(const QByteArray& text) {
    return text.isEmpty() ? nullptr : text.constData();
}

// A number keyword: a whole number as an integer, anything else as a float of the value's own
// precision. Non-finite values have no FITS form and are left out.
bool writeNumber(fitsfile* file, const QByteArray& keyword, double value, bool isFloat,
                 const QByteArray& comment, int& status) {
    if (!std::isfinite(value))
        return false;
    if (value == std::floor(value) && std::fabs(value) < 9.2e18)
        ffukyj(file, keyword.constData(), LONGLONG(value), orNull(comment), &status);
    else if (isFloat)
        ffukye(file, keyword.constData(), float(value), -roundTripDigits(value, true), orNull(comment),
               &status);
    else
        ffukyd(file, keyword.constData(), value, -roundTripDigits(value, false), orNull(comment), &status);
    return true;
}

void writeString(fitsfile* file, const QByteArray& keyword, const QString& value, const QByteArray& comment,
                 int& status) {
    const QByteArray text = fitsText(value);
    // Longer strings continue on CONTINUE cards.
    if (text.size() > 68)
        ffukls(file, keyword.constData(), text.constData(), orNull(comment), &status);
    else
        ffukys(file, keyword.constData(), text.constData(), orNull(comment), &status);
}

// The cards of a plate solution's header text (80 columns each): each keyword card replaces a card
// of the same keyword already written, comments are added. Only the solution's own cards are
// taken: the structure of the file and the observation's dates stay the writer's.
void writeSolutionCards(fitsfile* file, const QString& header, int& status) {
    static const QRegularExpression keywordForm(QStringLiteral("^[A-Z0-9_-]{1,8}$"));
    const QByteArray text = fitsText(header);
    for (qsizetype at = 0; at + 80 <= text.size() && status == 0; at += 80) {
        const QByteArray card = text.mid(at, 80);
        const QByteArray keyword = card.left(8).trimmed();
        if (keyword == "COMMENT" || keyword == "HISTORY") {
            ffprec(file, card.constData(), &status);
            continue;
        }
        if (card.mid(8, 2) != "= " || !keywordForm.match(QString::fromLatin1(keyword)).hasMatch())
            continue;
        static const char* const structural[] = {"SIMPLE", "BITPIX", "NAXIS",  "EXTEND",   "BZERO", "BSCALE",
                                                 "BLANK",  "PCOUNT", "GCOUNT", "XTENSION", "END"};
        if (std::any_of(std::begin(structural), std::end(structural),
                        [&](const char* name) { return keyword.startsWith(name); }))
            continue;
        // The dates of the observation are the image's, written before.
        if (keyword.startsWith("DATE") || keyword.startsWith("MJD-"))
            continue;
        ffucrd(file, keyword.constData(), card.constData(), &status);
    }
}

bool isStorageProperty(const QString& name) {
    // The stored data's own scaling is decided by the writer; cards copied from the file the
    // image came from would describe other data.
    return name == QLatin1String("storageZero") || name == QLatin1String("storageScale") ||
           name == QLatin1String("storageBlank");
}

// One card (or several COMMENT cards) for every property that has a keyword.
void writeProperties(fitsfile* file, const MOImage& image, int& status) {
    const QHash<QString, QString>& keywords = fits_keyword_table::transformableAttributes();
    image.enumerateProperties([&](const QString& name, const std::shared_ptr<Variant>& variant, bool& stop) {
        if (status != 0) {
            stop = true;
            return;
        }
        if (!variant || isStorageProperty(name))
            return;
        const QByteArray comment = fitsText(fits_string_table::comment(name));
        // A combined image's frames have keywords of their own in the files other programs write;
        // our reader takes neither back (the frames are the library's stack).
        static const QHash<QString, QByteArray> writtenOnly{
            {QStringLiteral("totalExposureCount"), "NCOMBINE"},
            {QStringLiteral("totalExposureDuration"), "TEXPTIME"}};
        const QByteArray keyword =
            keywords.contains(name) ? keywords.value(name).toLatin1() : writtenOnly.value(name);
        const std::int64_t type = variant->type();

        // Sizes and rectangles: one keyword per component that has one.
        if (type == VariantTypeSize64 || type == VariantTypeRect64) {
            struct Component {
                const char* path;
                double value;
            };
            std::vector<Component> components;
            if (type == VariantTypeSize64) {
                const Size size = variant->sizeValue();
                components = {{".width", size.width}, {".height", size.height}};
            } else {
                const Rect rect = variant->rectValue();
                components = {{".origin.x", rect.origin.x},
                              {".origin.y", rect.origin.y},
                              {".size.width", rect.size.width},
                              {".size.height", rect.size.height}};
            }
            for (const Component& component : components) {
                const QString key = keywords.value(name + QLatin1String(component.path));
                if (!key.isEmpty() && status == 0)
                    writeNumber(file, key.toLatin1(), component.value, false, comment, status);
            }
            // The image scale (degrees per pixel) has one keyword for square pixels, PIXSCALE,
            // which other programs read in arc seconds; its comment tells our reader so.
            if (type == VariantTypeSize64 && name == QLatin1String("pixelScaleSize") && status == 0) {
                const Size size = variant->sizeValue();
                const QString key = keywords.value(name + u'.');
                if (!key.isEmpty() && size.width == size.height && size.width > 0)
                    writeNumber(file, key.toLatin1(), size.width * 3600, false, "[arcsec/pix] image scale",
                                status);
            }
            return;
        }
        if (name == QLatin1String("wcs")) {
            if (type == VariantTypeString)
                writeSolutionCards(file, variant->stringValue(), status);
            return;
        }
        if (keyword.isEmpty())
            return;
        // The right ascension goes into OBJCTRA as other programs expect it there: sexagesimal
        // hours in a string. Programs read the position as one pair, OBJCTRA with OBJCTDEC or RA
        // with DEC, so the other member of each pair goes along: RA in degrees here, OBJCTDEC
        // beside DEC below. Our reader prefers OBJCTRA and DEC.
        const bool angle = type == VariantTypeFloat32 || type == VariantTypeFloat64;
        const double degrees = !angle                       ? 0
                               : type == VariantTypeFloat32 ? double(variant->floatValue())
                                                            : variant->doubleValue();
        if (keyword == "OBJCTRA" && angle) {
            if (std::isfinite(degrees)) {
                writeString(file, keyword, sexagesimalHours(degrees), comment, status);
                double a = std::fmod(degrees, 360.0);
                if (a < 0)
                    a += 360.0;
                if (status == 0)
                    writeNumber(file, "RA", a, false, "[deg] right ascension", status);
            }
            return;
        }
        if (keyword == "DEC" && angle && std::isfinite(degrees) && std::fabs(degrees) <= 90 && status == 0)
            writeString(file, "OBJCTDEC", sexagesimalDegrees(degrees), "[dms] declination", status);

        // The card of the value under `key`.
        const auto writeCard = [&](const QByteArray& key) {
            switch (type) {
            case VariantTypeBool:
                ffukyl(file, key.constData(), variant->boolValue() ? 1 : 0, orNull(comment), &status);
                break;
            case VariantTypeInt8:
            case VariantTypeInt16:
            case VariantTypeInt32:
            case VariantTypeInt64:
            case VariantTypeUInt8:
            case VariantTypeUInt16:
            case VariantTypeUInt32:
                ffukyj(file, key.constData(), LONGLONG(variant->int64Value()), orNull(comment), &status);
                break;
            case VariantTypeUInt64: {
                const std::uint64_t value = variant->uint64Value();
                if (value <= std::uint64_t(std::numeric_limits<LONGLONG>::max()))
                    ffukyj(file, key.constData(), LONGLONG(value), orNull(comment), &status);
                else
                    ffpkyuj(file, key.constData(), ULONGLONG(value), orNull(comment), &status);
                break;
            }
            case VariantTypeFloat32:
            case VariantTypeFloat64: {
                const bool isFloat = type == VariantTypeFloat32;
                const double value = isFloat ? double(variant->floatValue()) : variant->doubleValue();
                if (writeNumber(file, key, value, isFloat, comment, status)) {
                    const QByteArray unit = fitsText(fits_string_table::unit(name));
                    if (!unit.isEmpty() && status == 0)
                        ffpunt(file, key.constData(), unit.constData(), &status);
                }
                break;
            }
            case VariantTypeString:
                writeString(file, key, variant->stringValue(), comment, status);
                break;
            case VariantTypeAttrString: {
                // Rich text becomes COMMENT cards, one or more per line.
                const QStringList lines = variant->attributedStringValue().string().split(QLatin1Char('\n'));
                for (const QString& line : lines) {
                    const QByteArray text = fitsText(line.trimmed());
                    if (!text.isEmpty() && status == 0)
                        ffpcom(file, text.constData(), &status);
                }
                break;
            }
            case VariantTypeDateTime: {
                const QDateTime date = variant->dateValue();
                if (date.isValid())
                    writeString(file, key, dateText(date), comment, status);
                break;
            }
            default:
                break; // complex numbers, points, vectors and matrices have no card
            }
        };
        writeCard(keyword);
        // Values other programs read under another name too (the FITS convention's name beside
        // the one capture programs use): the same card under that name. Our reader takes either.
        static const QHash<QByteArray, QByteArray> alsoWritten{{"EXPOSURE", "EXPTIME"},
                                                               {"TELNAME", "TELESCOP"}};
        if (const auto also = alsoWritten.constFind(keyword); also != alsoWritten.constEnd() && status == 0)
            writeCard(*also);
    });

    // A bias, dark, flat or light frame keeps its type in the image itself, not in a property:
    // write it back so that the file reads back as the same kind of frame. A master made in the
    // library ("MasterBias") is written as capture and stacking programs name one ("Master Bias"),
    // which reads back as its kind of frame.
    if (status == 0 && !image.propertyVariant(QStringLiteral("imageType"))) {
        const QString type = image.imageType();
        const auto kind = fits_keyword_table::normalizeImageTypeString(type);
        const QString master = QStringLiteral("Master");
        if (kind && (*kind == type || type == master + *kind))
            writeString(file, "IMAGETYP", *kind == type ? type : master + u' ' + *kind,
                        fitsText(fits_string_table::comment(QStringLiteral("imageType"))), status);
    }
}

// The samples to write, plane by plane and row by row: either the channels of the one layer
// that makes up the whole composite, or the composite bitmap scaled back to image values.
class SampleSource {
public:
    std::int64_t width = 0;
    std::int64_t height = 0;
    int planes = 1;

    // Fills `out` with row y of plane k as stored 32-bit floats (big-endian); invalid samples
    // become NaN. Integer operations only, so that the loop is vectorised.
    void bigEndianRow(int k, std::int64_t y, std::uint32_t* out) const {
        if (m_bitmap) {
            auto* floats = reinterpret_cast<float*>(out);
            row(k, y, floats);
            for (std::int64_t x = 0; x < width; ++x)
                out[x] = __builtin_bswap32(out[x]);
            return;
        }
        const float* p = m_first[std::size_t(k)] + y * m_stride[std::size_t(k)];
        const std::uint32_t nan = std::bit_cast<std::uint32_t>(std::numeric_limits<float>::quiet_NaN());
        const std::uint32_t largest = std::bit_cast<std::uint32_t>(kAbsentSample);
        for (std::int64_t x = 0; x < width; ++x) {
            std::uint32_t bits;
            std::memcpy(&bits, p + x, 4);
            out[x] = __builtin_bswap32((bits & 0x7fffffffu) <= largest ? bits : nan);
        }
    }

    // Fills `out` with row y of plane k; invalid samples become NaN.
    void row(int k, std::int64_t y, float* out) const {
        if (m_bitmap) {
            const float* p = m_bitmap->floatRow(std::uint64_t(y)) + k;
            const std::int64_t step = std::int64_t(m_bitmap->componentsPerPixel());
            const std::uint8_t* covered = m_covered.data() + std::size_t((y * planes + k) * width);
            const double scale = m_scale;
            const double offset = m_offset;
            const float nan = std::numeric_limits<float>::quiet_NaN();
            for (std::int64_t x = 0; x < width; ++x)
                out[x] = covered[x] ? float(double(p[x * step]) * scale + offset) : nan;
            return;
        }
        const float* p = m_first[std::size_t(k)] + y * m_stride[std::size_t(k)];
        const float nan = std::numeric_limits<float>::quiet_NaN();
        for (std::int64_t x = 0; x < width; ++x)
            out[x] = isValidSample(p[x]) ? p[x] : nan;
    }

    // The channels of the top visible layer when that layer alone makes the composite: visible
    // channels, normal blend, full opacity, the whole canvas, the image's colour kind.
    bool useLayer(const MOImage& image) {
        std::shared_ptr<MOLayer> top;
        for (const auto& layer : image.layers()) {
            if (layer->visible()) {
                top = layer;
                break;
            }
        }
        if (!top || top->layerType() != image.layerType() || top->blendMode() != 0 || top->opacity() < 1.0)
            return false;
        const Rect frame = top->frame();
        if (frame.origin.x != 0 || frame.origin.y != 0 || frame.size.width != double(width) ||
            frame.size.height != double(height))
            return false;
        const auto channels = top->channels();
        if (std::ssize(channels) != planes)
            return false;
        for (const auto& channel : channels) {
            const auto buffer = channel ? channel->pixelBuffer() : nullptr;
            if (!buffer || !channel->isVisible() || buffer->width() != std::uint64_t(width) ||
                buffer->height() != std::uint64_t(height) || buffer->frame().origin.x != 0 ||
                buffer->frame().origin.y != 0)
                return false;
            m_locks.push_back(std::make_unique<PixelBuffer::ReadLock>(*buffer));
            if (!m_locks.back()->ok() || !buffer->data())
                return false;
            m_buffers.push_back(buffer);
            m_first.push_back(buffer->data());
            m_stride.push_back(std::int64_t(buffer->rowStride()));
        }
        return true;
    }

    // The composite of the visible layers between the image's minimum and maximum.
    Expected<void> useComposite(const MOImage& image) {
        m_locks.clear();
        m_buffers.clear();
        m_first.clear();
        m_stride.clear();
        float minimum = image.min();
        float maximum = image.max();
        if (!(minimum <= maximum))
            minimum = maximum = 0; // no layers, or nothing valid in them
        auto bitmap =
            image.newBitmapContext(Size{double(width), double(height)}, false, minimum, maximum, true);
        if (!bitmap)
            return fail(bitmap.error());
        if (!bitmap->isFloat() || bitmap->width() != std::uint64_t(width) ||
            bitmap->height() != std::uint64_t(height))
            return fail(
                Error::cocoa(Error::fileWriteUnknown, QStringLiteral("The image could not be composited.")));
        m_bitmap.emplace(std::move(*bitmap));
        m_scale = double(maximum) - double(minimum);
        m_offset = minimum;
        return findCoverage(image);
    }

private:
    // Marks the composite samples that some visible layer gives a valid sample to. The rest (a
    // pixel whose every covering layer holds no data there, or that no layer covers) carries
    // nothing of the image: the composite shows it as black, but the file gets it as undefined.
    // The marks come from compositing the same layers with their samples replaced by 1 (valid)
    // and 0 (invalid), every layer drawn with "lighten" at its own opacity and visibility, so
    // that frames, placement and opacity are exactly those of the composite.
    Expected<void> findCoverage(const MOImage& image) {
        auto coverage = MOImage::init();
        coverage->setCanvasWidth(image.canvasWidth());
        coverage->setCanvasHeight(image.canvasHeight());
        for (const auto& layer : image.layers()) {
            auto marks = layer->copy();
            marks->setBlendMode(std::int16_t(BlendMode::Lighten));
            for (const auto& channel : marks->channels()) {
                // A hidden colour channel draws as black in the composite; that is the image's
                // choice, not missing data.
                channel->setVisible(true);
                if (const auto buffer = channel->pixelBuffer())
                    buffer->filterUsingBlock([](float* p) { *p = isValidSample(*p) ? 1.0f : 0.0f; });
            }
            coverage->appendLayer(marks);
        }
        auto bitmap =
            coverage->newBitmapContext(Size{double(width), double(height)}, false, 0.0f, 1.0f, true);
        if (!bitmap)
            return fail(bitmap.error());
        if (!bitmap->isFloat() || bitmap->componentsPerPixel() != m_bitmap->componentsPerPixel() ||
            bitmap->width() != std::uint64_t(width) || bitmap->height() != std::uint64_t(height))
            return fail(
                Error::cocoa(Error::fileWriteUnknown, QStringLiteral("The image could not be composited.")));
        const std::int64_t step = std::int64_t(bitmap->componentsPerPixel());
        m_covered.assign(std::size_t(width * height * planes), 0);
        for (std::int64_t y = 0; y < height; ++y) {
            const float* row = bitmap->floatRow(std::uint64_t(y));
            for (int k = 0; k < planes; ++k) {
                std::uint8_t* covered = m_covered.data() + std::size_t((y * planes + k) * width);
                for (std::int64_t x = 0; x < width; ++x)
                    covered[x] = row[x * step + k] > 0.0f;
            }
        }
        return {};
    }

    std::vector<std::unique_ptr<PixelBuffer::ReadLock>> m_locks;
    std::vector<std::shared_ptr<PixelBuffer>> m_buffers;
    std::vector<const float*> m_first;
    std::vector<std::int64_t> m_stride;
    std::optional<Bitmap> m_bitmap;
    std::vector<std::uint8_t> m_covered; // per row, plane and column: 1 where the composite has data
    double m_scale = 1;
    double m_offset = 0;
};

struct SampleRange {
    double minimum = std::numeric_limits<double>::infinity();
    double maximum = -std::numeric_limits<double>::infinity();
    bool allIntegers = true;
    bool hasInvalid = false;
};

// The loops below use integer masks and selects only: float comparisons may trap, which keeps
// the compiler from vectorising selects that depend on them.

// All ones when the sample is valid (magnitude at most 2^97: no NaN, infinity or no-data word).
inline std::uint32_t validMask(std::uint32_t bits) {
    return (bits & 0x7fffffffu) <= std::bit_cast<std::uint32_t>(kAbsentSample) ? 0xffffffffu : 0u;
}

// Floats ordered as signed integers, so that minimum and maximum are integer operations.
inline std::int32_t orderKey(std::int32_t bits) {
    return bits ^ ((bits >> 31) & 0x7fffffff);
}

SampleRange measure(const SampleSource& source) {
    std::int32_t lo = std::numeric_limits<std::int32_t>::max();
    std::int32_t hi = std::numeric_limits<std::int32_t>::min();
    std::uint32_t invalid = 0;
    std::uint32_t fraction = 0;
    std::vector<float> row(std::size_t(source.width));
    const std::size_t n = row.size();
    for (int k = 0; k < source.planes; ++k) {
        for (std::int64_t y = 0; y < source.height; ++y) {
            source.row(k, y, row.data());
            const float* values = row.data();
            for (std::size_t i = 0; i < n; ++i) {
                const std::int32_t bits = std::bit_cast<std::int32_t>(values[i]);
                const std::uint32_t mask = validMask(std::uint32_t(bits));
                const std::int32_t key = orderKey(bits);
                lo = std::min(lo, std::int32_t((std::uint32_t(key) & mask) | (0x7fffffffu & ~mask)));
                hi = std::max(hi, std::int32_t((std::uint32_t(key) & mask) | (0x80000000u & ~mask)));
                invalid |= ~mask;
                // |v| rounded through 2^23 differs from |v| exactly when it has a fraction (for
                // the magnitudes where that matters).
                const float a = std::bit_cast<float>(std::uint32_t(bits) & 0x7fffffffu & mask);
                fraction |= ((a + 0x1p23f) - 0x1p23f) != a;
            }
        }
    }
    SampleRange range;
    if (lo <= hi) {
        range.minimum = std::bit_cast<float>(orderKey(lo));
        range.maximum = std::bit_cast<float>(orderKey(hi));
    }
    range.allIntegers = fraction == 0;
    range.hasInvalid = invalid != 0;
    return range;
}

// One row of samples as stored 16-bit values. The samples lie between the minimum and maximum
// the mapping was made from, so the level needs no clamp beyond rounding. The mapping is done in
// double precision: in single precision the offset and the step lose enough of their digits
// that samples far from zero land more than half a level off. Invalid samples become BLANK.
void toLevels(const float* values, std::size_t n, const LevelMapping& mapping, short* out) {
    const double offset = mapping.offset;
    const double inverse = 1.0 / mapping.step;
    const double top = double(mapping.topLevel);
    const std::uint32_t offsetBits = std::bit_cast<std::uint32_t>(float(offset));
    const std::int32_t blank = mapping.blankLevel.value_or(0) - 32768;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(values[i]);
        const std::uint32_t mask = validMask(bits);
        const double v = double(std::bit_cast<float>((bits & mask) | (offsetBits & ~mask)));
        const double t = std::min(std::max((v - offset) * inverse, 0.0), top);
        const std::int32_t level = std::int32_t(t + 0.5) - 32768;
        out[i] = short((level & std::int32_t(mask)) | (blank & ~std::int32_t(mask)));
    }
}

Error writeError(int status) {
    const QString text = statusText(status);
    devlog::error(QStringLiteral("FITS write error: %1 (%2)").arg(text).arg(status));
    return Error::cocoa(Error::fileWriteUnknown, text);
}

Error fileError(const QString& message) {
    devlog::error(QStringLiteral("FITS write error: %1").arg(message));
    return Error::cocoa(Error::fileWriteUnknown, message);
}

// Why the file could not be created, as the system says it (the library's own text is only
// "couldn't create the named file"): asked again with a plain create that leaves nothing behind.
Error notCreatedError(const QString& target, const QString& temporary, int status) {
    const QByteArray native = nativeName(temporary);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const int code = fd < 0 ? errno : 0;
    if (fd >= 0) {
        ::close(fd);
        ::unlink(native.constData());
    }
    if (code == 0)
        return writeError(status);
    const QFileInfo info(target);
    const QString message =
        QStringLiteral("The file \u201C%1\u201D could not be created in the folder \u201C%2\u201D: %3")
            .arg(info.fileName(), info.absolutePath(), QString::fromLocal8Bit(std::strerror(code)));
    devlog::error(QStringLiteral("FITS write error: %1").arg(message));
    return Error::cocoa(code == EACCES || code == EPERM || code == EROFS ? Error::fileWriteNoPermission
                                                                         : Error::fileWriteUnknown,
                        message);
}

// A new file beside the target under a name nobody uses.
Expected<FITSFile> createTemporary(const QString& target, QString& temporary) {
    const QFileInfo info(target);
    int status = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        status = 0;
        temporary = info.absolutePath() + QStringLiteral("/.") + info.fileName() + QLatin1Char('.') +
                    QString::number(QRandomGenerator::global()->generate64(), 36) + QStringLiteral(".tmp");
        FITSFile file = FITSFile::create(temporary, status);
        if (file)
            return file;
        if (status != FILE_NOT_CREATED)
            return fail(writeError(status));
        if (!QFileInfo::exists(temporary))
            return fail(notCreatedError(target, temporary, status));
    }
    return fail(writeError(status));
}

bool syncToDisk(const QString& path) {
    const int fd = ::open(nativeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

} // namespace

Expected<void> writeImage(const MOImage& image, const QString& path, int bitpix) {
    if (bitpix != 16 && bitpix != -32)
        return fail(fileError(QStringLiteral("The sample depth %1 cannot be written.").arg(bitpix)));

    SampleSource source;
    source.width = std::int64_t(image.canvasWidth());
    source.height = std::int64_t(image.canvasHeight());
    const std::int64_t layerType = image.layerType();
    if (layerType > 2)
        return fail(fileError(QStringLiteral("Layers of type %1 cannot be written.").arg(layerType)));
    source.planes = layerType == 2 ? 3 : 1;
    if (source.width <= 0 || source.height <= 0)
        return fail(fileError(QStringLiteral("An image of zero dimensions cannot be written.")));
    if (!source.useLayer(image)) {
        if (auto composite = source.useComposite(image); !composite)
            return fail(fileError(composite.error().localizedDescription()));
    }

    LevelMapping mapping;
    if (bitpix == 16) {
        const SampleRange range = measure(source);
        mapping = LevelMapping::choose(range.minimum, range.maximum, range.allIntegers, range.hasInvalid);
    }

    // Resolve a link so that the file it points to is replaced, not the link.
    QString target = QFileInfo(path).absoluteFilePath();
    if (QFileInfo(target).isSymLink())
        target = QFileInfo(target).symLinkTarget();
    QString temporary;
    auto created = createTemporary(target, temporary);
    if (!created)
        return fail(created.error());
    FITSFile file = std::move(*created);
    int status = 0;

    const int naxis = source.planes == 3 ? 3 : 2;
    LONGLONG axes[3] = {source.width, source.height, source.planes};
    ffcrimll(file.get(), bitpix == 16 ? SHORT_IMG : FLOAT_IMG, naxis, axes, &status);
    // The library's two lines on the FITS standard would come back as notes on every read.
    for (int i = 0; i < 2 && status == 0; ++i) {
        if (ffdkey(file.get(), "COMMENT", &status) == KEY_NO_EXIST) {
            status = 0;
            break;
        }
    }
    if (bitpix == 16) {
        writeNumber(file.get(), "BZERO", mapping.bzero(), false, "physical value of stored value 0", status);
        writeNumber(file.get(), "BSCALE", mapping.bscale(), false, "physical step of one stored level",
                    status);
        if (mapping.blankLevel)
            ffukyj(file.get(), "BLANK", *mapping.blankLevel - 32768, "stored value of undefined samples",
                   &status);
    }
    if (status == 0)
        writeProperties(file.get(), image, status);
    // Take the header as written, then hand the stored values over unscaled.
    if (status == 0)
        ffrdef(file.get(), &status);
    if (status == 0 && bitpix == 16)
        ffpscl(file.get(), 1.0, 0.0, &status);

    // The data, plane after plane, in bands of rows converted to big-endian stored values and
    // handed to the library as bytes: one large write per band instead of many small converted
    // pieces, and no copy of the whole plane.
    LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
    if (status == 0)
        ffghadll(file.get(), &headStart, &dataStart, &dataEnd, &status);
    if (status == 0)
        ffmbyt(file.get(), dataStart, IGNORE_EOF, &status);
    // Each band's rows are converted in parallel pieces; the band is then written in one piece.
    const std::int64_t bandRows = std::max<std::int64_t>(1, kBandSamples / source.width);
    const std::int64_t pieceRows = std::max<std::int64_t>(1, kPieceSamples / source.width);
    // The band's memory comes from the storage pool, so that files written one after another
    // reuse it instead of touching (and zeroing) fresh pages for every file.
    device::StorageBlock bandMemory =
        device::StoragePool::shared().take(std::size_t(std::min(bandRows, source.height) * source.width) * 4);
    if (!bandMemory && status == 0)
        status = MEMORY_ALLOCATION;
    auto* band = reinterpret_cast<std::uint32_t*>(bandMemory.data());
    const auto convertRows = [&](int k, std::int64_t y0, std::int64_t first, std::int64_t end) {
        if (bitpix == -32) {
            for (std::int64_t y = first; y < end; ++y)
                source.bigEndianRow(k, y0 + y, band + y * source.width);
            return;
        }
        std::vector<float> row(std::size_t(source.width));
        auto* levels = reinterpret_cast<std::uint16_t*>(band);
        for (std::int64_t y = first; y < end; ++y) {
            std::uint16_t* out = levels + y * source.width;
            source.row(k, y0 + y, row.data());
            toLevels(row.data(), row.size(), mapping, reinterpret_cast<short*>(out));
            for (std::int64_t x = 0; x < source.width; ++x)
                out[x] = __builtin_bswap16(out[x]);
        }
    };
    for (int k = 0; k < source.planes && status == 0; ++k) {
        for (std::int64_t y0 = 0; y0 < source.height && status == 0; y0 += bandRows) {
            const std::int64_t rows = std::min(bandRows, source.height - y0);
            const std::int64_t pieces = (rows + pieceRows - 1) / pieceRows;
            dispatch::concurrentPerform(std::size_t(pieces), [&](std::size_t piece) {
                const std::int64_t first = std::int64_t(piece) * pieceRows;
                convertRows(k, y0, first, std::min(rows, first + pieceRows));
            });
            const std::size_t n = std::size_t(rows * source.width);
            ffpbyt(file.get(), LONGLONG(n * (bitpix == -32 ? 4 : 2)), band, &status);
        }
    }

    file.close(status);
    if (status != 0) {
        const Error error = writeError(status);
        QFile::remove(temporary);
        return fail(error);
    }
    // A file that replaces another reaches the disk before the rename, so that a crash right
    // after it cannot leave an empty file where the old one was. A new file has nothing to lose:
    // it is left to the system's own write-back, which keeps a batch of new files from waiting
    // for the disk file by file.
    const bool replacing = QFileInfo::exists(target);
    if (replacing)
        QFile::setPermissions(temporary, QFile::permissions(target));
    if ((replacing && !syncToDisk(temporary)) ||
        std::rename(nativeName(temporary).constData(), nativeName(target).constData()) != 0) {
        const Error error = fileError(QStringLiteral("The file could not be saved as %1: %2")
                                          .arg(target, QString::fromLocal8Bit(std::strerror(errno))));
        QFile::remove(temporary);
        return fail(error);
    }
    return {};
}

} // namespace nl::fits
