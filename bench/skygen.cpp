// Making synthetic sky frames of 6248 × 4176 pixels (26 Mpx): a light with noise (Gaussian and
// Moffat stars), the noise-free expected light, a dark, and writing a frame as 16-bit FITS.
// Frames are made on one thread and on the default number of workers.
//
//   bench_skygen --benchmark_min_time=2

#include "platform/Dispatch.h"
#include "support/sky/SkyFiles.h"
#include "support/sky/SkyGenerator.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace nl::test::sky;

// Times the making of large frames and the writing of one as FITS. The benchmarks share two
// generators that are built once and fetched before the timed loop, so building them is not
// measured. The frame-making ones take their thread count from the benchmark argument and end in a
// common report of pixels, stars and threads. The writing benchmark has no argument and reports
// bytes instead.
constexpr std::int64_t width = 6248;
constexpr std::int64_t height = 4176;

// The first call builds both generators, whichever profile it asks for; the references stay valid
// until the program ends.
const SkyGenerator& generator(Profile profile) {
    static const SkyGenerator gaussian =
        typicalGenerator(width, height, 1, CFAPattern::None, Profile::Gaussian);
    static const SkyGenerator moffat = typicalGenerator(width, height, 1, CFAPattern::None, Profile::Moffat);
    return profile == Profile::Moffat ? moffat : gaussian;
}

// The same spec for each light benchmark, so their times can be compared. The shifts are fractions
// of a pixel and come with a rotation, so stars don't land on whole-pixel offsets.
FrameSpec ditheredLight() {
    FrameSpec spec = frameSpec(FrameKind::Light, 120, 3);
    spec.transform.shiftX = 4.3;
    spec.transform.shiftY = -2.6;
    spec.transform.rotation = 0.4;
    return spec;
}

// Argument: the number of threads (0 = the default width).
std::size_t threads(const benchmark::State& state) {
    // Needs a benchmark registered with Arg.
    return std::size_t(state.range(0));
}

// Call it after the loop, when the iteration count is final. An item is a pixel, 26,091,648 for
// each iteration.
void report(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * width * height);
    state.counters["stars"] = double(generator(Profile::Gaussian).scene().stars.size());
    // Shows the default width in place of 0.
    state.counters["threads"] = double(threads(state) ? threads(state) : nl::dispatch::defaultWidth());
}

void BM_Light_Gaussian(benchmark::State& state) {
    const SkyGenerator& g = generator(Profile::Gaussian);
    for (auto _ : state)
        benchmark::DoNotOptimize(g.generate(ditheredLight(), threads(state)).counts.data());
    report(state);
}

void BM_Light_Moffat(benchmark::State& state) {
    const SkyGenerator& g = generator(Profile::Moffat);
    for (auto _ : state)
        benchmark::DoNotOptimize(g.generate(ditheredLight(), threads(state)).counts.data());
    report(state);
}

void BM_ExpectedLight_Gaussian(benchmark::State& state) {
    const SkyGenerator& g = generator(Profile::Gaussian);
    for (auto _ : state)
        benchmark::DoNotOptimize(g.expected(ditheredLight(), threads(state)).data());
    report(state);
}

void BM_Dark(benchmark::State& state) {
    const SkyGenerator& g = generator(Profile::Gaussian);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            g.generate(frameSpec(FrameKind::Dark, 120, 1), threads(state)).counts.data());
    report(state);
}

void BM_WriteFITS16(benchmark::State& state) {
    // Made once, outside the loop, so only the writing is timed; each iteration writes to the same
    // path.
    const Frame frame = generator(Profile::Gaussian).generate(ditheredLight());
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("light.fits"));
    for (auto _ : state) {
        if (!writeFITS(frame, path)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    // Two bytes for each 16-bit pixel, 52,183,296 an iteration; the header is not counted.
    state.SetBytesProcessed(state.iterations() * width * height * 2);
}

} // namespace

// One thread first, then the default width. Wall-clock time is used because CPU time of the main
// thread would miss work done on other threads.
BENCHMARK(BM_Light_Gaussian)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Light_Moffat)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExpectedLight_Gaussian)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dark)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteFITS16)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
