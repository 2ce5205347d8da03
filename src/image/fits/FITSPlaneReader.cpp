#include "image/fits/FITSPlaneReader.h"

#include "image/BinnedSampleCensus.h"
#include "image/SampleValues.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/VectorState.h"

#include <atomic>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <type_traits>
#include <vector>

#include <QScopeGuard>

// The FITS library's own set-up of a tile-compressed image from the header of the current HDU
// (exported, but declared only in the library's internal header).
extern "C" int imcomp_get_compressed_image_par(fitsfile* file, int* status);

namespace nl::fits {

std::optional<ImageHDU> findImageHDU(FITSFile& file, const QString& path, int& status, QString* refusal) {
    int count = 0;
    if (!file.hduCount(path, count, status))
        return std::nullopt;
    for (int n = 1; n <= count; ++n) {
        if (!file.moveToHDU(n, path, status))
            return std::nullopt;
        int type = 0;
        if (ffghdt(file.get(), &type, &status) != 0)
            return std::nullopt;
        if (type != IMAGE_HDU)
            continue;
        // The library keeps one description of a compressed image per file, set up from the
        // header each time it moves to such an HDU; where the header stops it partway it says
        // nothing and goes on with the rest of that description from the HDU it read before
        // (the data column, the tile sizes, the codec) or from nothing, and reads tiles from
        // wherever that leads. A compressed image is read only once the library has set it up
        // wholly from its own header.
        if (fits_is_compressed_image(file.get(), &status)) {
            int setUp = 0;
            if (imcomp_get_compressed_image_par(file.get(), &setUp) != 0) {
                devlog::error(QStringLiteral("The compressed image in HDU %1 of FITS file '%2' cannot be "
                                             "set up (%3)")
                                  .arg(n)
                                  .arg(path)
                                  .arg(setUp));
                status = DATA_DECOMPRESSION_ERR;
                if (refusal)
                    *refusal = QStringLiteral("The compressed FITS image in HDU %1 is not described "
                                              "completely by its header.")
                                   .arg(n);
                return std::nullopt;
            }
        }
        if (status != 0)
            return std::nullopt;
        ImageHDU hdu;
        LONGLONG axes[3] = {0, 0, 0};
        if (ffgiprll(file.get(), 3, &hdu.bitpix, &hdu.naxis, axes, &status) != 0)
            return std::nullopt;
        if (hdu.naxis != 2 && hdu.naxis != 3)
            continue;
        hdu.index = n;
        hdu.width = axes[0];
        hdu.height = axes[1];
        hdu.planes = hdu.naxis == 3 ? axes[2] : 1;
        return hdu;
    }
    return std::nullopt;
}

namespace {

void replaceNaN(float* samples, std::int64_t count) {
    const float noData = noDataSample();
    for (std::int64_t i = 0; i < count; ++i) {
        const float v = samples[i];
        samples[i] = v != v ? noData : v;
    }
}

// a × b, or nothing when it overflows or either is negative.
std::optional<std::int64_t> product(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &result))
        return std::nullopt;
    return result;
}

// The data scaling of the current HDU: BZERO, BSCALE and, for integer data, BLANK.
struct Scaling {
    double zero = 0;
    double scale = 1;
    std::optional<std::int64_t> blank;
};

std::optional<Scaling> scalingOf(FITSFile& file, bool isFloat) {
    Scaling scaling;
    int status = 0;
    if (ffgkyd(file.get(), "BZERO", &scaling.zero, nullptr, &status) == KEY_NO_EXIST)
        status = 0, scaling.zero = 0;
    if (ffgkyd(file.get(), "BSCALE", &scaling.scale, nullptr, &status) == KEY_NO_EXIST)
        status = 0, scaling.scale = 1;
    if (!isFloat) {
        LONGLONG blank = 0;
        if (ffgkyjj(file.get(), "BLANK", &blank, nullptr, &status) == KEY_NO_EXIST)
            status = 0;
        else if (status == 0)
            scaling.blank = blank;
    }
    if (status != 0)
        return std::nullopt;
    return scaling;
}

template <typename T>
T bigEndian(const std::uint8_t* p) {
    using U = std::conditional_t<
        sizeof(T) == 1, std::uint8_t,
        std::conditional_t<sizeof(T) == 2, std::uint16_t,
                           std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
    U bits;
    std::memcpy(&bits, p, sizeof(T));
    if constexpr (sizeof(T) == 2)
        bits = __builtin_bswap16(bits);
    else if constexpr (sizeof(T) == 4)
        bits = __builtin_bswap32(bits);
    else if constexpr (sizeof(T) == 8)
        bits = __builtin_bswap64(bits);
    return std::bit_cast<T>(bits);
}

// One sample as the FITS library gives it as a float: value × BSCALE + BZERO in double
// precision; BLANK of integer data and NaN of float data become the no-data pattern.
template <typename T>
float physical(T raw, const Scaling& scaling, bool scaled) {
    if constexpr (std::is_floating_point_v<T>) {
        if (raw != raw)
            return noDataSample();
        return scaled ? float(double(raw) * scaling.scale + scaling.zero) : float(raw);
    } else {
        if (scaling.blank && std::int64_t(raw) == *scaling.blank)
            return noDataSample();
        return scaled ? float(double(raw) * scaling.scale + scaling.zero) : float(raw);
    }
}

