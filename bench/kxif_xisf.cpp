// Writing and reading one 6000 × 4000 RGB float image (288 MB of samples, a sky background with
// noise, gradients and stars) as KXIF (lzfse+sh), as XISF (zlib+sh) and as a BITPIX -32 FITS
// file written and read through CFITSIO, in one run over the same image. The KXIF and XISF
// benchmarks take the number of workers as their argument (dispatch::setDefaultWidth), so the
// run shows how compression and decompression scale over the cores; FITS has no parallel part.
// Counters: bytes/s of samples, the file's size as a fraction of the samples' ("ratio") and the
// threads of each row ("threads"). CFITSIO has one thread, so the one-worker rows of ours run
// pinned to one core, as do the FITS rows marked "pinned". The FITS reader fills new buffers on
// every read ("fresh", as our readers do) or one set of buffers reused over the reads
// ("reused"). Every read is checked against the image that was written (all three formats are
// lossless: the samples must be equal), and a row whose answer differs fails.
// The second argument of the KXIF and XISF rows: "reused" 0 gives the storage pool and the
// allocator back to the system before every iteration (untimed), so that every buffer is fresh
// memory whose first touches count; 1 runs one untimed iteration first, so that the timed ones
// find their buffers in the pool. "cpu_s" is the CPU time of all threads per iteration: on a
// machine shared with other work the wall time says how much of it this process was given.
// Our writers put the file in place only once its data is on the disk (fdatasync), so the FITS
// write rows are also run with an fdatasync after CFITSIO's close ("synced" 1); the program
// prints the KXIF write against both at the end.
// Files go to the temporary folder and are removed at the end.

#include "PeerRows.h"
#include "SkyPlane.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "image/compression/Compressor.h"
#include "image/kxif/KXIFReaderEngine.h"
#include "image/kxif/KXIFWriterEngine.h"
#include "image/xisf/XISFReaderEngine.h"
#include "image/xisf/XISFWriterEngine.h"
#include "platform/Dispatch.h"
#include "platform/device/StoragePool.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <fitsio.h>
#include <malloc.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <benchmark/benchmark.h>

namespace {

constexpr std::uint64_t kWidth = 6000;
constexpr std::uint64_t kHeight = 4000;
constexpr std::uint64_t kSampleBytes = kWidth * kHeight * 3 * 4;

std::shared_ptr<nl::MOImage> g_image;

// A deterministic sky: background gradient per channel, Gaussian-ish noise from a small PRNG,
// and a few thousand stars of different brightness.
std::shared_ptr<nl::MOImage> makeSky() {
    auto image = nl::MOImage::initWithLayerType(2, 1, kWidth, kHeight);
    const auto channels = image->layers()[0]->channels();
    for (std::uint64_t c = 0; c < 3; ++c) {
        auto buffer = channels[c]->pixelBuffer();
        nl::bench::fillSky(*buffer, 0x9E3779B97F4A7C15ull * (c + 1), 800.0 + 40.0 * double(c), 12.0);
        nl::bench::addStars(*buffer, 0xD1B54A32D192ED03ull + c, 3000);
    }
    return image;
}

QString tempPath(const char* name) {
    return QDir::temp().filePath(QString::fromLatin1(name));
}

void report(benchmark::State& state, const QString& path) {
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kSampleBytes));
    state.counters["ratio"] = double(QFileInfo(path).size()) / double(kSampleBytes);
    state.counters["threads"] = double(nl::dispatch::defaultWidth());
}

// Whether plane c of the written image and `samples` (rows of kWidth) hold the same values.
bool samePlane(std::uint64_t c, const float* samples, std::uint64_t stride) {
    const auto buffer = g_image->layers()[0]->channels()[c]->pixelBuffer();
    const nl::PixelBuffer::ReadLock lock(*buffer);
    const auto difference =
        nl::bench::planeDifference(buffer->data(), buffer->rowStride(), samples, stride, kWidth, kHeight);
    return difference.compared == kWidth * kHeight && difference.largest == 0;
}

bool sameImage(const nl::MOImage& image) {
    if (image.layers().size() != 1 || image.layers()[0]->channels().size() != 3)
        return false;
    for (std::uint64_t c = 0; c < 3; ++c) {
        const auto buffer = image.layers()[0]->channels()[c]->pixelBuffer();
        if (!buffer || buffer->width() != kWidth || buffer->height() != kHeight)
            return false;
        const nl::PixelBuffer::ReadLock lock(*buffer);
        if (!samePlane(c, buffer->data(), buffer->rowStride()))
            return false;
    }
    return true;
}

// CPU seconds of every thread of the process so far.
double processSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Gives the pool's kept blocks and the allocator's free memory back to the system.
void forgetBuffers() {
    nl::device::StoragePool::shared().purge();
    malloc_trim(0);
}

