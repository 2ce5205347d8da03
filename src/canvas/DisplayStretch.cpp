#include "canvas/DisplayStretch.h"

#include "compute/NLCPointTextureFilters.h"
#include "compute/NLCStatisticsHistogramMedianTextureConsumer.h"
#include "compute/PointFilterKernels.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "platform/Dispatch.h"
#include "platform/device/Kernel.h"
#include "platform/device/StoragePool.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace nl::canvas {

namespace {

using device::float4;

constexpr std::uint64_t kStretchChunk = 256;
// The largest index of a normalised value (that of 1), and the index of invalid values.
constexpr std::uint16_t kLastIndex = 0x3F800000u >> 14;
constexpr std::uint16_t kInvalidIndex = 0xFFFF;
// The bins of normalised values in [0, 1]: the floats sharing their top 18 bits (9 bits of
// mantissa), the last one 1 alone.
constexpr std::uint32_t kBinShift = 14;
constexpr std::uint32_t kBins = (0x3F800000u >> kBinShift) + 1;

// A normalised value limited to [0, 1] (NaN gives 0). With shadows and highlights in [0, 1] the
// transfer function gives the limited value the texel of the value itself: it clips below the
// shadows and above the highlights, and NaN to the shadows.
inline float unitLimited(float u) {
    u = u > 0.0f ? u : 0.0f;
    return u < 1.0f ? u : 1.0f;
}

inline std::uint32_t binOf(float limited) {
    return std::bit_cast<std::uint32_t>(limited) >> kBinShift;
}

bool cancelledBy(const std::atomic<bool>* cancel) {
    return cancel && cancel->load(std::memory_order_relaxed);
}

// Runs band(first, end) over `rows` rows in parallel bands of a few rows each.
template <typename Band>
void inRowBands(std::uint64_t rows, const Band& band) {
    const std::size_t width = dispatch::defaultWidth();
    const std::uint64_t bands = std::clamp<std::uint64_t>(rows / 8, 1, 4 * width);
    if (bands <= 1) {
        band(std::uint64_t(0), rows);
        return;
    }
    dispatch::concurrentPerform(
        std::size_t(bands), [&](std::size_t b) { band(rows * b / bands, rows * (b + 1) / bands); }, width);
}

// A lane value that indexes the tables: a whole number within [0, 65535].
inline bool tableIndex(float t, std::uint32_t& index) {
    if (!(t >= 0.0f && t <= 65535.0f))
        return false;
    index = std::uint32_t(t);
    return float(index) == t;
}

// Each sample the mean of the block of level k it covers; the size of level k as repeated
// halving gives it.
std::uint64_t levelSize(std::uint64_t size, int k) {
    for (int i = 0; i < k && size > 1; ++i)
        size = std::max<std::uint64_t>(1, size / 2);
    return size;
}

// An RGB32 image whose memory comes from the storage pool and goes back to it with the image's
// last copy: a display of a size shown before (the previous image's, a level seen before) then
// finds memory that is resident already instead of faulting fresh pages in (about a third of a
// full-resolution display's time otherwise). Null when there is no memory.
QImage displayImage(int width, int height) {
    const qsizetype bytesPerLine = qsizetype(width) * 4;
    auto* block = new device::StorageBlock(
        device::StoragePool::shared().take(std::size_t(bytesPerLine) * std::size_t(height)));
    if (!*block) {
        delete block;
        return {};
    }
    QImage image(
        reinterpret_cast<uchar*>(block->data()), width, height, bytesPerLine, QImage::Format_RGB32,
        [](void* info) { delete static_cast<device::StorageBlock*>(info); }, block);
    if (image.isNull())
        delete block;
    return image;
}

} // namespace

