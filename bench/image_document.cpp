// End-to-end reads of 6000 × 4000 (24 Mpx) files through ImageDocument, as the import service
// and the render engine read them: an 8-bit RGB JPEG, a 16-bit RGB TIFF, a camera raw file (an
// uncompressed DNG of 16-bit colour-filter samples, developed by the raw decoder), a 16-bit FITS
// file, and XISF and KXIF files of 32-bit floats with their default codecs. Each read decodes
// the file into float planes and logs its console line.
//
//   bench_image_document --benchmark_min_time=2

#include "../tests/image/system/DNGFixture.h"
#include "BenchmarkMain.h"
#include "analysis/PixelBufferStatistics.h"
#include "image/ImageDocument.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/PixelBuffer.h"
#include "image/engine/NLITypeIdentifiers.h"

#include <cmath>
#include <cstdint>
#include <memory>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>
#include <QUrl>

#include <benchmark/benchmark.h>

namespace {

// Times decoding one generated picture per format. The first benchmark to ask for the inputs
// writes all of them into a temporary folder, and later ones reuse the same paths. Each benchmark
// then hands one path and its type identifier to a shared loop, which either opens a whole
// document or runs Qt's reader alone. The inputs are made before that loop starts, so generating
// and encoding them is not timed.
constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

struct Files {
    // Owns the folder behind every path below: its destructor deletes the files, so it must live
    // as long as the paths are used.
    QTemporaryDir dir;
    QString jpeg, tiff, raw, fits, xisf, kxif;

