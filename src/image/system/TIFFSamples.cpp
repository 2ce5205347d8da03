/*
 * Reads gray and RGB TIFF pictures through libtiff into one float plane per colour, keeping the
 * sample values unscaled. probeTIFF only reports the layout, while readTIFFPlanes opens the file
 * again, checks the layout and decodes. Strips and tiles, interleaved or in separate planes, are
 * decoded into one reused buffer, and copyBlock spreads each over the planes with a loader chosen
 * once for the sample type. libtiff's errors gather in a Messages object, which must outlive the
 * TIFFFile using it, and become the reason given when opening or decoding fails.
 */
#include "image/system/TIFFSamples.h"

#include "foundation/system/NativeNames.h"
#include "image/system/SystemReaderEngine.h"
#include "platform/DeveloperLog.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <tiffio.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QFloat16>
#include <QStringList>

namespace nl::systemimage {

namespace {

constexpr const char* logCategory = "SystemReaderEngine";

// libtiff's messages about one file: its errors are kept for the reason given to the user, its
// warnings only logged. Nothing goes to the standard error.
struct Messages {
    QString path;
    QStringList errors;
};

// Text beyond 1023 bytes is cut off, as vsnprintf keeps the last byte for the terminator.
QString formatted(const char* module, const char* format, va_list args) {
    std::array<char, 1024> text{};
    std::vsnprintf(text.data(), text.size(), format, args);
    const QString message = QString::fromLocal8Bit(text.data());
    return module && *module ? QStringLiteral("%1: %2").arg(QString::fromLocal8Bit(module), message)
                             : message;
}

int onError(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* messages = static_cast<Messages*>(user);
    const QString text = formatted(module, format, args);
    devlog::error(devlog::Subsystem::ImageIO, logCategory,
                  QStringLiteral("TIFF error in '%1': %2").arg(messages->path, text));
    messages->errors << text;
    // A non-zero result tells libtiff that the message is handled, so its global handler, which
    // prints to the standard error, is not called.
    return 1;
}

int onWarning(TIFF*, void* user, const char* module, const char* format, va_list args) {
    const auto* messages = static_cast<const Messages*>(user);
    devlog::debug(
        devlog::Subsystem::ImageIO, logCategory,
        QStringLiteral("TIFF warning in '%1': %2").arg(messages->path, formatted(module, format, args)));
    return 1;
}

// An open TIFF file, closed with the object.
class TIFFFile {
public:
    // On failure get() stays null. openError() is set only when the file itself could not be
    // opened; a file that libtiff refuses leaves its reason in the messages.
    TIFFFile(const QString& path, Messages& messages) {
        QFile file;
        if (auto opened = openForReading(file, path); !opened) {
            m_openError = opened.error();
            return;
        }
        // The QFile closes its own descriptor at the end of this constructor, so libtiff gets a
        // duplicate that lives until TIFFClose.
        const int fd = ::dup(file.handle());
        if (fd < 0)
            return;
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        TIFFOpenOptionsSetErrorHandlerExtR(options, onError, &messages);
        TIFFOpenOptionsSetWarningHandlerExtR(options, onWarning, &messages);
        // "m": no memory mapping, so that a file cut short while read gives an error, not a signal.
        m_tiff = TIFFFdOpenExt(fd, nativeName(path).constData(), "rm", options);
        // The options can go at once because libtiff copies the handlers and the user pointer into
        // the handle. On failure it leaves the descriptor open, hence the close below.
        TIFFOpenOptionsFree(options);
        if (!m_tiff)
            ::close(fd);
    }
    ~TIFFFile() {
        if (m_tiff)
            TIFFClose(m_tiff); // closes the duplicated descriptor
    }
    // A copy would close the same handle twice.
    TIFFFile(const TIFFFile&) = delete;
    TIFFFile& operator=(const TIFFFile&) = delete;

    TIFF* get() const { return m_tiff; }
    const std::optional<Error>& openError() const { return m_openError; }

private:
    TIFF* m_tiff = nullptr;
    std::optional<Error> m_openError;
};

// Compares the byte order mark and version number, in both byte orders, for classic TIFF (42, "*")
// and BigTIFF (43, "+"). The literals keep their zero byte, so four bytes are compared, and a
// shorter file matches none of them.
bool hasTIFFSignature(const QString& path) {
    QFile file;
    if (!openForReading(file, path))
        return false;
    const QByteArray head = file.read(4);
    return head == QByteArrayLiteral("II*\0") || head == QByteArrayLiteral("MM\0*") ||
           head == QByteArrayLiteral("II+\0") || head == QByteArrayLiteral("MM\0+");
}

// The Defaulted calls supply the TIFF defaults for absent tags, such as one unsigned sample of 1
// bit. The photometric tag has no default, so it is inferred from the sample count: 3 or more
// means RGB, fewer means gray with black at zero.
TIFFLayout layoutOf(TIFF* tiff) {
    TIFFLayout layout;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &layout.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &layout.height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &layout.samplesPerPixel);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &layout.bitsPerSample);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &layout.sampleFormat);
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &layout.photometric))
        layout.photometric = layout.samplesPerPixel >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &layout.orientation);
    return layout;
}