std::optional<DisplaySource> DisplaySource::of(const MOImage& image) {
    const auto layer = image.activeLayer();
    const auto channels = layer ? layer->channels() : MOLayer::ChannelList{};
    if (channels.empty() || !channels[0] || !channels[0]->pixelBuffer())
        return std::nullopt;
    DisplaySource source;
    const auto visible = [](const std::shared_ptr<MOChannel>& channel) {
        return channel && channel->isVisible() ? 1.0f : 0.0f;
    };
    if (channels.size() < 2) {
        // A gray layer: its one plane in every lane (the gray chain when it is shown, else the
        // combined texture with the channel's visibility).
        const auto plane = channels[0]->pixelBuffer();
        source.planes = {plane, plane, plane};
        const float v = visible(channels[0]);
        source.multiplier = float4{v, v, v, 1.0f};
    } else {
        for (std::size_t c = 0; c < 3 && c < channels.size(); ++c) {
            source.planes[c] = channels[c] ? channels[c]->pixelBuffer() : nullptr;
            source.multiplier[int(c)] = source.planes[c] ? visible(channels[c]) : 0.0f;
        }
    }
    source.width = source.planes[0]->width();
    source.height = source.planes[0]->height();
    for (const auto& plane : source.planes)
        if (plane && (plane->width() != source.width || plane->height() != source.height))
            return std::nullopt;
    if (source.width == 0 || source.height == 0)
        return std::nullopt;
    return source;
}

std::uint16_t DisplayLevel::indexOf(float normalised) {
    if (!isValidSample(normalised))
        return kInvalidIndex;
    const float u = std::clamp(normalised, 0.0f, 1.0f);
    // Rounded to 9 bits of mantissa: at most 0x3F800000 >> 14 = 65024.
    return std::uint16_t((std::bit_cast<std::uint32_t>(u) + (1u << 13)) >> 14);
}

float DisplayLevel::valueOf(std::uint16_t index) {
    if (index > kLastIndex)
        return std::numeric_limits<float>::quiet_NaN();
    return std::bit_cast<float>(std::uint32_t(index) << 14);
}

DisplayLevel DisplayLevel::reduce(const DisplaySource& source, int k, float4 black, float4 white,
                                  const std::atomic<bool>* cancel) {
    DisplayLevel level;
    level.level = std::max(0, k);
    level.multiplier = source.multiplier;
    level.black = black;
    level.white = white;
    const std::uint64_t w = levelSize(source.width, level.level);
    const std::uint64_t h = levelSize(source.height, level.level);
    const std::uint64_t block = std::uint64_t(1) << level.level;
    for (std::size_t c = 0; c < 3; ++c) {
        const auto& plane = source.planes[c];
        if (!plane)
            continue;
        // A plane already reduced for an earlier lane (a gray layer) is shared.
        bool shared = false;
        for (std::size_t e = 0; e < c; ++e)
            if (source.planes[e] == plane && source.multiplier[int(e)] == source.multiplier[int(c)] &&
                black[int(e)] == black[int(c)] && white[int(e)] == white[int(c)]) {
                level.lanes[c] = level.lanes[e];
                level.indexed[c] = level.indexed[e];
                shared = true;
                break;
            }
        if (shared)
            continue;
        PixelBuffer::ReadLock lock(*plane);
        const float* data = plane->data();
        if (!lock.ok() || !data)
            return {};
        const std::uint64_t stride = plane->rowStride();
        std::vector<float> lane(w * h);
        std::atomic<bool> fractional{false};
        inRowBands(h, [&](std::uint64_t first, std::uint64_t end) {
            std::vector<double> sums(w);
            std::vector<std::uint32_t> counts(w);
            bool whole = true;
            for (std::uint64_t y = first; y < end && !cancelledBy(cancel); ++y) {
                std::fill(sums.begin(), sums.end(), 0.0);
                std::fill(counts.begin(), counts.end(), 0);
                const std::uint64_t y0 = y * block, y1 = std::min(source.height, y0 + block);
                for (std::uint64_t sy = y0; sy < y1; ++sy) {
                    const float* row = data + sy * stride;
                    for (std::uint64_t x = 0; x < w; ++x) {
                        const std::uint64_t x0 = x * block, x1 = std::min(source.width, x0 + block);
                        float sum = 0;
                        for (std::uint64_t sx = x0; sx < x1; ++sx) {
                            const float v = row[sx];
                            sum += v;
                            // Only valid samples tell whether the lane holds whole numbers.
                            whole = whole && (!isValidSample(v) ||
                                              (v >= 0.0f && v <= 65535.0f && v == std::nearbyint(v)));
                        }
                        sums[x] += double(sum);
                        counts[x] += std::uint32_t(x1 - x0);
                    }
                }
                float* out = lane.data() + y * w;
                for (std::uint64_t x = 0; x < w; ++x)
                    out[x] = float(sums[x] / double(counts[x]));
            }
            if (!whole)
                fractional = true;
        });
        if (cancelledBy(cancel))
            return {};
        const float m = source.multiplier[int(c)];
        const bool invalid = std::any_of(lane.begin(), lane.end(), [](float v) { return !isValidSample(v); });
        if (!fractional && !invalid && m == 1.0f) {
            // Whole numbers stay whole, to be looked up as they are.
            for (float& v : lane)
                v = std::nearbyint(v);
        } else {
            // Anything else is looked up by the index of its normalised value.
            const float4 b{black[int(c)], 0, 0, 0}, w{white[int(c)], 1, 1, 1};
            for (float& v : lane)
                v = float(indexOf(normalizedSamples(float4{v * m, 0, 0, 0}, b, w)[0]));
            level.indexed[c] = true;
        }
        level.lanes[c] = std::move(lane);
    }
    level.width = w;
    level.height = h;
    return level;
}