// Converts rows [first, end) of one plane whose stored samples start at `data`.
template <typename T>
void convertRows(const std::uint8_t* data, std::int64_t width, std::int64_t first, std::int64_t end,
                 const Scaling& scaling, const float* table, float* out, std::int64_t stride) {
    const bool scaled = scaling.scale != 1 || scaling.zero != 0;
    for (std::int64_t y = first; y < end; ++y) {
        const std::uint8_t* row = data + std::size_t(y * width) * sizeof(T);
        float* target = out + y * stride;
        if constexpr (std::is_same_v<T, std::int16_t>) {
            if (!table) {
                // Whole-number scaling without BLANK (BZERO 32768 for unsigned data): exact in
                // integers, and a loop the compiler vectorises.
                const std::int32_t zero = std::int32_t(scaling.zero);
                for (std::int64_t x = 0; x < width; ++x) {
                    std::uint16_t bits;
                    std::memcpy(&bits, row + 2 * x, 2);
                    target[x] = float(std::int32_t(std::int16_t(__builtin_bswap16(bits))) + zero);
                }
                continue;
            }
        }
        if constexpr (std::is_same_v<T, float>) {
            if (!scaled) {
                // Unscaled floats: NaN becomes the no-data pattern, in integer operations only
                // so that the loop is vectorised.
                const std::uint32_t noData = std::bit_cast<std::uint32_t>(noDataSample());
                for (std::int64_t x = 0; x < width; ++x) {
                    std::uint32_t word;
                    std::memcpy(&word, row + 4 * x, 4);
                    word = __builtin_bswap32(word);
                    target[x] = std::bit_cast<float>((word & 0x7fffffffu) > 0x7f800000u ? noData : word);
                }
                continue;
            }
        }
        if constexpr (sizeof(T) <= 2 && !std::is_floating_point_v<T>) {
            // Every stored value's float was made once: a table lookup per sample.
            using U = std::make_unsigned_t<T>;
            for (std::int64_t x = 0; x < width; ++x)
                target[x] = table[U(bigEndian<T>(row + x * sizeof(T)))];
        } else {
            for (std::int64_t x = 0; x < width; ++x)
                target[x] = physical(bigEndian<T>(row + x * sizeof(T)), scaling, scaled);
        }
    }
}

// True when the data is uncompressed and its bytes are at hand, so that the reader converts the
// stored samples itself, in parallel row bands, exactly as the library would convert them.
bool isPlain(FITSFile& file) {
    int status = 0;
    const int compressed = fits_is_compressed_image(file.get(), &status);
    return status == 0 && !compressed && file.bytes();
}

// The stored samples of one plane of plain data and how to convert rows of them.
struct PlaneSource {
    const std::uint8_t* data = nullptr;
    std::uint64_t offset = 0; // of `data` within the FITS bytes
    int bitpix = 0;
    std::int64_t width = 0;
    Scaling scaling;
    std::vector<float> table;

    std::size_t rowBytes() const { return std::size_t(width) * std::size_t(std::abs(bitpix) / 8); }

    // Converts rows [first, end) into `out`, rows `stride` samples apart from row `first`.
    void convert(std::int64_t first, std::int64_t end, float* out, std::int64_t stride) const {
        convertStored(data + std::size_t(first) * rowBytes(), end - first, out, stride);
    }

    // Converts `count` stored rows that start at `rows` into `out`.
    void convertStored(const std::uint8_t* rows, std::int64_t count, float* out, std::int64_t stride) const {
        const float* lookup = table.empty() ? nullptr : table.data();
        switch (bitpix) {
        case 8:
            return convertRows<std::uint8_t>(rows, width, 0, count, scaling, lookup, out, stride);
        case 16:
            return convertRows<std::int16_t>(rows, width, 0, count, scaling, lookup, out, stride);
        case 32:
            return convertRows<std::int32_t>(rows, width, 0, count, scaling, nullptr, out, stride);
        case 64:
            return convertRows<std::int64_t>(rows, width, 0, count, scaling, nullptr, out, stride);
        case -32:
            return convertRows<float>(rows, width, 0, count, scaling, nullptr, out, stride);
        case -64:
            return convertRows<double>(rows, width, 0, count, scaling, nullptr, out, stride);
        default:
            return;
        }
    }
};

