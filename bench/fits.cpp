// FITS reading and writing of a 6000 × 4000 frame, 16-bit and float, through the engines, against
// a bare read of the same pixels into a float buffer with the FITS library and against copying
// the file's bytes. Writes include flushing the file to disk before it replaces the target.
//
//   bench_fits --benchmark_min_time=2

#include "image/MOImage.h"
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
    std::int64_t u16Bytes = 0;
    std::int64_t f32Bytes = 0;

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
        u16Bytes = QFile(u16).size();
        f32Bytes = QFile(f32).size();
    }

    QString write(const QString& name, int bitpix, std::vector<float>& sky, bool round) {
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
        ffcrim(file, bitpix, 2, axes, &status);
        ffppx(file, TFLOAT, first, width * height, values.data(), &status);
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

void readWithReader(benchmark::State& state, const QString& path, std::int64_t bytes) {
    for (auto _ : state) {
        auto image = readImage(path);
        if (!image) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(image->get());
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

void readWithLibrary(benchmark::State& state, const QString& path, std::int64_t bytes) {
    const QByteArray native = QFile::encodeName(path);
    for (auto _ : state) {
        int status = 0;
        fitsfile* file = nullptr;
        ffdkopn(&file, native.constData(), READONLY, &status);
        std::unique_ptr<float[]> pixels(new float[std::size_t(width * height)]);
        long first[2] = {1, 1};
        float null = 0;
        int anyNull = 0;
        ffgpxv(file, TFLOAT, first, width * height, &null, pixels.get(), &anyNull, &status);
        ffclos(file, &status);
        if (status != 0) {
            state.SkipWithError("library read failed");
            break;
        }
        benchmark::DoNotOptimize(pixels.get());
    }
    state.SetBytesProcessed(state.iterations() * bytes);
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

BENCHMARK(BM_Read16_Reader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read16_Library)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read16_CopyBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFloat_Reader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFloat_Library)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFloat_CopyBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Write16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteFloat)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
