// Writing and reading one 6000 × 4000 RGB float image (288 MB of samples, a sky background with
// noise, gradients and stars) as KXIF (lzfse+sh), as XISF (zlib+sh) and as a BITPIX -32 FITS
// file written and read through CFITSIO, in one run over the same image. The KXIF and XISF
// benchmarks take the number of workers as their argument (dispatch::setDefaultWidth), so the
// run shows how compression and decompression scale over the cores; FITS has no parallel part.
// Counters: bytes/s of samples, and the file's size as a fraction of the samples' ("ratio").
// Files go to the temporary folder and are removed at the end.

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

#include <cmath>
#include <cstdint>
#include <fitsio.h>
#include <thread>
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
        std::uint64_t state = 0x9E3779B97F4A7C15ull * (c + 1);
        buffer->mutableRowsInRect(buffer->frame(), false,
                                  [&](std::int64_t, std::int64_t y, float* row, std::uint64_t n) {
                                      for (std::uint64_t x = 0; x < n; ++x) {
                                          double noise = 0;
                                          for (int k = 0; k < 4; ++k) {
                                              state = state * 6364136223846793005ull + 1442695040888963407ull;
                                              noise += double(state >> 40) / double(1ull << 24);
                                          }
                                          row[x] = float(800.0 + 40.0 * double(c) + 0.01 * double(x) +
                                                         0.02 * double(y) + 12.0 * (noise - 2.0));
                                      }
                                  });
        std::uint64_t stars = 0xD1B54A32D192ED03ull + c;
        const nl::PixelBuffer::WriteLock lock(*buffer);
        for (int s = 0; s < 3000; ++s) {
            stars = stars * 6364136223846793005ull + 1442695040888963407ull;
            const std::int64_t cx = std::int64_t((stars >> 16) % (kWidth - 20)) + 10;
            const std::int64_t cy = std::int64_t((stars >> 40) % (kHeight - 20)) + 10;
            const double peak = double((stars >> 8) % 60000);
            for (std::int64_t dy = -6; dy <= 6; ++dy)
                for (std::int64_t dx = -6; dx <= 6; ++dx)
                    buffer->mutableData(cx + dx, cy + dy)[0] +=
                        float(peak * std::exp(-double(dx * dx + dy * dy) / 4.5));
        }
    }
    return image;
}

QString tempPath(const char* name) {
    return QDir::temp().filePath(QString::fromLatin1(name));
}

void report(benchmark::State& state, const QString& path) {
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kSampleBytes));
    state.counters["ratio"] = double(QFileInfo(path).size()) / double(kSampleBytes);
}

template <typename Writer>
void writeFile(benchmark::State& state, const char* name, std::int64_t codec) {
    nl::dispatch::setDefaultWidth(std::size_t(state.range(0)));
    const QString path = tempPath(name);
    for (auto _ : state) {
        Writer writer;
        writer.setCompressor(nl::Compressor::newCompressorWithType(codec, 4));
        if (!writer.openURL(QUrl::fromLocalFile(path)) || !writer.writeImage(g_image, nullptr) ||
            !writer.close()) {
            state.SkipWithError("the file could not be written");
            break;
        }
    }
    report(state, path);
    nl::dispatch::setDefaultWidth(0);
}

template <typename Reader>
void readFile(benchmark::State& state, const char* name) {
    nl::dispatch::setDefaultWidth(std::size_t(state.range(0)));
    const QString path = tempPath(name);
    for (auto _ : state) {
        Reader reader;
        if (!reader.openURL(QUrl::fromLocalFile(path))) {
            state.SkipWithError("the file could not be opened");
            break;
        }
        auto image = reader.readImageAtIndex(0);
        if (!image) {
            state.SkipWithError("the image could not be read");
            break;
        }
        benchmark::DoNotOptimize(image->get());
        (void)reader.close();
    }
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

// The same samples as a -32 FITS cube through CFITSIO, one plane after the other.
void BM_FITSWrite(benchmark::State& state) {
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
    }
    report(state, path);
}

void BM_FITSRead(benchmark::State& state) {
    const QString path = tempPath("nightloom-bench.fits");
    const QByteArray name = QFile::encodeName(path);
    for (auto _ : state) {
        fitsfile* file = nullptr;
        int status = 0;
        fits_open_diskfile(&file, name.constData(), READONLY, &status);
        std::vector<std::shared_ptr<nl::PixelBuffer>> planes;
        for (long c = 0; c < 3 && status == 0; ++c) {
            auto buffer = std::make_shared<nl::PixelBuffer>(kWidth, kHeight);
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
    }
    report(state, path);
}

void workerCounts(benchmark::internal::Benchmark* benchmark) {
    const long cores = long(std::max(1u, std::thread::hardware_concurrency()));
    for (long width = 1; width < cores; width *= 2)
        benchmark->Arg(width);
    benchmark->Arg(cores);
}

// Writers first: each reader reads what its writer left.
BENCHMARK(BM_KXIFWrite)->Apply(workerCounts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_KXIFRead)->Apply(workerCounts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_XISFWrite)->Apply(workerCounts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_XISFRead)->Apply(workerCounts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_FITSWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_FITSRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    g_image = makeSky();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_image.reset();
    for (const char* name : {"nightloom-bench.kxif", "nightloom-bench.xisf", "nightloom-bench.fits"})
        QFile::remove(tempPath(name));
    return 0;
}