QString sampleFormatName(const TIFFLayout& layout) {
    switch (layout.sampleFormat) {
    case SAMPLEFORMAT_IEEEFP:
        return QStringLiteral("%1-bit floating-point").arg(layout.bitsPerSample);
    case SAMPLEFORMAT_INT:
        return QStringLiteral("%1-bit signed integer").arg(layout.bitsPerSample);
    case SAMPLEFORMAT_UINT:
        return QStringLiteral("%1-bit unsigned integer").arg(layout.bitsPerSample);
    default:
        return QStringLiteral("%1-bit samples of format %2")
            .arg(layout.bitsPerSample)
            .arg(layout.sampleFormat);
    }
}

Error notRead(const QString& path, const QString& reason) {
    return Error::cocoa(
        Error::fileReadCorruptFile,
        QStringLiteral("The file \u201C%1\u201D couldn\u2019t be opened because it isn\u2019t in the "
                       "correct format.")
            .arg(QFileInfo(path).fileName()),
        reason);
}

// Why a layout read here cannot be read; none when it can.
std::optional<QString> unreadableReason(const TIFFLayout& layout) {
    // Whole-byte sizes only: loaderFor and the byte offsets in copyBlock depend on it. A 12-bit
    // integer or 24-bit float file is refused here.
    const bool bitsKnown =
        layout.isFloat()
            ? (layout.bitsPerSample == 16 || layout.bitsPerSample == 32 || layout.bitsPerSample == 64)
            : (layout.bitsPerSample == 8 || layout.bitsPerSample == 16 || layout.bitsPerSample == 32);
    if (!bitsKnown || (layout.sampleFormat != SAMPLEFORMAT_IEEEFP &&
                       layout.sampleFormat != SAMPLEFORMAT_INT && layout.sampleFormat != SAMPLEFORMAT_UINT))
        return QStringLiteral(
                   "Its samples (%1) are not read: TIFF samples of 16-, 32- or 64-bit floating point "
                   "and of 8-, 16- or 32-bit integers are.")
            .arg(sampleFormatName(layout));
    // Samples beyond the first for gray, or the third for RGB, are allowed and later skipped, so
    // RGB with an alpha sample is read as three planes. Gray with white at zero is refused.
    const bool gray = layout.photometric == PHOTOMETRIC_MINISBLACK && layout.samplesPerPixel >= 1;
    const bool rgb = layout.photometric == PHOTOMETRIC_RGB && layout.samplesPerPixel >= 3;
    if (!gray && !rgb)
        return QStringLiteral(
                   "Its colour model (TIFF photometric interpretation %1 with %2 samples per pixel) "
                   "is not read with %3 samples: gray and RGB are.")
            .arg(layout.photometric)
            .arg(layout.samplesPerPixel)
            .arg(sampleFormatName(layout));
    // A zero size must stop here, since the decoding loops and buffers below count on at least one
    // pixel.
    if (layout.width == 0 || layout.height == 0)
        return QStringLiteral("It has no picture.");
    return std::nullopt;
}

// The sample at `p` as a float.
using LoadSample = float (*)(const unsigned char* p);
// Copies the bytes out because a sample in the raw buffer need not be aligned for T. libtiff has
// already put them in the host's byte order. The value is not scaled: an 8-bit 200 becomes 200.0.
// Large 32-bit integers round to what a float holds, so 16777217 becomes 16777216.
template <typename T>
float load(const unsigned char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return static_cast<float>(value);
}
float loadHalf(const unsigned char* p) {
    qfloat16 value;
    std::memcpy(&value, p, sizeof value);
    return static_cast<float>(value);
}

// Expects a layout that passed unreadableReason. Only then does the default case mean 64-bit
// floating point, as integers of that size are refused.
LoadSample loaderFor(const TIFFLayout& layout) {
    const bool isSigned = layout.sampleFormat == SAMPLEFORMAT_INT;
    switch (layout.bitsPerSample) {
    case 8:
        return isSigned ? &load<std::int8_t> : &load<std::uint8_t>;
    case 16:
        return layout.isFloat() ? &loadHalf : isSigned ? &load<std::int16_t> : &load<std::uint16_t>;
    case 32:
        return layout.isFloat() ? &load<float> : isSigned ? &load<std::int32_t> : &load<std::uint32_t>;
    default:
        return &load<double>;
    }
}

