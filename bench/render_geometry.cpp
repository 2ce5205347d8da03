// The geometric steps of the render chain on a 6248 × 4176 colour frame of 32-bit floats
// (26 Mpx): resize by 0.5 and rotate by 30°, both bilinear, through the per-layer driver (the
// layer's upload, the two passes, the read-back into a new layer), against
// `vips similarity frame.v out.v --angle 30 --scale 0.5 --interpolate bilinear` on the same frame
// in vips format (aim: at most 1× its time). Both sides run warm (the frame in memory for us, in
// the page cache for vips, its output written to /dev/shm), once on all cores and once with both
// on one core (vips with VIPS_CONCURRENCY=1 under taskset). Counters: threads of each side, peak
// resident memory, the machine's load.
//
// The outputs are compared once, outside the timing: vips turns clockwise where our positive
// angle turns the other way, so our output is compared with its output at −30°, over the
// central part of the frame, at the whole-pixel shift that matches best (vips places pixel
// centres half a pixel from ours). The frame is smooth, so that resizing and turning in two
// passes (ours) or one (vips) agree closely; a row whose outputs differ by more than 1 % of the
// frame's range fails.
//
//   bench_render_geometry --benchmark_repetitions=1
//
// The vips rows skip when `vips` (libvips-tools, scripts/setup-bench.sh) or GNU time is missing.

#include "BenchmarkMain.h"
#include "PeerRows.h"
#include "ProcessMemory.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "platform/Dispatch.h"
#include "render/chain/AdjustmentChain.h"
#include "render/chain/LayerPreprocessor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