    Files() {
        // Runs before any read, because each benchmark calls files() before it enters its loop.
        nl::MOChannel::setStatisticsClass(nl::PixelBufferStatistics::statisticsClass());
        std::uint32_t state = 12345;
        // The fixed seed gives the same sequence in every run. The top 24 bits of the state are
        // divided by 2^24, which a float holds exactly, so the result lies in [0, 1): a state of
        // 0x80000000 gives 8388608 / 16777216 = 0.5.
        const auto next = [&state] {
            state = state * 1664525u + 1013904223u;
            return float(state >> 8) / float(1 << 24);
        };
        // A sky-like gray frame with noise and stars, shared by the astronomical formats.
        auto plane = std::make_shared<nl::PixelBuffer>(kWidth, kHeight);
        plane->mutableRowsInRect(plane->frame(), false,
                                 [&](std::int64_t, std::int64_t y, float* row, std::uint64_t n) {
                                     for (std::uint64_t x = 0; x < n; ++x) {
                                         // The ramp climbs from 1000 to about 1100 at the far
                                         // corner. The two draws less 1 give noise within ±30 that
                                         // peaks at zero.
                                         float v = 1000.0f + 0.01f * float(x + std::uint64_t(y)) +
                                                   30.0f * (next() + next() - 1.0f);
                                         // Within a row the hits lie 9973 pixels apart, so a
                                         // 6000-pixel row has at most one star, about 2,400 in the
                                         // frame.
                                         if ((x * 7919 + std::uint64_t(y) * 104729) % 9973 == 0)
                                             v += 40000.0f * next();
                                         // Whole values below about 41,130 fit 16-bit integers
                                         // without loss.
                                         row[x] = std::round(v);
                                     }
                                 });
        // One document is written three times, so these formats start from the same pixels.
        auto document = nl::ImageDocument::initWithImage(nl::MOImage::initGrayImage(plane));
        fits = dir.filePath(QStringLiteral("frame.fits"));
        xisf = dir.filePath(QStringLiteral("frame.xisf"));
        kxif = dir.filePath(QStringLiteral("frame.kxif"));
        (void)document->writeToURL(QUrl::fromLocalFile(fits), nl::NLITypeIdentifierFITS);
        (void)document->writeToURL(QUrl::fromLocalFile(xisf), nl::NLITypeIdentifierXISF);
        (void)document->writeToURL(QUrl::fromLocalFile(kxif), nl::NLITypeIdentifierKXIF);

        // Colour pictures for the system formats.
        QImage rgb8(kWidth, kHeight, QImage::Format_RGB32);
        QImage rgb16(kWidth, kHeight, QImage::Format_RGBX64);
        for (int y = 0; y < kHeight; ++y) {
            auto* row8 = reinterpret_cast<QRgb*>(rgb8.scanLine(y));
            auto* row16 = reinterpret_cast<quint16*>(rgb16.scanLine(y));
            for (int x = 0; x < kWidth; ++x) {
                const int r = (x / 8 + y / 16) % 256;
                const int g = int(40 + 20 * next());
                const int b = (y / 4) % 256;
                row8[x] = qRgb(r, g, b);
                // Multiplying by 257 stretches 8 bits to the full 16-bit range: 0 stays 0 and 255
                // becomes 65535. The noise added to green stays below one such step.
                row16[4 * x] = quint16(r * 257);
                row16[4 * x + 1] = quint16(g * 257 + int(200 * next()));
                row16[4 * x + 2] = quint16(b * 257);
                // RGBX64 has a fourth, unused channel that Qt requires to be 65535.
                row16[4 * x + 3] = 65535;
            }
        }
        jpeg = dir.filePath(QStringLiteral("frame.jpg"));
        tiff = dir.filePath(QStringLiteral("frame.tiff"));
        rgb8.save(jpeg, "jpeg", 90);
        rgb16.save(tiff, "tiff");

        nl::test::DNGOptions options;
        options.width = kWidth;
        options.height = kHeight;
        raw = dir.filePath(QStringLiteral("frame.dng"));
        // Closed when the constructor ends, so the data is flushed before any benchmark reads it.
        QFile out(raw);
        if (out.open(QIODevice::WriteOnly))
            out.write(nl::test::dngFile(options));
    }
};

const Files& files() {
    // Built once, on the first call, and kept until the program exits.
    static const Files made;
    return made;
}

void read(benchmark::State& state, const QString& path, const QString& type) {
    const QUrl url = QUrl::fromLocalFile(path);
    for (auto _ : state) {
        // The document is local to the iteration, so releasing it counts towards the time as well.
        auto document = nl::ImageDocument::initWithContentsOfURL(url, type);
        if (!document) {
            state.SkipWithError(document.error().debugDescription().toStdString().c_str());
            return;
        }
        benchmark::DoNotOptimize(document);
    }
    // Counts bytes on disk, not decoded pixels, so a compressed format shows a lower rate for the
    // same time. Compare formats by milliseconds.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * QFileInfo(path).size());
}

void BM_ReadJPEG(benchmark::State& state) {
    read(state, files().jpeg, QStringLiteral("public.jpeg"));
}
void BM_ReadTIFF16(benchmark::State& state) {
    read(state, files().tiff, QStringLiteral("public.tiff"));
}
void BM_ReadRaw(benchmark::State& state) {
    read(state, files().raw, QStringLiteral("com.adobe.raw-image"));
}
void BM_ReadFITS(benchmark::State& state) {
    read(state, files().fits, nl::NLITypeIdentifierFITS);
}
void BM_ReadXISF(benchmark::State& state) {
    read(state, files().xisf, nl::NLITypeIdentifierXISF);
}
void BM_ReadKXIF(benchmark::State& state) {
    read(state, files().kxif, nl::NLITypeIdentifierKXIF);
}

// The system decoder alone, for scale: Qt's plugins decoding into a QImage.
void decodeOnly(benchmark::State& state, const QString& path) {
    for (auto _ : state) {
        // A new reader for each pass, since a reader is used up by reading its file.
        QImageReader reader(path);
        // Leaves any orientation tag unapplied, so no rotation is timed.
        reader.setAutoTransform(false);
        QImage image = reader.read();
        if (image.isNull()) {
            state.SkipWithError("not decoded");
            return;
        }
        // constBits does not detach, so no pixel copy is added.
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * QFileInfo(path).size());
}
void BM_DecodeJPEGOnly(benchmark::State& state) {
    decodeOnly(state, files().jpeg);
}
void BM_DecodeTIFF16Only(benchmark::State& state) {
    decodeOnly(state, files().tiff);
}

// Wall-clock time, here and below, because the main thread's CPU time would miss decoding done on
// other threads.
BENCHMARK(BM_ReadJPEG)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadTIFF16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadRaw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFITS)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadXISF)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadKXIF)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeJPEGOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeTIFF16Only)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // Must exist before the benchmarks run, as Qt uses it to locate its image format plugins.
    QCoreApplication app(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
