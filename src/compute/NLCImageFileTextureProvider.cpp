#include "compute/NLCImageFileTextureProvider.h"

#include "compute/NLCDataTextureProvider.h"
#include "compute/NLCGeometryFilters.h"
#include "compute/NLCLayerTextureProvider.h"
#include "compute/NLCPixelBufferTextureProvider.h"
#include "compute/NLCPointTextureFilters.h"
#include "compute/NLCRGBTextureProvider.h"
#include "compute/NLCStatisticsBasicTextureConsumer.h"
#include "compute/NLCStatisticsHistogramMedianTextureConsumer.h"
#include "foundation/values/Variant.h"
#include "image/ImageDocument.h"
#include "image/MOChannel.h"
#include "image/MOLayer.h"
#include "image/engine/NLIReaderEngine.h"
#include "image/fits/FITSKeyword.h"
#include "image/fits/FITSReaderImageMetadata.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/VectorState.h"
#include "platform/device/StoragePool.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <QFileInfo>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nl {

namespace {

constexpr const char* kCategory = "NLCImageFileTextureProvider";

void logEnd(const QString& name, const QString& outcome) {
    devlog::debug(devlog::Subsystem::ImageCompute, kCategory,
                  QStringLiteral("initWithContext %1: %2")
                      .arg(name, outcome.isEmpty() ? QStringLiteral("done") : outcome));
}

// A new layer of the last stage's texture in place of the source layer, with the source's
// settings; the frame is reduced by the binning factor.
std::shared_ptr<MOLayer> reducedLayer(const MOLayer& source, const device::TexturePtr& texture,
                                      std::uint64_t b) {
    auto layer = NLCLayerTextureProvider::newLayerWithTexture(texture);
    if (!layer)
        return nullptr;
    layer->setUuid(source.uuid());
    layer->setName(source.name());
    layer->setVisible(source.visible());
    layer->setLocked(source.locked());
    layer->setActive(source.active());
    layer->setBlendMode(source.blendMode());
    layer->setOpacity(source.opacity());
    const Rect frame = source.frame();
    const double f = static_cast<double>(b);
    layer->setFrame(Rect::make(std::floor(frame.origin.x / f), std::floor(frame.origin.y / f),
                               static_cast<double>(texture->width()),
                               static_cast<double>(texture->height())));
    const auto sourceChannels = source.channels();
    const auto channels = layer->channels();
    for (std::size_t j = 0; j < channels.size() && !sourceChannels.empty(); ++j)
        channels[j]->setVisible(sourceChannels[std::min(j, sourceChannels.size() - 1)]->isVisible());
    layer->setLayerType(channels.size() == 1 ? 1 : 2);
    return layer;
}

// The 8-bit rule: integer samples within [0, 255] in all four lanes are shown as they are.
bool eightBitImage(const device::float4& black, const device::float4& white, const device::int4& isint) {
    const device::float4 limit{255, 255, 255, 1};
    bool eightBit = true;
    for (int lane = 0; lane < 4; ++lane)
        eightBit = eightBit && isint[lane] == -1 && black[lane] >= 0 && white[lane] <= limit[lane];
    return eightBit;
}

// Every texel of the measured texture was counted in the colour lanes: it holds no NaN or other
// invalid sample, which is no whole number of an 8-bit picture. (The count is a float: above 2^24
// texels a few uncounted samples may go unseen.)
bool everySampleCounted(NLCStatisticsBasicTextureConsumer& statistics, const NLCTextureProviderPtr& input,
                        int lanes) {
    const device::TexturePtr texture = input ? input->texture() : nullptr;
    if (!texture)
        return false;
    const float texels = float(texture->width() * texture->height());
    const device::float4 count = statistics.count();
    for (int lane = 0; lane < lanes; ++lane)
        if (count[lane] != texels)
            return false;
    return true;
}

// The chain of a gray image from the one channel it is shown through (visible, so that its
// combined colour texture would hold (v, v, v, 1)): the statistics, the normalisation and the
// gray transfer function work on the one channel and give the colour chain's texture exactly,
// for a quarter of its memory traffic. The statistics of the one channel serve the three colour
// lanes; a one-channel texture reads 1 as alpha, as the combined texture holds it. The transfer
// function normalises the samples itself, in its own pass, and measures them as normalised
// without the normalised texture (NLCSTFTextureFilter's normalising gray filter), starting from
// the statistics measured here.
std::shared_ptr<NLCSTFTextureFilter> grayAutoSTFTextureFilter(const NLCTextureProviderPtr& gray,
                                                              const NLCDisplaySettings& settings,
                                                              std::shared_ptr<NLCContext> context = {}) {
    if (!context)
        context = NLCContext::sharedContext();
    auto statistics = NLCStatisticsBasicTextureConsumer::initWithContext(context);
    if (!statistics)
        return nullptr;
    statistics->setProvider(gray);
    device::float4 black = statistics->min();
    device::float4 white = statistics->max();
    device::int4 isint = statistics->isint();
    for (int lane = 1; lane < 3; ++lane) {
        black[lane] = black[0];
        white[lane] = white[0];
        isint[lane] = isint[0];
    }
    black[3] = 0;
    white[3] = 1;
    auto stf = NLCSTFTextureFilter::initGrayNormalizingWithContext(context, settings.stfType, black[0],
                                                                   white[0], statistics);
    if (!stf)
        return nullptr;
    stf->setProvider(gray);
    stf->setIgnore(eightBitImage(black, white, isint) && everySampleCounted(*statistics, gray, 1));
    return stf;
}

// The texel of a half: the half in the three colour lanes, 1 in alpha.
std::uint64_t grayTexel(qfloat16 half) {
    const std::uint64_t alpha = std::uint64_t(std::bit_cast<std::uint16_t>(qfloat16(1.0f))) << 48;
    return std::uint64_t(std::bit_cast<std::uint16_t>(half)) * 0x0000000100010001ull | alpha;
}

// The RGBA16Float texels of `height` rows of `width` binned values (rows `stride` samples and
// `rowBytes` bytes apart) from column `done` on, each value's texel looked up by its block sum in
// `table` (or made from its half in `halves` when there is no table). False when a value is not
// one the census counted.
bool lookUpRows(const float* samples, std::uint64_t stride, std::byte* texels, std::uint64_t rowBytes,
                std::uint64_t width, std::uint64_t height, const BinnedSampleCensus& census,
                const std::uint64_t* table, const qfloat16* halves, std::uint64_t done) {
    const std::uint64_t n = census.counts.size();
    // With b² a power of two the product is the sum itself, exactly, in float; else it lies within
    // 2^-24 of it relatively and rounding finds it (offset to keep the number positive).
    const bool exact = std::has_single_bit(std::uint64_t(census.blockSamples));
    const float scale = float(census.blockSamples);
    const std::int32_t first = std::int32_t(census.firstSum);
    const double q = double(census.blockSamples);
    const std::int32_t offset = first + (1 << 25);
    bool outside = false;
    for (std::uint64_t y = 0; y < height; ++y) {
        const float* __restrict s = samples + y * stride;
        auto* __restrict d = reinterpret_cast<std::uint64_t*>(texels + y * rowBytes);
        std::uint64_t x = done;
#if defined(__SSE2__)
        if (exact && table) {
            // Four values at a time: their indices in vector lanes (a value beyond the int range, or
            // NaN, converts to the lowest int, which lies outside the table), their texels fetched
            // one by one and stored in pairs.
            const __m128 scaleVector = _mm_set1_ps(scale);
            const __m128i firstVector = _mm_set1_epi32(first);
            // Unsigned comparison with n through the sign bit.
            const __m128i sign = _mm_set1_epi32(std::numeric_limits<std::int32_t>::min());
            const __m128i limit = _mm_set1_epi32(std::int32_t(std::uint32_t(n) ^ 0x80000000u));
            __m128i strays = _mm_setzero_si128();
            for (; x + 4 <= width; x += 4) {
                const __m128 v = _mm_mul_ps(_mm_loadu_ps(s + x), scaleVector);
                __m128i k = _mm_sub_epi32(_mm_cvttps_epi32(v), firstVector);
                const __m128i inside = _mm_cmplt_epi32(_mm_xor_si128(k, sign), limit);
                strays = _mm_or_si128(strays, _mm_andnot_si128(inside, _mm_set1_epi32(-1)));
                k = _mm_and_si128(k, inside);
                alignas(16) std::uint32_t index[4];
                _mm_store_si128(reinterpret_cast<__m128i*>(index), k);
                const __m128i pair01 =
                    _mm_set_epi64x(std::int64_t(table[index[1]]), std::int64_t(table[index[0]]));
                const __m128i pair23 =
                    _mm_set_epi64x(std::int64_t(table[index[3]]), std::int64_t(table[index[2]]));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), pair01);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x + 2), pair23);
            }
            outside |= _mm_movemask_epi8(strays) != 0;
        }
