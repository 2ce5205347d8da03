/*
 * Resamples, places, bins, debayers and copies textures, one output band at a time. Each kernel is
 * a factory that checks its textures and inline arguments, works out what is constant for the pass
 * and returns a function that fills the band it is given; scratch buffers live inside that
 * function, so bands share no mutable state. Where the format allows, rows are read and written in
 * place, and otherwise they pass through float4 rows. Binning and debayering average just the
 * valid samples and write the no-data pattern where there are none. The registration function at
 * the end binds the factories to their names.
 */
#include "compute/GeometryKernels.h"

#include "image/ResamplingRow.h"
#include "image/SampleValues.h"
#include "platform/device/Library.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace nl {

namespace {

using device::Arguments;
using device::Band;
using device::BandFunction;
using device::float4;
using device::PixelFormat;
using device::TextureRows;
using resampling::Model;
using resampling::Polynomial;

// Reads a T from bound bytes whatever their alignment.
template <typename T>
bool readArgument(const Arguments& a, std::size_t index, T& value) {
    // Fails when fewer bytes than a T are bound and leaves value as it was; extra bytes are
    // ignored.
    const auto bytes = a.bytes(index);
    if (bytes.size() < sizeof(T))
        return false;
    std::memcpy(&value, bytes.data(), sizeof(T));
    return true;
}

Error sizeError(const QString& kernel) {
    return device::kernelError(kernel, QStringLiteral("the output is larger than the input allows"));
}

// --- transform

constexpr const char* modelWord(Model model) {
    switch (model) {
    case Model::Translation:
        return "translation";
    case Model::Linear:
        return "linear";
    case Model::Quadratic:
        return "quadratic";
    case Model::Cubic:
        return "cubic";
    }
    // Reached just by a value outside the four enumerators.
    return "";
}

// Used for registration as well as for error messages, so both show the same name. Model::Linear
// with bilinear interpolation and four lanes gives "transform4_linear_bilinear".
QString transformName(Model model, Interpolation kind, bool fourLanes) {
    return QStringLiteral("%1_%2_%3")
        .arg(fourLanes ? QLatin1String("transform4") : QLatin1String("transform"),
             QLatin1String(modelWord(model)),
             kind == Interpolation::Nearest ? QLatin1String("nearest") : QLatin1String("bilinear"));
}

// A float4 source over a texture of another format (BGRA8Unorm, RGBA16Float).
template <PixelFormat F>
struct TexelSource {
    // Column i of row j is converted on each call. There is no bounds check, and a negative index
    // would turn into a huge unsigned one, so the caller must keep i and j inside width and
    // height.
    TextureRows rows;
    std::int64_t width = 0;
    std::int64_t height = 0;
    float4 at(std::int64_t i, std::int64_t j) const {
        return device::Texel<F>::load(rows.row(static_cast<std::uint64_t>(j)),
                                       static_cast<std::uint64_t>(i));
    }
};

// Model, interpolation and lane mode are template parameters, so the choice between them is made
// before the row loops. The plain variant moves the whole texel with the polynomials of lane 0;
// the four-lane variant gives each lane its own polynomials, which lets the channels be shifted
// against one another. For R32Float both variants do the same work, since just lane 0 exists.
template <Model M, Interpolation K, bool FourLanes>
Expected<BandFunction> transform(const Arguments& a) {
    const QString name = transformName(M, K, FourLanes);
    const TextureRows in = a.textureRows(0), out = a.textureRows(1);
    float4 outside;
    if (!in || !out || !readArgument(a, 0, outside))
        return fail(
            device::kernelError(name, QStringLiteral("needs an input, an output and the outside value")));
    if (in.format != out.format)
        return fail(device::kernelError(name, QStringLiteral("needs input and output of one format")));
    constexpr std::size_t terms = resampling::termCount(M);
    // Buffer 1 holds the x polynomial and buffer 2 the y polynomial, one float4 per term with lane
    // c belonging to channel c. The number of terms depends on the model; surplus bytes are
    // ignored.
    const auto axBytes = a.bytes(1), ayBytes = a.bytes(2);
    if (axBytes.size() < terms * sizeof(float4) || ayBytes.size() < terms * sizeof(float4))
        return fail(device::kernelError(name, QStringLiteral("needs %1 coefficients per axis").arg(terms)));
    // The bound data is ordered by term and then lane, while the row resampler takes one
    // polynomial per lane, so the loop transposes it. Terms the model does not use stay 0 from the
    // initialisation.
    std::array<Polynomial, 4> px{}, py{};
    for (std::size_t t = 0; t < terms; ++t) {
        float4 cx, cy;
        std::memcpy(&cx, axBytes.data() + t * sizeof(float4), sizeof(float4));
        std::memcpy(&cy, ayBytes.data() + t * sizeof(float4), sizeof(float4));
        for (int lane = 0; lane < 4; ++lane) {
            px[lane][t] = cx[lane];
            py[lane][t] = cy[lane];
        }
    }
    const auto w = static_cast<std::int64_t>(in.width), h = static_cast<std::int64_t>(in.height);

    if (in.format == PixelFormat::R32Float) {
        // The stride is counted in samples, not bytes, and comes from bytesPerRow because rows may
        // be padded beyond the width.
        const resampling::Plane<float> source{reinterpret_cast<const float*>(in.base),
                                              static_cast<std::ptrdiff_t>(in.bytesPerRow / sizeof(float)), w,
                                              h};
        return BandFunction([=](const Band& band) {
            const std::uint64_t x0 = band.xBegin(), n = band.xEnd() - x0;
            for (std::uint64_t y = band.yBegin(); y < band.yEnd(); ++y)
                resampling::resampleRow<K, M>(source, out.row<float>(y) + x0, 1, x0, n, y, px[0], py[0],
                                              outside[0]);
        });
    }
    // Four lanes: the whole texel at one position, or each lane at its own.
    const auto fourLanes = [=](const auto& source, float4* row, std::uint64_t x0, std::uint64_t n,
                               std::uint64_t y) {
        // Four passes over the row, each writing one lane: the destination starts at float number
        // lane and advances by 4 floats per texel, so lane 2 fills floats 2, 6, 10 and so on.
        if constexpr (FourLanes) {
            for (int lane = 0; lane < 4; ++lane) {
                const resampling::Lane<std::decay_t<decltype(source)>> one{source, lane};
                resampling::resampleRow<K, M>(one, reinterpret_cast<float*>(row) + lane, 4, x0, n, y,
                                              px[lane], py[lane], outside[lane]);
            }
        } else {
            resampling::resampleRow<K, M>(source, row, 1, x0, n, y, px[0], py[0], outside);
        }
    };
    if (in.format == PixelFormat::RGBA32Float) {
        const resampling::Plane<float4> source{reinterpret_cast<const float4*>(in.base),
                                               static_cast<std::ptrdiff_t>(in.bytesPerRow / sizeof(float4)),
                                               w, h};
        return BandFunction([=](const Band& band) {
            const std::uint64_t x0 = band.xBegin(), n = band.xEnd() - x0;
            for (std::uint64_t y = band.yBegin(); y < band.yEnd(); ++y)
                fourLanes(source, out.row<float4>(y) + x0, x0, n, y);
        });
    }
    // The remaining formats are resampled into a float4 row and then stored in the output's
    // format. The tag turns the runtime format into a compile-time one, so loading a texel needs
    // no switch.
    BandFunction band = device::visitFormat(in.format, [&](auto tag) -> BandFunction {
        constexpr PixelFormat F = decltype(tag)::value;
        const TexelSource<F> source{in, w, h};
        return [=](const Band& band) {
            const std::uint64_t x0 = band.xBegin(), n = band.xEnd() - x0;
            std::vector<float4> row(n);
            for (std::uint64_t y = band.yBegin(); y < band.yEnd(); ++y) {
                fourLanes(source, row.data(), x0, n, y);
                device::storeRow(out, y, x0, n, row.data());
            }
        };
    });
    // An empty function here means that the visit matched no format it can convert.
    if (!band)
        return fail(device::kernelError(name, QStringLiteral("unsupported format")));
    return band;
}

template <Model M, Interpolation K>
void registerTransform() {
    device::KernelRegistry::add(transformName(M, K, false), transform<M, K, false>);
    device::KernelRegistry::add(transformName(M, K, true), transform<M, K, true>);
}

// Adds four names per model: two interpolations, each with the plain and the four-lane variant.
template <Model M>
void registerTransforms() {
    registerTransform<M, Interpolation::Nearest>();
    registerTransform<M, Interpolation::Bilinear>();
}

// --- canvas_init

Expected<BandFunction> canvasInit(const Arguments& a) {
    // Places the input's frame at an offset inside the output and fills the rest with bytes 0xF0,
    // which in a float texture is the no-data pattern. It works on raw bytes, so copied samples
    // keep their exact bits, but both textures must have one format.
    const TextureRows in = a.textureRows(0), out = a.textureRows(1);
    CanvasArguments arguments;
    if (!in || !out || !readArgument(a, 0, arguments))
        return fail(
            device::kernelError("canvas_init", QStringLiteral("needs an input, an output and a frame")));
    if (in.format != out.format)
        return fail(
            device::kernelError("canvas_init", QStringLiteral("needs input and output of one format")));
    const auto bpp = static_cast<std::int64_t>(device::bytesPerPixel(in.format));
    const std::int64_t ox = arguments.offsetX, oy = arguments.offsetY;
    // The frame may be smaller than the texture. A negative size becomes 0 and one that is too
    // large is cut to the texture, so the row copies below stay inside the input.
    const std::int64_t inWidth = std::clamp<std::int64_t>(arguments.inputWidth, 0, std::int64_t(in.width));
    const std::int64_t inHeight = std::clamp<std::int64_t>(arguments.inputHeight, 0, std::int64_t(in.height));
    return BandFunction([=](const Band& band) {
        // With a band over columns 0 to 19 and a frame 10 wide, an offset of 5 covers output
        // columns 5 to 14. An offset of −3 covers columns 0 to 6, taken from input columns 3 to 9.
        // Clamping end to at least first keeps the lengths from going negative when the frame
        // misses the band.
        const auto x0 = static_cast<std::int64_t>(band.xBegin()), x1 = static_cast<std::int64_t>(band.xEnd());
        // Output columns [first, end) lie over input columns [first − ox, end − ox).
        const std::int64_t first = std::clamp(ox, x0, x1), end = std::clamp(ox + inWidth, first, x1);
        for (std::uint64_t y = band.yBegin(); y < band.yEnd(); ++y) {
            std::byte* d = out.row(y);
            const std::int64_t sy = static_cast<std::int64_t>(y) - oy;
            // Rows above or below the frame, and bands the frame does not reach, are filled
            // completely and never touch an input row.
            if (sy < 0 || sy >= inHeight || first == end) {
                std::memset(d + x0 * bpp, 0xF0, std::size_t((x1 - x0) * bpp));
                continue;
            }
            std::memset(d + x0 * bpp, 0xF0, std::size_t((first - x0) * bpp));
            std::memcpy(d + first * bpp, in.row(std::uint64_t(sy)) + (first - ox) * bpp,
                        std::size_t((end - first) * bpp));
            std::memset(d + end * bpp, 0xF0, std::size_t((x1 - end) * bpp));
        }
    });
}

// --- binning and binning_cfa

// The mean of the valid samples added, or the no-data pattern.
struct Mean {
    float sum = 0;
    std::int32_t count = 0;
    // An invalid sample adds 0 and is not counted. It must not reach the sum, where a single NaN
    // would spoil the whole mean.
    void add(float v) {
        const bool valid = isValidSample(v);
        sum += valid ? v : 0.0f;
        count += valid ? 1 : 0;
    }
    float value() const { return count > 0 ? sum / static_cast<float>(count) : noDataSample(); }
};

// Where the samples of output column (or row) i start in the input and how far apart they lie.
struct BinLayout {
    std::int64_t factor = 1;
    bool cfa = false;
    // For colour-filter-array data, pairs of outputs share a block of 2·factor columns and read
    // alternate samples, so a bin never mixes colours. With factor 2, outputs 0, 1, 2, 3 start at
    // 0, 1, 4, 5; output 1 averages columns 1 and 3, output 2 columns 4 and 6. Without it, output
    // i averages the run from i·factor on.
    std::int64_t start(std::int64_t i) const { return cfa ? 2 * factor * (i / 2) + (i % 2) : i * factor; }
    std::int64_t step() const { return cfa ? 2 : 1; }
};

// Plain R32Float binning whose blocks all lie inside the input; BX is the horizontal factor when
// known at compile time (0: take it from bx). Sums and counts are kept per output texel in two
// arrays so that the loops vectorise; the sums run in the order Mean's would.
struct BinSums {
    // One entry per output column of the band. The counts are floats so that both arrays have
    // elements of the same width in the vectorised loops.
    std::vector<float> sums, counts;
};

// The caller must make sure that the output's size times the factors fits inside the input,
// because nothing here checks the input's edges. The work goes input row by input row, adding each
// to the running sums, and divides once the by rows of a block are done.
template <int BX>
void binR32Inside(const TextureRows& in, const TextureRows& out, const Band& band, std::int64_t bx,
                  std::int64_t by, BinSums& scratch) {
    const std::int64_t factor = BX > 0 ? BX : bx;
    const std::uint64_t x0 = band.xBegin(), n = band.xEnd() - x0;
    scratch.sums.resize(n);
    scratch.counts.resize(n);
    float* __restrict sums = scratch.sums.data();
    float* __restrict counts = scratch.counts.data();
    const float none = noDataSample();
    for (std::uint64_t y = band.yBegin(); y < band.yEnd(); ++y) {
        std::fill_n(sums, n, 0.0f);
        std::fill_n(counts, n, 0.0f);
        for (std::int64_t l = 0; l < by; ++l) {
            // Points at the first sample of the band's first block in input row l of the block.
            // For y = 3 and by = 2 the rows are 6 and 7; with x0 = 10 and a factor of 2 the
            // pointer starts at column 20.
            const float* __restrict s =
                in.row<float>(y * std::uint64_t(by) + std::uint64_t(l)) + x0 * std::uint64_t(factor);
            // The inner loop written out for a factor of 2. The brackets keep the additions in
            // left-to-right order, so the rounding is the same as in the general loop.
            if constexpr (BX == 2) {
                for (std::uint64_t i = 0; i < n; ++i) {
                    const float a = s[2 * i], b = s[2 * i + 1];
                    const bool va = isValidSample(a), vb = isValidSample(b);
                    sums[i] = (sums[i] + (va ? a : 0.0f)) + (vb ? b : 0.0f);
                    counts[i] = (counts[i] + (va ? 1.0f : 0.0f)) + (vb ? 1.0f : 0.0f);
                }
            } else {
                for (std::uint64_t i = 0; i < n; ++i)
                    for (std::int64_t k = 0; k < factor; ++k) {
                        const float v = s[std::int64_t(i) * factor + k];
                        const bool valid = isValidSample(v);
                        sums[i] += valid ? v : 0.0f;
                        counts[i] += valid ? 1.0f : 0.0f;
                    }
            }
        }
        // Counts are whole numbers, so dividing by at least 1 changes no quotient, and the loop
        // needs no branch around a division by 0.
        float* __restrict d = out.row<float>(y) + x0;
        for (std::uint64_t i = 0; i < n; ++i) {
            const float quotient = sums[i] / std::max(counts[i], 1.0f);
            d[i] = counts[i] > 0 ? quotient : none;
        }
    }
}

template <bool CFA>
Expected<BandFunction> binning(const Arguments& a) {
    const char* name = CFA ? "binning_cfa" : "binning";
    const TextureRows in = a.textureRows(0), out = a.textureRows(1);
    BinningArguments arguments;
    if (!in || !out || !readArgument(a, 0, arguments))
        return fail(device::kernelError(name, QStringLiteral("needs an input, an output and the factors")));
    if (in.format != out.format)
        return fail(device::kernelError(name, QStringLiteral("needs input and output of one format")));
    // A factor of 0 would leave blocks empty, and a negative one would place them before the start
    // of the image.
    if (arguments.x < 1 || arguments.y < 1)
        return fail(device::kernelError(name, QStringLiteral("needs factors of 1 or more")));
    const BinLayout columns{arguments.x, CFA}, rows{arguments.y, CFA};
    const auto inWidth = static_cast<std::int64_t>(in.width), inHeight = static_cast<std::int64_t>(in.height);
    // The unchecked loop is allowed just for contiguous blocks of float samples that all fit. The
    // products are formed in 64 bits so that a large factor cannot overflow the comparison.
    if (!CFA && in.format == PixelFormat::R32Float && std::int64_t(out.width) * columns.factor <= inWidth &&
        std::int64_t(out.height) * rows.factor <= inHeight) {
        const std::int64_t bx = columns.factor, by = rows.factor;
        if (bx == 2)
            return BandFunction([=](const Band& band) {
                BinSums scratch;
                binR32Inside<2>(in, out, band, bx, by, scratch);
            });
        return BandFunction([=](const Band& band) {
            BinSums scratch;
            binR32Inside<0>(in, out, band, bx, by, scratch);
        });
    }
    // Any layout and format: the input rows of one output row converted to float4, the samples
    // past the input's edge left out.
    return BandFunction([=](const Band& band) {
        const auto x0 = static_cast<std::int64_t>(band.xBegin()), x1 = static_cast<std::int64_t>(band.xEnd());
        // The input columns [first, last) that the band's blocks span, cut at the input's width.
        // With plain factor 3 and output columns 2 and 3, first is 6 and last is 9 + 2 + 1 = 12.
        // With colour-filter-array factor 2 and outputs 0 to 3, the span is 0 to 5 + 2 + 1 = 8.
        // The max with first gives an empty span, not a negative length, when the band lies past
        // the input.
        const std::int64_t first = std::min(columns.start(x0), inWidth);
        const std::int64_t last = std::min(
            inWidth, std::max(columns.start(x1 - 1) + columns.step() * (columns.factor - 1) + 1, first));
        std::vector<float4> source(std::size_t(last - first));
        // Four running means per output texel, one per lane, at (i − x0)·4 + lane. Validity is
        // judged per lane, so a bad red sample leaves green and blue in their means.
        std::vector<Mean> means(std::size_t(x1 - x0) * 4);
        std::vector<float4> row(std::size_t(x1 - x0));
        for (std::uint64_t y = band.yBegin(); y < band.yEnd(); ++y) {
            std::fill(means.begin(), means.end(), Mean{});
            for (std::int64_t l = 0; l < rows.factor; ++l) {
                const std::int64_t sy = rows.start(std::int64_t(y)) + l * rows.step();
                // Row positions grow with l, so the remaining rows of the block are outside too. A
                // block cut by the edge averages the samples it has, and one entirely outside
                // yields the no-data pattern.
                if (sy >= inHeight)
                    break;
                if (last > first)
                    device::loadRow(in, std::uint64_t(sy), std::uint64_t(first), std::uint64_t(last - first),
                                     source.data());
                for (std::int64_t i = x0; i < x1; ++i)
                    for (std::int64_t k = 0; k < columns.factor; ++k) {
                        const std::int64_t sx = columns.start(i) + k * columns.step();
                        // As last covers the whole span of the band's blocks, this drops just the
                        // samples beyond the input's right edge.
                        if (sx >= last)
                            break;
                        const float4 v = source[std::size_t(sx - first)];
                        for (int lane = 0; lane < 4; ++lane)
                            means[std::size_t(i - x0) * 4 + std::size_t(lane)].add(v[lane]);
                    }
            }
            for (std::size_t i = 0; i < row.size(); ++i)
                for (int lane = 0; lane < 4; ++lane)
                    row[i][lane] = means[i * 4 + std::size_t(lane)].value();
            device::storeRow(out, y, std::uint64_t(x0), row.size(), row.data());
        }
    });
}

// --- debayer

enum class Colour { Red, Green, Blue };

// The mosaic's rows around one texel row; null outside the image.
struct MosaicRows {
    const float* above = nullptr;
    const float* here = nullptr;
    const float* below = nullptr;
};

template <bool Checked>
float mosaicAt(const float* row, std::int64_t x, std::int64_t width) {
    // Outside the image the checked form returns NaN, which counts as invalid, so missing
    // neighbours drop out of the means without special cases. The unchecked form needs a row that
    // exists and a column inside it.
    if constexpr (Checked) {
        if (!row || x < 0 || x >= width)
            return std::numeric_limits<float>::quiet_NaN();
    }
    return row[x];
}

// (red, green, blue) of one texel before the multipliers; invalid where nothing valid was found.
template <bool Checked>
float4 demosaic(const MosaicRows& r, std::int64_t x, std::int64_t width, Colour colour, Colour rowColour) {
    const auto at = [&](const float* row, std::int64_t i) { return mosaicAt<Checked>(row, i, width); };
    const float own = at(r.here, x);
    const float none = noDataSample();
    // Any kind of invalid sample becomes the one no-data pattern. An invalid texel is not repaired
    // from its neighbours: its own colour stays invalid while the other two may still be found.
    const float self = isValidSample(own) ? own : none;
    // At a green texel one of the other colours lies left and right and the other above and below.
    // In a red row the horizontal neighbours are red and the vertical ones blue; in a blue row it
    // is the reverse.
    if (colour == Colour::Green) {
        Mean horizontal, vertical;
        horizontal.add(at(r.here, x - 1));
        horizontal.add(at(r.here, x + 1));
        vertical.add(at(r.above, x));
        vertical.add(at(r.below, x));
        const float red = rowColour == Colour::Red ? horizontal.value() : vertical.value();
        const float blue = rowColour == Colour::Red ? vertical.value() : horizontal.value();
        return float4{red, self, blue, 1.0f};
    }
    Mean horizontal, vertical, corners;
    horizontal.add(at(r.here, x - 1));
    horizontal.add(at(r.here, x + 1));
    vertical.add(at(r.above, x));
    vertical.add(at(r.below, x));
    corners.add(at(r.above, x - 1));
    corners.add(at(r.above, x + 1));
    corners.add(at(r.below, x - 1));
    corners.add(at(r.below, x + 1));
    // The mean is taken over the valid samples together, not as the mean of two means. With left
    // 2, right 4, above 9 and below invalid it is 15 / 3 = 5, where averaging 3 and 9 would give
    // 6.
    const std::int32_t count = horizontal.count + vertical.count;
    const float edges = count > 0 ? (horizontal.sum + vertical.sum) / static_cast<float>(count) : none;
    if (colour == Colour::Red)
        return float4{self, edges, corners.value(), 1.0f};
    return float4{corners.value(), edges, self, 1.0f};
}

// The neighbour means of the interior texels [first, end) of one row, written so that the loops
// vectorise: the mean of the valid samples left and right, above and below, of all four edge
// neighbours and of the four corners (the no-data pattern where none is valid). The same sums in
// the same order as demosaic(), so a texel has one value whichever way it is computed.
struct NeighbourMeans {
    std::vector<float> horizontal, vertical, edges, corners;

