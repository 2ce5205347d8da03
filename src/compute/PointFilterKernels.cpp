#include "compute/PointFilterKernels.h"

#include "compute/SampleVectors.h"
#include "image/StatisticsFunctions.h"
#include "platform/device/Library.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

namespace nl {

namespace {

using device::Band;
using device::BandFunction;
using device::float4;
using device::int4;
using device::PixelFormat;
using device::TextureRows;
using Pairs = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

inline float4 splat(float v) {
    return float4{v, v, v, v};
}

// --- The per-texel kernels, each an operation with its parameters. lane0() gives the operation
// with every lane's parameters taken from lane 0, for gray rows worked four texels at a time.

struct Arithmetic {
    float4 a, b, f;
    // Invalid samples pass unchanged: scaled down, the no-data pattern would become a valid number.
    float4 operator()(float4 v) const { return validLanes(v) ? (v - a) * f + b : v; }
    Arithmetic lane0() const { return {splat(a[0]), splat(b[0]), splat(f[0])}; }
};

struct Normalize {
    float4 black, white;
    float4 operator()(float4 v) const { return normalizedSamples(v, black, white); }
    Normalize lane0() const { return {splat(black[0]), splat(white[0])}; }
};

struct Threshold {
    float4 threshold;
    float4 operator()(float4 v) const { return v < threshold ? noDataVector() : v; }
    Threshold lane0() const { return {splat(threshold[0])}; }
};

struct STFArguments {
    float4 s, h, m, l, r;
};
static_assert(sizeof(STFArguments) == 80);

struct ScreenTransfer {
    float4 s, h, m, l, r;
    // Every lane stretched with its own parameters.
    float4 stretch(float4 v) const {
        float4 x = v > s ? v : s; // NaN and invalid samples clip to the shadows
        x = x < h ? x : h;
        const float4 y = (x - s) / (h - s);
        float4 e = (midtonesTransfer(m, y) - l) / (r - l);
        e = e > 0.0f ? e : float4{0, 0, 0, 0};
        return e < 1.0f ? e : float4{1, 1, 1, 1};
    }
    float4 operator()(float4 v) const {
        float4 e = stretch(v);
        e[3] = v[3] > 0.0f ? (v[3] < 1.0f ? v[3] : 1.0f) : 0.0f;
        return e;
    }
    // The parameters of lane 0 in every lane, for four gray samples at a time.
    ScreenTransfer lane0() const { return {splat(s[0]), splat(h[0]), splat(m[0]), splat(l[0]), splat(r[0])}; }
    // Whether the three colour lanes have the same parameters.
    bool gray() const {
        const auto same = [](float4 v) {
            return std::bit_cast<std::uint32_t>(v[1]) == std::bit_cast<std::uint32_t>(v[0]) &&
                   std::bit_cast<std::uint32_t>(v[2]) == std::bit_cast<std::uint32_t>(v[0]);
        };
        return same(s) && same(h) && same(m) && same(l) && same(r);
    }
};

// The part of a band inside both textures: columns x0 to x1 (none when x0 ≥ x1) of the band's
// rows before y1.
struct Clip {
    std::uint64_t x0, x1, y1;
};
inline Clip clip(const Band& band, const TextureRows& in, const TextureRows& out) {
    return {band.xBegin(), std::min({band.xEnd(), in.width, out.width}),
            std::min({band.yEnd(), in.height, out.height})};
}

// Whether a row loop asks for its input a kilobyte ahead: worth it on rows streamed from memory,
// not on a chunk the cache already holds.
enum class Prefetch : bool { No, Yes };

// d[i] = op(s[i]) over n colour texels; s may equal d.
template <Prefetch P, typename Op>
void applyRow(const Op& op, const float4* s, float4* d, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
        if constexpr (P == Prefetch::Yes)
            __builtin_prefetch(s + i + 64);
        d[i] = op(s[i]);
    }
}

// The same over n gray samples, given the operation's lane-0 form: four at a time, the rest one by
// one; s may equal d.
template <Prefetch P, typename Op>
void applyRow(const Op& gray, const float* s, float* d, std::uint64_t n) {
    std::uint64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        if constexpr (P == Prefetch::Yes)
            __builtin_prefetch(s + i + 256);
        float4 v;
        std::memcpy(&v, s + i, sizeof v);
        v = gray(v);
        std::memcpy(d + i, &v, sizeof v);
    }
    for (; i < n; ++i)
        d[i] = gray(splat(s[i]))[0];
}