DisplayStretch::DisplayStretch(float4 black, float4 white, const Parameters& parameters)
    : m_black(black), m_white(white), m_parameters(parameters), m_tables(std::make_shared<Tables>()) {}

const DisplayStretch::Tables::Lanes& DisplayStretch::tables(bool indexed) const {
    Tables& made = *m_tables;
    Tables::Lanes& lanes = indexed ? made.indexed : made.whole;
    std::call_once(indexed ? made.indexedMade : made.wholeMade, [&] {
        // The entries in chunks, in parallel: each the chain's texel of the value, through halves.
        dispatch::concurrentPerform(65536 / kStretchChunk, [&](std::size_t chunk) {
            const std::uint32_t start = std::uint32_t(chunk * kStretchChunk);
            float4 texels[kStretchChunk];
            std::uint8_t bytes[4 * kStretchChunk];
            const device::TextureRows row{reinterpret_cast<std::byte*>(bytes), sizeof bytes, kStretchChunk, 1,
                                          device::PixelFormat::BGRA8Unorm};
            for (std::uint32_t i = 0; i < kStretchChunk; ++i) {
                if (indexed) {
                    const float u = DisplayLevel::valueOf(std::uint16_t(start + i));
                    texels[i] = stretched(float4{u, u, u, 1.0f});
                } else {
                    const float t = float(start + i);
                    texels[i] = texel(float4{t, t, t, 1.0f});
                }
            }
            device::storeRowThroughHalves(row, 0, 0, kStretchChunk, texels);
            for (std::uint32_t i = 0; i < kStretchChunk; ++i) {
                // BGRA bytes: red is the third.
                lanes[0][start + i] = bytes[4 * i + 2];
                lanes[1][start + i] = bytes[4 * i + 1];
                lanes[2][start + i] = bytes[4 * i];
            }
        });
    });
    return lanes;
}