#endif
        for (; x < width; ++x) {
            double t = double(s[x]) * q + (0.5 + 0x1p25);
            t = t > 0 ? (t < 0x1p30 ? t : 0x1p30) : 0; // NaN too
            const std::uint32_t k = std::uint32_t(std::int32_t(t) - offset);
            outside |= k >= n;
            d[x] = table ? table[k < n ? k : 0] : grayTexel(halves[k < n ? k : 0]);
        }
    }
    return !outside;
}

#if defined(__x86_64__)
// (The compiler's AVX-512 intrinsics start from undefined vectors, which it warns of.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The texels of eight halves (in the low 16 bits of 32-bit lanes).
__attribute__((target("avx512f"), always_inline)) inline __m512i grayTexels(__m256i halves, __m512i alpha) {
    const __m512i t = _mm512_cvtepu32_epi64(halves);
    return _mm512_or_si512(_mm512_or_si512(t, alpha),
                           _mm512_or_si512(_mm512_slli_epi64(t, 16), _mm512_slli_epi64(t, 32)));
}

// lookUpRows() for a census whose b² is a power of two, sixteen values at a time with AVX-512: the
// values' halves are gathered from `halves` (a 2-byte table that stays in the level-2 cache, read
// 4 bytes at a time, so it holds one more entry) and widened into texels in vector lanes. The
// columns from the returned one on are left to lookUpRows(). False when a value is not one the
// census counted.
__attribute__((target("avx512f"))) bool lookUpRowsWide(const float* samples, std::uint64_t stride,
                                                       std::byte* texels, std::uint64_t rowBytes,
                                                       std::uint64_t width, std::uint64_t height,
                                                       const BinnedSampleCensus& census,
                                                       const qfloat16* halves, std::uint64_t& done) {
    const __m512 scale = _mm512_set1_ps(float(census.blockSamples));
    const __m512i first = _mm512_set1_epi32(std::int32_t(census.firstSum));
    const __m512i n = _mm512_set1_epi32(std::int32_t(census.counts.size()));
    const __m512i low = _mm512_set1_epi32(0xFFFF);
    const __m512i alpha = _mm512_set1_epi64(std::int64_t(std::bit_cast<std::uint16_t>(qfloat16(1.0f))) << 48);
    __mmask16 strays = 0;
    done = width - width % 16;
    for (std::uint64_t y = 0; y < height; ++y) {
        const float* s = samples + y * stride;
        auto* d = reinterpret_cast<std::uint64_t*>(texels + y * rowBytes);
        for (std::uint64_t x = 0; x < done; x += 16) {
            // The index of each value (beyond the int range, or NaN, converts to the lowest int,
            // which lies outside the table, as does any other stray).
            __m512i k =
                _mm512_sub_epi32(_mm512_cvttps_epi32(_mm512_mul_ps(_mm512_loadu_ps(s + x), scale)), first);
            const __mmask16 inside = _mm512_cmplt_epu32_mask(k, n);
            strays |= __mmask16(~inside);
            k = _mm512_maskz_mov_epi32(inside, k);
            const __m512i h = _mm512_and_si512(_mm512_i32gather_epi32(k, halves, 2), low);
            _mm512_storeu_si512(d + x, grayTexels(_mm512_castsi512_si256(h), alpha));
            _mm512_storeu_si512(d + x + 8, grayTexels(_mm512_extracti64x4_epi64(h, 1), alpha));
        }
    }
    return strays == 0;
}
#pragma GCC diagnostic pop
#endif

} // namespace

