// Block compression of image data: the LZFSE, zlib and LZ4 codecs on the same byte-shuffled sky
// plane (ratio, encode and decode MB/s), and the concurrent block engines on a 288 MB channel
// with 1, 2 and all cores.
//
// The sky plane: a smooth sloped background with a faint large-scale ripple, Gaussian noise and
// a few hundred Gaussian stars of widely spread brightness, rounded to 16-bit levels and kept as
// floats, then shuffled by 4-byte items as the "+sh" codecs do. Aims: LZFSE decodes at least
// three times as fast as zlib inflates, at a ratio within 10 % of zlib's default level 6.
//
// Our LZFSE codec against the reference library (compiled from the shared peers folder into this
// benchmark only), one thread, on the same planes: whole 16-bit levels as a camera delivers them,
// and the same levels calibrated (bias taken off, divided by a flat field with vignetting and 0.4 %
// pixel noise, scaled to [0, 1]: every mantissa bit in use), each shuffled by 4 and plain. Aim: our
// encoder at least as fast as the reference's at an equal or smaller output ("ratio" = output /
// input). Both decoders read the same stream, ours. Answers are checked: each encoder's stream
// must decode to the input through the other side's decoder, and each decoder's output must equal
// the input, else the row fails. Both sides run on one thread ("threads").

#include "BenchmarkMain.h"
#include "image/compression/ByteShuffle.h"
#include "image/compression/CompressionEngine.h"
#include "image/compression/Compressor.h"
#include "image/compression/DecompressionEngine.h"
#include "image/compression/lzfse/LZFSE.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#ifdef NL_HAVE_LZFSE_REFERENCE
#include <lzfse.h>
#endif

namespace {

std::vector<float> skyPlane(std::size_t width, std::size_t height, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 12.0f);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::vector<float> plane(width * height);
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x)
            plane[y * width + x] = 800.0f + 150.0f * float(x) / float(width) +
                                   90.0f * float(y) / float(height) +
                                   40.0f * std::sin(float(x) * 0.003f) * std::cos(float(y) * 0.002f);
    const int stars = 300 + static_cast<int>(width * height / 100000);
    for (int s = 0; s < stars; ++s) {
        const float cx = uniform(random) * float(width), cy = uniform(random) * float(height);
        const float amplitude = 200.0f + std::pow(uniform(random), 4.0f) * 40000.0f;
        const float sigma = 1.2f + 2.0f * uniform(random);
        const int reach = static_cast<int>(sigma * 5.0f);
        for (int y = std::max(0, int(cy) - reach); y < std::min(int(height), int(cy) + reach); ++y)
            for (int x = std::max(0, int(cx) - reach); x < std::min(int(width), int(cx) + reach); ++x) {
                const float dx = float(x) - cx, dy = float(y) - cy;
                plane[std::size_t(y) * width + std::size_t(x)] +=
                    amplitude * std::exp(-(dx * dx + dy * dy) / (2.0f * sigma * sigma));
            }
    }
    for (float& v : plane)
        v = std::round(std::clamp(v + noise(random), 0.0f, 65535.0f));
    return plane;
}

// 2048 x 2048 samples (16 MiB), shuffled by 4.
const std::vector<std::uint8_t>& shuffledPlane() {
    static const std::vector<std::uint8_t> data = [] {
        const std::vector<float> plane = skyPlane(2048, 2048, 7);
        std::vector<std::uint8_t> bytes(plane.size() * 4);
        nl::byteshuffle::shuffle(bytes.data(), reinterpret_cast<const std::uint8_t*>(plane.data()),
                                 bytes.size(), 4);
        return bytes;
    }();
    return data;
}

// The planes of the side-by-side LZFSE runs, 2048 x 2048 samples each.
enum class PlaneKind { shuffledLevels, plainLevels, shuffledCalibrated, plainCalibrated };

const std::vector<std::uint8_t>& lzfsePlane(PlaneKind kind) {
    static const std::array<std::vector<std::uint8_t>, 4> planes = [] {
        const std::vector<float> levels = skyPlane(2048, 2048, 7);
        std::vector<float> calibrated(levels);
        std::mt19937 random(3);
        std::normal_distribution<float> flatNoise(0.0f, 0.004f);
        for (std::size_t y = 0; y < 2048; ++y)
            for (std::size_t x = 0; x < 2048; ++x) {
                const float dx = float(x) / 2048.0f - 0.5f, dy = float(y) / 2048.0f - 0.5f;
                const float flat = 1.0f - 0.3f * (dx * dx + dy * dy) + flatNoise(random);
                float& v = calibrated[y * 2048 + x];
                v = std::max(v - 100.0f, 0.0f) / flat / 65535.0f;
            }
        auto bytesOf = [](const std::vector<float>& plane, bool shuffled) {
            std::vector<std::uint8_t> bytes(plane.size() * 4);
            const auto* plain = reinterpret_cast<const std::uint8_t*>(plane.data());
            if (shuffled)
                nl::byteshuffle::shuffle(bytes.data(), plain, bytes.size(), 4);
            else
                std::copy(plain, plain + bytes.size(), bytes.begin());
            return bytes;
        };
        return std::array{bytesOf(levels, true), bytesOf(levels, false), bytesOf(calibrated, true),
                          bytesOf(calibrated, false)};
    }();
    return planes[static_cast<int>(kind)];
}