std::optional<PlaneSource> planeSource(FITSFile& file, const ImageHDU& hdu, std::int64_t plane) {
    int status = 0;
    if (hdu.bitpix != 8 && hdu.bitpix != 16 && hdu.bitpix != 32 && hdu.bitpix != 64 && hdu.bitpix != -32 &&
        hdu.bitpix != -64)
        return std::nullopt;
    LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
    if (ffghadll(file.get(), &headStart, &dataStart, &dataEnd, &status) != 0)
        return std::nullopt;
    const std::int64_t bytesPerSample = std::abs(hdu.bitpix) / 8;
    const std::int64_t planeBytes = hdu.width * hdu.height * bytesPerSample;
    const std::int64_t start = std::int64_t(dataStart) + (plane - 1) * planeBytes;
    if (start < 0 || start + planeBytes > std::int64_t(file.byteCount()))
        return std::nullopt;
    const std::optional<Scaling> scaling = scalingOf(file, hdu.bitpix < 0);
    if (!scaling)
        return std::nullopt;
    PlaneSource source;
    source.data = file.bytes() + start;
    source.offset = std::uint64_t(start);
    source.bitpix = hdu.bitpix;
    source.width = hdu.width;
    source.scaling = *scaling;
    const bool wholeNumbers = hdu.bitpix == 16 && scaling->scale == 1 && !scaling->blank &&
                              scaling->zero == std::floor(scaling->zero) && std::fabs(scaling->zero) <= 65536;
    if ((hdu.bitpix == 8 || hdu.bitpix == 16) && !wholeNumbers) {
        const bool scaled = scaling->scale != 1 || scaling->zero != 0;
        source.table.resize(hdu.bitpix == 8 ? 256 : 65536);
        for (std::size_t i = 0; i < source.table.size(); ++i)
            source.table[i] = hdu.bitpix == 8 ? physical(std::uint8_t(i), *scaling, scaled)
                                              : physical(std::int16_t(std::uint16_t(i)), *scaling, scaled);
    }
    return source;
}

// Row bands of at least 64 Ki samples, a few per worker so that a slow one does not hold the rest.
std::int64_t rowsPerBand(std::int64_t width, std::int64_t height) {
    return std::max<std::int64_t>(
        1, std::max<std::int64_t>((1 << 16) / std::max<std::int64_t>(width, 1),
                                  height / std::int64_t(4 * dispatch::defaultWidth())));
}

// Stored bytes read from the file at a time by one worker: small enough to stay in its cache
// while they are converted.
constexpr std::size_t kPieceBytes = std::size_t(256) << 10;

// Converts rows [first, end) of the plane, reading their stored bytes from the file a piece at a
// time into memory of this thread's own that is reused from piece to piece and call to call.
// False when a read fails.
bool convertFromFile(const FITSFile& file, const PlaneSource& source, std::int64_t first, std::int64_t end,
                     float* out, std::int64_t stride) {
    thread_local std::vector<std::uint8_t> piece;
    const std::size_t rowBytes = source.rowBytes();
    const std::int64_t rowsAtOnce = std::max<std::int64_t>(1, std::int64_t(kPieceBytes / rowBytes));
    // A row longer than a piece is read into memory of this call's own, so that no worker keeps
    // megabytes for the next file.
    std::vector<std::uint8_t> wide;
    std::uint8_t* buffer = nullptr;
    if (rowBytes <= kPieceBytes) {
        if (piece.size() < kPieceBytes)
            piece.resize(kPieceBytes);
        buffer = piece.data();
    } else {
        wide.resize(rowBytes);
        buffer = wide.data();
    }
    for (std::int64_t y = first; y < end; y += rowsAtOnce) {
        const std::int64_t rows = std::min(rowsAtOnce, end - y);
        if (!file.readFileBytes(source.offset + std::uint64_t(y) * rowBytes, std::size_t(rows) * rowBytes,
                                buffer))
            return false;
        source.convertStored(buffer, rows, out + (y - first) * stride, stride);
    }
    return true;
}

enum class PlaneRead { Done, NotPlain, Failed };

// Reads plane p of plain data into `out` in parallel row bands. A file's own bytes are read from
// the file piece by piece (no mapping of the data is touched, and only a few hundred kilobytes
// per worker are held besides the plane); inflated bytes are converted where they lie.
PlaneRead readPlaneFromBytes(FITSFile& file, const ImageHDU& hdu, std::int64_t plane, float* out,
                             std::int64_t stride) {
    const std::optional<PlaneSource> source = planeSource(file, hdu, plane);
    if (!source)
        return PlaneRead::NotPlain;
    const std::int64_t rows = rowsPerBand(hdu.width, hdu.height);
    const std::int64_t bands = (hdu.height + rows - 1) / rows;
    const bool fromFile = file.readsFromFile();
    std::atomic<bool> failed{false};
    const auto band = [&](std::int64_t first, std::int64_t end) {
        if (!fromFile)
            source->convert(first, end, out + first * stride, stride);
        else if (!convertFromFile(file, *source, first, end, out + first * stride, stride))
            failed = true;
    };
    if (bands <= 1)
        band(0, hdu.height);
    else
        dispatch::concurrentPerform(std::size_t(bands), [&](std::size_t b) {
            const std::int64_t first = std::int64_t(b) * rows;
            band(first, std::min(hdu.height, first + rows));
        });
    return failed ? PlaneRead::Failed : PlaneRead::Done;
}

} // namespace

bool hasDataInFile(FITSFile& file, const ImageHDU& hdu, std::int64_t fileSize) {
    const auto pixels = product(hdu.width, hdu.height);
    const auto samples = pixels ? product(*pixels, hdu.planes) : std::nullopt;
    if (!samples)
        return false;
    int status = 0;
    int compressed = fits_is_compressed_image(file.get(), &status);
    if (status != 0)
        return false;
    if (compressed) {
        // Tile-compressed data lives in a table heap whose descriptors were checked against the
        // heap before the library opened the file; its size is bounded by the sample limit.
        return true;
    }
    const auto bytes = product(*samples, std::abs(hdu.bitpix) / 8);
    LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
    if (!bytes || ffghadll(file.get(), &headStart, &dataStart, &dataEnd, &status) != 0)
        return false;
    std::int64_t end = 0;
    return !__builtin_add_overflow(std::int64_t(dataStart), *bytes, &end) && end <= fileSize;
}