std::shared_ptr<NLCSTFTextureFilter>
NLCImageFileTextureProvider::newAutoSTFTextureFilter(const std::shared_ptr<NLCRGBTextureProvider>& combined,
                                                     const NLCDisplaySettings& settings,
                                                     std::shared_ptr<NLCContext> context) {
    if (!context)
        context = NLCContext::sharedContext();
    auto statistics = NLCStatisticsBasicTextureConsumer::initWithContext(context);
    if (!combined || !statistics)
        return nullptr;
    statistics->setProvider(combined);
    device::float4 black = statistics->min();
    device::float4 white = statistics->max();
    const device::int4 isint = statistics->isint();
    black[3] = 0;
    white[3] = 1;
    auto normalize = NLCNormalizeTextureFilter::initWithContext(context, black, white);
    auto stf = NLCSTFTextureFilter::initWithContext(context, settings.stfType);
    if (!normalize || !stf)
        return nullptr;
    normalize->setProvider(combined);
    stf->setProvider(normalize);
    // 8-bit integer images are shown as they are.
    stf->setIgnore(eightBitImage(black, white, isint) && everySampleCounted(*statistics, combined, 3));
    return stf;
}

std::shared_ptr<NLCSTFTextureFilter>
NLCImageFileTextureProvider::newAutoSTFTextureFilter(const MOImage& image, const NLCDisplaySettings& settings,
                                                     std::shared_ptr<NLCContext> context) {
    if (!context)
        context = NLCContext::sharedContext();
    // A gray layer shown through its one channel takes the gray chain.
    const auto layer = image.activeLayer();
    const auto channels = layer ? layer->channels() : MOLayer::ChannelList{};
    if (channels.size() == 1 && channels[0] && channels[0]->pixelBuffer() && channels[0]->isVisible()) {
        NLCTextureLoaderOptions options;
        options.usage = device::TextureUsageShaderRead;
        options.storageMode = device::StorageMode::Private;
        auto gray =
            std::make_shared<NLCPixelBufferTextureProvider>(context, *channels[0]->pixelBuffer(), options);
        if (!gray->texture())
            return nullptr;
        gray->texture()->setLabel(QStringLiteral("NLCImageFileTextureProvider.grayscale.texture"));
        return grayAutoSTFTextureFilter(gray, settings, context);
    }
    return newAutoSTFTextureFilter(NLCRGBTextureProvider::newTextureProviderWithImage(image), settings,
                                   context);
}