// Copies a decoded block (a strip or a tile) into the planes: block pixel (bx, by) lies at
// (x0 + bx, y0 + by); `samples` samples per pixel (1 for a block of one plane), of which
// `first` … `first + count - 1` go to planes `plane` … `plane + count - 1`.
struct Block {
    const unsigned char* data;
    std::uint32_t x0, y0, width, height; // the block's place and size in pixels
    std::size_t rowBytes;                // bytes per row of the block
    int samples;                         // samples per pixel in the block
    int plane;                           // the first plane it fills
    int count;                           // planes it fills
};

// Planes must be locked for writing and have the layout's size. Pixels are picked with a step of
// all the block's samples: for interleaved 16-bit RGB, the green value of pixel 2 lies at 2 + 2 ×
// 3 × 2 = 14 bytes into the row.
void copyBlock(const Block& block, const TIFFLayout& layout, LoadSample loadSample,
               const std::vector<std::shared_ptr<PixelBuffer>>& planes, std::size_t sampleBytes) {
    // Clips blocks that reach past the picture, as edge tiles do: with a width of 100 and 64-pixel
    // tiles, the tile at x = 64 gives min(64, 100 − 64) = 36 columns. The inner min keeps the
    // unsigned subtraction from wrapping when a block starts outside.
    const std::uint32_t rows = std::min(block.height, layout.height - std::min(layout.height, block.y0));
    const std::uint32_t columns = std::min(block.width, layout.width - std::min(layout.width, block.x0));
    for (int c = 0; c < block.count; ++c) {
        PixelBuffer& plane = *planes[std::size_t(block.plane + c)];
        float* out = plane.mutableData();
        const std::uint64_t stride = plane.rowStride();
        for (std::uint32_t by = 0; by < rows; ++by) {
            const unsigned char* in =
                block.data + std::size_t(by) * block.rowBytes + std::size_t(c) * sampleBytes;
            float* row = out + std::uint64_t(block.y0 + by) * stride + block.x0;
            for (std::uint32_t bx = 0; bx < columns; ++bx)
                row[bx] = loadSample(in + std::size_t(bx) * std::size_t(block.samples) * sampleBytes);
        }
    }
}

} // namespace

// True for floating-point and signed samples and for 32- or 64-bit ones; unsigned 8- and 16-bit
// files give false. It does not promise a successful read: 64-bit integers give true, yet
// unreadableReason refuses them.
bool TIFFLayout::readHere() const {
    return sampleFormat == SAMPLEFORMAT_IEEEFP || sampleFormat == SAMPLEFORMAT_INT || bitsPerSample == 32 ||
           bitsPerSample == 64;
}

std::optional<TIFFLayout> probeTIFF(const QString& path) {
    // Checking the signature first keeps libtiff from logging errors about files of other formats.
    if (!hasTIFFSignature(path))
        return std::nullopt;
    // Declared before the file so that it is destroyed after it: libtiff may still report through
    // it while closing.
    Messages messages{path, {}};
    TIFFFile file(path, messages);
    if (!file.get())
        return std::nullopt;
    return layoutOf(file.get());
}

