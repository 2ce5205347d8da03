// FITS reading and writing of a 6000 × 4000 frame, 16-bit and float, through the engines, against
// a bare read of the same pixels into a float buffer with the FITS library and against copying
// the file's bytes. Writes include flushing the file to disk before it replaces the target.
//
// The library reads on one thread, so every read comes in rows: both sides pinned to one core
// ("pinned"), and ours on every core against the library on one ("all"); the counters give the
// threads of each side. The library reads into a buffer made for each read ("fresh", as our
// reader does) and into one buffer reused over the reads ("reused"): first touches of fresh
// memory are slow here, and the two must not hide each other. Before timing, our reader's samples
// are compared with the library's: they must be equal (both are exact conversions of the stored
// values), else the row fails. Both sides read from the page cache (warm).
//
// The 16-bit frame tile-compressed with gzip (GZIP_1, one tile per row, as the library writes it
// by default) is read by both sides too; its "Check" rows time only the check our reader makes of
// the file's bytes before the library sees them (every tile inflated once, counting bytes), on one
// worker and on every worker.
//
//   bench_fits --benchmark_min_time=2

#include "PeerRows.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/fits/FITSInput.h"
#include "image/fits/FITSReaderEngine.h"
#include "image/fits/FITSWriterEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fitsio.h>
#include <memory>
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <benchmark/benchmark.h>

namespace {

constexpr long width = 6000;
constexpr long height = 4000;

struct Files {
    QTemporaryDir dir;
    QString u16;
    QString f32;
    QString gzipTiles16;
    std::int64_t u16Bytes = 0;
    std::int64_t f32Bytes = 0;
    std::int64_t gzipTiles16Bytes = 0;

    Files() {
        // A sky-like frame: a sloped background with noise and a few hundred stars.
        std::vector<float> sky(std::size_t(width * height));
        std::uint32_t state = 12345;
        const auto next = [&state] {
            state = state * 1664525u + 1013904223u;
            return float(state >> 8) / float(1 << 24);
        };
        for (long y = 0; y < height; ++y) {
            for (long x = 0; x < width; ++x)
                sky[std::size_t(y * width + x)] =
                    1000.0f + 0.01f * float(x + y) + 30.0f * (next() + next() - 1.0f);
        }
        for (int s = 0; s < 400; ++s) {
            const long cx = long(next() * float(width - 20)) + 10;
            const long cy = long(next() * float(height - 20)) + 10;
            const float peak = 500.0f + next() * 40000.0f;
            for (long dy = -6; dy <= 6; ++dy) {
                for (long dx = -6; dx <= 6; ++dx)
                    sky[std::size_t((cy + dy) * width + cx + dx)] +=
                        peak * std::exp(-float(dx * dx + dy * dy) / 4.0f);
            }
        }
        for (float& v : sky)
            v = std::min(v, 65535.0f);
        u16 = write(QStringLiteral("frame16.fits"), USHORT_IMG, sky, true);
        f32 = write(QStringLiteral("frame32.fits"), FLOAT_IMG, sky, false);
        gzipTiles16 = write(QStringLiteral("frame16-gzip.fits"), USHORT_IMG, sky, true, GZIP_1);
        u16Bytes = QFile(u16).size();
        f32Bytes = QFile(f32).size();
        gzipTiles16Bytes = QFile(gzipTiles16).size();
    }