// Applies op to every texel of the band: directly on float rows when input and output are both
// RGBA32Float or both R32Float (gray rows four texels per vector), through converted rows
// otherwise.
template <typename Op>
BandFunction texelLoop(const TextureRows& in, const TextureRows& out, Op op) {
    return [=](const Band& band) {
        const auto [x0, x1, y1] = clip(band, in, out);
        if (x0 >= x1)
            return;
        const std::uint64_t n = x1 - x0;
        if (in.format == PixelFormat::RGBA32Float && out.format == PixelFormat::RGBA32Float) {
            for (std::uint64_t y = band.yBegin(); y < y1; ++y)
                applyRow<Prefetch::Yes>(op, in.row<float4>(y) + x0, out.row<float4>(y) + x0, n);
            return;
        }
        if constexpr (requires(const Op& o) { o.lane0(); }) {
            if (in.format == PixelFormat::R32Float && out.format == PixelFormat::R32Float) {
                const auto gray = op.lane0();
                for (std::uint64_t y = band.yBegin(); y < y1; ++y)
                    applyRow<Prefetch::Yes>(gray, in.row<float>(y) + x0, out.row<float>(y) + x0, n);
                return;
            }
        }
        std::vector<float4> row(n);
        for (std::uint64_t y = band.yBegin(); y < y1; ++y) {
            device::loadRow(in, y, x0, n, row.data());
            for (auto& v : row)
                v = op(v);
            device::storeRow(out, y, x0, n, row.data());
        }
    };
}

template <typename Op, typename Make>
Expected<BandFunction> pointKernel(const char* name, const device::Arguments& a, Make make) {
    const TextureRows in = a.textureRows(0), out = a.textureRows(1);
    if (!in || !out)
        return fail(device::kernelError(name, QStringLiteral("needs an input and an output")));
    const auto* parameters = a.argument<Op>(0);
    if (!parameters)
        return fail(device::kernelError(name, QStringLiteral("argument block too short")));
    return texelLoop(in, out, make(*parameters));
}

Expected<BandFunction> arithmeticLinear(const device::Arguments& a) {
    return pointKernel<Arithmetic>("arithmetic_linear", a, [](const Arithmetic& p) { return p; });
}

Expected<BandFunction> normalize(const device::Arguments& a) {
    return pointKernel<Normalize>("normalize", a, [](const Normalize& p) { return p; });
}

Expected<BandFunction> threshold(const device::Arguments& a) {
    return pointKernel<Threshold>("threshold", a, [](const Threshold& p) { return p; });
}

// --- A run of point operations in one pass

// One operation of a run, its functor made once per dispatch, with the four-samples-at-a-time form
// of gray rows.
struct RunOperation {
    PointOperationKind kind;
    Arithmetic arithmetic;
    Normalize normalize;
    Threshold threshold;
};

// Texels of a row chunk: small enough that the operations after the first find it in the
// first-level cache (4 KiB of colour texels).
constexpr std::uint64_t kRunChunk = 256;

template <typename Apply>
void applyOperation(const RunOperation& op, Apply&& apply) {
    switch (op.kind) {
    case PointOperationKind::Arithmetic:
        apply(op.arithmetic);
        break;
    case PointOperationKind::Normalize:
        apply(op.normalize);
        break;
    case PointOperationKind::Threshold:
        apply(op.threshold);
        break;
    }
}