// Runs `body` per iteration with the buffers fresh or reused (range 1), adding the CPU counter.
template <typename Body>
void timeIterations(benchmark::State& state, const Body& body) {
    const bool reuse = state.range(1) == 1;
    if (reuse && !body())
        return;
    double cpu = 0;
    for (auto _ : state) {
        if (!reuse) {
            state.PauseTiming();
            forgetBuffers();
            state.ResumeTiming();
        }
        const double before = processSeconds();
        if (!body())
            break;
        cpu += processSeconds() - before;
    }
    state.counters["cpu_s"] = cpu / double(std::max<std::int64_t>(1, state.iterations()));
}

template <typename Writer>
void writeFile(benchmark::State& state, const char* name, std::int64_t codec) {
    const nl::bench::PinnedToOneCore pinned(state.range(0) == 1);
    nl::dispatch::setDefaultWidth(std::size_t(state.range(0)));
    const QString path = tempPath(name);
    timeIterations(state, [&] {
        Writer writer;
        writer.setCompressor(nl::Compressor::newCompressorWithType(codec, 4));
        if (!writer.openURL(QUrl::fromLocalFile(path)) || !writer.writeImage(g_image, nullptr) ||
            !writer.close()) {
            state.SkipWithError("the file could not be written");
            return false;
        }
        return true;
    });
    report(state, path);
    nl::dispatch::setDefaultWidth(0);
}

template <typename Reader>
void readFile(benchmark::State& state, const char* name) {
    const nl::bench::PinnedToOneCore pinned(state.range(0) == 1);
    nl::dispatch::setDefaultWidth(std::size_t(state.range(0)));
    const QString path = tempPath(name);
    bool checked = false;
    timeIterations(state, [&] {
        Reader reader;
        if (!reader.openURL(QUrl::fromLocalFile(path))) {
            state.SkipWithError("the file could not be opened");
            return false;
        }
        auto image = reader.readImageAtIndex(0);
        if (!image) {
            state.SkipWithError("the image could not be read");
            return false;
        }
        benchmark::DoNotOptimize(image->get());
        (void)reader.close();
        if (!checked) {
            // Untimed: the first read is the warm-up of the reused rows, else a timed one.
            const bool timed = state.range(1) == 0;
            if (timed)
                state.PauseTiming();
            checked = true;
            const bool same = sameImage(**image);
            if (timed)
                state.ResumeTiming();
            if (!same) {
                state.SkipWithError("the samples read differ from those written");
                return false;
            }
        }
        return true;
    });
    report(state, path);
    nl::dispatch::setDefaultWidth(0);
}

void BM_KXIFWrite(benchmark::State& state) {
    writeFile<nl::KXIFWriterEngine>(state, "nightloom-bench.kxif", 2);
}
void BM_KXIFRead(benchmark::State& state) {
    readFile<nl::KXIFReaderEngine>(state, "nightloom-bench.kxif");
}
void BM_XISFWrite(benchmark::State& state) {
    writeFile<nl::XISFWriterEngine>(state, "nightloom-bench.xisf", 4);
}
void BM_XISFRead(benchmark::State& state) {
    readFile<nl::XISFReaderEngine>(state, "nightloom-bench.xisf");
}

// The same samples as a -32 FITS cube through CFITSIO, one plane after the other. Range 1: 1 also
// waits for the file's data to reach the disk (fdatasync), as our writers do before they put a
// file in place of the old one; 0 leaves it in the page cache, as CFITSIO does.
void BM_FITSWrite(benchmark::State& state) {
    const nl::bench::PinnedToOneCore pinned(state.range(0) == 1);
    const bool synced = state.range(1) == 1;
    const QString path = tempPath("nightloom-bench.fits");
    const QByteArray name = QFile::encodeName(QStringLiteral("!") + path);
    const auto channels = g_image->layers()[0]->channels();
    for (auto _ : state) {
        fitsfile* file = nullptr;
        int status = 0;
        long axes[3] = {long(kWidth), long(kHeight), 3};
        fits_create_file(&file, name.constData(), &status);
        fits_create_img(file, FLOAT_IMG, 3, axes, &status);
        for (long c = 0; c < 3 && status == 0; ++c) {
            auto buffer = channels[std::size_t(c)]->pixelBuffer();
            const nl::PixelBuffer::ReadLock lock(*buffer);
            long first[3] = {1, 1, c + 1};
            fits_write_pix(file, TFLOAT, first, LONGLONG(kWidth * kHeight),
                           const_cast<float*>(buffer->data()), &status);
        }
        fits_close_file(file, &status);
        if (status != 0) {
            state.SkipWithError("CFITSIO could not write the file");
            break;
        }
        if (synced) {
            const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
            const bool ok = fd >= 0 && ::fdatasync(fd) == 0;
            if (fd >= 0)
                ::close(fd);
            if (!ok) {
                state.SkipWithError("the FITS file could not be synced");
                break;
            }
        }
    }
    report(state, path);
    state.counters["threads"] = 1;
}

