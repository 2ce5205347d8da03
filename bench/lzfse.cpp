// The LZFSE encoder on the parts the KXIF writer gives it: a 6000 × 4000 float sky plane (the
// kind bench_kxif_xisf writes: a sloped background with noise of a few ADU, not rounded to levels,
// and stars), shuffled by 4-byte items in 32 MiB blocks and cut into 4 MiB parts, as the
// compression engine does. One row per kind of part, since the four byte planes of a float differ
// in kind: "exponent" (the sign and high exponent bits: one value nearly everywhere), "mantissa
// high" (the last exponent bit and the top mantissa bits: a few bits of entropy, short matches),
// "mantissa low" (the lower mantissa bytes: noise, stored), and "whole" (every part of the plane
// in order, the writer's mix). One thread; CPU time per MB of input is the figure to compare.
// Counters: "ratio" = output / input of the row's parts together, and "ref_ratio" the reference
// library's on the same parts when it is built in (the shared peers folder). Answers: every part's
// stream must decode to the part through our decoder and, when present, the reference decoder;
// a row whose stream does not fails.

#include "BenchmarkMain.h"
#include "image/compression/ByteShuffle.h"
#include "image/compression/CompressionEngine.h"
#include "image/compression/lzfse/LZFSE.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#ifdef NL_HAVE_LZFSE_REFERENCE
#include <lzfse.h>
#endif

namespace {

constexpr std::size_t kWidth = 6000;
constexpr std::size_t kHeight = 4000;

// The plane of bench_kxif_xisf's first channel: background 800 ADU with a gradient, noise from the
// sum of four uniform numbers (σ ≈ 7 ADU), 3000 Gaussian stars.
std::vector<float> skyPlane() {
    std::vector<float> plane(kWidth * kHeight);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::size_t y = 0; y < kHeight; ++y)
        for (std::size_t x = 0; x < kWidth; ++x) {
            double noise = 0;
            for (int k = 0; k < 4; ++k) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                noise += double(state >> 40) / double(1ull << 24);
            }
            plane[y * kWidth + x] = float(800.0 + 0.01 * double(x) + 0.02 * double(y) + 12.0 * (noise - 2.0));
        }
    std::uint64_t stars = 0xD1B54A32D192ED03ull;
    for (int s = 0; s < 3000; ++s) {
        stars = stars * 6364136223846793005ull + 1442695040888963407ull;
        const std::size_t cx = std::size_t((stars >> 16) % (kWidth - 20)) + 10;
        const std::size_t cy = std::size_t((stars >> 40) % (kHeight - 20)) + 10;
        const double peak = double((stars >> 8) % 60000);
        for (int dy = -6; dy <= 6; ++dy)
            for (int dx = -6; dx <= 6; ++dx)
                plane[(cy + std::size_t(dy)) * kWidth + cx + std::size_t(dx)] +=
                    float(peak * std::exp(-double(dx * dx + dy * dy) / 4.5));
    }
    return plane;
}

struct Part {
    std::vector<std::uint8_t> bytes;
    int plane; // the byte plane of the float the part lies in (0 = lowest mantissa byte)
};

// The plane shuffled in 32 MiB blocks and cut into 4 MiB parts; a part that straddles two byte
// planes counts for the one holding its first byte.
const std::vector<Part>& parts() {
    static const std::vector<Part> result = [] {
        const std::vector<float> plane = skyPlane();
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(plane.data());
        const std::size_t total = plane.size() * 4;
        const std::size_t blockLength = nl::CompressionEngine::defaultBlockSize;
        const std::size_t partLength = nl::CompressionEngine::kPartLength;
        std::vector<std::uint8_t> shuffled(blockLength);
        std::vector<Part> list;
        for (std::size_t offset = 0; offset < total; offset += blockLength) {
            const std::size_t length = std::min(blockLength, total - offset);
            nl::byteshuffle::shuffle(shuffled.data(), bytes + offset, length, 4);
            for (std::size_t first = 0; first < length; first += partLength) {
                const std::size_t count = std::min(partLength, length - first);
                list.push_back({std::vector<std::uint8_t>(shuffled.begin() + std::ptrdiff_t(first),
                                                          shuffled.begin() + std::ptrdiff_t(first + count)),
                                int(first / (length / 4))});
            }
        }
        return list;
    }();
    return result;
}

enum class Kind { exponent, mantissaHigh, mantissaLow, whole };

bool belongs(const Part& part, Kind kind) {
    switch (kind) {
    case Kind::exponent: return part.plane == 3;
    case Kind::mantissaHigh: return part.plane == 2;
    case Kind::mantissaLow: return part.plane <= 1;
    case Kind::whole: return true;
    }
    return false;
}

void encodeParts(benchmark::State& state, Kind kind) {
    std::vector<const Part*> chosen;
    std::size_t input = 0;
    for (const Part& part : parts())
        if (belongs(part, kind)) {
            chosen.push_back(&part);
            input += part.bytes.size();
        }
    std::vector<std::vector<std::uint8_t>> streams(chosen.size());
    for (std::size_t i = 0; i < chosen.size(); ++i)
        streams[i].resize(nl::lzfse::encodeBound(chosen[i]->bytes.size()));
    std::size_t output = 0;
    for (auto _ : state) {
        output = 0;
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            const std::size_t written = nl::lzfse::encode(streams[i], chosen[i]->bytes).value_or(0);
            benchmark::DoNotOptimize(written);
            output += written;
            if (written == 0) {
                state.SkipWithError("a part could not be encoded");
                return;
            }
        }
    }
    // The answers, outside the timing: every stream decodes to its part on both sides.
    std::size_t referenceOutput = 0;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const std::vector<std::uint8_t>& part = chosen[i]->bytes;
        const std::size_t written = nl::lzfse::encode(streams[i], part).value_or(0);
        const std::span<const std::uint8_t> stream(streams[i].data(), written);
        std::vector<std::uint8_t> decoded(part.size());
        if (nl::lzfse::decode(decoded, stream).value_or(0) != part.size() || decoded != part) {
            state.SkipWithError("a stream does not decode to its part");
            return;
        }
#ifdef NL_HAVE_LZFSE_REFERENCE
        std::fill(decoded.begin(), decoded.end(), 0);
        if (lzfse_decode_buffer(decoded.data(), decoded.size(), stream.data(), stream.size(), nullptr) !=
                part.size() ||
            decoded != part) {
            state.SkipWithError("a stream does not decode to its part through the reference decoder");
            return;
        }
        std::vector<std::uint8_t> reference(nl::lzfse::encodeBound(part.size()) + 4096);
        referenceOutput += lzfse_encode_buffer(reference.data(), reference.size(), part.data(), part.size(), nullptr);
#endif
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(input));
    state.counters["ratio"] = double(output) / double(input);
    if (referenceOutput > 0)
        state.counters["ref_ratio"] = double(referenceOutput) / double(input);
    state.counters["parts"] = double(chosen.size());
    state.counters["threads"] = 1;
}

BENCHMARK_CAPTURE(encodeParts, exponent, Kind::exponent)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeParts, mantissa_high, Kind::mantissaHigh)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeParts, mantissa_low, Kind::mantissaLow)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeParts, whole, Kind::whole)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return nl::bench::runBenchmarks(argc, argv);
}