Expected<BandFunction> pointRun(const device::Arguments& a) {
    const TextureRows in = a.textureRows(0), out = a.textureRows(1);
    if (!in || !out)
        return fail(device::kernelError("point_run", QStringLiteral("needs an input and an output")));
    if (in.format != out.format ||
        (in.format != PixelFormat::R32Float && in.format != PixelFormat::RGBA32Float))
        return fail(
            device::kernelError("point_run", QStringLiteral("needs R32Float or RGBA32Float in and out")));
    const auto bytes = a.bytes(0);
    if (bytes.empty() || bytes.size() % sizeof(PointOperation) != 0)
        return fail(device::kernelError("point_run", QStringLiteral("needs whole operation records")));
    const bool gray = in.format == PixelFormat::R32Float;
    std::vector<RunOperation> operations;
    operations.reserve(bytes.size() / sizeof(PointOperation));
    for (std::size_t offset = 0; offset < bytes.size(); offset += sizeof(PointOperation)) {
        PointOperation record;
        std::memcpy(&record, bytes.data() + offset, sizeof record);
        const float4* p = record.parameters;
        RunOperation op{record.kind, Arithmetic{p[0], p[1], p[2]}, Normalize{p[0], p[1]}, Threshold{p[0]}};
        switch (record.kind) {
        case PointOperationKind::Arithmetic:
        case PointOperationKind::Normalize:
        case PointOperationKind::Threshold:
            break;
        default:
            return fail(device::kernelError(
                "point_run", QStringLiteral("unknown operation %1").arg(std::uint32_t(record.kind))));
        }
        if (gray) {
            op.arithmetic = op.arithmetic.lane0();
            op.normalize = op.normalize.lane0();
            op.threshold = op.threshold.lane0();
        }
        operations.push_back(op);
    }
    return BandFunction([=](const Band& band) {
        const auto [x0, x1, y1] = clip(band, in, out);
        if (x0 >= x1)
            return;
        // One chunk: the first operation from the input into the output, the later ones in place.
        // Each runs the row loop of its own kernel, without the prefetch: the chunk is in cache.
        const auto chunk = [&](const auto* s, auto* d, std::uint64_t n) {
            applyOperation(operations.front(), [&](const auto& op) { applyRow<Prefetch::No>(op, s, d, n); });
            for (std::size_t k = 1; k < operations.size(); ++k)
                applyOperation(operations[k], [&](const auto& op) { applyRow<Prefetch::No>(op, d, d, n); });
        };
        for (std::uint64_t y = band.yBegin(); y < y1; ++y) {
            for (std::uint64_t x = x0; x < x1; x += kRunChunk) {
                const std::uint64_t n = std::min(kRunChunk, x1 - x);
                if (gray)
                    chunk(in.row<float>(y) + x, out.row<float>(y) + x, n);
                else
                    chunk(in.row<float4>(y) + x, out.row<float4>(y) + x, n);
            }
        }
    });
}

// Into an 8-bit output the transfer function writes what its half-float output would hold
// (storeRowThroughHalves), a chunk of texels at a time straight from colour rows.
Expected<BandFunction> screenTransfer(const device::Arguments& a) {
    const TextureRows in = a.textureRows(0), out = a.textureRows(1);
    const auto* p = a.argument<STFArguments>(0);
    if (!in || !out || !p || out.format != PixelFormat::BGRA8Unorm)
        return pointKernel<STFArguments>("stf", a, [](const STFArguments& p) {
            return ScreenTransfer{p.s, p.h, p.m, p.l, p.r};
        });
    const ScreenTransfer op{p->s, p->h, p->m, p->l, p->r};
    return BandFunction([=](const Band& band) {
        const auto [x0, x1, y1] = clip(band, in, out);
        constexpr std::uint64_t chunk = 256;
        float4 texels[chunk];
        for (std::uint64_t y = band.yBegin(); y < y1; ++y)
            for (std::uint64_t x = x0; x < x1; x += chunk) {
                const std::uint64_t n = std::min(chunk, x1 - x);
                if (in.format == PixelFormat::RGBA32Float) {
                    const float4* s = in.row<float4>(y) + x;
                    for (std::uint64_t i = 0; i < n; ++i) {
                        __builtin_prefetch(s + i + 64);
                        texels[i] = op(s[i]);
                    }
                } else {
                    device::loadRow(in, y, x, n, texels);
                    for (std::uint64_t i = 0; i < n; ++i)
                        texels[i] = op(texels[i]);
                }
                device::storeRowThroughHalves(out, y, x, n, texels);
            }
    });
}

