// The stack cache's file of one finished stack of a night: a 6248 × 4176 gray float picture (a
// mean of 20 frames: a sky background with a gradient, noise in every mantissa bit and a few
// thousand stars), written as the stack cache writes it (KXIF through the document: LZFSE with
// the 4-byte shuffle, synced before it is put in place) and read back as a later run reads it.
// The write runs on the engine's write queue after the stack has answered, beside the renders
// that follow (the lights' chains after their master stacks): its CPU time is what it costs them,
// "cpu_s" per iteration (all threads, the kernel's share in it). Rows with one worker and with
// every core (dispatch::setDefaultWidth). Counters: bytes/s of samples, the file's size as a
// fraction of the samples' ("ratio"). The read is checked against the picture written. The file
// goes to the temporary folder and is removed at the end.

#include "BenchmarkMain.h"
#include "SkyPlane.h"
#include "image/ImageDocument.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "image/engine/NLITypeIdentifiers.h"
#include "platform/Dispatch.h"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <benchmark/benchmark.h>

namespace {

constexpr std::uint64_t kWidth = 6248;
constexpr std::uint64_t kHeight = 4176;
constexpr std::uint64_t kSampleBytes = kWidth * kHeight * 4;

std::shared_ptr<nl::MOImage> makeStack() {
    auto image = nl::MOImage::initWithLayerType(1, 1, kWidth, kHeight);
    auto buffer = image->layers()[0]->channels()[0]->pixelBuffer();
    // The mean of 20 frames: a noise a fifth of one frame's, in every bit of the floats.
    nl::bench::fillSky(*buffer, 0x9E3779B97F4A7C15ull, 1000.0, 2.7);
    nl::bench::addStars(*buffer, 0xD1B54A32D192ED03ull, 3000);
    return image;
}

const std::shared_ptr<nl::MOImage>& stack() {
    static const auto image = makeStack();
    return image;
}

QString cachePath() {
    return QDir::temp().filePath(QStringLiteral("nightloom-stack-cache.kxif"));
}

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void finish(benchmark::State& state, const QString& path, double cpu) {
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kSampleBytes));
    state.counters["ratio"] = double(QFileInfo(path).size()) / double(kSampleBytes);
    state.counters["cpu_s"] = cpu / double(std::max<std::int64_t>(1, state.iterations()));
    nl::dispatch::setDefaultWidth(0);
}

// Argument: the workers.
void BM_StackCacheWrite(benchmark::State& state) {
    nl::dispatch::setDefaultWidth(std::size_t(state.range(0)));
    const auto document = nl::ImageDocument::initWithImage(stack());
    const QString path = cachePath();
    double cpu = 0;
    for (auto _ : state) {
        const double start = cpuSeconds();
        if (!document->writeToURL(QUrl::fromLocalFile(path), nl::NLITypeIdentifierKXIF)) {
            state.SkipWithError("the stack could not be written");
            break;
        }
        cpu += cpuSeconds() - start;
    }
    finish(state, path, cpu);
}

void BM_StackCacheRead(benchmark::State& state) {
    nl::dispatch::setDefaultWidth(std::size_t(state.range(0)));
    const QString path = cachePath();
    double cpu = 0;
    bool checked = false;
    for (auto _ : state) {
        const double start = cpuSeconds();
        auto read =
            nl::ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(path), nl::NLITypeIdentifierKXIF);
        cpu += cpuSeconds() - start;
        if (!read || !(*read)->image()) {
            state.SkipWithError("the stack could not be read (run the write rows first)");
            break;
        }
        if (!checked) {
            state.PauseTiming();
            const auto written = stack()->layers()[0]->channels()[0]->pixelBuffer();
            const auto layers = (*read)->image()->layers();
            checked = layers.size() == 1 && layers[0]->channels().size() == 1 &&
                      layers[0]->channels()[0]->pixelBuffer()->sha1String() == written->sha1String();
            state.ResumeTiming();
            if (!checked) {
                state.SkipWithError("the samples read differ from those written");
                break;
            }
        }
    }
    finish(state, path, cpu);
}

void workers(benchmark::internal::Benchmark* benchmark) {
    const long cores = long(std::max(1u, std::thread::hardware_concurrency()));
    benchmark->ArgName("workers")->Arg(1)->Arg(cores);
}

// The write first: the read reads what it left.
BENCHMARK(BM_StackCacheWrite)->Apply(workers)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_StackCacheRead)->Apply(workers)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int status = nl::bench::runBenchmarks(argc, argv);
    QFile::remove(cachePath());
    return status;
}