device::TexturePtr NLCImageFileTextureProvider::newCensusDisplayTexture(
    const std::shared_ptr<PixelBuffer>& plane, const BinnedSampleCensus& census,
    const NLCDisplaySettings& settings, std::shared_ptr<NLCContext> context) {
    if (!context)
        context = NLCContext::sharedContext();
    const std::size_t n = census.counts.size();
    if (!plane || census.buffer.lock() != plane || n == 0 || census.counts.front() == 0 ||
        census.counts.back() == 0)
        return nullptr;
    // The basic statistics of the plane: its values are valid, the extremes are the first and the
    // last counted one.
    const bool wideLookup = vectorExtensionUsable(VectorExtension::avx512f);
    // With b² a power of two and AVX-512 at hand, the texels are made from the halves as they are
    // looked up, and there is no table of texels.
    const bool wide = wideLookup && std::has_single_bit(std::uint64_t(census.blockSamples));
    // The values' halves and texels' tables, in memory of the storage pool (megabytes, wanted again
    // by the next file), with room for one half more: the wide lookup reads two at a time.
    device::StorageBlock scratch = device::StoragePool::shared().take(
        n * ((wide ? 0 : sizeof(std::uint64_t)) + sizeof(float) + sizeof(qfloat16)) + sizeof(qfloat16));
    if (!scratch)
        return nullptr;
    auto* const texels = wide ? nullptr : reinterpret_cast<std::uint64_t*>(scratch.data());
    auto* const values = reinterpret_cast<float*>(scratch.data() + (wide ? 0 : n * sizeof(std::uint64_t)));
    auto* const halves = reinterpret_cast<qfloat16*>(values + n);
    // Work on the values in parallel pieces when there are many (a frame's sums may take hundreds of
    // thousands of values).
    const std::size_t pieces = std::clamp<std::size_t>(n >> 14, 1, dispatch::defaultWidth());
    const auto inPieces = [&](const auto& fn) {
        if (pieces <= 1)
            fn(std::size_t(0), n);
        else
            dispatch::concurrentPerform(pieces,
                                        [&](std::size_t p) { fn(n * p / pieces, n * (p + 1) / pieces); });
    };
    // census.value(k), in 32 bits (every sum is below 2^24 in magnitude, exact in either) so that
    // the loop runs four values at a time.
    if (std::abs(census.firstSum) >= (1 << 24) || std::abs(census.firstSum + std::int64_t(n)) >= (1 << 24))
        return nullptr;
    const std::int32_t firstSum = std::int32_t(census.firstSum);
    const float divisor = float(census.blockSamples);
    std::atomic<bool> fractional{false};
    // Dividing by a power of two is multiplying by its reciprocal, exactly.
    const bool powerOfTwo = std::has_single_bit(std::uint64_t(census.blockSamples));
    const float reciprocal = 1.0f / divisor;
    inPieces([&](std::size_t from, std::size_t to) {
        using Floats4 = float __attribute__((vector_size(16)));
        using Ints4 = std::int32_t __attribute__((vector_size(16)));
        std::size_t k = from;
        if (powerOfTwo)
            for (; k + 4 <= to; k += 4) {
                const Floats4 v =
                    __builtin_convertvector(Ints4{0, 1, 2, 3} + (firstSum + std::int32_t(k)), Floats4);
                const Floats4 value = v * reciprocal;
                std::memcpy(values + k, &value, sizeof value);
            }
        else
            for (; k + 4 <= to; k += 4) {
                const Floats4 v =
                    __builtin_convertvector(Ints4{0, 1, 2, 3} + (firstSum + std::int32_t(k)), Floats4);
                const Floats4 value = v / divisor;
                std::memcpy(values + k, &value, sizeof value);
            }
        for (; k < to; ++k)
            values[k] = float(firstSum + std::int32_t(k)) / divisor;
        // Whether a counted value is no valid sample or a fraction: asked only until one is (at
        // once, in a frame of fractional means).
        for (k = from; k < to && !fractional.load(std::memory_order_relaxed); ++k)
            if (census.counts[k] != 0 && (!isValidSample(values[k]) || isFraction(values[k])))
                fractional = true;
    });
    const bool integer = !fractional;
    if (!isValidSample(values[0]) || !isValidSample(values[n - 1]))
        return nullptr;
    const float black = values[0], white = values[n - 1];
    const device::int4 isint{integer ? -1 : 0, integer ? -1 : 0, integer ? -1 : 0, -1};
    auto stf = NLCSTFTextureFilter::initGrayNormalizingWithContext(context, settings.stfType, black, white);
    if (!stf)
        return nullptr;
    stf->setIgnore(
        eightBitImage(device::float4{black, black, black, 0}, device::float4{white, white, white, 1}, isint));
    // Each value's half; its texel holds it in the colour lanes and 1 in alpha.
    {
        const devlog::Signpost interval(devlog::Subsystem::ImageCompute, kCategory, "census values");
        if (!stf->grayHalvesOfValues({values, n}, census.counts, black, white, {halves, n}))
            return nullptr;
        halves[n] = qfloat16(0.0f);
        if (texels)
            inPieces([&](std::size_t from, std::size_t to) {
                for (std::size_t k = from; k < to; ++k)
                    texels[k] = grayTexel(halves[k]);
            });
    }

    const std::uint64_t w = plane->width(), h = plane->height();
    device::TextureDescriptor descriptor =
        device::TextureDescriptor::texture2D(device::PixelFormat::RGBA16Float, w, h);
    descriptor.usage = device::TextureUsageShaderRead | device::TextureUsageShaderWrite;
    descriptor.storageMode = device::StorageMode::Managed;
    auto texture = context->device()->newTexture(descriptor);
    std::byte* bytes = texture ? texture->deviceBytes() : nullptr;
    if (!bytes)
        return nullptr;
    texture->setLabel(QStringLiteral("NLCSTFTextureFilter.texture"));
    PixelBuffer::ReadLock lock(*plane);
    const float* samples = plane->data();
    if (!lock.ok() || !samples)
        return nullptr;
    const std::uint64_t stride = plane->rowStride(), rowBytes = texture->bytesPerRow();
    const devlog::Signpost interval(devlog::Subsystem::ImageCompute, kCategory, "census texels");
    std::atomic<bool> strange{false};
    const auto rows = [&](std::uint64_t firstRow, std::uint64_t end) {
        const float* from = samples + firstRow * stride;
        std::byte* into = bytes + firstRow * rowBytes;
        std::uint64_t done = 0;
#if defined(__x86_64__)
        if (wide && !lookUpRowsWide(from, stride, into, rowBytes, w, end - firstRow, census, halves, done))
            strange = true;
#endif
        if (!lookUpRows(from, stride, into, rowBytes, w, end - firstRow, census, texels, halves, done))
            strange = true;
    };
    const std::size_t bands = std::min<std::size_t>(dispatch::defaultWidth() * 4, std::size_t(h));
    if (bands <= 1)
        rows(0, h);
    else
        dispatch::concurrentPerform(
            bands, [&](std::size_t band) { rows(h * band / bands, h * (band + 1) / bands); });
    // A value the census does not know: the plane is not what it describes.
    return strange ? nullptr : texture;
}