Expected<BandFunction> screenTransferGray(const device::Arguments& a) {
    const TextureRows in = a.textureRows(0), out = a.textureRows(1);
    const auto* p = a.argument<STFArguments>(0);
    if (!in || !out || !p)
        return fail(
            device::kernelError("stf_gray", QStringLiteral("needs an input, an output and 80 bytes")));
    if (in.format != PixelFormat::R32Float)
        return texelLoop(in, out, ScreenTransfer{p->s, p->h, p->m, p->l, p->r});
    const ScreenTransfer op{p->s, p->h, p->m, p->l, p->r};
    // With the same parameters in the colour lanes (always so for an automatic stretch of a gray
    // image), four samples are stretched at a time, each lane as lane 0 of its own texel would be.
    const bool gray = op.gray();
    const ScreenTransfer four = op.lane0();
    return BandFunction([=](const Band& band) {
        const auto [x0, x1, y1] = clip(band, in, out);
        if (x0 >= x1)
            return;
        const std::uint64_t n = x1 - x0;
        std::vector<float4> row(n);
        for (std::uint64_t y = band.yBegin(); y < y1; ++y) {
            const float* s = in.row<float>(y) + x0;
            std::uint64_t i = 0;
            if (gray) {
                for (; i + 4 <= n; i += 4) {
                    float4 v;
                    std::memcpy(&v, s + i, sizeof v);
                    const float4 e = four.stretch(v);
                    for (int k = 0; k < 4; ++k)
                        row[i + std::uint64_t(k)] = float4{e[k], e[k], e[k], 1.0f};
                }
            }
            for (; i < n; ++i)
                row[i] = op(float4{s[i], s[i], s[i], 1.0f});
            device::storeRowThroughHalves(out, y, x0, n, row.data());
        }
    });
}

Expected<BandFunction> grayscale(const device::Arguments& a) {
    const TextureRows in = a.textureRows(0), out = a.textureRows(1);
    if (!in || !out)
        return fail(device::kernelError("grayscale", QStringLiteral("needs an input and an output")));
    const bool gray = in.format == PixelFormat::R32Float; // already one channel: copied
    return texelLoop(in, out, [gray](float4 v) {
        if (gray)
            return v;
        const int4 valid = validLanes(v);
        const float mean = (v[0] + v[1] + v[2]) * (1.0f / 3.0f);
        return splat(valid[0] && valid[1] && valid[2] ? mean : noDataValue());
    });
}

Expected<BandFunction> color(const device::Arguments& a) {
    const TextureRows in = a.textureRows(0), out = a.textureRows(1);
    if (!in || !out)
        return fail(device::kernelError("color", QStringLiteral("needs an input and an output")));
    return texelLoop(in, out, [](float4 v) { return float4{v[0], v[0], v[0], 1.0f}; });
}

// --- Medians

Pairs batcherNetwork(int n) {
    Pairs pairs;
    int size = 1;
    while (size < n)
        size <<= 1;
    // Batcher's odd-even merge sort over a power of two; the wires from n up hold +inf and
    // never move, so exchanges reaching them are left out.
    for (int p = 1; p < size; p <<= 1)
        for (int k = p; k >= 1; k >>= 1)
            for (int j = k % p; j + k < size; j += 2 * k)
                for (int i = 0; i < std::min(k, size - j - k); ++i)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p) && i + j + k < n)
                        pairs.emplace_back(std::uint8_t(i + j), std::uint8_t(i + j + k));
    return pairs;
}