const std::array<const DisplayStretch::Bin*, 3>& DisplayStretch::bins() const {
    Tables& made = *m_tables;
    std::call_once(made.binsMade, [&] {
        // The bins of the three lanes, then the bytes of every bin's first value.
        using Bytes = std::array<std::uint8_t, 3>;
        made.binsMemory = device::StoragePool::shared().take(3 * kBins * sizeof(Bin) + kBins * sizeof(Bytes));
        if (!made.binsMemory)
            return;
        Bin* const lanes = reinterpret_cast<Bin*>(made.binsMemory.data());
        Bytes* const first = reinterpret_cast<Bytes*>(made.binsMemory.data() + 3 * kBins * sizeof(Bin));
        // Those bytes in chunks, in parallel.
        const std::size_t chunks = (kBins + kStretchChunk - 1) / kStretchChunk;
        dispatch::concurrentPerform(chunks, [&](std::size_t chunk) {
            const std::uint32_t start = std::uint32_t(chunk * kStretchChunk);
            const std::uint32_t n = std::min<std::uint32_t>(kStretchChunk, kBins - start);
            float4 values[kStretchChunk];
            std::uint8_t bytes[4 * kStretchChunk];
            for (std::uint32_t i = 0; i < n; ++i) {
                const float u = std::bit_cast<float>((start + i) << kBinShift);
                values[i] = float4{u, u, u, 1.0f};
            }
            stretchedBytes(values, n, bytes);
            for (std::uint32_t i = 0; i < n; ++i)
                first[start + i] = {bytes[4 * i + 2], bytes[4 * i + 1], bytes[4 * i]};
        });
        // A lane takes bins when its clipping lies in [0, 1] (limiting values to [0, 1] changes
        // nothing then) and its bytes rise or fall with the value.
        std::array<bool, 3> usable{};
        for (int c = 0; c < 3; ++c) {
            const float s = m_parameters.s[c], h = m_parameters.h[c];
            bool rising = true, falling = true;
            for (std::uint32_t i = 1; i < kBins; ++i) {
                rising &= first[i][std::size_t(c)] >= first[i - 1][std::size_t(c)];
                falling &= first[i][std::size_t(c)] <= first[i - 1][std::size_t(c)];
            }
            usable[std::size_t(c)] = s >= 0.0f && s <= 1.0f && h >= 0.0f && h <= 1.0f && (rising || falling);
        }
        Bin* const bins[3] = {lanes, lanes + kBins, lanes + 2 * kBins};
        // The bins of each lane; those across which the byte changes once are bisected for the
        // first value of the new byte, a group of them at a time, in parallel.
        struct Search {
            std::size_t lane = 0;
            std::uint32_t bin = 0, low = 0, high = 0;
        };
        std::array<std::vector<Search>, 3> searches;
        dispatch::concurrentPerform(3, [&](std::size_t c) {
            if (!usable[c])
                return;
            for (std::uint32_t i = 0; i < kBins; ++i) {
                Bin& bin = bins[c][i];
                const std::uint8_t b = first[i][c];
                bin = {std::numeric_limits<float>::infinity(), b, b, true};
                if (i + 1 == kBins || first[i + 1][c] == b)
                    continue;
                if (std::abs(int(first[i + 1][c]) - int(b)) > 1)
                    bin.exact = false;
                else
                    searches[c].push_back({c, i, i << kBinShift, (i + 1) << kBinShift});
            }
        });
        std::vector<Search> all;
        for (const auto& lane : searches)
            all.insert(all.end(), lane.begin(), lane.end());
        constexpr std::size_t kGroup = 16;
        dispatch::concurrentPerform((all.size() + kGroup - 1) / kGroup, [&](std::size_t group) {
            Search* const search = all.data() + group * kGroup;
            const std::size_t count = std::min(kGroup, all.size() - group * kGroup);
            float4 values[kGroup];
            std::uint8_t bytes[4 * kGroup];
            const auto evaluate = [&](const auto& at) {
                for (std::size_t k = 0; k < count; ++k) {
                    const float u = std::bit_cast<float>(at(search[k]));
                    values[k] = float4{u, u, u, 1.0f};
                }
                stretchedBytes(values, count, bytes);
            };
            const auto middle = [](const Search& s) { return s.low + (s.high - s.low) / 2; };
            // The low end keeps the bin's first byte, the high end has the other: 14 halvings
            // leave them one value apart.
            for (std::uint32_t step = 0; step < kBinShift; ++step) {
                evaluate(middle);
                for (std::size_t k = 0; k < count; ++k) {
                    Search& s = search[k];
                    const bool same = bytes[4 * k + 2 - s.lane] == first[s.bin][s.lane];
                    (same ? s.low : s.high) = middle(s);
                }
            }
            evaluate([](const Search& s) { return s.high; });
            for (std::size_t k = 0; k < count; ++k) {
                Bin& bin = bins[search[k].lane][search[k].bin];
                bin.next = std::bit_cast<float>(search[k].high);
                bin.above = bytes[4 * k + 2 - search[k].lane];
            }
        });
        for (std::size_t c = 0; c < 3; ++c)
            made.bins[c] = usable[c] ? bins[c] : nullptr;
    });
    made.binsTried.store(true, std::memory_order_release);
    return made.bins;
}