    // Needs all three rows, first ≥ 1 and end ≤ width − 1, because columns k − 1 and k + 1 are
    // read without checks. Entry i of the results belongs to column first + i. The vectors keep
    // their storage from row to row.
    void compute(const MosaicRows& r, std::int64_t first, std::int64_t end) {
        const auto n = static_cast<std::size_t>(end - first);
        horizontal.resize(n);
        vertical.resize(n);
        edges.resize(n);
        corners.resize(n);
        const float* __restrict above = r.above + first;
        const float* __restrict here = r.here + first;
        const float* __restrict below = r.below + first;
        float* __restrict h = horizontal.data();
        float* __restrict v = vertical.data();
        float* __restrict e = edges.data();
        float* __restrict c = corners.data();
        const float none = noDataSample();
        // Selecting a value or 0, and 1 or 0 for the count, replaces a branch per sample.
        const auto keep = [](float x) { return isValidSample(x) ? x : 0.0f; };
        const auto one = [](float x) { return isValidSample(x) ? 1.0f : 0.0f; };
        for (std::size_t i = 0; i < n; ++i) {
            const auto k = static_cast<std::ptrdiff_t>(i);
            const float left = here[k - 1], right = here[k + 1], up = above[k], down = below[k];
            const float a = above[k - 1], b = above[k + 1], c2 = below[k - 1], d = below[k + 1];
            const float hs = keep(left) + keep(right), hn = one(left) + one(right);
            const float vs = keep(up) + keep(down), vn = one(up) + one(down);
            // Added in the order above left, above right, below left, below right, as the corner
            // calls in demosaic() do. Another order could round differently and show as a seam
            // between border and interior texels.
            const float cs = ((keep(a) + keep(b)) + keep(c2)) + keep(d);
            const float cn = ((one(a) + one(b)) + one(c2)) + one(d);
            h[i] = hn > 0 ? hs / hn : none;
            v[i] = vn > 0 ? vs / vn : none;
            e[i] = hn + vn > 0 ? (hs + vs) / (hn + vn) : none;
            c[i] = cn > 0 ? cs / cn : none;
        }
    }
};

Expected<BandFunction> debayer(const Arguments& a) {
    const TextureRows in = a.textureRows(0), out = a.textureRows(1);
    DebayerArguments arguments;
    if (!in || !out || !readArgument(a, 0, arguments))
        return fail(
            device::kernelError("debayer", QStringLiteral("needs an input, an output and the phases")));
    if (out.format != PixelFormat::RGBA32Float)
        return fail(device::kernelError("debayer", QStringLiteral("needs an RGBA32Float output")));
    if (out.width > in.width || out.height > in.height)
        return fail(sizeError("debayer"));
    // Just the parity of the phases matters. phaseY chooses whether even rows are red or blue
    // rows, and phaseX whether green lies on odd or even x + y. Phases (0, 0) give red, green over
    // green, blue; (1, 0) green, red over blue, green; (0, 1) blue, green over green, red; (1, 1)
    // green, blue over red, green.
    const std::int64_t phaseX = arguments.phaseX & 1, phaseY = arguments.phaseY & 1;
    const float4 multipliers{arguments.multipliers[0], arguments.multipliers[1], arguments.multipliers[2],
                             1.0f};
    const auto width = static_cast<std::int64_t>(in.width), height = static_cast<std::int64_t>(in.height);
    const bool direct = in.format == PixelFormat::R32Float;
    return BandFunction([=](const Band& band) {
        const auto x0 = static_cast<std::int64_t>(band.xBegin()), x1 = static_cast<std::int64_t>(band.xEnd());
        const auto y0 = static_cast<std::int64_t>(band.yBegin()), y1 = static_cast<std::int64_t>(band.yEnd());
        // Other formats: the first lane of the band's rows and one row on either side.
        const std::int64_t r0 = std::max<std::int64_t>(y0 - 1, 0), r1 = std::min(y1 + 1, height);
        std::vector<float> converted;
        if (!direct) {
            converted.resize(std::size_t((r1 - r0) * width));
            std::vector<float4> row(static_cast<std::size_t>(width));
            for (std::int64_t y = r0; y < r1; ++y) {
                device::loadRow(in, std::uint64_t(y), 0, std::uint64_t(width), row.data());
                for (std::int64_t x = 0; x < width; ++x)
                    converted[std::size_t((y - r0) * width + x)] = row[std::size_t(x)][0];
            }
        }
        // Rows outside the image are null, which the checked lookup turns into missing samples.
        // For converted data the index is relative to r0, so just rows y0 − 1 to y1 may be asked
        // for.
        const auto mosaicRow = [&](std::int64_t y) -> const float* {
            if (y < 0 || y >= height)
                return nullptr;
            return direct ? in.row<float>(std::uint64_t(y)) : converted.data() + (y - r0) * width;
        };
        const float none = noDataSample();
        // Validity is judged before the multiplication and the pattern written again afterwards,
        // because scaling the no-data value would change its bits. Alpha passes through as 1.
        const auto finish = [&](float4 v) {
            float4 result = v * multipliers;
            for (int lane = 0; lane < 3; ++lane)
                if (!isValidSample(v[lane]))
                    result[lane] = none;
            return result;
        };
        NeighbourMeans means;
        for (std::int64_t y = y0; y < y1; ++y) {
            const MosaicRows rows{mosaicRow(y - 1), mosaicRow(y), mosaicRow(y + 1)};
            const Colour rowColour = ((y + phaseY) & 1) == 0 ? Colour::Red : Colour::Blue;
            float4* d = out.row<float4>(std::uint64_t(y));
            const auto border = [&](std::int64_t x) {
                const Colour colour = ((x + y + phaseX) & 1) ? Colour::Green : rowColour;
                d[x] = finish(demosaic<true>(rows, x, width, colour, rowColour));
            };
            // The first and last rows lack a neighbour row, so their rows hold a null pointer that
            // the unchecked row means must not read.
            if (y == 0 || y == height - 1) {
                for (std::int64_t x = x0; x < x1; ++x)
                    border(x);
                continue;
            }
            // Interior texels from the row means, the first and last columns checked.
            const std::int64_t first = std::max<std::int64_t>(x0, 1), end = std::min(x1, width - 1);
            // Column 0, when the band contains it. In an image 100 wide with a full-width band,
            // this loop does column 0, the row means columns 1 to 98 and the last loop column 99.
            for (std::int64_t x = x0; x < std::min(first, x1); ++x)
                border(x);
            if (first < end) {
                means.compute(rows, first, end);
                const bool redRow = rowColour == Colour::Red;
                for (std::int64_t x = first; x < end; ++x) {
                    const auto i = static_cast<std::size_t>(x - first);
                    const float own = rows.here[x];
                    const float self = isValidSample(own) ? own : none;
                    float4 v;
                    // The same choice of colours as in demosaic(), taken from the precomputed
                    // means. Both must be changed together, or border texels will differ from
                    // interior ones.
                    if ((x + y + phaseX) & 1)
                        v = redRow ? float4{means.horizontal[i], self, means.vertical[i], 1.0f}
                                   : float4{means.vertical[i], self, means.horizontal[i], 1.0f};
                    else if (redRow)
                        v = float4{self, means.edges[i], means.corners[i], 1.0f};
                    else
                        v = float4{means.corners[i], means.edges[i], self, 1.0f};
                    d[x] = finish(v);
                }
            }
            // Starting no earlier than x0 keeps the loop inside the band. In an image one column
            // wide both border loops compute column 0, with the same result.
            for (std::int64_t x = std::max(end, x0); x < x1; ++x)
                border(x);
        }
    });
}

// --- copy

Expected<BandFunction> copy(const Arguments& a) {
    const TextureRows in = a.textureRows(0), out = a.textureRows(1);
    if (!in || !out)
        return fail(device::kernelError("copy", QStringLiteral("needs an input and an output")));
    if (out.width > in.width || out.height > in.height)
        return fail(sizeError("copy"));
    // With equal formats the bytes are copied unchanged, so no-data patterns keep their exact
    // bits. An output smaller than the input receives its top-left part.
    if (in.format == out.format) {
        const std::uint64_t bpp = device::bytesPerPixel(in.format);
        return BandFunction([=](const Band& band) {
            const std::uint64_t x0 = band.xBegin(), n = band.xEnd() - x0;
            for (std::uint64_t y = band.yBegin(); y < band.yEnd(); ++y)
                std::memcpy(out.row(y) + x0 * bpp, in.row(y) + x0 * bpp, n * bpp);
        });
    }
    // With different formats each row is converted to float4 and stored in the output's format.
    return BandFunction([=](const Band& band) {
        const std::uint64_t x0 = band.xBegin(), n = band.xEnd() - x0;
        std::vector<float4> row(n);
        for (std::uint64_t y = band.yBegin(); y < band.yEnd(); ++y) {
            device::loadRow(in, y, x0, n, row.data());
            device::storeRow(out, y, x0, n, row.data());
        }
    });
}

} // namespace

// Adds sixteen transform names, four for each model, and the five single kernels. The binning
// template is registered twice, once per sample layout.
void registerGeometryKernels() {
    registerTransforms<Model::Translation>();
    registerTransforms<Model::Linear>();
    registerTransforms<Model::Quadratic>();
    registerTransforms<Model::Cubic>();
    device::KernelRegistry::add(QStringLiteral("canvas_init"), canvasInit);
    device::KernelRegistry::add(QStringLiteral("binning"), binning<false>);
    device::KernelRegistry::add(QStringLiteral("binning_cfa"), binning<true>);
    device::KernelRegistry::add(QStringLiteral("debayer"), debayer);
    device::KernelRegistry::add(QStringLiteral("copy"), copy);
}

} // namespace nl
