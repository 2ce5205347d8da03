// Writing a movie of 100 frames of 1920 × 1080 (20 distinct frames of a noisy sky with drifting
// stars, shown five times over) with the movie writer. Peer in the same run: ffmpeg encoding the
// same frames, read as raw BGRA, with the same encoder, preset, quality and thread count into a
// .mov; the frame counts of both movies are compared (a row whose movie differs fails). Bare
// row: the same frames through the colour conversion alone. Both sides run on the cores this
// program is given (run it under `taskset -c <two cores>` for the two-core figure), warm: the
// frames are in memory for ours and in the page cache for ffmpeg.

#include "BenchmarkMain.h"
#include "PeerRows.h"
#include "ProcessMemory.h"
#include "export/MovieExporter.h"

#include <random>
#include <sched.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace {

using namespace nl;

constexpr int kWidth = 1920, kHeight = 1080, kDistinct = 20, kFrames = 100, kRate = 30;

std::vector<QImage>& frames() {
    static std::vector<QImage> all;
    return all;
}

QTemporaryDir& folder() {
    static QTemporaryDir dir;
    return dir;
}

QString rawPath() {
    return folder().filePath(QStringLiteral("frames.bgra"));
}

// A sky background with a gentle gradient and noise, and stars moving two pixels a frame.
void makeFrames() {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0, 6);
    std::uniform_real_distribution<float> place(0, 1);
    struct Star {
        float x, y, brightness;
    };
    std::vector<Star> stars(400);
    for (Star& star : stars)
        star = {place(random) * kWidth, place(random) * kHeight, 80 + place(random) * 175};
    for (int f = 0; f < kDistinct; ++f) {
        QImage image(kWidth, kHeight, QImage::Format_ARGB32);
        for (int y = 0; y < kHeight; ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < kWidth; ++x) {
                const int v = std::clamp(
                    int(20 + 15.0f * float(x + y) / float(kWidth + kHeight) + noise(random)), 0, 255);
                line[x] = qRgb(v, v, std::min(255, v + 4));
            }
        }
        for (const Star& star : stars) {
            const int cx = int(star.x) + 2 * f, cy = int(star.y);
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx) {
                    const int x = cx + dx, y = cy + dy;
                    if (x < 0 || y < 0 || x >= kWidth || y >= kHeight)
                        continue;
                    const int v = int(star.brightness / float(1 + dx * dx + dy * dy));
                    const int old = qRed(image.pixel(x, y));
                    const int sum = std::min(255, old + v);
                    image.setPixel(x, y, qRgb(sum, sum, sum));
                }
        }
        frames().push_back(image);
    }
}

// The number of frames ffprobe decodes in the movie's video stream; -1 when it cannot.
int decodedFrames(const QString& movie) {
    QProcess process;
    process.start(QStringLiteral("ffprobe"),
                  {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                   "stream=nb_read_frames", "-of", "csv=p=0", movie});
    if (!process.waitForFinished(120'000) || process.exitCode() != 0)
        return -1;
    bool ok = false;
    const int count = process.readAllStandardOutput().trimmed().toInt(&ok);
    return ok ? count : -1;
}

double coresGiven() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    return CPU_COUNT(&set);
}

void BM_MovieWriter(benchmark::State& state) {
    const QString movie = folder().filePath(QStringLiteral("ours.mov"));
    bench::resetPeakResident();
    for (auto _ : state) {
        const auto written = exporting::MovieExporter::writeFrames(
            kFrames, [](std::size_t i) -> Expected<QImage> { return frames()[i % kDistinct]; }, movie,
            QSizeF(kWidth, kHeight), kRate);
        if (!written) {
            state.SkipWithError(written.error().localizedDescription().toStdString().c_str());
            return;
        }
    }
    const int count = decodedFrames(movie);
    if (count != kFrames)
        state.SkipWithError(("our movie decodes to " + std::to_string(count) + " frames").c_str());
    state.counters["frames"] = count;
    state.counters["peak_MiB"] = bench::statusMiB("VmHWM:");
    state.counters["file_MiB"] = double(QFileInfo(movie).size()) / 1048576.0;
    bench::reportThreads(state, coresGiven(), coresGiven());
    state.SetLabel("load " + bench::loadAverage());
}

void BM_FFmpegPeer(benchmark::State& state) {
    if (!bench::peerInstalled(QStringLiteral("ffmpeg"))) {
        state.SkipWithError("ffmpeg or GNU time is missing");
        return;
    }
    const QString movie = folder().filePath(QStringLiteral("peer.mov"));
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    // The writer's settings: libx264 at the writer's preset and the default quality, threads
    // chosen by the encoder from the cores given, yuv420p, one frame per 1/30 s.
    const QStringList command{ffmpeg,         "-v",
                              "error",        "-y",
                              "-stream_loop", QString::number(kFrames / kDistinct - 1),
                              "-f",           "rawvideo",
                              "-pix_fmt",     "bgra",
                              "-s",           QStringLiteral("%1x%2").arg(kWidth).arg(kHeight),
                              "-framerate",   QString::number(kRate),
                              "-i",           rawPath(),
                              "-c:v",         "libx264",
                              "-preset",      QString::fromLatin1(exporting::MovieExporter::encoderPreset),
                              "-crf",         "23",
                              "-threads",     "0",
                              "-pix_fmt",     "yuv420p",
                              movie};
    bench::PeerRun run;
    for (auto _ : state) {
        run = bench::runPeer(folder().filePath(QStringLiteral("peer.time")), command);
        if (run.status != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
    }
    const int count = decodedFrames(movie);
    if (count != kFrames)
        state.SkipWithError(("the peer's movie decodes to " + std::to_string(count) + " frames").c_str());
    state.counters["frames"] = count;
    state.counters["peak_MiB"] = run.peakBytes / 1048576.0;
    state.counters["file_MiB"] = double(QFileInfo(movie).size()) / 1048576.0;
    bench::reportThreads(state, coresGiven(), coresGiven());
    state.SetLabel("load " + bench::loadAverage());
}

// The colour conversion alone, BGRA to yuv420p, one frame at a time as the writer does.
void BM_ConversionOnly(benchmark::State& state) {
    SwsContext* scale = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth, kHeight, AV_PIX_FMT_YUV420P,
                                       SWS_BILINEAR, nullptr, nullptr, nullptr);
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = kWidth;
    frame->height = kHeight;
    if (!scale || av_frame_get_buffer(frame, 0) < 0) {
        state.SkipWithError("no conversion");
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < kFrames; ++i) {
            const QImage& image = frames()[std::size_t(i % kDistinct)];
            const uint8_t* planes[] = {image.constBits()};
            const int strides[] = {int(image.bytesPerLine())};
            sws_scale(scale, planes, strides, 0, kHeight, frame->data, frame->linesize);
        }
        benchmark::DoNotOptimize(frame->data[0][0]);
    }
    av_frame_free(&frame);
    sws_freeContext(scale);
}

BENCHMARK(BM_MovieWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FFmpegPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ConversionOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!folder().isValid())
        return 1;
    makeFrames();
    QFile raw(rawPath());
    if (!raw.open(QIODevice::WriteOnly))
        return 1;
    for (const QImage& image : frames())
        raw.write(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes());
    raw.close();
    return bench::runBenchmarks(argc, argv);
}