std::int64_t reductionFactor(std::int64_t width, std::int64_t height, std::int64_t planes,
                             const ReadLimits& limits) {
    const std::int64_t multiplier = planes == 1 ? limits.maxMonoFactor : 1;
    std::int64_t factor = 1;
    if (limits.maxWidth) {
        const std::int64_t limit = *limits.maxWidth * multiplier;
        if (limit > 0 && limit < width)
            factor = std::int64_t(std::ceil(float(width) / float(limit)));
    }
    if (limits.maxHeight) {
        const std::int64_t limit = *limits.maxHeight * multiplier;
        if (limit > 0 && limit < height)
            factor = std::max(factor, std::int64_t(std::ceil(float(height) / float(limit))));
    }
    return std::max<std::int64_t>(factor, 1);
}

std::shared_ptr<PixelBuffer> readPlane(FITSFile& file, const ImageHDU& hdu, std::int64_t plane,
                                       std::int64_t factor, bool isCFA, int& status) {
    const std::int64_t f = std::max<std::int64_t>(factor, 1);
    const std::int64_t w = hdu.width / f;
    const std::int64_t h = hdu.height / f;
    if (w <= 0 || h <= 0)
        return nullptr;
    // Uncompressed data at full size: converted from the bytes into storage that the conversion
    // itself touches first, in parallel, without a fill beforehand.
    if (f == 1 && isPlain(file)) {
        auto storage = PixelBuffer::makeStorage(std::uint64_t(w), std::uint64_t(h));
        if (!storage)
            return nullptr;
        auto* pixels = reinterpret_cast<float*>(storage->bytes().data());
        switch (readPlaneFromBytes(file, hdu, plane, pixels, w)) {
        case PlaneRead::Done:
            return PixelBuffer::initWithStorage(std::move(*storage));
        case PlaneRead::Failed:
            // The file changed under the reader (cut or unreadable since it was opened).
            devlog::error(QStringLiteral("The data of plane %1 could not be read from the FITS file").arg(plane));
            status = READ_ERROR;
            return nullptr;
        case PlaneRead::NotPlain:
            break;
        }
    }
    auto buffer = std::make_shared<PixelBuffer>(std::uint64_t(w), std::uint64_t(h));
    PixelBuffer::WriteLock lock(*buffer);
    float* out = buffer->mutableData();
    if (!lock.ok() || !out)
        return nullptr;
    const std::int64_t stride = std::int64_t(buffer->rowStride());

    // Integer data: the library puts the no-data word in place of every BLANK sample (it checks
    // only when the header has BLANK). Float data is read unchecked, which is much faster, and its
    // NaNs replaced afterwards in one plain loop.
    const bool isFloat = hdu.bitpix < 0;
    float null = isFloat ? 0.0f : noDataSample();
    int anyNull = 0;
    // Reads `count` samples from (column, row) on, both counted from 1; float data in pieces
    // small enough that the NaN pass finds them still in the cache.
    const auto read = [&](std::int64_t column, std::int64_t row, std::int64_t count, float* into) {
        if (!isFloat) {
            LONGLONG first[3] = {column, row, plane};
            ffgpxvll(file.get(), TFLOAT, first, count, &null, into, &anyNull, &status);
            return;
        }
        constexpr std::int64_t piece = 1 << 15;
        const std::int64_t start = (row - 1) * hdu.width + (column - 1);
        for (std::int64_t done = 0; done < count && status == 0; done += piece) {
            const std::int64_t n = std::min(piece, count - done);
            LONGLONG first[3] = {(start + done) % hdu.width + 1, (start + done) / hdu.width + 1, plane};
            ffgpxvll(file.get(), TFLOAT, first, n, &null, into + done, &anyNull, &status);
            replaceNaN(into + done, n);
        }
    };
    if (f == 1) {
        if (stride == w) {
            read(1, 1, w * h, out);
            return buffer;
        }
        for (std::int64_t y = 0; y < h && status == 0; ++y)
            read(1, y + 1, w, out + y * stride);
        return buffer;
    }

    std::vector<float> row(std::size_t(w * f));
    for (std::int64_t r = 0; r < h && status == 0; ++r) {
        const std::int64_t source = isCFA && (r & 1) ? (r - 1) * f + 1 : r * f;
        read(1, source + 1, std::int64_t(row.size()), row.data());
        float* target = out + r * stride;
        if (isCFA) {
            for (std::int64_t c = 0; c < w; ++c)
                target[c] = row[std::size_t(c & 1 ? (c - 1) * f + 1 : c * f)];
        } else {
            for (std::int64_t c = 0; c < w; ++c)
                target[c] = row[std::size_t(c * f)];
        }
    }
    return buffer;
}