QString NLCImageFileTextureProvider::contentTypeUTIFromExtension(const QString& extension) {
    const QString e = extension.toUpper();
    if (e == QLatin1String("KXIF"))
        return QStringLiteral("com.quillfern.nightloom.image");
    if (e == QLatin1String("FITS") || e == QLatin1String("FIT") || e == QLatin1String("FTS"))
        return QStringLiteral("gov.nasa.gsfc.fits");
    if (e == QLatin1String("SBIG") || e == QLatin1String("ST7"))
        return QStringLiteral("com.sbig.sbig");
    if (e == QLatin1String("XISF"))
        return QStringLiteral("com.pixinsight.xisf");
    return {};
}

std::uint64_t NLCImageFileTextureProvider::binningFactor(std::uint64_t samples) {
    if (samples <= kReductionThreshold)
        return 1;
    auto b = static_cast<std::uint64_t>(std::ceil(std::sqrt(static_cast<double>(samples) / 8388608.0)));
    // Exact in integers: the smallest b with b² · 2^23 ≥ samples.
    while (b > 1 && (b - 1) * (b - 1) * kReductionThreshold >= samples)
        --b;
    while (b * b * kReductionThreshold < samples)
        ++b;
    return b;
}

bool NLCImageFileTextureProvider::isCalibrationFrame(const QString& imageType, const QString& path) {
    const auto names = [](const QString& text) {
        return text.contains(QLatin1String("Bias"), Qt::CaseInsensitive) ||
               text.contains(QLatin1String("Dark"), Qt::CaseInsensitive) ||
               text.contains(QLatin1String("Flat"), Qt::CaseInsensitive);
    };
    return (names(imageType) || names(path)) && !path.contains(QLatin1String("Light"), Qt::CaseInsensitive);
}