void DisplayStretch::stretchedBytes(const float4* values, std::size_t n, std::uint8_t* bgra) const {
    float4 texels[kStretchChunk];
    for (std::size_t i = 0; i < n; ++i)
        texels[i] = stretched(values[i]);
    const device::TextureRows row{reinterpret_cast<std::byte*>(bgra), 4 * n, n, 1,
                                  device::PixelFormat::BGRA8Unorm};
    device::storeRowThroughHalves(row, 0, 0, n, texels);
}

std::optional<DisplayStretch> DisplayStretch::ofFilter(const NLCSTFTextureFilter& filter) {
    const std::optional<Parameters> parameters = filter.passParameters();
    if (!parameters)
        return std::nullopt;
    if (const auto range = filter.normalizationRange()) {
        const auto [b, w] = *range;
        return DisplayStretch(float4{b, b, b, 0}, float4{w, w, w, 1}, *parameters);
    }
    const auto* normalize = dynamic_cast<const NLCNormalizeTextureFilter*>(filter.provider().get());
    if (!normalize)
        return std::nullopt;
    return DisplayStretch(normalize->black(), normalize->white(), *parameters);
}

bool DisplayStretch::sameAs(const DisplayStretch& other) const {
    const auto same = [](float4 a, float4 b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    const Parameters &p = m_parameters, &q = other.m_parameters;
    return same(m_black, other.m_black) && same(m_white, other.m_white) && same(p.s, q.s) && same(p.h, q.h) &&
           same(p.m, q.m) && same(p.l, q.l) && same(p.r, q.r);
}

float4 DisplayStretch::texel(float4 t) const {
    // The normalize filter, then the transfer function (alpha is 1 all along).
    return stretched(normalizedSamples(t, m_black, m_white));
}

float4 DisplayStretch::stretched(float4 v) const {
    const Parameters& p = m_parameters;
    float4 x = v > p.s ? v : p.s; // NaN and invalid samples clip to the shadows
    x = x < p.h ? x : p.h;
    const float4 y = (x - p.s) / (p.h - p.s);
    float4 e = (midtonesTransfer(p.m, y) - p.l) / (p.r - p.l);
    e = e > 0.0f ? e : float4{0, 0, 0, 0};
    e = e < 1.0f ? e : float4{1, 1, 1, 1};
    e[3] = 1.0f;
    return e;
}

QImage DisplayStretch::apply(const DisplaySource& source, const std::atomic<bool>* cancel) const {
    std::array<std::unique_ptr<PixelBuffer::ReadLock>, 3> locks;
    Lanes lanes;
    lanes.width = source.width;
    lanes.height = source.height;
    lanes.multiplier = source.multiplier;
    for (std::size_t c = 0; c < 3; ++c) {
        const auto& plane = source.planes[c];
        if (!plane)
            continue;
        locks[c] = std::make_unique<PixelBuffer::ReadLock>(*plane);
        if (!locks[c]->ok() || !plane->data())
            return {};
        lanes.rows[c] = plane->data();
        lanes.stride[c] = plane->rowStride();
    }
    return stretch(lanes, cancel);
}

QImage DisplayStretch::apply(const DisplayLevel& level, const std::atomic<bool>* cancel) const {
    Lanes lanes;
    lanes.width = level.width;
    lanes.height = level.height;
    lanes.multiplier = level.multiplier;
    lanes.indexed = level.indexed;
    for (std::size_t c = 0; c < 3; ++c) {
        if (level.lanes[c].size() < level.width * level.height)
            continue;
        lanes.rows[c] = level.lanes[c].data();
        lanes.stride[c] = level.width;
    }
    return stretch(lanes, cancel);
}

QImage DisplayStretch::stretch(const Lanes& lanes, const std::atomic<bool>* cancel) const {
    if (lanes.width == 0 || lanes.height == 0 || lanes.width > 1u << 30 || lanes.height > 1u << 30)
        return {};
    QImage image = displayImage(int(lanes.width), int(lanes.height));
    if (image.isNull())
        return {};
    // Indexed lanes are looked up by their indices as they are.
    std::array<const std::uint8_t*, 3> tables{};
    for (std::size_t c = 0; c < 3; ++c)
        tables[c] = this->tables(lanes.indexed[c])[c].data();
    float4 multiplier = lanes.multiplier;
    for (int c = 0; c < 3; ++c)
        if (lanes.indexed[std::size_t(c)])
            multiplier[c] = 1.0f;
    // Samples of other values: their bins, when every lane has them (indexed lanes are whole).
    // Whole-number data (8- and 16-bit frames) never needs them: they are made when the first
    // such sample is met, the pass then starting again with them.
    std::array<const Bin*, 3> bins{};
    const bool binned = !lanes.indexed[0] && !lanes.indexed[1] && !lanes.indexed[2];
    const auto takeBins = [&] {
        const auto& made = this->bins();
        if (made[0] && made[1] && made[2])
            bins = made;
    };
    bool binsLater = binned && !m_tables->binsTried.load(std::memory_order_acquire);
    if (binned && !binsLater)
        takeBins();
    std::atomic<bool> wantsBins = false;
    // A gray layer (one plane in every lane with the same multiplier, normalisation and stretch):
    // its samples are read, normalised and looked up in the bins once for the three lanes.
    const auto sameInLanes = [](float4 v) {
        return std::bit_cast<std::uint32_t>(v[1]) == std::bit_cast<std::uint32_t>(v[0]) &&
               std::bit_cast<std::uint32_t>(v[2]) == std::bit_cast<std::uint32_t>(v[0]);
    };
    const Parameters& p = m_parameters;
    const bool gray = lanes.rows[0] && lanes.rows[1] == lanes.rows[0] && lanes.rows[2] == lanes.rows[0] &&
                      lanes.stride[1] == lanes.stride[0] && lanes.stride[2] == lanes.stride[0] &&
                      lanes.indexed[1] == lanes.indexed[0] && lanes.indexed[2] == lanes.indexed[0] &&
                      sameInLanes(multiplier) && sameInLanes(m_black) && sameInLanes(m_white) &&
                      sameInLanes(p.s) && sameInLanes(p.h) && sameInLanes(p.m) && sameInLanes(p.l) &&
                      sameInLanes(p.r);
    const int read = gray ? 1 : 3;
    uchar* const bits = image.bits();
    const qsizetype bytesPerLine = image.bytesPerLine();
    const auto pass = [&](std::uint64_t first, std::uint64_t end) {
        const device::TextureRows rows{reinterpret_cast<std::byte*>(bits), std::uint64_t(bytesPerLine),
                                       lanes.width, lanes.height, device::PixelFormat::BGRA8Unorm};
        float values[3][kStretchChunk];
        float normalised[3][kStretchChunk];
        float4 texels[kStretchChunk];
        std::uint32_t rest[kStretchChunk];
        std::uint32_t restBytes[kStretchChunk];
        const device::TextureRows restRow{reinterpret_cast<std::byte*>(restBytes), sizeof restBytes,
                                          kStretchChunk, 1, device::PixelFormat::BGRA8Unorm};
        for (std::uint64_t y = first; y < end && !cancelledBy(cancel); ++y) {
            if (binsLater && wantsBins.load(std::memory_order_relaxed))
                return;
            auto* out = reinterpret_cast<std::uint32_t*>(bits + qsizetype(y) * bytesPerLine);
            for (std::uint64_t x0 = 0; x0 < lanes.width; x0 += kStretchChunk) {
                const std::uint64_t n = std::min(kStretchChunk, lanes.width - x0);
                // The lane values as the combining pass gives them (those of the first lane in
                // all three for a gray layer).
                for (int c = 0; c < read; ++c) {
                    const float* row = lanes.rows[std::size_t(c)];
                    const float m = multiplier[c];
                    if (row) {
                        row += y * lanes.stride[std::size_t(c)] + x0;
                        for (std::uint64_t i = 0; i < n; ++i)
                            values[c][i] = row[i] * m;
                    } else {
                        std::fill_n(values[c], n, 0.0f * m);
                    }
                }
                const float* lane[3] = {values[0], values[gray ? 0 : 1], values[gray ? 0 : 2]};
                // Looked up while every value indexes the tables; else the chunk takes the
                // arithmetic.
                std::uint64_t i = 0;
                for (; i < n; ++i) {
                    std::uint32_t r, g, b;
                    if (!tableIndex(lane[0][i], r) || !tableIndex(lane[1][i], g) ||
                        !tableIndex(lane[2][i], b))
                        break;
                    out[x0 + i] = 0xFF000000u | std::uint32_t(tables[0][r]) << 16 |
                                  std::uint32_t(tables[1][g]) << 8 | tables[2][b];
                }
                if (i == n)
                    continue;
                if (binsLater) {
                    wantsBins.store(true, std::memory_order_relaxed);
                    return;
                }
                if (bins[0]) {
                    // Normalised as the chain normalises them, then looked up in the bins; the
                    // samples in bins the byte changes more than once across take the arithmetic.
                    for (int c = 0; c < read; ++c)
                        normalizeSampleRun(values[c] + i, n - i, normalised[c] + i,
                                           float4{1, 1, 1, 1} * m_black[c], float4{1, 1, 1, 1} * m_white[c]);
                    for (int c = 0; c < read; ++c)
                        for (std::uint64_t j = i; j < n; ++j)
                            normalised[c][j] = unitLimited(normalised[c][j]);
                    // Without branches: a sample at the value where the byte changes is as likely
                    // on either side.
                    std::uint32_t left = 0;
                    for (std::uint64_t j = i; gray && j < n; ++j) {
                        const float u = normalised[0][j];
                        const Bin& bin = bins[0][binOf(u)];
                        const std::uint32_t above = 0u - std::uint32_t(u >= bin.next);
                        const std::uint32_t byte = bin.below ^ ((bin.below ^ bin.above) & above);
                        out[x0 + j] = 0xFF000000u | byte * 0x010101u;
                        rest[left] = std::uint32_t(j);
                        left += std::uint32_t(bin.exact) ^ 1u;
                    }
                    for (std::uint64_t j = i; !gray && j < n; ++j) {
                        std::uint32_t pixel = 0xFF000000u, exact = 1;
                        for (int c = 0; c < 3; ++c) {
                            const float u = normalised[c][j];
                            const Bin& bin = bins[std::size_t(c)][binOf(u)];
                            const std::uint32_t above = 0u - std::uint32_t(u >= bin.next);
                            const std::uint32_t byte = bin.below ^ ((bin.below ^ bin.above) & above);
                            pixel |= byte << (16 - 8 * c);
                            exact &= std::uint32_t(bin.exact);
                        }
                        out[x0 + j] = pixel;
                        rest[left] = std::uint32_t(j);
                        left += exact ^ 1u;
                    }
                    if (left == 0)
                        continue;
                    for (std::uint32_t k = 0; k < left; ++k) {
                        const std::uint32_t j = rest[k];
                        texels[k] = texel(float4{lane[0][j], lane[1][j], lane[2][j], 1.0f});
                    }
                    device::storeRowThroughHalves(restRow, 0, 0, left, texels);
                    for (std::uint32_t k = 0; k < left; ++k)
                        out[x0 + rest[k]] = restBytes[k];
                    continue;
                }
                for (std::uint64_t j = i; j < n; ++j)
                    texels[j] = texel(float4{lane[0][j], lane[1][j], lane[2][j], 1.0f});
                device::storeRowThroughHalves(rows, y, x0 + i, n - i, texels + i);
            }
        }
    };
    inRowBands(lanes.height, pass);
    if (wantsBins.load() && !cancelledBy(cancel)) {
        takeBins();
        binsLater = false;
        inRowBands(lanes.height, pass);
    }
    if (cancelledBy(cancel))
        return {};
    return image;
}

} // namespace nl::canvas