namespace {

using Floats4 = float __attribute__((vector_size(16)));
using Ints4 = std::int32_t __attribute__((vector_size(16)));

// Adds the valid samples of the pairs s[2i], s[2i + 1] into sum[i] and counts them into count[i],
// four pairs per step, with the arithmetic of the scalar loop (an invalid sample adds +0 and 0);
// returns how many blocks it did.
std::int64_t addPairs(const float* __restrict s, float* __restrict sum, float* __restrict count,
                      std::int64_t w) {
    const Floats4 limit = Floats4{1, 1, 1, 1} * kAbsentSample;
    const Ints4 magnitude = Ints4{1, 1, 1, 1} * 0x7FFFFFFF;
    const Ints4 one = std::bit_cast<Ints4>(Floats4{1, 1, 1, 1});
    std::int64_t i = 0;
    for (; i + 4 <= w; i += 4) {
        Floats4 a, c, total, counted;
        std::memcpy(&a, s + 2 * i, sizeof a);
        std::memcpy(&c, s + 2 * i + 4, sizeof c);
        std::memcpy(&total, sum + i, sizeof total);
        std::memcpy(&counted, count + i, sizeof counted);
        for (const Floats4 v : {__builtin_shufflevector(a, c, 0, 2, 4, 6), __builtin_shufflevector(a, c, 1, 3, 5, 7)}) {
            const Ints4 bits = std::bit_cast<Ints4>(v);
            const Ints4 valid = std::bit_cast<Floats4>(bits & magnitude) <= limit; // NaN is not
            total += std::bit_cast<Floats4>(bits & valid);
            counted += std::bit_cast<Floats4>(one & valid);
        }
        std::memcpy(sum + i, &total, sizeof total);
        std::memcpy(count + i, &counted, sizeof counted);
    }
    return i;
}

// True for stored 16-bit samples whose values are whole numbers without BLANK (BSCALE 1, a whole
// BZERO): the case the reader sums in integers.
bool holdsWholeNumbers(const PlaneSource& source) {
    return source.bitpix == 16 && source.table.empty();
}

// Block sums of whole-number 16-bit samples for one output row: sums[i] = the b × b samples of
// block i (the rows start at rows[0..b-1]) plus b² × BZERO, in integers.
template <int B>
void blockSums(const std::uint8_t* const* rows, std::int64_t w, std::int32_t zero, std::int32_t* __restrict sums) {
    std::int64_t i = 0;
#if defined(__SSE2__)
    if constexpr (B == 2) {
        // Eight big-endian samples of each row at a time: bytes swapped, then each pair of
        // neighbours added into 32 bits (multiply-add by ones).
        const __m128i ones = _mm_set1_epi16(1);
        const __m128i offset = _mm_set1_epi32(4 * zero);
        const auto pairs = [&](const std::uint8_t* p) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
            return _mm_madd_epi16(v, ones);
        };
        for (; i + 4 <= w; i += 4) {
            const __m128i s = _mm_add_epi32(_mm_add_epi32(pairs(rows[0] + 4 * i), pairs(rows[1] + 4 * i)), offset);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + i), s);
        }
    }
#endif
    for (; i < w; ++i) {
        std::int32_t s = B * B * zero;
        for (int l = 0; l < B; ++l)
            for (int k = 0; k < B; ++k) {
                std::uint16_t bits;
                std::memcpy(&bits, rows[l] + 2 * (i * B + k), 2);
                s += std::int16_t(__builtin_bswap16(bits));
            }
        sums[i] = s;
    }
}

// The means of a row of block sums (sum ÷ b², `divisor`), and the smallest and largest sum so far
// (as floats: every sum is exact in one). A divisor that is a power of two (PowerOfTwo) divides by
// multiplying with its reciprocal, which is exact.
template <bool PowerOfTwo>
void blockMeans(const std::int32_t* __restrict sums, std::int64_t w, float divisor, float* __restrict means,
                float& smallest, float& largest) {
    const float reciprocal = 1.0f / divisor;
    using Floats4 = float __attribute__((vector_size(16)));
    using Ints4 = std::int32_t __attribute__((vector_size(16)));
    Floats4 low = Floats4{} + smallest, high = Floats4{} + largest;
    std::int64_t i = 0;
    for (; i + 4 <= w; i += 4) {
        Ints4 s;
        std::memcpy(&s, sums + i, sizeof s);
        const Floats4 f = __builtin_convertvector(s, Floats4);
        low = f < low ? f : low;
        high = f > high ? f : high;
        const Floats4 mean = PowerOfTwo ? f * reciprocal : f / divisor;
        std::memcpy(means + i, &mean, sizeof mean);
    }
    for (int j = 0; j < 4; ++j) {
        smallest = std::min(smallest, low[j]);
        largest = std::max(largest, high[j]);
    }
    for (; i < w; ++i) {
        const float f = float(sums[i]);
        smallest = std::min(smallest, f);
        largest = std::max(largest, f);
        means[i] = f / divisor;
    }
}