// 72,000,000 samples = 288 MB, unshuffled (the engine shuffles).
const QByteArray& channel() {
    static const QByteArray data = [] {
        const std::vector<float> plane = skyPlane(12000, 6000, 11);
        return QByteArray(reinterpret_cast<const char*>(plane.data()),
                          static_cast<qsizetype>(plane.size() * 4));
    }();
    return data;
}

void encode(benchmark::State& state, std::int64_t type) {
    const auto codec = nl::Compressor::newCompressorWithType(type, 1);
    const auto& input = shuffledPlane();
    std::vector<std::uint8_t> output(codec->compressBound(input.size()));
    std::uint64_t written = 0;
    for (auto _ : state) {
        written = codec->compress(output.data(), output.size(), input.data(), input.size());
        benchmark::DoNotOptimize(written);
    }
    if (written == 0) {
        state.SkipWithError("compression failed");
        return;
    }
    // The answer: the stream decodes to the input.
    std::vector<std::uint8_t> decoded(input.size());
    if (codec->decompress(decoded.data(), decoded.size(), output.data(), written) != input.size() ||
        decoded != input)
        state.SkipWithError("the stream does not decode to the input");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    state.counters["ratio"] = double(written) / double(input.size());
    state.counters["threads"] = 1;
}

void decode(benchmark::State& state, std::int64_t type) {
    const auto codec = nl::Compressor::newCompressorWithType(type, 1);
    const auto& input = shuffledPlane();
    std::vector<std::uint8_t> stream(codec->compressBound(input.size()));
    stream.resize(codec->compress(stream.data(), stream.size(), input.data(), input.size()));
    std::vector<std::uint8_t> output(input.size());
    for (auto _ : state) {
        const std::uint64_t decoded =
            codec->decompress(output.data(), output.size(), stream.data(), stream.size());
        benchmark::DoNotOptimize(decoded);
        if (decoded != input.size())
            state.SkipWithError("decompression failed");
    }
    if (output != input)
        state.SkipWithError("decoded bytes differ");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    state.counters["ratio"] = double(stream.size()) / double(input.size());
}

BENCHMARK_CAPTURE(encode, lzfse, nl::CompressionTypeLZFSE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, zlib, nl::CompressionTypeZLIB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, lz4, nl::CompressionTypeLZ4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, lzfse, nl::CompressionTypeLZFSE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, zlib, nl::CompressionTypeZLIB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, lz4, nl::CompressionTypeLZ4)->Unit(benchmark::kMillisecond);

enum class Side { ours, reference };

std::size_t lzfseEncode(Side side, std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& in) {
#ifdef NL_HAVE_LZFSE_REFERENCE
    if (side == Side::reference)
        return lzfse_encode_buffer(out.data(), out.size(), in.data(), in.size(), nullptr);
#endif
    (void)side;
    return nl::lzfse::encode(out, in).value_or(0);
}

std::size_t lzfseDecode(Side side, std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& in) {
#ifdef NL_HAVE_LZFSE_REFERENCE
    if (side == Side::reference)
        return lzfse_decode_buffer(out.data(), out.size(), in.data(), in.size(), nullptr);
#endif
    (void)side;
    return nl::lzfse::decode(out, in).value_or(0);
}

void lzfseEncodeSide(benchmark::State& state, Side side, PlaneKind kind) {
    const auto& input = lzfsePlane(kind);
    std::vector<std::uint8_t> output(nl::lzfse::encodeBound(input.size()) + 4096);
    std::size_t written = 0;
    for (auto _ : state) {
        written = lzfseEncode(side, output, input);
        benchmark::DoNotOptimize(written);
    }
    if (written == 0) {
        state.SkipWithError("compression failed");
        return;
    }
    // The answer: each side's stream must decode to the input through the other side's decoder.
    std::vector<std::uint8_t> stream(output.begin(), output.begin() + std::ptrdiff_t(written));
    std::vector<std::uint8_t> decoded(input.size());
    const Side other = side == Side::ours ? Side::reference : Side::ours;
    if (lzfseDecode(other, decoded, stream) != input.size() || decoded != input)
        state.SkipWithError("the stream does not decode to the input on the other side");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    state.counters["ratio"] = double(written) / double(input.size());
    state.counters["threads"] = 1;
}