Expected<std::shared_ptr<NLCImageFileTextureProvider>>
NLCImageFileTextureProvider::initWithContext(const std::shared_ptr<NLCContext>&, const QUrl& url,
                                             const NLIOptions& options, const NLCDisplaySettings& settings) {
    const QString path = url.toLocalFile();
    const QString name = QFileInfo(path).fileName();
    const devlog::Signpost interval(devlog::Subsystem::ImageCompute, kCategory, "initWithContext");
    auto fail = [&](std::optional<Error> cause) -> Expected<std::shared_ptr<NLCImageFileTextureProvider>> {
        logEnd(name, QStringLiteral("error"));
        if (cause) {
            devlog::error(devlog::Subsystem::ImageCompute, kCategory,
                          QStringLiteral("Image file not made displayable because it could not be read"));
            return nl::fail(std::move(*cause));
        }
        return std::shared_ptr<NLCImageFileTextureProvider>();
    };

    const QString type = contentTypeUTIFromExtension(QFileInfo(path).suffix());
    if (type.isEmpty())
        return fail(std::nullopt);
    // Reads image 0 with the options; `binning` > 1 asks the reader to bin while converting
    // (a reader that cannot gives the whole image).
    struct Read {
        std::shared_ptr<MOImage> image;
        std::shared_ptr<NLIImageMetadata> metadata;
        std::optional<Error> error;
        bool tooLarge = false;
        std::uint64_t binning = 1; // asked of the reader
    };
    const auto read = [&](bool allowBinning) -> std::optional<Read> {
        auto engine = ImageDocument::readerForType(type);
        if (!engine)
            return std::nullopt;
        engine->setOptions(options);
        Read result;
        auto opened = engine->openURL(url);
        if (!opened) {
            result.error = opened.error();
            return result;
        }
        const auto declared = engine->imageMetadataAtIndex(0);
        if (declared && (declared->canvasWidth() > ImageDocument::kMaximumImageDimension ||
                         declared->canvasHeight() > ImageDocument::kMaximumImageDimension)) {
            (void)engine->close();
            result.tooLarge = true;
            result.metadata = declared;
            return result;
        }
        // Not with the caller's own size limits: the reader then shrinks the image its way.
        if (allowBinning && declared && !options.contains(nli_option::maxWidth) &&
            !options.contains(nli_option::maxHeight)) {
            // The factor the display takes, when the file shows no colour-filter pattern (those
            // are binned by phase, on the device): the reader bins while it converts, so the
            // whole plane is never written.
            bool mosaic = false;
            for (const FITSKeyword& keyword : declared->fitsKeywords())
                mosaic |=
                    keyword.name() == QLatin1String("BAYERPAT") || keyword.name() == QLatin1String("DEBAYER");
            const auto* fits = dynamic_cast<const FITSReaderImageMetadata*>(declared.get());
            const std::uint64_t planes = fits && fits->colorSpace() == NLIColorSpaceRGB ? 3 : 1;
            const std::uint64_t b =
                binningFactor(declared->canvasWidth() * declared->canvasHeight() * planes);
            if (!mosaic && b > 1) {
                NLIOptions binned = options;
                binned.insert(nli_option::binning, qulonglong(b));
                engine->setOptions(binned);
                result.binning = b;
            }
        }
        if (auto image = engine->readImageAtIndex(0); image)
            result.image = std::move(*image);
        else
            result.error = image.error();
        result.metadata = engine->imageMetadataAtIndex(0);
        if (auto closed = engine->close(); !closed)
            result.error = closed.error();
        return result;
    };

    auto provider = std::make_shared<NLCImageFileTextureProvider>();
    std::optional<Read> first = read(true);
    if (!first)
        return fail(std::nullopt);
    if (first->tooLarge)
        return fail(
            Error::cocoa(Error::fileReadTooLarge,
                         QStringLiteral("The image \u201C%1\u201D is too large (%2 \u00D7 %3 pixels): images "
                                        "can be at most %4 pixels on a side.")
                             .arg(name)
                             .arg(first->metadata->canvasWidth())
                             .arg(first->metadata->canvasHeight())
                             .arg(ImageDocument::kMaximumImageDimension)));
    const std::uint64_t requested = first->binning;
    std::shared_ptr<MOImage> image = std::move(first->image);
    std::optional<Error> last = std::move(first->error);
    provider->m_metadata = std::move(first->metadata);
    if (!image || last || image->layers().empty()) {
        if (!last)
            last = Error::cocoa(Error::fileReadCorruptFile,
                                QStringLiteral("The file \u201C%1\u201D holds no image.").arg(name));
        return fail(last);
    }

    // The size in the file: the reader may have reduced the image.
    std::uint64_t W = image->canvasWidth(), H = image->canvasHeight();
    if (provider->m_metadata && provider->m_metadata->canvasWidth() != 0 &&
        provider->m_metadata->canvasHeight() != 0) {
        W = provider->m_metadata->canvasWidth();
        H = provider->m_metadata->canvasHeight();
    }
    if (W == 0 || H == 0)
        return fail(std::nullopt);

    if (provider->m_metadata)
        ImageDocument::applyStandardProperties(*image, *provider->m_metadata, type);

    std::int64_t pattern = 0;
    if (const auto bayer = image->propertyVariant(QStringLiteral("debayerPattern")))
        pattern = NLCDebayerTextureFilter::patternFromString(bayer->stringValue());
    const bool debayer = pattern != 0 && !isCalibrationFrame(image->imageType(), path);
    const std::uint64_t channels =
        debayer ? 3 : static_cast<std::uint64_t>(MOLayer::numberOfChannelsForLayerType(image->layerType()));

    // What the reader binned by already: the image came back that much smaller than the file.
    std::uint64_t binnedByReader = 1;
    if (requested > 1 && image->canvasWidth() == W / requested && image->canvasHeight() == H / requested)
        binnedByReader = requested;
    const std::uint64_t samples =
        binnedByReader > 1 ? W * H * channels : image->canvasWidth() * image->canvasHeight() * channels;
    if (binnedByReader > 1 && (debayer || binningFactor(samples) != binnedByReader)) {
        // The file turned out to need another reduction: read it whole.
        std::optional<Read> whole = read(false);
        if (!whole || !whole->image || whole->error || whole->image->layers().empty())
            return fail(whole && whole->error
                            ? whole->error
                            : std::optional<Error>(Error::cocoa(
                                  Error::fileReadCorruptFile,
                                  QStringLiteral("The file \u201C%1\u201D holds no image.").arg(name))));
        image = std::move(whole->image);
        if (provider->m_metadata)
            ImageDocument::applyStandardProperties(*image, *provider->m_metadata, type);
        binnedByReader = 1;
    }

    std::shared_ptr<NLCSTFTextureFilter> chain;
    if (binnedByReader > 1 || debayer || samples > kReductionThreshold) {
        const auto context = NLCContext::sharedContext();
        const std::uint64_t b = binnedByReader > 1 ? 1 : binningFactor(samples);
        // A layer's texture, binned and debayered as needed.
        auto stage = [&](const MOLayer& source) -> device::TexturePtr {
            // The image was just read and is ours: the device reads its samples where they are.
            std::shared_ptr<NLCAbstractTextureProvider> last =
                std::make_shared<NLCLayerTextureProvider>(context, source, true);
            if (b > 1) {
                auto binning = NLCBinningTextureFilter::initWithContext(
                    context, Size{static_cast<double>(b), static_cast<double>(b)}, debayer);
                if (!binning)
                    return nullptr;
                binning->setProvider(last);
                last = binning;
            }
            if (debayer) {
                auto demosaic = NLCDebayerTextureFilter::initWithContext(context, pattern);
                if (!demosaic)
                    return nullptr;
                demosaic->setProvider(last);
                last = demosaic;
            }
            return last->texture();
        };
        const auto reductionFailed = [&] {
            return fail(Error::nightloom(
                Error::adjustmentError,
                QStringLiteral("The image \u201C%1\u201D couldn\u2019t be reduced for display.").arg(name)));
        };
        const auto active = image->activeLayer();
        const auto shown = active ? active->channels() : MOLayer::ChannelList{};
        // A gray plane the reader binned from whole numbers comes with its census: its texture is
        // looked up value by value.
        const QVariant counted =
            !debayer && binnedByReader > 1 && active && active->layerType() == 1 && !shown.empty() &&
                    shown[0]->isVisible()
                ? shown[0]->userInfo().value(QLatin1String(BinnedSampleCensus::kUserInfoKey))
                : QVariant();
        if (counted.isValid()) {
            shown[0]->setUserInfoObject(QVariant(), QLatin1String(BinnedSampleCensus::kUserInfoKey));
            if (const auto census = counted.value<std::shared_ptr<const BinnedSampleCensus>>())
                provider->m_texture =
                    newCensusDisplayTexture(shown[0]->pixelBuffer(), *census, settings, context);
        }
        if (provider->m_texture) {
            // Shown as the chain would show it.
        } else if (!debayer && active && active->layerType() == 1 && !shown.empty() &&
                   shown[0]->isVisible()) {
            // Only the shown layer is displayed, and a gray one goes into the gray chain as it
            // comes from the device, without a round trip through a layer.
            const device::TexturePtr texture = stage(*active);
            if (!texture || texture->pixelFormat() != device::PixelFormat::R32Float)
                return reductionFailed();
            chain = grayAutoSTFTextureFilter(std::make_shared<NLCSimpleTextureProvider>(texture), settings);
        } else if (binnedByReader == 1) {
            auto reduced = MOImage::init();
            reduced->setCanvasWidth(image->canvasWidth());
            reduced->setCanvasHeight(image->canvasHeight());
            reduced->setImageType(image->imageType());
            reduced->setSaturation(image->saturation());
            reduced->setPixelAspectRatio(image->pixelAspectRatio());
            reduced->setProperties(image->properties());
            if (b > 1) {
                reduced->setCanvasWidth(image->canvasWidth() / b);
                reduced->setCanvasHeight(image->canvasHeight() / b);
            }
            for (const auto& source : image->layers()) {
                const device::TexturePtr texture = stage(*source);
                auto layer = texture ? reducedLayer(*source, texture, b) : nullptr;
                if (!layer)
                    return reductionFailed();
                reduced->appendLayer(layer);
            }
            image = reduced;
        }
    }

    if (!chain && !provider->m_texture)
        chain = newAutoSTFTextureFilter(*image, settings);
    if (chain)
        provider->m_texture = chain->texture();

    QMap<QString, std::shared_ptr<VariantProperty>> properties;
    properties.insert(QStringLiteral("size"),
                      VariantProperty::propertyWithName(
                          QStringLiteral("size"),
                          Variant::variantWithSize(Size{static_cast<double>(W), static_cast<double>(H)})));
    const auto imageProperties = image->properties();
    for (auto it = imageProperties.constBegin(); it != imageProperties.constEnd(); ++it)
        if (it.value())
            properties.insert(it.key(), VariantProperty::propertyWithName(it.key(), it.value()->variant()));
    provider->m_properties = std::move(properties);
    logEnd(name, {});
    return provider;
}

} // namespace nl