#if defined(__x86_64__)
// (The compiler's AVX-512 intrinsics start from undefined vectors, which it warns of.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// blockSums<2> and blockMeans<true> of the first blocks of a row, sixteen at a time with AVX-512,
// and, when `at` is given, their counts (++at[S] for every sum S) sixteen behind, so that the
// scattered increments run beside the vector work and the stores of the means; the number of
// blocks done (a multiple of 16), the rest left to them and the caller's counting.
__attribute__((target("avx512f,avx512bw"))) std::int64_t
pairBlocksWide(const std::uint8_t* const rows[], std::int64_t w, std::int32_t zero, std::int32_t* sums,
               float* means, float& smallest, float& largest, std::uint32_t* at) {
    const __m512i ones = _mm512_set1_epi16(1);
    const __m512i offset = _mm512_set1_epi32(4 * zero);
    const __m512 quarter = _mm512_set1_ps(0.25f);
    __m512 low = _mm512_set1_ps(smallest), high = _mm512_set1_ps(largest);
    const std::int64_t done = w - w % 16;
    for (std::int64_t i = 0; i < done; i += 16) {
        __m512i a = _mm512_loadu_si512(rows[0] + 4 * i), b = _mm512_loadu_si512(rows[1] + 4 * i);
        a = _mm512_or_si512(_mm512_slli_epi16(a, 8), _mm512_srli_epi16(a, 8));
        b = _mm512_or_si512(_mm512_slli_epi16(b, 8), _mm512_srli_epi16(b, 8));
        const __m512i sum = _mm512_add_epi32(
            _mm512_add_epi32(_mm512_madd_epi16(a, ones), _mm512_madd_epi16(b, ones)), offset);
        _mm512_storeu_si512(sums + i, sum);
        const __m512 f = _mm512_cvtepi32_ps(sum);
        low = _mm512_min_ps(low, f);
        high = _mm512_max_ps(high, f);
        _mm512_storeu_ps(means + i, _mm512_mul_ps(f, quarter));
        if (at && i >= 16) {
            // The previous sixteen: their sums were stored an iteration ago.
            const std::int32_t* p = sums + i - 16;
            for (int j = 0; j < 16; j += 4) {
                ++at[p[j]];
                ++at[p[j + 1]];
                ++at[p[j + 2]];
                ++at[p[j + 3]];
            }
        }
    }
    if (at && done >= 16)
        for (std::int64_t j = done - 16; j < done; ++j)
            ++at[sums[j]];
    alignas(64) float lows[16], highs[16];
    _mm512_store_ps(lows, low);
    _mm512_store_ps(highs, high);
    for (int j = 0; j < 16; ++j) {
        smallest = std::min(smallest, lows[j]);
        largest = std::max(largest, highs[j]);
    }
    return done;
}
#pragma GCC diagnostic pop
#endif

// Tables of counts of block sums, one per worker of a binned read, given back all zero so that
// the next read need not clear a megabyte per worker before it counts; a few are kept.
class SumCountTables {
public:
    using Table = std::unique_ptr<std::uint32_t[]>;
    static SumCountTables& shared() {
        static SumCountTables tables;
        return tables;
    }
    // A table of `size` zeros.
    Table take(std::size_t size) {
        {
            std::lock_guard lock(m_mutex);
            if (size == m_size && !m_free.empty()) {
                Table table = std::move(m_free.back());
                m_free.pop_back();
                return table;
            }
        }
        return std::make_unique<std::uint32_t[]>(size);
    }
    // Takes back a table of `size` whose counts outside [from, to) are zero.
    void give(Table table, std::size_t size, std::size_t from, std::size_t to) {
        std::fill(table.get() + from, table.get() + to, 0u);
        std::lock_guard lock(m_mutex);
        if (size != m_size) {
            m_free.clear();
            m_size = size;
        }
        if (m_free.size() < std::max<std::size_t>(dispatch::defaultWidth(), 1))
            m_free.push_back(std::move(table));
    }

private:
    std::mutex m_mutex;
    std::size_t m_size = 0;
    std::vector<Table> m_free;
};