Pairs makeMedianNetwork(int d) {
    const int n = d * d, middle = n / 2;
    // Every 0-1 input with sorted columns: column c holds ones[c] ones at its top ranks.
    int inputs = 1;
    for (int c = 0; c < d; ++c)
        inputs *= d + 1;
    const int words = (inputs + 63) / 64;
    std::vector<std::vector<std::uint64_t>> wires(n, std::vector<std::uint64_t>(words, 0));
    std::vector<int> totals(inputs);
    for (int t = 0; t < inputs; ++t) {
        int rest = t, total = 0;
        for (int c = 0; c < d; ++c) {
            const int ones = rest % (d + 1);
            rest /= d + 1;
            total += ones;
            for (int k = d - ones; k < d; ++k)
                wires[c * d + k][t / 64] |= std::uint64_t(1) << (t % 64);
        }
        totals[t] = total;
    }
    // Keep the exchanges that swap on some input.
    Pairs useful;
    for (const auto& [a, b] : batcherNetwork(n)) {
        bool swaps = false;
        for (int w = 0; w < words && !swaps; ++w)
            swaps = (wires[a][w] & ~wires[b][w]) != 0;
        if (!swaps)
            continue;
        for (int w = 0; w < words; ++w) {
            const std::uint64_t lo = wires[a][w] & wires[b][w], hi = wires[a][w] | wires[b][w];
            wires[a][w] = lo;
            wires[b][w] = hi;
        }
        useful.emplace_back(a, b);
    }
    for (int t = 0; t < inputs; ++t) {
        const bool one = (wires[middle][t / 64] >> (t % 64)) & 1;
        assert(one == (totals[t] >= n - middle));
        (void)one;
    }
    // Keep the exchanges the middle wire depends on.
    std::vector<bool> needed(n, false);
    needed[middle] = true;
    Pairs pruned;
    for (auto it = useful.rbegin(); it != useful.rend(); ++it) {
        if (needed[it->first] || needed[it->second]) {
            needed[it->first] = needed[it->second] = true;
            pruned.push_back(*it);
        }
    }
    std::reverse(pruned.begin(), pruned.end());
    return pruned;
}

// The networks medianNetwork() builds, written out so that the compiler unrolls them and keeps
// the window in registers; a test checks them against the generator.
constexpr std::pair<std::uint8_t, std::uint8_t> kMedian9[] = {{2, 3}, {0, 2}, {4, 6}, {5, 7}, {1, 2}, {5, 6},
                                                              {0, 4}, {1, 5}, {2, 6}, {3, 7}, {2, 4}, {3, 5},
                                                              {1, 2}, {3, 4}, {4, 8}, {2, 4}, {3, 4}};
constexpr std::pair<std::uint8_t, std::uint8_t> kMedian25[] = {
    {4, 5},   {14, 15}, {5, 7},   {8, 10},  {9, 11},  {12, 14}, {5, 6},   {9, 10},  {13, 14}, {0, 4},
    {1, 5},   {2, 6},   {8, 12},  {10, 14}, {11, 15}, {16, 20}, {17, 21}, {18, 22}, {19, 23}, {2, 4},
    {3, 5},   {10, 12}, {11, 13}, {18, 20}, {19, 21}, {1, 2},   {3, 4},   {5, 6},   {9, 10},  {11, 12},
    {13, 14}, {17, 18}, {19, 20}, {21, 22}, {0, 8},   {1, 9},   {2, 10},  {3, 11},  {4, 12},  {5, 13},
    {6, 14},  {7, 15},  {4, 8},   {5, 9},   {6, 10},  {7, 11},  {20, 24}, {2, 4},   {3, 5},   {6, 8},
    {7, 9},   {10, 12}, {11, 13}, {22, 24}, {1, 2},   {3, 4},   {5, 6},   {7, 8},   {9, 10},  {11, 12},
    {13, 14}, {21, 22}, {23, 24}, {0, 16},  {1, 17},  {2, 18},  {3, 19},  {4, 20},  {5, 21},  {6, 22},
    {7, 23},  {8, 24},  {8, 16},  {9, 17},  {10, 18}, {11, 19}, {12, 20}, {13, 21}, {6, 10},  {7, 11},
    {12, 16}, {13, 17}, {10, 12}, {11, 13}, {11, 12}};

template <int D>
constexpr const auto& fixedNetwork() {
    if constexpr (D == 3)
        return kMedian9;
    else
        return kMedian25;
}

template <typename V>
inline void exchange(V& a, V& b) {
    const V lo = a < b ? a : b;
    const V hi = a < b ? b : a;
    a = lo;
    b = hi;
}

template <int D, typename V, std::size_t... I>
inline void applyFixed(V* w, std::index_sequence<I...>) {
    constexpr const auto& network = fixedNetwork<D>();
    (exchange(w[network[I].first], w[network[I].second]), ...);
}

template <int D, typename V>
inline V networkMedian(V* w, const Pairs&) {
    constexpr std::size_t size = std::size(fixedNetwork<D>());
    applyFixed<D>(w, std::make_index_sequence<size>());
    return w[D * D / 2];
}