Expected<std::vector<std::shared_ptr<PixelBuffer>>> readTIFFPlanes(const QString& path) {
    Messages messages{path, {}};
    TIFFFile file(path, messages);
    if (file.openError())
        return fail(*file.openError());
    TIFF* tiff = file.get();
    if (!tiff)
        return fail(notRead(path, messages.errors.join(u'\n')));
    const TIFFLayout layout = layoutOf(tiff);
    if (const auto reason = unreadableReason(layout))
        return fail(notRead(path, *reason));

    const int count = layout.isGray() ? 1 : 3;
    std::uint64_t bytes = 0;
    // Limits the float planes, not the file's samples, before anything is allocated. RGB takes 12
    // bytes per pixel, so 16384 × 16384 needs 3 GiB and passes the 4 GiB limit, while 20000 ×
    // 20000 needs 4.8 billion bytes and fails. The checked products keep huge declared sizes from
    // wrapping to a small number.
    if (__builtin_mul_overflow(std::uint64_t(layout.width), std::uint64_t(layout.height), &bytes) ||
        __builtin_mul_overflow(bytes, std::uint64_t(count) * sizeof(float), &bytes) ||
        bytes > (std::uint64_t(SystemReaderEngine::kAllocationLimitMiB) << 20))
        return fail(Error::cocoa(Error::fileReadTooLarge,
                                 QStringLiteral("The picture of %1 × %2 pixels is too large to be read.")
                                     .arg(layout.width)
                                     .arg(layout.height)));
    std::vector<std::shared_ptr<PixelBuffer>> planes;
    for (int c = 0; c < count; ++c) {
        planes.push_back(std::make_shared<PixelBuffer>(layout.width, layout.height));
        if (!planes.back()->lockMutableData() || !planes.back()->mutableData()) {
            for (const auto& plane : planes)
                plane->unlockMutableData();
            return fail(Error::cocoa(Error::fileReadTooLarge,
                                     QStringLiteral("There is not enough memory for the image.")));
        }
    }
    // The planes stay locked during decoding, so each return from here on has to call this first.
    const auto unlock = [&] {
        for (const auto& plane : planes)
            plane->unlockMutableData();
    };

    std::uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    const bool separate = planar == PLANARCONFIG_SEPARATE;
    const std::size_t sampleBytes = layout.bitsPerSample / 8;
    // In a separate layout a block holds one colour, so pixels lie one sample apart; interleaved
    // pixels are samplesPerPixel apart, extra samples included.
    const int blockSamples = separate ? 1 : layout.samplesPerPixel;
    const LoadSample loadSample = loaderFor(layout);
    const bool tiled = TIFFIsTiled(tiff);
    const tmsize_t blockSize = tiled ? TIFFTileSize(tiff) : TIFFStripSize(tiff);
    // libtiff gives 0 when the size cannot be computed, for instance because it overflows.
    if (blockSize <= 0) {
        unlock();
        return fail(notRead(path, messages.errors.join(u'\n')));
    }
    // One buffer serves every block, so each must be copied out before the next is decoded.
    std::vector<unsigned char> buffer(static_cast<std::size_t>(blockSize));
    // The planes filled from one sample plane of the file (all of them when interleaved).
    const int filePlanes = separate ? count : 1;
    bool read = true;
    // Separate files take one pass per colour, with p naming both the file's sample plane and the
    // target plane; an alpha plane is not decoded. Interleaved files take a single pass that fills
    // all the planes.
    for (int p = 0; p < filePlanes && read; ++p) {
        if (tiled) {
            std::uint32_t tileWidth = 0, tileHeight = 0;
            TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth);
            TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileHeight);
            // A zero step would keep the loops below from advancing.
            if (tileWidth == 0 || tileHeight == 0) {
                read = false;
                break;
            }
            for (std::uint32_t y = 0; y < layout.height && read; y += tileHeight)
                for (std::uint32_t x = 0; x < layout.width && read; x += tileWidth) {
                    const ttile_t tile = TIFFComputeTile(tiff, x, y, 0, std::uint16_t(p));
                    read = TIFFReadEncodedTile(tiff, tile, buffer.data(), blockSize) >= 0;
                    if (read)
                        copyBlock({buffer.data(), x, y, tileWidth, tileHeight,
                                   std::size_t(tileWidth) * std::size_t(blockSamples) * sampleBytes,
                                   blockSamples, separate ? p : 0, separate ? 1 : count},
                                  layout, loadSample, planes, sampleBytes);
                }
        } else {
            std::uint32_t rowsPerStrip = layout.height;
            TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
            // The tag's default is the largest 32-bit number, meaning one strip for the whole
            // picture, so it is cut to the height. The lower bound of 1 keeps the loop advancing
            // when the file says 0.
            rowsPerStrip = std::max<std::uint32_t>(1, std::min(rowsPerStrip, layout.height));
            const std::size_t rowBytes = std::size_t(layout.width) * std::size_t(blockSamples) * sampleBytes;
            for (std::uint32_t y = 0; y < layout.height && read; y += rowsPerStrip) {
                const tstrip_t strip = TIFFComputeStrip(tiff, y, std::uint16_t(p));
                const tmsize_t got = TIFFReadEncodedStrip(tiff, strip, buffer.data(), blockSize);
                // The last strip may hold fewer rows: with 100 rows in strips of 32, the one at y
                // = 96 needs only 4. A shorter result counts as a failure even without a libtiff
                // error, because the buffer would still hold old data past that point.
                read = got >= 0 && std::size_t(got) >= rowBytes * std::min(rowsPerStrip, layout.height - y);
                if (read)
                    copyBlock({buffer.data(), 0, y, layout.width, rowsPerStrip, rowBytes, blockSamples,
                               separate ? p : 0, separate ? 1 : count},
                              layout, loadSample, planes, sampleBytes);
            }
        }
    }
    unlock();
    // One failed block rejects the whole picture; partly filled planes are not returned. The fixed
    // text serves failures for which libtiff gave no message, such as a short strip.
    if (!read)
        return fail(notRead(path, messages.errors.isEmpty() ? QStringLiteral("Its picture data is cut short.")
                                                            : messages.errors.join(u'\n')));
    return planes;
}

} // namespace nl::systemimage