// Binned by b (2 or 3) from whole-number 16-bit samples, summed in integers straight from the
// stored bytes: every sample is valid and a whole number below 2^17 in magnitude, so the float
// additions of the general loop are exact and its mean of a block is float(S) / b² of the integer
// sum S, which this computes, bit for bit. Counts every S on the way (`census`, when asked): the
// values of the plane are told by them. False when a read from the file fails.
bool binWholeNumbers(const FITSFile& file, const PlaneSource& source, std::int64_t b, std::int64_t w,
                     std::int64_t h, float* pixels, std::shared_ptr<BinnedSampleCensus>* census) {
    const std::int32_t zero = std::int32_t(source.scaling.zero);
    const std::int64_t q = b * b;
    const float divisor = float(q);
    // Every possible sum has a slot: q × (BZERO − 32768) up to q × (BZERO + 32767).
    const std::int64_t lowest = q * (std::int64_t(zero) - 32768);
    const std::size_t sumSlots = std::size_t(q * 65535 + 1);
    const std::size_t rowBytes = source.rowBytes();
    const bool fromFile = file.readsFromFile();
#if defined(__x86_64__)
    const bool wideBlocks = vectorExtensionUsable(VectorExtension::avx512bw);
#endif
    // Output rows in a few chunks per worker, so that a worker held up by other work does not hold
    // up the read; a chunk reads its stored rows from the file a piece of whole groups of b rows at
    // a time. A chunk counts into a table no other running chunk counts into: at most one per
    // worker is taken, and chunks that follow one another share it.
    const std::int64_t width = std::int64_t(dispatch::defaultWidth());
    const std::int64_t chunks = std::max<std::int64_t>(1, std::min<std::int64_t>(h, width > 1 ? 4 * width : 1));
    std::vector<SumCountTables::Table> counts; // every table of this read
    std::vector<std::uint32_t*> idle;          // those not counted into now
    std::mutex tables;
    const auto takeTable = [&]() -> std::uint32_t* {
        std::lock_guard lock(tables);
        if (!idle.empty()) {
            std::uint32_t* table = idle.back();
            idle.pop_back();
            return table;
        }
        counts.push_back(SumCountTables::shared().take(sumSlots));
        return counts.back().get();
    };
    // The smallest and largest sum each chunk met.
    std::vector<float> smallest(std::size_t(chunks), std::numeric_limits<float>::infinity()),
        largest(std::size_t(chunks), -std::numeric_limits<float>::infinity());
    std::atomic<bool> failed{false};
    const auto chunk = [&](std::size_t c) {
        const std::int64_t first = h * std::int64_t(c) / chunks, end = h * std::int64_t(c + 1) / chunks;
        std::uint32_t* tally = census ? takeTable() : nullptr;
        const auto giveTable = qScopeGuard([&] {
            if (tally) {
                std::lock_guard lock(tables);
                idle.push_back(tally);
            }
        });
        float low = smallest[c], high = largest[c];
        // Memory of this thread's own, reused from call to call (a piece is at most kPieceBytes
        // unless one group of rows is longer).
        thread_local std::vector<std::int32_t> sums;
        thread_local std::vector<std::uint8_t> piece;
        if (sums.size() < std::size_t(w))
            sums.resize(std::size_t(w));
        const std::int64_t groupsAtOnce =
            std::max<std::int64_t>(1, std::int64_t(kPieceBytes / (rowBytes * std::size_t(b))));
        std::vector<std::uint8_t> wide;
        std::uint8_t* buffer = nullptr;
        if (fromFile) {
            const std::size_t bytes = std::size_t(groupsAtOnce * b) * rowBytes;
            if (bytes <= kPieceBytes) {
                if (piece.size() < kPieceBytes)
                    piece.resize(kPieceBytes);
                buffer = piece.data();
            } else {
                wide.resize(bytes);
                buffer = wide.data();
            }
        }
        for (std::int64_t y = first; y < end; y += groupsAtOnce) {
            const std::int64_t groups = std::min(groupsAtOnce, end - y);
            const std::uint8_t* stored = source.data + std::size_t(y * b) * rowBytes;
            if (fromFile) {
                if (!file.readFileBytes(source.offset + std::uint64_t(y * b) * rowBytes,
                                        std::size_t(groups * b) * rowBytes, buffer)) {
                    failed = true;
                    return;
                }
                stored = buffer;
            }
            for (std::int64_t g = 0; g < groups; ++g) {
                const std::uint8_t* rows[3];
                for (std::int64_t l = 0; l < b; ++l)
                    rows[l] = stored + std::size_t(g * b + l) * rowBytes;
                std::int32_t* const blocks = sums.data();
                float* const means = pixels + (y + g) * w;
                std::int64_t done = 0;
#if defined(__x86_64__)
                if (b == 2 && wideBlocks)
                    done = pairBlocksWide(rows, w, zero, blocks, means, low, high,
                                          tally ? tally - lowest : nullptr);
                for (std::int64_t l = 0; l < b; ++l)
                    rows[l] += std::size_t(done * b) * 2;
#endif
                if (b == 2)
                    blockSums<2>(rows, w - done, zero, blocks + done);
                else
                    blockSums<3>(rows, w - done, zero, blocks + done);
                if (q == 4)
                    blockMeans<true>(blocks + done, w - done, divisor, means + done, low, high);
                else
                    blockMeans<false>(blocks + done, w - done, divisor, means + done, low, high);
                if (tally) {
                    // The sums the wide loop left, four at a time, which keeps more increments in
                    // flight.
                    std::uint32_t* const at = tally - lowest;
                    std::int64_t i = done;
                    for (; i + 4 <= w; i += 4) {
                        ++at[blocks[i]];
                        ++at[blocks[i + 1]];
                        ++at[blocks[i + 2]];
                        ++at[blocks[i + 3]];
                    }
                    for (; i < w; ++i)
                        ++at[blocks[i]];
                }
            }
        }
        smallest[c] = low;
        largest[c] = high;
    };
    if (chunks <= 1)
        chunk(0);
    else
        dispatch::concurrentPerform(std::size_t(chunks), chunk);
    if (failed) {
        // Wherever the counting stopped: clear the tables whole.
        for (auto& table : counts)
            SumCountTables::shared().give(std::move(table), sumSlots, 0, sumSlots);
        return false;
    }
    if (census) {
        // The tables' counts added up over the sums met into the census, in parallel pieces, which
        // also clear what they have added (the tables go back all zero).
        const float lowSum = *std::min_element(smallest.begin(), smallest.end());
        const float highSum = *std::max_element(largest.begin(), largest.end());
        const std::int64_t low = lowSum <= highSum ? std::int64_t(lowSum) : 0;
        const std::int64_t high = lowSum <= highSum ? std::int64_t(highSum) : -1;
        const std::size_t base = low <= high ? std::size_t(low - lowest) : 0;
        const std::size_t span = low <= high ? std::size_t(high - low) + 1 : 0;
        auto result = std::make_shared<BinnedSampleCensus>();
        result->blockSamples = q;
        result->firstSum = lowest + std::int64_t(base);
        result->counts.resize(span);
        std::uint32_t* const total = result->counts.data();
        const std::size_t pieces = span >= (1 << 14) ? std::min<std::size_t>(dispatch::defaultWidth(), 16) : 1;
        const auto add = [&](std::size_t p) {
            const std::size_t from = span * p / pieces, to = span * (p + 1) / pieces;
            for (std::size_t t = 0; t < counts.size(); ++t) {
                std::uint32_t* const counted = counts[t].get() + base;
                if (t == 0)
                    std::copy(counted + from, counted + to, total + from);
                else
                    for (std::size_t k = from; k < to; ++k)
                        total[k] += counted[k];
                std::fill(counted + from, counted + to, 0u);
            }
        };
        if (pieces <= 1)
            add(0);
        else
            dispatch::concurrentPerform(pieces, add);
        for (auto& table : counts)
            SumCountTables::shared().give(std::move(table), sumSlots, 0, 0);
        // The smallest and the largest sum were met, so the first and the last count are not 0;
        // zeros at either end would be cut off all the same.
        std::vector<std::uint32_t>& kept = result->counts;
        const auto last = std::find_if(kept.rbegin(), kept.rend(), [](std::uint32_t c) { return c != 0; });
        kept.erase(last.base(), kept.end());
        const auto first = std::find_if(kept.begin(), kept.end(), [](std::uint32_t c) { return c != 0; });
        result->firstSum += first - kept.begin();
        kept.erase(kept.begin(), first);
        *census = std::move(result);
    }
    return true;
}

} // namespace