    // `compression` 0 writes a plain image, else a tile-compressed one of that codec in an extension.
    QString write(const QString& name, int bitpix, std::vector<float>& sky, bool round, int compression = 0) {
        const QString path = dir.filePath(name);
        std::vector<float> values = sky;
        if (round) {
            for (float& v : values)
                v = std::floor(v + 0.5f);
        }
        int status = 0;
        fitsfile* file = nullptr;
        const QByteArray native = QFile::encodeName(path);
        long axes[2] = {width, height};
        long first[2] = {1, 1};
        ffdkinit(&file, native.constData(), &status);
        if (compression != 0)
            fits_set_compression_type(file, compression, &status);
        ffcrim(file, bitpix, 2, axes, &status);
        if (compression != 0) {
            // The library converts no samples into a compressed image: they go in as its type.
            std::vector<unsigned short> stored(values.begin(), values.end());
            ffppx(file, TUSHORT, first, width * height, stored.data(), &status);
        } else {
            ffppx(file, TFLOAT, first, width * height, values.data(), &status);
        }
        ffclos(file, &status);
        if (status != 0)
            std::fprintf(stderr, "cannot write %s (%d)\n", native.constData(), status);
        return path;
    }
};

Files& files() {
    static Files instance;
    return instance;
}

nl::Expected<std::shared_ptr<nl::MOImage>> readImage(const QString& path) {
    nl::FITSReaderEngine reader;
    if (auto opened = reader.openURL(QUrl::fromLocalFile(path)); !opened)
        return nl::fail(opened.error());
    return reader.readImageAtIndex(0);
}

// Opens a file with the library at its image: the first HDU, or the second when the first has no
// data (a tile-compressed image lies in an extension).
fitsfile* openImage(const QByteArray& native, int& status) {
    fitsfile* file = nullptr;
    ffdkopn(&file, native.constData(), READONLY, &status);
    int naxis = 0;
    ffgidm(file, &naxis, &status);
    if (status == 0 && naxis == 0)
        ffmahd(file, 2, nullptr, &status);
    return file;
}

// The library's samples of a file, read once, for the comparison with ours.
std::vector<float> librarySamples(const QString& path) {
    std::vector<float> pixels(std::size_t(width * height));
    const QByteArray native = QFile::encodeName(path);
    int status = 0;
    fitsfile* file = openImage(native, status);
    long first[2] = {1, 1};
    float null = 0;
    int anyNull = 0;
    ffgpxv(file, TFLOAT, first, width * height, &null, pixels.data(), &anyNull, &status);
    ffclos(file, &status);
    return status == 0 ? pixels : std::vector<float>();
}

// Our reader's samples equal the library's; else an error message.
const char* compareWithLibrary(const QString& path) {
    auto image = readImage(path);
    if (!image)
        return "our reader failed";
    const auto buffer = (*image)->layers().front()->channels().front()->pixelBuffer();
    const std::vector<float> theirs = librarySamples(path);
    if (!buffer || theirs.empty())
        return "a side read nothing";
    const nl::PixelBuffer::ReadLock lock(*buffer);
    const auto difference =
        nl::bench::planeDifference(buffer->data(), buffer->rowStride(), theirs.data(), std::size_t(width),
                                   std::size_t(width), std::size_t(height));
    if (difference.compared != std::size_t(width * height) || difference.largest != 0)
        return "our samples differ from the library's";
    return nullptr;
}

// Range 0: 1 pins both sides to one core, 0 lets ours use every core.
void readWithReader(benchmark::State& state, const QString& path, std::int64_t bytes) {
    if (const char* error = compareWithLibrary(path)) {
        state.SkipWithError(error);
        return;
    }
    const nl::bench::PinnedToOneCore pinned(state.range(0) == 1);
    for (auto _ : state) {
        auto image = readImage(path);
        if (!image) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(image->get());
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    nl::bench::reportThreads(state, double(nl::bench::PinnedToOneCore::ourThreads()), 1);
}

// Range 0 as above (the library has one thread either way); range 1: 1 reuses one buffer.
void readWithLibrary(benchmark::State& state, const QString& path, std::int64_t bytes) {
    const QByteArray native = QFile::encodeName(path);
    const nl::bench::PinnedToOneCore pinned(state.range(0) == 1);
    const bool reuse = state.range(1) == 1;
    std::unique_ptr<float[]> reused;
    if (reuse) {
        reused.reset(new float[std::size_t(width * height)]);
        std::fill(reused.get(), reused.get() + width * height, 0.0f);
    }
    for (auto _ : state) {
        int status = 0;
        fitsfile* file = openImage(native, status);
        std::unique_ptr<float[]> fresh(reuse ? nullptr : new float[std::size_t(width * height)]);
        float* pixels = reuse ? reused.get() : fresh.get();
        long first[2] = {1, 1};
        float null = 0;
        int anyNull = 0;
        ffgpxv(file, TFLOAT, first, width * height, &null, pixels, &anyNull, &status);
        ffclos(file, &status);
        if (status != 0) {
            state.SkipWithError("library read failed");
            break;
        }
        benchmark::DoNotOptimize(pixels);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["threads_peer"] = 1;
}

void copyBytes(benchmark::State& state, const QString& path, std::int64_t bytes) {
    for (auto _ : state) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            state.SkipWithError("open failed");
            break;
        }
        QByteArray data = file.readAll();
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_Read16_Reader(benchmark::State& s) {
    readWithReader(s, files().u16, files().u16Bytes);
}
void BM_Read16_Library(benchmark::State& s) {
    readWithLibrary(s, files().u16, files().u16Bytes);
}
void BM_Read16_CopyBytes(benchmark::State& s) {
    copyBytes(s, files().u16, files().u16Bytes);
}
void BM_ReadFloat_Reader(benchmark::State& s) {
    readWithReader(s, files().f32, files().f32Bytes);
}
void BM_ReadFloat_Library(benchmark::State& s) {
    readWithLibrary(s, files().f32, files().f32Bytes);
}
void BM_ReadFloat_CopyBytes(benchmark::State& s) {
    copyBytes(s, files().f32, files().f32Bytes);
}

void BM_ReadGzipTiles16_Reader(benchmark::State& s) {
    readWithReader(s, files().gzipTiles16, files().u16Bytes);
}
void BM_ReadGzipTiles16_Library(benchmark::State& s) {
    readWithLibrary(s, files().gzipTiles16, files().u16Bytes);
}
// Range 0: the workers of the check (0 = every worker).
void BM_ReadGzipTiles16_Check(benchmark::State& state) {
    QFile file(files().gzipTiles16);
    if (!file.open(QIODevice::ReadOnly)) {
        state.SkipWithError("open failed");
        return;
    }
    const QByteArray bytes = file.readAll();
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    const std::size_t savedWidth = nl::dispatch::defaultWidth();
    if (state.range(0) > 0)
        nl::dispatch::setDefaultWidth(std::size_t(state.range(0)));
    const std::size_t workers = nl::dispatch::defaultWidth();
    for (auto _ : state) {
        if (const auto problem = nl::fits::checkStructure(data, std::size_t(bytes.size()))) {
            state.SkipWithError("the check refused the file");
            break;
        }
    }
    nl::dispatch::setDefaultWidth(savedWidth);
    state.SetBytesProcessed(state.iterations() * files().u16Bytes);
    state.counters["threads"] = double(workers);
}

void write(benchmark::State& state, int bitpix) {
    auto image = readImage(files().u16);
    if (!image) {
        state.SkipWithError("read failed");
        return;
    }
    const QString target = files().dir.filePath(QStringLiteral("written.fits"));
    for (auto _ : state) {
        nl::FITSWriterEngine writer;
        writer.setOptions({{nl::nli_option::depth, bitpix}});
        if (!writer.openURL(QUrl::fromLocalFile(target)) || !writer.writeImage(*image, nullptr)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * QFile(target).size());
}

void BM_Write16(benchmark::State& s) {
    write(s, 16);
}
void BM_WriteFloat(benchmark::State& s) {
    write(s, -32);
}

// Ours: pinned to one core, and on every core.
void readerRows(benchmark::internal::Benchmark* b) {
    b->ArgNames({"pinned"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
}
// The library: pinned and not, each into fresh and reused buffers.
void libraryRows(benchmark::internal::Benchmark* b) {
    b->ArgNames({"pinned", "reused"})
        ->ArgsProduct({{1, 0}, {0, 1}})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

BENCHMARK(BM_Read16_Reader)->Apply(readerRows);
BENCHMARK(BM_Read16_Library)->Apply(libraryRows);
BENCHMARK(BM_Read16_CopyBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFloat_Reader)->Apply(readerRows);
BENCHMARK(BM_ReadFloat_Library)->Apply(libraryRows);
BENCHMARK(BM_ReadFloat_CopyBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadGzipTiles16_Reader)->Apply(readerRows);
BENCHMARK(BM_ReadGzipTiles16_Library)->Apply(libraryRows);
BENCHMARK(BM_ReadGzipTiles16_Check)
    ->ArgNames({"workers"})
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Write16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteFloat)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    std::printf("== %zu workers, load %s\n", nl::dispatch::defaultWidth(), nl::bench::loadAverage().c_str());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