template <int D, typename V>
inline void sortColumn(V* w, const Pairs& network) {
    for (const auto& [a, b] : network)
        exchange(w[a], w[b]);
}

// The median of the valid values among n (left in `values` reordered); NaN-free; the no-data
// pattern when none is valid.
inline float validMedian(float* values, std::uint64_t n) {
    std::uint64_t k = 0;
    for (std::uint64_t i = 0; i < n; ++i)
        if (isValidSample(values[i]))
            values[k++] = values[i];
    return k > 0 ? FloatMedian(values, k) : noDataValue();
}

inline std::uint64_t clampIndex(std::int64_t i, std::uint64_t n) {
    return std::uint64_t(std::clamp<std::int64_t>(i, 0, std::int64_t(n) - 1));
}

template <int D>
Expected<BandFunction> median(const device::Arguments& a) {
    constexpr int R = D / 2;
    const QString name = QStringLiteral("median%1x%1").arg(D);
    const TextureRows in = a.textureRows(0), out = a.textureRows(1);
    if (!in || !out)
        return fail(device::kernelError(name, QStringLiteral("needs an input and an output")));
    const Pairs& network = medianNetwork(D);
    static const Pairs columnNetwork = batcherNetwork(D);
    const std::uint64_t W = in.width, H = in.height;
    const std::uint64_t padded = W + 2 * R; // column i of the padded rows is texel i − R, clamped

    if (in.format == PixelFormat::R32Float && out.format == PixelFormat::R32Float) {
        // Gray: four neighbouring output texels per vector.
        return BandFunction([=, &network](const Band& band) {
            const auto [x0, x1, y1] = clip(band, in, out);
            if (x0 >= x1)
                return;
            const std::uint64_t stride = padded + 8;
            std::vector<float> raw(D * stride), sorted(D * stride);
            std::vector<std::uint32_t> bad(stride + 1, 0); // prefix counts of unclean columns
            const std::uint64_t i0 = x0, i1 = x1 + 2 * R;  // padded columns the band reads
            float window[D * D];
            for (std::uint64_t y = band.yBegin(); y < y1; ++y) {
                for (int k = 0; k < D; ++k) {
                    const float* src = in.row<float>(clampIndex(std::int64_t(y) + k - R, H));
                    float* p = raw.data() + k * stride;
                    for (std::uint64_t i = i0; i < i1 + 4; ++i)
                        p[i] = src[clampIndex(std::int64_t(i) - R, W)];
                }
                bad[i0] = 0;
                for (std::uint64_t i = i0; i < i1; ++i) {
                    bool clean = true;
                    for (int k = 0; k < D; ++k)
                        clean = clean && isValidSample(raw[k * stride + i]);
                    bad[i + 1] = bad[i] + (clean ? 0 : 1);
                }
                for (std::uint64_t i = i0; i < i1; i += 4) {
                    float4 column[D];
                    for (int k = 0; k < D; ++k)
                        std::memcpy(&column[k], raw.data() + k * stride + i, sizeof(float4));
                    sortColumn<D>(column, columnNetwork);
                    for (int k = 0; k < D; ++k)
                        std::memcpy(sorted.data() + k * stride + i, &column[k], sizeof(float4));
                }
                float* dst = out.row<float>(y);
                for (std::uint64_t x = x0; x < x1;) {
                    // Texels x to x + 3 read padded columns x to x + 3 + 2R.
                    if (x + 4 <= x1 && bad[x + 4 + 2 * R] == bad[x]) {
                        float4 w[D * D];
                        for (int c = 0; c < D; ++c)
                            for (int k = 0; k < D; ++k)
                                std::memcpy(&w[c * D + k], sorted.data() + k * stride + x + c,
                                            sizeof(float4));
                        const float4 m = networkMedian<D>(w, network);
                        std::memcpy(dst + x, &m, sizeof m);
                        x += 4;
                        continue;
                    }
                    // A window with invalid samples, or the tail: one texel.
                    for (int c = 0; c < D; ++c)
                        for (int k = 0; k < D; ++k)
                            window[c * D + k] = raw[k * stride + x + c];
                    dst[x] = validMedian(window, D * D);
                    ++x;
                }
            }
        });
    }

    // Colour (and any other format): one texel per vector, lanes are channels.
    return BandFunction([=, &network](const Band& band) {
        const auto [x0, x1, y1] = clip(band, in, out);
        if (x0 >= x1)
            return;
        std::vector<float4> raw(D * padded), sorted(D * padded), row(x1 - x0);
        std::vector<std::uint32_t> bad(padded + 1, 0);
        const std::uint64_t i0 = x0, i1 = x1 + 2 * R;
        float window[D * D];
        for (std::uint64_t y = band.yBegin(); y < y1; ++y) {
            for (int k = 0; k < D; ++k) {
                float4* p = raw.data() + k * padded;
                device::loadRow(in, clampIndex(std::int64_t(y) + k - R, H), 0, W, p + R);
                for (int e = 0; e < R; ++e) {
                    p[e] = p[R];
                    p[R + W + e] = p[R + W - 1];
                }
            }
            bad[i0] = 0;
            for (std::uint64_t i = i0; i < i1; ++i) {
                int4 valid = int4{-1, -1, -1, -1};
                float4 column[D];
                for (int k = 0; k < D; ++k) {
                    column[k] = raw[k * padded + i];
                    valid &= validLanes(column[k]);
                }
                bad[i + 1] = bad[i] + ((valid[0] & valid[1] & valid[2] & valid[3]) ? 0 : 1);
                sortColumn<D>(column, columnNetwork);
                for (int k = 0; k < D; ++k)
                    sorted[k * padded + i] = column[k];
            }
            for (std::uint64_t x = x0; x < x1; ++x) {
                if (bad[x + 2 * R + 1] == bad[x]) {
                    float4 w[D * D];
                    for (int c = 0; c < D; ++c)
                        for (int k = 0; k < D; ++k)
                            w[c * D + k] = sorted[k * padded + x + c];
                    row[x - x0] = networkMedian<D>(w, network);
                    continue;
                }
                for (int lane = 0; lane < 4; ++lane) {
                    for (int c = 0; c < D; ++c)
                        for (int k = 0; k < D; ++k)
                            window[c * D + k] = raw[k * padded + x + c][lane];
                    row[x - x0][lane] = validMedian(window, D * D);
                }
            }
            device::storeRow(out, y, x0, x1 - x0, row.data());
        }
    });
}

} // namespace