std::shared_ptr<PixelBuffer> readBinnedPlane(FITSFile& file, const ImageHDU& hdu, std::int64_t plane,
                                             std::int64_t b, std::shared_ptr<const BinnedSampleCensus>* census) {
    if (census)
        census->reset();
    if (b < 2 || !isPlain(file))
        return nullptr;
    const std::int64_t w = hdu.width / b, h = hdu.height / b;
    if (w <= 0 || h <= 0)
        return nullptr;
    const std::optional<PlaneSource> source = planeSource(file, hdu, plane);
    if (!source)
        return nullptr;
    auto storage = PixelBuffer::makeStorage(std::uint64_t(w), std::uint64_t(h));
    if (!storage)
        return nullptr;
    auto* pixels = reinterpret_cast<float*>(storage->bytes().data());
    if (holdsWholeNumbers(*source) && b <= 3) {
        std::shared_ptr<BinnedSampleCensus> counted;
        if (!binWholeNumbers(file, *source, b, w, h, pixels, census ? &counted : nullptr))
            return nullptr;
        auto buffer = PixelBuffer::initWithStorage(std::move(*storage));
        if (counted) {
            counted->buffer = buffer;
            *census = std::move(counted);
        }
        return buffer;
    }
    const float none = noDataSample();
    // Output rows in bands; each band converts its b input rows per output row into a row of its
    // own, which stays in the cache while it is added up.
    const std::int64_t rows = std::max<std::int64_t>(1, rowsPerBand(hdu.width, hdu.height) / b);
    const std::int64_t bands = (h + rows - 1) / rows;
    const auto bin = [&](std::int64_t first, std::int64_t end) {
        std::vector<float> row(std::size_t(hdu.width));
        std::vector<float> sums(static_cast<std::size_t>(w)), counts(static_cast<std::size_t>(w));
        for (std::int64_t y = first; y < end; ++y) {
            std::fill(sums.begin(), sums.end(), 0.0f);
            std::fill(counts.begin(), counts.end(), 0.0f);
            for (std::int64_t l = 0; l < b; ++l) {
                source->convert(y * b + l, y * b + l + 1, row.data(), hdu.width);
                const float* __restrict s = row.data();
                float* __restrict sum = sums.data();
                float* __restrict count = counts.data();
                // Blocks of two, four at a time: the even and odd samples of eight, each block
                // adding its left sample before its right one, as the loop below does.
                const std::int64_t vectored = b == 2 ? addPairs(s, sum, count, w) : 0;
                // Column k of every block in turn: each block still adds its samples left to
                // right.
                for (std::int64_t k = 0; k < b; ++k)
                    for (std::int64_t i = vectored; i < w; ++i) {
                        const float v = s[i * b + k];
                        const bool valid = isValidSample(v);
                        sum[i] += valid ? v : 0.0f;
                        count[i] += valid ? 1.0f : 0.0f;
                    }
            }
            // Counts are whole numbers: dividing by at least 1 changes no quotient.
            float* d = pixels + y * w;
            for (std::int64_t i = 0; i < w; ++i) {
                const float quotient = sums[std::size_t(i)] / std::max(counts[std::size_t(i)], 1.0f);
                d[i] = counts[std::size_t(i)] > 0 ? quotient : none;
            }
        }
    };
    if (bands <= 1)
        bin(0, h);
    else
        dispatch::concurrentPerform(std::size_t(bands), [&](std::size_t band) {
            const std::int64_t first = std::int64_t(band) * rows;
            bin(first, std::min(h, first + rows));
        });
    return PixelBuffer::initWithStorage(std::move(*storage));
}

} // namespace nl::fits
