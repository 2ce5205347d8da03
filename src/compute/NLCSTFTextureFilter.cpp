#include "compute/NLCSTFTextureFilter.h"

#include "compute/NLCPointTextureFilters.h"
#include "compute/NLCStatisticsBasicTextureConsumer.h"
#include "compute/NLCStatisticsHistogramMedianTextureConsumer.h"
#include "compute/PointFilterKernels.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "platform/device/Library.h"
#include "platform/device/StoragePool.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <QFloat16>

namespace nl {

namespace {

using device::float4;

// Limits to [0, 1]; NaN gives 0.
float unitClamp(float v) {
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}

float4 splat(float v) {
    return float4{v, v, v, v};
}

// --- stf_gray_normalized

struct NormalizingArguments {
    NLCSTFTextureFilter::Parameters parameters;
    float4 range; // black, white, 0, 0
};
static_assert(sizeof(NormalizingArguments) == 96);

// The "stf" kernel's arithmetic: clip to [s, h], rescale to [0, 1], bend the midtones with m,
// expand [l, r] and clamp to [0, 1]; NaN and invalid samples clip to the shadows.
struct Stretch {
    float4 s, h, m, l, r;
    float4 operator()(float4 v) const {
        float4 x = v > s ? v : s;
        x = x < h ? x : h;
        const float4 y = (x - s) / (h - s);
        float4 e = (midtonesTransfer(m, y) - l) / (r - l);
        e = e > 0.0f ? e : float4{0, 0, 0, 0};
        return e < 1.0f ? e : float4{1, 1, 1, 1};
    }
    Stretch lane0() const { return {splat(s[0]), splat(h[0]), splat(m[0]), splat(l[0]), splat(r[0])}; }
    bool sameInColourLanes() const {
        const auto same = [](float4 v) {
            return std::bit_cast<std::uint32_t>(v[1]) == std::bit_cast<std::uint32_t>(v[0]) &&
                   std::bit_cast<std::uint32_t>(v[2]) == std::bit_cast<std::uint32_t>(v[0]);
        };
        return same(s) && same(h) && same(m) && same(l) && same(r);
    }
};

constexpr std::uint64_t kChunk = 256;

// The halves of `m` (at most kChunk) gray samples normalised to [black, white] and stretched with
// parameters that are the same in the three colour lanes (`four`: those of lane 0 in every lane;
// `op`: all of them).
void normalizedGrayHalves(const float* s, std::uint64_t m, float4 black, float4 white, const Stretch& op,
                          const Stretch& four, qfloat16* halves) {
    float u[kChunk], e[kChunk];
    normalizeSampleRun(s, m, u, black, white);
    std::uint64_t i = 0;
    for (; i + 4 <= m; i += 4) {
        float4 v;
        std::memcpy(&v, u + i, sizeof v);
        v = four(v);
        std::memcpy(e + i, &v, sizeof v);
    }
    for (; i < m; ++i)
        e[i] = op(float4{u[i], u[i], u[i], 1.0f})[0];
    qFloatToFloat16(halves, e, qsizetype(m));
}

// A gray input normalised to [black, white] (normalizedSamples) and stretched as "stf_gray"
// stretches a normalised input: each sample shown as (e, e, e, 1). With the same parameters in the
// colour lanes, four samples are stretched at a time and, into RGBA16Float, each e is converted to
// a half once and written to the three colour lanes, beside the half of 1 in alpha.
Expected<device::BandFunction> normalizingScreenTransfer(const device::Arguments& a) {
    const device::TextureRows in = a.textureRows(0), out = a.textureRows(1);
    const auto* args = a.argument<NormalizingArguments>(0);
    if (!in || !out || !args || in.format != device::PixelFormat::R32Float)
        return fail(device::kernelError("stf_gray_normalized",
                                        QStringLiteral("needs a one-channel input, an output and 96 bytes")));
    const NLCSTFTextureFilter::Parameters& p = args->parameters;
    const Stretch op{p.s, p.h, p.m, p.l, p.r};
    const Stretch four = op.lane0();
    const bool gray = op.sameInColourLanes();
    const float4 black = splat(args->range[0]), white = splat(args->range[1]);
    return device::BandFunction([=](const device::Band& band) {
        const std::uint64_t x0 = band.xBegin();
        const std::uint64_t x1 = std::min({band.xEnd(), in.width, out.width});
        const std::uint64_t y1 = std::min({band.yEnd(), in.height, out.height});
        if (x0 >= x1)
            return;
        float u[kChunk], e[kChunk];
        qfloat16 halves[kChunk];
        float4 texels[kChunk];
        const std::uint64_t alpha = std::uint64_t(std::bit_cast<std::uint16_t>(qfloat16(1.0f))) << 48;
        for (std::uint64_t y = band.yBegin(); y < y1; ++y) {
            const float* s = in.row<float>(y) + x0;
            for (std::uint64_t start = 0, n = x1 - x0; start < n; start += kChunk) {
                const std::uint64_t m = std::min(kChunk, n - start);
                std::uint64_t i = 0;
                if (!gray) {
                    normalizeSampleRun(s + start, m, u, black, white);
                    for (; i < m; ++i)
                        texels[i] = op(float4{u[i], u[i], u[i], 1.0f});
                    for (i = 0; i < m; ++i)
                        texels[i][3] = 1.0f;
                    device::storeRowThroughHalves(out, y, x0 + start, m, texels);
                    continue;
                }
                if (out.format != device::PixelFormat::RGBA16Float) {
                    normalizeSampleRun(s + start, m, u, black, white);
                    for (i = 0; i + 4 <= m; i += 4) {
                        float4 v;
                        std::memcpy(&v, u + i, sizeof v);
                        v = four(v);
                        std::memcpy(e + i, &v, sizeof v);
                    }
                    for (; i < m; ++i)
                        e[i] = op(float4{u[i], u[i], u[i], 1.0f})[0];
                    for (i = 0; i < m; ++i)
                        texels[i] = float4{e[i], e[i], e[i], 1.0f};
                    device::storeRowThroughHalves(out, y, x0 + start, m, texels);
                    continue;
                }
                normalizedGrayHalves(s + start, m, black, white, op, four, halves);
                std::byte* d = out.row(y) + 8 * (x0 + start);
                for (i = 0; i < m; ++i) {
                    const std::uint64_t h = std::bit_cast<std::uint16_t>(halves[i]);
                    const std::uint64_t texel = h | h << 16 | h << 32 | alpha;
                    std::memcpy(d + 8 * i, &texel, sizeof texel);
                }
            }
        }
    });
}

QString kernelName(bool gray, bool normalizing) {
    if (!normalizing)
        return gray ? QStringLiteral("stf_gray") : QStringLiteral("stf");
    static std::once_flag once;
    std::call_once(once, [] {
        device::KernelRegistry::add(QStringLiteral("stf_gray_normalized"), normalizingScreenTransfer);
    });
    return QStringLiteral("stf_gray_normalized");
}

// The extremes of samples from `min` to `max` once normalised to [black, white], as the automatic
// stretch measures them. Normalising is monotonic (rounding keeps order), so the normalised
// extremes are the extremes normalised; while they are valid samples, so is every normalised
// valid sample.
struct NormalizedExtremes {
    bool valid = false; // false: an extreme is no valid sample once normalised
    bool flat = false;  // one value only: nothing to stretch
    float4 min{}, max{};
};

NormalizedExtremes normalizedExtremes(float min, float max, float black, float white) {
    const float4 b = splat(black), w = splat(white);
    const float first = normalizedSamples(splat(min), b, w)[0];
    const float last = normalizedSamples(splat(max), b, w)[0];
    if (!isValidSample(first) || !isValidSample(last))
        return {};
    const float lo = std::min(first, last), hi = std::max(first, last);
    return {true, lo == hi, float4{lo, lo, lo, 1}, float4{hi, hi, hi, 1}};
}

} // namespace

NLCDisplaySettings NLCDisplaySettings::fromDefaults(const UserDefaults& defaults) {
    return {defaults.integerForKey(QStringLiteral("STFType"))};
}

NLCSTFTextureFilter::Parameters NLCSTFTextureFilter::identity() {
    return {float4{0, 0, 0, 0}, float4{1, 1, 1, 0}, float4{0.5f, 0.5f, 0.5f, 0}, float4{0, 0, 0, 0},
            float4{1, 1, 1, 0}};
}

NLCSTFTextureFilter::Parameters NLCSTFTextureFilter::automaticParameters(float4 min, float4 max,
                                                                         float4 hmedian, float4 hmad, float B,
                                                                         float C, bool link) {
    Parameters p{};
    float med[3], mad[3];
    bool inverted[3];
    for (int c = 0; c < 3; ++c) {
        const float range = max[c] - min[c];
        med[c] = range != 0 ? (hmedian[c] - min[c]) / range : 0.5f;
        mad[c] = range != 0 ? hmad[c] : 0.0f;
    }
    // A negative has its median clearly above the middle: farther than its own noise (the MAD,
    // which is a fraction of the range as the median is), or in the top quarter of the range
    // whatever the spread (a picture half bright, half dark). A frame of pure noise normalised to
    // its own extremes puts its median next to the middle, above or below by chance: comparing
    // with the middle alone would show half of a set of bias or dark frames inverted.
    const auto margin = [](float spread) { return std::min(spread, 0.25f); };
    const bool allInverted = med[0] + med[1] + med[2] > 1.5f + 3 * margin((mad[0] + mad[1] + mad[2]) / 3);
    for (int c = 0; c < 3; ++c) {
        const float range = max[c] - min[c];
        inverted[c] = link ? allInverted : med[c] > 0.5f + margin(mad[c]);
        p.s[c] = inverted[c] || mad[c] == 0 ? 0.0f : min[c] + range * unitClamp(med[c] + C * mad[c]);
        p.h[c] = !inverted[c] || mad[c] == 0 ? 1.0f : min[c] + range * unitClamp(med[c] - C * mad[c]);
        p.m[c] = inverted[c] ? midtonesTransfer(p.h[c] - med[c], B) : midtonesTransfer(B, med[c] - p.s[c]);
    }
    if (link) {
        for (float4* v : {&p.s, &p.h, &p.m}) {
            const float mean = ((*v)[0] + (*v)[1] + (*v)[2]) / 3.0f;
            *v = float4{mean, mean, mean, mean};
        }
    }
    p.l = float4{0, 0, 0, 0};
    p.r = float4{1, 1, 1, 0};
    return p;
}

NLCSTFTextureFilter::NLCSTFTextureFilter(std::shared_ptr<NLCContext> context, bool gray, bool normalizing)
    : NLCTextureFilter(kernelName(gray || normalizing, normalizing), std::move(context),
                       "NLCSTFTextureFilter"),
      m_gray(gray || normalizing) {
    if (normalizing)
        m_normalization = Range{};
}

std::shared_ptr<NLCSTFTextureFilter> NLCSTFTextureFilter::initGrayNormalizingWithContext(
    std::shared_ptr<NLCContext> context, std::int64_t stfType, float black, float white,
    std::shared_ptr<NLCStatisticsBasicTextureConsumer> statistics) {
    auto filter = make<NLCSTFTextureFilter>(std::move(context), true, true);
    if (filter) {
        filter->m_normalization = Range{black, white};
        filter->m_statistics = std::move(statistics);
        filter->setSTFType(stfType);
    }
    return filter;
}

std::shared_ptr<NLCSTFTextureFilter> NLCSTFTextureFilter::initWithContext(std::shared_ptr<NLCContext> context,
                                                                          std::int64_t stfType) {
    auto filter = make<NLCSTFTextureFilter>(std::move(context));
    if (filter)
        filter->setSTFType(stfType);
    return filter;
}

std::shared_ptr<NLCSTFTextureFilter>
NLCSTFTextureFilter::initGrayWithContext(std::shared_ptr<NLCContext> context, std::int64_t stfType) {
    auto filter = make<NLCSTFTextureFilter>(std::move(context), true);
    if (filter)
        filter->setSTFType(stfType);
    return filter;
}

std::shared_ptr<NLCSTFTextureFilter>
NLCSTFTextureFilter::initManualWithContext(std::shared_ptr<NLCContext> context, float4 s, float4 h, float4 m,
                                           float4 l, float4 r) {
    auto filter = make<NLCSTFTextureFilter>(std::move(context));
    if (filter)
        filter->m_parameters = {s, h, m, l, r};
    return filter;
}

std::shared_ptr<NLCSTFTextureFilter>
NLCSTFTextureFilter::initAutomaticWithContext(std::shared_ptr<NLCContext> context, float B, float C,
                                              bool link) {
    auto filter = make<NLCSTFTextureFilter>(std::move(context));
    if (filter) {
        filter->m_B = B;
        filter->m_C = C;
        filter->m_link = link;
    }
    return filter;
}

void NLCSTFTextureFilter::setLink(bool link) {
    setDirty(true);
    m_link = link;
}

void NLCSTFTextureFilter::setB(float B) {
    setDirty(true);
    m_B = B;
}

void NLCSTFTextureFilter::setC(float C) {
    setDirty(true);
    m_C = C;
}

void NLCSTFTextureFilter::setPixelFormat(device::PixelFormat format) {
    if (format != device::PixelFormat::RGBA16Float && format != device::PixelFormat::BGRA8Unorm)
        return;
    setDirty(true);
    m_pixelFormat = format;
}

void NLCSTFTextureFilter::leaveAutomatic() {
    setDirty(true);
    m_B = 0;
    m_C = 0;
}

void NLCSTFTextureFilter::setS(float4 s) {
    leaveAutomatic();
    m_parameters.s = s;
}

void NLCSTFTextureFilter::setH(float4 h) {
    leaveAutomatic();
    m_parameters.h = h;
}

void NLCSTFTextureFilter::setM(float4 m) {
    leaveAutomatic();
    m_parameters.m = m;
}

void NLCSTFTextureFilter::setL(float4 l) {
    leaveAutomatic();
    m_parameters.l = l;
}

void NLCSTFTextureFilter::setR(float4 r) {
    leaveAutomatic();
    m_parameters.r = r;
}

void NLCSTFTextureFilter::setSTFType(std::int64_t type) {
    const Parameters id = identity();
    setL(id.l);
    setR(id.r);
    switch (type) {
    case 1:
        setB(0.5f);
        setC(-2.1f);
        break;
    case 2:
        setS(id.s);
        setM(id.m);
        setH(id.h);
        setB(0);
        setC(0);
        break;
    default:
        setB(0.25f);
        setC(-2.8f);
        break;
    }
}

std::int64_t NLCSTFTextureFilter::stfType() const {
    if (m_B == 0.25f && m_C == -2.8f)
        return 0;
    if (m_B == 0.5f && m_C == -2.1f)
        return 1;
    const Parameters& p = m_parameters;
    bool identityParameters = true;
    for (int c = 0; c < 3; ++c)
        identityParameters = identityParameters && p.s[c] == 0 && p.m[c] == 0.5f && p.h[c] == 1;
    return identityParameters ? 2 : 3;
}

void NLCSTFTextureFilter::useMeasurement(const Measurement& measurement) {
    m_parameters = measurement.identity
                       ? identity()
                       : automaticParameters(measurement.min, measurement.max, measurement.hmedian,
                                             measurement.hmad, m_B, m_C, m_link);
    if (m_measuring != 0) {
        m_measurement = measurement;
        m_measurement.generation = m_measuring;
    }
}

std::optional<NLCSTFTextureFilter::Parameters> NLCSTFTextureFilter::passParameters() const {
    if (m_ignore)
        return identity();
    if (m_C == 0)
        return m_parameters;
    if (m_measurement.generation == 0)
        return std::nullopt;
    const Measurement& kept = m_measurement;
    return kept.identity ? identity()
                         : automaticParameters(kept.min, kept.max, kept.hmedian, kept.hmad, m_B, m_C, m_link);
}

std::optional<std::pair<float, float>> NLCSTFTextureFilter::normalizationRange() const {
    if (!m_normalization)
        return std::nullopt;
    return std::pair{m_normalization->black, m_normalization->white};
}

void NLCSTFTextureFilter::autoSTF() {
    devlog::Signpost signpost(devlog::Subsystem::ImageCompute, "NLCSTFTextureFilter", "autoSTF");
    // The input as it is now; measured already in this generation, its statistics are reused.
    const NLCTextureProviderPtr input = provider();
    const std::uint64_t generation = input && input->texture() ? input->generation() : 0;
    if (generation != 0 && m_measurement.generation == generation) {
        useMeasurement(m_measurement);
        return;
    }
    m_measuring = generation;
    struct Done {
        std::uint64_t& measuring;
        ~Done() { measuring = 0; }
    } done{m_measuring};
    if (!m_normalization) {
        measure(provider());
        return;
    }
    if (measureNormalizedSamples())
        return;
    // Measured in the texture a normalize filter in front would give.
    const float b = m_normalization->black, w = m_normalization->white;
    auto normalize =
        NLCNormalizeTextureFilter::initWithContext(context(), float4{b, b, b, 0}, float4{w, w, w, 1});
    if (!normalize) {
        m_parameters = identity();
        return;
    }
    normalize->setProvider(provider());
    measure(normalize);
}

bool NLCSTFTextureFilter::measureNormalizedSamples() {
    const NLCTextureProviderPtr input = provider();
    const device::TexturePtr texture = input ? input->texture() : nullptr;
    if (!texture || texture->pixelFormat() != device::PixelFormat::R32Float)
        return false;
    // The caller's statistics serve the first pass; every later one measures afresh, as the plain
    // filter does (an input may change in place without a new generation).
    auto statistics = std::exchange(m_statistics, nullptr);
    if (!statistics || statistics->provider() != input) {
        statistics = NLCStatisticsBasicTextureConsumer::initWithContext(context());
        if (!statistics)
            return false;
        statistics->setProvider(input);
    }
    const float min = statistics->min()[0], max = statistics->max()[0], count = statistics->count()[0];
    if (statistics->error())
        return false;
    if (count == 0) {
        useMeasurement({.identity = true});
        return true;
    }
    const NormalizedExtremes extremes =
        normalizedExtremes(min, max, m_normalization->black, m_normalization->white);
    if (!extremes.valid)
        return false;
    if (extremes.flat) {
        useMeasurement({.identity = true});
        return true;
    }
    const float4 nmin = extremes.min, nmax = extremes.max;
    const Parameters keep = m_parameters;
    // The histogram's set-up depends on whether every normalised sample is a whole number; the
    // first pass assumes not (any real frame) and tells.
    for (const bool integer : {false, true}) {
        auto histogram = NLCStatisticsHistogramMedianTextureConsumer::initNormalizingWithContext(
            context(), {m_normalization->black, m_normalization->white}, nmin, nmax, integer);
        if (!histogram) {
            m_parameters = identity();
            return true;
        }
        histogram->setProvider(input);
        float4 hmedian = histogram->hmedian(), hmad = histogram->hmad();
        if (histogram->error()) {
            m_parameters = keep;
            return true;
        }
        if (!integer && !histogram->holdsFractions())
            continue;
        for (int c = 1; c < 3; ++c) {
            hmedian[c] = hmedian[0];
            hmad[c] = hmad[0];
        }
        useMeasurement({.min = nmin, .max = nmax, .hmedian = hmedian, .hmad = hmad});
        return true;
    }
    return true;
}

namespace {

// Runs fn(from, to) over [0, n) in pieces of whole chunks, in parallel when there are enough
// values to share (each piece at least kPieceValues), else in one piece on this thread; returns the
// number of pieces.
constexpr std::size_t kPieceValues = 1 << 14;

std::size_t inPieces(std::size_t n, const std::function<void(std::size_t, std::size_t, std::size_t)>& fn) {
    const std::size_t pieces = std::clamp<std::size_t>(n / kPieceValues, 1, dispatch::defaultWidth());
    const std::size_t chunks = (n + kChunk - 1) / kChunk;
    const auto piece = [&](std::size_t p) {
        fn(p, std::min(n, chunks * p / pieces * kChunk), std::min(n, chunks * (p + 1) / pieces * kChunk));
    };
    if (pieces <= 1)
        piece(0);
    else
        dispatch::concurrentPerform(pieces, piece);
    return pieces;
}

} // namespace

bool NLCSTFTextureFilter::measureValues(std::span<const float> values, std::span<const std::uint32_t> counts,
                                        float min, float max) {
    // (Nothing counted: asked of the counts only until one is not 0, at once in a census.)
    if (std::all_of(counts.begin(), counts.end(), [](std::uint32_t c) { return c == 0; })) {
        m_parameters = identity();
        return true;
    }
    // As measureNormalizedSamples() measures a texture holding these values.
    const NormalizedExtremes extremes =
        normalizedExtremes(min, max, m_normalization->black, m_normalization->white);
    if (!extremes.valid)
        return false;
    if (extremes.flat) {
        m_parameters = identity();
        return true;
    }
    const float4 nmin = extremes.min, nmax = extremes.max;
    const float4 black = splat(m_normalization->black), white = splat(m_normalization->white);
    // Ascending values keep their bins in order (normalising and binning are monotonic; every value
    // lies within the valid extremes, so all are valid once normalised), so a histogram is the
    // running total of the counts at the last value of each bin: each piece of values finds their
    // bins four at a time, and one pass then writes the running total at each value's bin (a plain
    // store, with no reading back of a bin) and the bins are the differences of those totals. The
    // bins of the values are kept in memory of the storage pool, which keeps it for the next image.
    const std::size_t n = values.size();
    const device::StorageBlock scratch = device::StoragePool::shared().take(n * sizeof(std::uint32_t));
    if (!scratch)
        return false;
    auto* const binOf = reinterpret_cast<std::uint32_t*>(scratch.data());
    std::atomic<bool> fractions{false};
    // Each piece's first and last bin and the sum of its counts.
    struct Piece {
        std::uint32_t first = 0, last = 0;
        std::uint64_t total = 0;
    };
    std::vector<Piece> pieceOf(std::max<std::size_t>(dispatch::defaultWidth(), 1));
    std::vector<std::uint64_t> totals;
    for (const bool integer : {false, true}) {
        using Histogram = NLCStatisticsHistogramMedianTextureConsumer;
        const Histogram::Setup setup = Histogram::setupFor(nmin, nmax, integer);
        const float range = setup.max - setup.min;
        const float scale = range > 0 ? float(setup.bins) / range : 0.0f;
        const float last = float(setup.bins - 1);
        totals.assign(setup.bins, 0);
        const std::size_t pieces = inPieces(n, [&](std::size_t p, std::size_t from, std::size_t to) {
            using Ints4 = std::int32_t __attribute__((vector_size(16)));
            // Whether a counted value is a fraction once normalised: asked only until one is.
            bool fraction = fractions.load(std::memory_order_relaxed);
            float normalized[kChunk];
            for (std::size_t start = from; start < to; start += kChunk) {
                const std::size_t m = std::min<std::size_t>(kChunk, to - start);
                normalizeSampleRun(values.data() + start, m, normalized, black, white);
                std::size_t i = 0;
                for (; i + 4 <= m; i += 4) {
                    // histogramBin() of four values.
                    float4 t;
                    std::memcpy(&t, normalized + i, sizeof t);
                    float4 f = (t - setup.min) * scale;
                    f = f > 0.0f ? f : float4{0, 0, 0, 0};
                    const Ints4 bin =
                        f < last ? __builtin_convertvector(f, Ints4) : Ints4{} + std::int32_t(last);
                    std::memcpy(binOf + start + i, &bin, sizeof bin);
                    if (!fraction) {
                        Ints4 counted;
                        std::memcpy(&counted, counts.data() + start + i, sizeof counted);
                        const float4 magnitude = std::bit_cast<float4>(std::bit_cast<Ints4>(t) & 0x7FFFFFFF);
                        const Ints4 whole = ((magnitude + 0x1p23f) - 0x1p23f) == magnitude;
                        const Ints4 found = (counted != 0) & (magnitude < 0x1p23f) & ~whole;
                        fraction = (found[0] | found[1] | found[2] | found[3]) != 0;
                    }
                }
                for (; i < m; ++i) {
                    binOf[start + i] = histogramBin(normalized[i], setup.min, scale, setup.bins);
                    fraction = fraction || (counts[start + i] != 0 && isFraction(normalized[i]));
                }
            }
            if (fraction)
                fractions = true;
            // The piece's running totals of the counts from its start, stored at each value's bin
            // (a plain store, with no reading back of a bin) but for the values of its last bin,
            // which the next piece may also fall into: the bins ascend with the values, so no bin
            // is stored by two pieces. (No piece is empty: there is one piece per 2^14 values.)
            Piece piece{binOf[from], binOf[to - 1], 0};
            std::size_t end = to;
            while (end > from && binOf[end - 1] == piece.last)
                --end;
            std::uint64_t running = 0;
            for (std::size_t k = from; k < end; ++k) {
                running += counts[k];
                totals[binOf[k]] = running;
            }
            for (std::size_t k = end; k < to; ++k)
                running += counts[k];
            piece.total = running;
            pieceOf[p] = piece;
        });
        if (!integer && !fractions)
            continue;
        // The totals from the start: each piece's bins but its last take the counts of the pieces
        // before it (a bin of its span that no value fell into then holds no more than the total
        // before it); then each piece's last bin takes the total at the piece's end unless a later
        // piece stored a larger one there.
        std::uint64_t before = 0;
        for (std::size_t p = 0; p < pieces; ++p) {
            for (std::uint32_t j = pieceOf[p].first; j < pieceOf[p].last; ++j)
                totals[j] += before;
            before += pieceOf[p].total;
            pieceOf[p].total = before;
        }
        for (std::size_t p = 0; p < pieces; ++p)
            totals[pieceOf[p].last] = std::max(totals[pieceOf[p].last], pieceOf[p].total);
        // Bins no value fell into hold 0 or less than the total before them.
        std::vector<std::uint32_t> bins(setup.bins);
        before = 0;
        for (std::uint32_t j = 0; j < setup.bins; ++j) {
            const std::uint64_t total = std::max(totals[j], before);
            bins[j] = std::uint32_t(total - before);
            before = total;
        }
        std::uint64_t total = 0;
        const float median = Histogram::medianOfCounts(bins.data(), setup, total);
        const float mad = Histogram::madOfCounts(bins.data(), setup, median);
        m_parameters = automaticParameters(nmin, nmax, float4{median, median, median, 0},
                                           float4{mad, mad, mad, 0}, m_B, m_C, m_link);
        return true;
    }
    return true;
}

bool NLCSTFTextureFilter::grayHalvesOfValues(std::span<const float> values,
                                             std::span<const std::uint32_t> counts, float min, float max,
                                             std::span<qfloat16> halves) {
    if (!m_normalization || counts.size() != values.size() || halves.size() != values.size())
        return false;
    // In automatic mode a pass measures its input first.
    if (m_C != 0 && !measureValues(values, counts, min, max))
        return false;
    const Parameters p = m_ignore ? identity() : m_parameters;
    const Stretch op{p.s, p.h, p.m, p.l, p.r};
    if (!op.sameInColourLanes())
        return false;
    const Stretch four = op.lane0();
    const float4 black = splat(m_normalization->black), white = splat(m_normalization->white);
    inPieces(values.size(), [&](std::size_t, std::size_t from, std::size_t to) {
        for (std::size_t start = from; start < to; start += kChunk)
            normalizedGrayHalves(values.data() + start, std::min<std::size_t>(kChunk, to - start), black,
                                 white, op, four, halves.data() + start);
    });
    return true;
}

void NLCSTFTextureFilter::measure(const NLCTextureProviderPtr& input) {
    const Parameters keep = m_parameters;
    auto basic = NLCStatisticsBasicTextureConsumer::initWithContext(context());
    if (!basic) {
        m_parameters = identity();
        return;
    }
    basic->setProvider(input);
    float4 min = basic->min(), max = basic->max(), count = basic->count();
    device::int4 isint = basic->isint();
    // A gray filter's one channel stands for all three.
    const bool oneChannel = m_gray && input && input->texture() &&
                            input->texture()->pixelFormat() == device::PixelFormat::R32Float;
    if (oneChannel) {
        for (int c = 1; c < 3; ++c) {
            min[c] = min[0];
            max[c] = max[0];
            count[c] = count[0];
            isint[c] = isint[0];
        }
    }
    const bool empty = count[0] == 0 && count[1] == 0 && count[2] == 0;
    const bool flat = min[0] == max[0] && min[1] == max[1] && min[2] == max[2];
    if (basic->error() || empty || flat) {
        devlog::debug(devlog::Subsystem::ImageCompute, "NLCSTFTextureFilter",
                      QStringLiteral("autoSTF: error"));
        if (basic->error())
            m_parameters = identity();
        else
            useMeasurement({.identity = true});
        return;
    }
    const bool integer = isint[0] == -1 && isint[1] == -1 && isint[2] == -1;
    auto histogram =
        NLCStatisticsHistogramMedianTextureConsumer::initWithContext(context(), min, max, integer);
    if (!histogram) {
        m_parameters = identity();
        return;
    }
    histogram->setProvider(input);
    float4 hmedian = histogram->hmedian(), hmad = histogram->hmad();
    if (histogram->error()) {
        m_parameters = keep;
        return;
    }
    if (oneChannel) {
        for (int c = 1; c < 3; ++c) {
            hmedian[c] = hmedian[0];
            hmad[c] = hmad[0];
        }
    }
    useMeasurement({.min = min, .max = max, .hmedian = hmedian, .hmad = hmad});
}

void NLCSTFTextureFilter::measureInput() {
    if (m_C != 0)
        autoSTF();
}

void NLCSTFTextureFilter::configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& encoder) {
    const Parameters p = m_ignore ? identity() : m_parameters;
    if (m_normalization) {
        const NormalizingArguments arguments{p, float4{m_normalization->black, m_normalization->white, 0, 0}};
        encoder.setBytes(&arguments, sizeof arguments, 0);
        return;
    }
    encoder.setBytes(&p, sizeof p, 0);
}

} // namespace nl