float midtonesTransfer(float a, float z) {
    float v = (a - 1.0f) * z / ((2.0f * a - 1.0f) * z - a);
    if (z == 0.0f)
        v = 0.0f;
    if (z == a)
        v = 0.5f;
    if (z == 1.0f)
        v = 1.0f;
    return v;
}

float4 midtonesTransfer(float4 a, float4 z) {
    float4 v = (a - 1.0f) * z / ((2.0f * a - 1.0f) * z - a);
    v = z == 0.0f ? float4{0, 0, 0, 0} : v;
    v = z == a ? splat(0.5f) : v;
    v = z == 1.0f ? splat(1.0f) : v;
    return v;
}

const Pairs& medianNetwork(int d) {
    static const Pairs three(std::begin(kMedian9), std::end(kMedian9));
    static const Pairs five(std::begin(kMedian25), std::end(kMedian25));
    static const Pairs none;
    return d == 3 ? three : d == 5 ? five : none;
}

Pairs generatedMedianNetwork(int d) {
    return d == 3 || d == 5 ? makeMedianNetwork(d) : Pairs();
}

void registerPointFilterKernels() {
    using device::KernelRegistry;
    KernelRegistry::add(QStringLiteral("arithmetic_linear"), arithmeticLinear);
    KernelRegistry::add(QStringLiteral("normalize"), normalize);
    KernelRegistry::add(QStringLiteral("threshold"), threshold);
    KernelRegistry::add(QStringLiteral("point_run"), pointRun);
    KernelRegistry::add(QStringLiteral("median3x3"), median<3>);
    KernelRegistry::add(QStringLiteral("median5x5"), median<5>);
    KernelRegistry::add(QStringLiteral("grayscale"), grayscale);
    KernelRegistry::add(QStringLiteral("color"), color);
    KernelRegistry::add(QStringLiteral("stf"), screenTransfer);
    KernelRegistry::add(QStringLiteral("stf_gray"), screenTransferGray);
}

} // namespace nl