// Range 0: 1 pins the read to one core; range 1: 1 reads into one set of buffers made before the
// loop, 0 into new buffers of fresh memory on every read (the storage pool and the allocator
// give theirs back first, untimed, as for our fresh rows).
void BM_FITSRead(benchmark::State& state) {
    const nl::bench::PinnedToOneCore pinned(state.range(0) == 1);
    const bool reuse = state.range(1) == 1;
    const QString path = tempPath("nightloom-bench.fits");
    const QByteArray name = QFile::encodeName(path);
    std::vector<std::shared_ptr<nl::PixelBuffer>> reused;
    for (int c = 0; reuse && c < 3; ++c) {
        reused.push_back(std::make_shared<nl::PixelBuffer>(kWidth, kHeight));
        const nl::PixelBuffer::WriteLock lock(*reused.back());
        std::fill(reused.back()->mutableData(), reused.back()->mutableData() + kWidth * kHeight, 0.0f);
    }
    bool checked = false;
    double cpu = 0;
    for (auto _ : state) {
        if (!reuse) {
            state.PauseTiming();
            forgetBuffers();
            state.ResumeTiming();
        }
        const double before = processSeconds();
        fitsfile* file = nullptr;
        int status = 0;
        fits_open_diskfile(&file, name.constData(), READONLY, &status);
        std::vector<std::shared_ptr<nl::PixelBuffer>> planes;
        for (long c = 0; c < 3 && status == 0; ++c) {
            auto buffer = reuse ? reused[std::size_t(c)] : std::make_shared<nl::PixelBuffer>(kWidth, kHeight);
            const nl::PixelBuffer::WriteLock lock(*buffer);
            long first[3] = {1, 1, c + 1};
            int anyNull = 0;
            fits_read_pix(file, TFLOAT, first, LONGLONG(kWidth * kHeight), nullptr, buffer->mutableData(),
                          &anyNull, &status);
            planes.push_back(std::move(buffer));
        }
        fits_close_file(file, &status);
        if (status != 0) {
            state.SkipWithError("CFITSIO could not read the file");
            break;
        }
        benchmark::DoNotOptimize(planes.data());
        cpu += processSeconds() - before;
        if (!checked) {
            state.PauseTiming();
            checked = true;
            bool same = true;
            for (std::uint64_t c = 0; c < 3 && same; ++c) {
                const nl::PixelBuffer::ReadLock lock(*planes[c]);
                same = samePlane(c, planes[c]->data(), planes[c]->rowStride());
            }
            state.ResumeTiming();
            if (!same) {
                state.SkipWithError("the samples read differ from those written");
                break;
            }
        }
    }
    report(state, path);
    state.counters["threads"] = 1;
    state.counters["cpu_s"] = cpu / double(std::max<std::int64_t>(1, state.iterations()));
}

// One worker pinned to one core, and every core; each with fresh and with reused buffers.
void workerCounts(benchmark::internal::Benchmark* benchmark) {
    const long cores = long(std::max(1u, std::thread::hardware_concurrency()));
    benchmark->ArgNames({"workers", "reused"})->ArgsProduct({{1, cores}, {0, 1}});
}

// Writers first: each reader reads what its writer left.
BENCHMARK(BM_KXIFWrite)->Apply(workerCounts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_KXIFRead)->Apply(workerCounts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_XISFWrite)->Apply(workerCounts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_XISFRead)->Apply(workerCounts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_FITSWrite)
    ->ArgNames({"pinned", "synced"})
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_FITSRead)
    ->ArgNames({"pinned", "reused"})
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

// Collects the write rows' times and prints the KXIF write against the FITS -32 write of the same
// run at the end: ours on every core (reused buffers) against CFITSIO on one core, the file left in
// the page cache and synced to the disk.
class Ratios : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            const std::string name = run.benchmark_name();
            const double seconds = run.GetAdjustedRealTime() / 1e3;
            if (name.starts_with("BM_KXIFWrite/workers:1/reused:1"))
                m_kxifOne = seconds;
            else if (name.starts_with("BM_KXIFWrite/workers:") && name.find("/reused:1") != std::string::npos)
                m_kxifAll = seconds;
            else if (name.starts_with("BM_FITSWrite/pinned:0/synced:0"))
                m_fits = seconds;
            else if (name.starts_with("BM_FITSWrite/pinned:0/synced:1"))
                m_fitsSynced = seconds;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto line = [](const char* what, double kxif, double fits) {
            if (kxif > 0 && fits > 0)
                std::printf("KXIF write (%s) / FITS -32 write: %.2f x (%.0f ms / %.0f ms)\n", what,
                            kxif / fits, kxif * 1e3, fits * 1e3);
        };
        line("every core, reused, vs FITS unsynced", m_kxifAll, m_fits);
        line("every core, reused, vs FITS synced", m_kxifAll, m_fitsSynced);
        line("one worker pinned, reused, vs FITS synced", m_kxifOne, m_fitsSynced);
    }

private:
    double m_kxifOne = 0, m_kxifAll = 0, m_fits = 0, m_fitsSynced = 0;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    g_image = makeSky();
    std::printf("== %zu workers, load %s\n", nl::dispatch::defaultWidth(), nl::bench::loadAverage().c_str());
    Ratios reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    g_image.reset();
    for (const char* name : {"nightloom-bench.kxif", "nightloom-bench.xisf", "nightloom-bench.fits"})
        QFile::remove(tempPath(name));
    return 0;
}