void lzfseDecodeSide(benchmark::State& state, Side side, PlaneKind kind) {
    const auto& input = lzfsePlane(kind);
    std::vector<std::uint8_t> stream(nl::lzfse::encodeBound(input.size()));
    stream.resize(lzfseEncode(Side::ours, stream, input));
    std::vector<std::uint8_t> output(input.size());
    for (auto _ : state) {
        const std::size_t decoded = lzfseDecode(side, output, stream);
        benchmark::DoNotOptimize(decoded);
        if (decoded != input.size()) {
            state.SkipWithError("decompression failed");
            break;
        }
    }
    if (output != input)
        state.SkipWithError("decoded bytes differ");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    state.counters["ratio"] = double(stream.size()) / double(input.size());
    state.counters["threads"] = 1;
}

#define NL_LZFSE_SIDES(kind)                                                                                 \
    BENCHMARK_CAPTURE(lzfseEncodeSide, ours_##kind, Side::ours, PlaneKind::kind)                             \
        ->Unit(benchmark::kMillisecond);                                                                     \
    BENCHMARK_CAPTURE(lzfseEncodeSide, reference_##kind, Side::reference, PlaneKind::kind)                   \
        ->Unit(benchmark::kMillisecond);                                                                     \
    BENCHMARK_CAPTURE(lzfseDecodeSide, ours_##kind, Side::ours, PlaneKind::kind)                             \
        ->Unit(benchmark::kMillisecond);                                                                     \
    BENCHMARK_CAPTURE(lzfseDecodeSide, reference_##kind, Side::reference, PlaneKind::kind)                   \
        ->Unit(benchmark::kMillisecond)

#ifdef NL_HAVE_LZFSE_REFERENCE
NL_LZFSE_SIDES(shuffledLevels);
NL_LZFSE_SIDES(plainLevels);
NL_LZFSE_SIDES(shuffledCalibrated);
NL_LZFSE_SIDES(plainCalibrated);
#endif

// Range 0: worker count (0 = all performance cores). The KXIF writer's codec: LZFSE over 4-byte items.
void engineCompress(benchmark::State& state) {
    nl::dispatch::setDefaultWidth(static_cast<std::size_t>(state.range(0)));
    const nl::CompressionEngine engine(
        nl::Compressor::newCompressorWithType(nl::CompressionTypeLZFSEShuffled, 4));
    std::uint64_t compressed = 0;
    for (auto _ : state) {
        auto blocks = engine.compress(channel());
        if (!blocks) {
            state.SkipWithError("compression failed");
            break;
        }
        compressed = 0;
        for (const auto& block : *blocks)
            compressed += static_cast<std::uint64_t>(block->compressedData().size());
    }
    nl::dispatch::setDefaultWidth(0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * channel().size());
    state.counters["ratio"] = double(compressed) / double(channel().size());
    state.counters["workers"] =
        double(state.range(0) > 0 ? state.range(0) : std::int64_t(nl::dispatch::defaultWidth()));
}

void engineDecompress(benchmark::State& state) {
    const auto codec = nl::Compressor::newCompressorWithType(nl::CompressionTypeLZFSEShuffled, 4);
    const auto blocks = nl::CompressionEngine(codec).compress(channel());
    if (!blocks) {
        state.SkipWithError("compression failed");
        return;
    }
    nl::dispatch::setDefaultWidth(static_cast<std::size_t>(state.range(0)));
    const nl::DecompressionEngine engine(codec);
    for (auto _ : state) {
        auto data = engine.decompress(*blocks);
        if (!data || data->size() != channel().size()) {
            state.SkipWithError("decompression failed");
            break;
        }
    }
    nl::dispatch::setDefaultWidth(0);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * channel().size());
    state.counters["workers"] =
        double(state.range(0) > 0 ? state.range(0) : std::int64_t(nl::dispatch::defaultWidth()));
}

BENCHMARK(engineCompress)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(engineDecompress)
    ->Arg(1)
    ->Arg(2)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
#ifndef NL_HAVE_LZFSE_REFERENCE
    std::printf("The reference LZFSE library was not found (shared/peers/lzfse): its side is left out.\n");
#endif
    return nl::bench::runBenchmarks(argc, argv);
}