namespace {

constexpr std::uint64_t kWidth = 6248;
constexpr std::uint64_t kHeight = 4176;
constexpr float kAngle = 30;
constexpr float kScale = 0.5f;

// A smooth sky: a level, a tilt and broad waves of a few hundred pixels, different per channel.
// Values lie in about [400, 2100].
float sample(std::uint64_t x, std::uint64_t y, int channel) {
    const double u = double(x), v = double(y);
    return float(1200 + 0.05 * u - 0.03 * v + 100 * channel +
                 400 * std::sin(2 * std::numbers::pi * u / (700 + 50 * channel)) *
                     std::cos(2 * std::numbers::pi * v / 530) +
                 150 * std::sin(2 * std::numbers::pi * (u + v) / 1900));
}

struct Frame {
    QTemporaryDir dir{QStringLiteral("/dev/shm/nl-render-geometry-XXXXXX")};
    std::shared_ptr<nl::MOImage> image;
    QString vipsFile; // the same frame in vips format, empty without vips
};

bool vipsInstalled() {
    return nl::bench::peerInstalled(QStringLiteral("vips"));
}

Frame& frame() {
    // Kept until the program ends, when its folder in /dev/shm goes too.
    static const std::unique_ptr<Frame> made = [] {
        auto f = std::make_unique<Frame>();
        f->image = nl::MOImage::initWithLayerType(2, 1, kWidth, kHeight);
        f->image->setCanvasWidth(kWidth);
        f->image->setCanvasHeight(kHeight);
        const auto& channels = f->image->layers().front()->channels();
        for (int c = 0; c < 3; ++c) {
            auto buffer = channels[std::size_t(c)]->pixelBuffer();
            nl::PixelBuffer::WriteLock lock(*buffer);
            float* samples = buffer->mutableData();
            nl::dispatch::concurrentPerform(kHeight, [&](std::size_t y) {
                for (std::uint64_t x = 0; x < kWidth; ++x)
                    samples[y * buffer->rowStride() + x] = sample(x, y, c);
            });
        }
        if (!vipsInstalled() || !f->dir.isValid())
            return f;
        // Interleaved RGB floats, then vips' own format.
        const QString raw = f->dir.filePath(QStringLiteral("frame.raw"));
        {
            QFile file(raw);
            if (!file.open(QIODevice::WriteOnly))
                return f;
            std::vector<float> row(kWidth * 3);
            std::array<nl::PixelBuffer::ReadLock, 3> locks{
                nl::PixelBuffer::ReadLock(*channels[0]->pixelBuffer()),
                nl::PixelBuffer::ReadLock(*channels[1]->pixelBuffer()),
                nl::PixelBuffer::ReadLock(*channels[2]->pixelBuffer())};
            for (std::uint64_t y = 0; y < kHeight; ++y) {
                for (int c = 0; c < 3; ++c) {
                    const auto& buffer = *channels[std::size_t(c)]->pixelBuffer();
                    const float* line = buffer.data() + y * buffer.rowStride();
                    for (std::uint64_t x = 0; x < kWidth; ++x)
                        row[x * 3 + std::uint64_t(c)] = line[x];
                }
                file.write(reinterpret_cast<const char*>(row.data()), qint64(row.size() * sizeof(float)));
            }
        }
        const QString vips = f->dir.filePath(QStringLiteral("frame.v"));
        const nl::bench::PeerRun converted =
            nl::bench::runPeer(f->dir.filePath(QStringLiteral("rawload.time")),
                               {QStringLiteral("vips"), QStringLiteral("rawload"), raw, vips,
                                QString::number(kWidth), QString::number(kHeight), QStringLiteral("3"),
                                QStringLiteral("--format"), QStringLiteral("float")});
        QFile::remove(raw);
        if (converted.status == 0)
            f->vipsFile = vips;
        return f;
    }();
    return *made;
}

QStringList vipsCommand(const QString& output, float angle, bool pinned) {
    QStringList command;
    if (pinned)
        command << QStringLiteral("taskset") << QStringLiteral("-c")
                << QString::number(nl::bench::lastCore());
    command << QStringLiteral("vips") << QStringLiteral("similarity") << frame().vipsFile << output
            << QStringLiteral("--angle") << QString::number(double(angle)) << QStringLiteral("--scale")
            << QString::number(double(kScale)) << QStringLiteral("--interpolate")
            << QStringLiteral("bilinear");
    return command;
}

QVariantMap options() {
    return {{"Resize.enable", true}, {"Resize.value", double(kScale)}, {"Resize.interpolation", 1},
            {"Rotate.enable", true}, {"Rotate.angle", double(kAngle)}, {"Rotate.interpolation", 1}};
}

// The size our chain gives the frame (so that no canvas placement is added).
std::pair<std::uint64_t, std::uint64_t> outputSize() {
    const float w = float(kWidth) * kScale, h = float(kHeight) * kScale;
    const float theta = float(double(kAngle) * std::numbers::pi / 180.0);
    const float s = std::sin(theta), c = std::cos(theta);
    return {std::uint64_t(std::fabs(c * std::floor(w)) + std::fabs(s * std::floor(h))),
            std::uint64_t(std::fabs(c * std::floor(h)) + std::fabs(s * std::floor(w)))};
}

nl::Expected<std::shared_ptr<nl::MOImage>> ours() {
    nl::render::LayerPreprocessRequest request;
    request.image = frame().image;
    request.options = options();
    std::tie(request.canvasWidth, request.canvasHeight) = outputSize();
    return nl::render::preprocessLayers(*nl::render::AdjustmentChain::standard(), request);
}

// A vips image file's size and its first band, or none.
struct VipsPlane {
    std::uint64_t width = 0, height = 0;
    std::vector<float> samples;
};
std::optional<VipsPlane> readVipsFirstBand(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray header = file.read(64);
    if (header.size() < 64)
        return std::nullopt;
    std::int32_t width = 0, height = 0, bands = 0, format = 0;
    std::memcpy(&width, header.constData() + 4, 4);
    std::memcpy(&height, header.constData() + 8, 4);
    std::memcpy(&bands, header.constData() + 12, 4);
    std::memcpy(&format, header.constData() + 20, 4);
    constexpr std::int32_t vipsFloat = 6;
    if (width <= 0 || height <= 0 || bands < 1 || format != vipsFloat)
        return std::nullopt;
    const qint64 bytes = qint64(width) * height * bands * 4;
    const QByteArray data = file.read(bytes);
    if (data.size() != bytes)
        return std::nullopt;
    VipsPlane plane{std::uint64_t(width), std::uint64_t(height), {}};
    plane.samples.resize(plane.width * plane.height);
    const auto* all = reinterpret_cast<const float*>(data.constData());
    for (std::size_t i = 0; i < plane.samples.size(); ++i)
        plane.samples[i] = all[i * std::size_t(bands)];
    return plane;
}

// Our red plane against vips' first band over the central 30 % of our output (inside the turned
// frame), at the whole-pixel shift between their centres that matches best.
void compareWithVips(benchmark::State& state, const nl::MOImage& image) {
    const QString output = frame().dir.filePath(QStringLiteral("compare.v"));
    if (nl::bench::runPeer(output + QStringLiteral(".time"), vipsCommand(output, -kAngle, false)).status !=
        0) {
        state.SkipWithError("vips failed");
        return;
    }
    const auto theirs = readVipsFirstBand(output);
    QFile::remove(output);
    if (!theirs) {
        state.SkipWithError("vips output unreadable");
        return;
    }
    const auto& buffer = *image.layers().front()->channels().front()->pixelBuffer();
    const nl::PixelBuffer::ReadLock lock(buffer);
    const std::uint64_t w = buffer.width(), h = buffer.height();
    const std::uint64_t windowW = w * 3 / 10, windowH = h * 3 / 10;
    const std::uint64_t x0 = (w - windowW) / 2, y0 = (h - windowH) / 2;
    const auto centreX = std::int64_t(theirs->width / 2) - std::int64_t(w / 2);
    const auto centreY = std::int64_t(theirs->height / 2) - std::int64_t(h / 2);
    std::optional<nl::bench::PlaneDifference> best;
    for (std::int64_t dy = -2; dy <= 2; ++dy) {
        for (std::int64_t dx = -2; dx <= 2; ++dx) {
            const std::int64_t tx = std::int64_t(x0) + centreX + dx, ty = std::int64_t(y0) + centreY + dy;
            if (tx < 0 || ty < 0 || tx + std::int64_t(windowW) > std::int64_t(theirs->width) ||
                ty + std::int64_t(windowH) > std::int64_t(theirs->height))
                continue;
            const auto difference = nl::bench::planeDifference(
                buffer.data() + y0 * buffer.rowStride() + x0, buffer.rowStride(),
                theirs->samples.data() + std::uint64_t(ty) * theirs->width + std::uint64_t(tx), theirs->width,
                windowW, windowH);
            if (!best || difference.quantile < best->quantile)
                best = difference;
        }
    }
    if (!best || best->compared == 0) {
        state.SkipWithError("the outputs could not be lined up");
        return;
    }
    constexpr double range = 1700; // of the frame's samples
    state.counters["size_w_ours"] = double(w);
    state.counters["size_h_ours"] = double(h);
    state.counters["size_w_vips"] = double(theirs->width);
    state.counters["size_h_vips"] = double(theirs->height);
    state.counters["diff_median"] = best->median;
    state.counters["diff_q99"] = best->quantile;
    state.counters["diff_max"] = best->largest;
    if (best->quantile > 0.01 * range || std::abs(double(w) - double(theirs->width)) > 2 ||
        std::abs(double(h) - double(theirs->height)) > 2)
        state.SkipWithError("the outputs differ");
}

// Arg 1: on one core; 0: all cores.
void BM_ResizeRotate_Ours(benchmark::State& state) {
    const bool pinned = state.range(0) == 1;
    (void)frame();
    nl::bench::PinnedToOneCore pin(pinned);
    (void)ours(); // warm
    double peak = 0;
    std::shared_ptr<nl::MOImage> last;
    for (auto _ : state) {
        state.PauseTiming();
        last.reset();
        nl::bench::resetPeakResident();
        state.ResumeTiming();
        auto result = ours();
        if (!result) {
            state.SkipWithError(result.error().localizedDescription().toStdString().c_str());
            break;
        }
        last = *result;
        state.PauseTiming();
        peak = std::max(peak, nl::bench::statusBytes("VmHWM:"));
        state.ResumeTiming();
    }
    nl::bench::reportThreads(state, double(nl::bench::PinnedToOneCore::ourThreads()), 0);
    state.counters["peak_RSS_MiB"] = peak / (1 << 20);
    state.SetLabel("load " + nl::bench::loadAverage());
    if (last && !pinned && vipsInstalled() && !frame().vipsFile.isEmpty())
        compareWithVips(state, *last);
}

void BM_ResizeRotate_Vips(benchmark::State& state) {
    if (!vipsInstalled() || frame().vipsFile.isEmpty()) {
        state.SkipWithError("vips (libvips-tools) or GNU time not installed");
        return;
    }
    const bool pinned = state.range(0) == 1;
    const QString output = frame().dir.filePath(QStringLiteral("out.v"));
    const QStringList environment =
        pinned ? QStringList{QStringLiteral("VIPS_CONCURRENCY=1")} : QStringList{};
    (void)nl::bench::runPeer(output + QStringLiteral(".time"), vipsCommand(output, kAngle, pinned),
                             environment); // warm
    double peak = 0;
    for (auto _ : state) {
        const nl::bench::PeerRun run = nl::bench::runPeer(output + QStringLiteral(".time"),
                                                          vipsCommand(output, kAngle, pinned), environment);
        if (run.status != 0) {
            state.SkipWithError("vips failed");
            break;
        }
        peak = std::max(peak, run.peakBytes);
    }
    QFile::remove(output);
    nl::bench::reportThreads(state, 0, pinned ? 1 : double(QThread::idealThreadCount()));
    state.counters["peak_RSS_MiB"] = peak / (1 << 20);
    state.SetLabel("load " + nl::bench::loadAverage());
}

// Side by side: ours then vips on all cores, then both on one core.
BENCHMARK(BM_ResizeRotate_Ours)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ResizeRotate_Vips)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ResizeRotate_Ours)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ResizeRotate_Vips)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
