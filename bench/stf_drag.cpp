// A drag of a transfer-function slider over a 6000 × 4000 RGB float frame, as the popover runs it:
// the knob moves arrive 60 times a second and change the filter at once, and the canvas shows the
// latest settings once per turn of the event loop (CanvasDisplayChain::applySTF: the transfer
// function pass and the BGRA8 read-back). Moves that arrive while a pass runs are folded into the
// next one. The drag has 30 moves (half a second of the user's time); time the user spends between
// moves while the canvas is idle is skipped, not slept.
//
// Rows, in the same run, each at 2 workers and at the default width ("threads"):
// - BM_STFDrag: one whole drag; counters "updates" (visible updates of the drag) and
//   "updates_per_second" (visible updates per second of work);
// - BM_STFVisibleUpdate: one move and the visible update it brings;
// - BM_Bare16BitLookupPass: the floor of one visible update: every sample of the three planes
//   scaled to 16 bits and looked up in a 65,536-entry 8-bit table, written as BGRA8, in parallel;
// - BM_STFDragAtFitLevel and BM_BareTablePassOverLevel: the same at the level a fit view draws.
//
//   bench_stf_drag [--benchmark_filter=...]

#include "BandwidthBaseline.h"
#include "BenchmarkMain.h"
#include "canvas/CanvasDisplayChain.h"
#include "canvas/popovers/STFViewController.h"
#include "image/MOImage.h"
#include "image/PixelBuffer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <random>
#include <span>
#include <vector>

namespace {

constexpr std::uint64_t kWidth = 6000;
constexpr std::uint64_t kHeight = 4000;
constexpr std::size_t kSamples = kWidth * kHeight;
constexpr int kMoves = 30;
constexpr double kMoveInterval = 1.0 / 60.0;

struct Frame {
    std::shared_ptr<nl::MOImage> image;
    std::array<std::vector<float>, 3> planes;
};

// A sky-like colour frame: noise about a level per channel, a few bright stars.
const Frame& frame() {
    static const Frame made = [] {
        Frame f;
        std::mt19937 random{7};
        std::normal_distribution<float> noise(1000, 20);
        nl::MOImage::BufferList buffers;
        for (int c = 0; c < 3; ++c) {
            auto& values = f.planes[std::size_t(c)];
            values.resize(kSamples);
            for (auto& v : values)
                v = noise(random) * (1.0f + 0.1f * float(c));
            for (std::size_t i = 0; i < kSamples; i += 9973)
                values[i] = 40000;
            buffers.push_back(
                *nl::PixelBuffer::initWithData(std::as_bytes(std::span(values)), kWidth, kHeight));
        }
        f.image = nl::MOImage::initRGBImage(buffers);
        return f;
    }();
    return made;
}

void threads(benchmark::State& state) {
    state.counters["threads"] = double(nl::dispatch::defaultWidth());
}

// The settings of move i: the knobs of the red slider walking right, as the popover sets them.
void move(nl::NLCSTFTextureFilter& filter, int i) {
    const float lo = 0.001f * float(i % 40);
    const float mid = nl::canvas::STFViewController::decompressValue(0.2f + 0.01f * float(i % 40));
    const float hi = 1.0f - 0.002f * float(i % 40);
    auto s = filter.s(), m = filter.m(), h = filter.h();
    s[0] = lo;
    m[0] = mid;
    h[0] = hi;
    filter.setS(s);
    filter.setM(m);
    filter.setH(h);
}

bool showInChain(benchmark::State& state, nl::canvas::CanvasDisplayChain& chain) {
    if (!chain.display(*frame().image)) {
        state.SkipWithError("no display");
        return false;
    }
    // Manual settings from the start, as after the first move of a drag.
    move(*chain.stfTextureFilter(), 0);
    if (!chain.applySTF()) {
        state.SkipWithError("no pass");
        return false;
    }
    return true;
}

void BM_STFDrag(benchmark::State& state) {
    nl::bench::WidthScope width(state);
    nl::canvas::CanvasDisplayChain chain({});
    if (!showInChain(state, chain))
        return;
    using Clock = std::chrono::steady_clock;
    std::int64_t updates = 0;
    double busy = 0;
    int base = 1;
    for (auto _ : state) {
        // `user` is the drag's own clock: the work's time, plus the idle waits for the next move.
        double user = 0;
        int next = 0; // the next move to arrive
        while (next < kMoves) {
            user = std::max(user, next * kMoveInterval);
            int last = next;
            while (last + 1 < kMoves && (last + 1) * kMoveInterval <= user)
                ++last;
            // Every move that has arrived sets the filter; one pass shows the last of them.
            for (int i = next; i <= last; ++i)
                move(*chain.stfTextureFilter(), base + i);
            const auto start = Clock::now();
            auto display = chain.applySTF();
            const double took = std::chrono::duration<double>(Clock::now() - start).count();
            if (!display || !*display) {
                state.SkipWithError("no new display");
                return;
            }
            benchmark::DoNotOptimize((*display)->constBits());
            user += took;
            busy += took;
            ++updates;
            next = last + 1;
        }
        base += kMoves;
    }
    state.counters["updates"] = double(updates) / double(state.iterations());
    state.counters["updates_per_second"] = busy > 0 ? double(updates) / busy : 0;
    threads(state);
}
BENCHMARK(BM_STFDrag)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_STFVisibleUpdate(benchmark::State& state) {
    nl::bench::WidthScope width(state);
    nl::canvas::CanvasDisplayChain chain({});
    if (!showInChain(state, chain))
        return;
    int i = 1;
    for (auto _ : state) {
        move(*chain.stfTextureFilter(), i++);
        auto display = chain.applySTF();
        if (!display || !*display) {
            state.SkipWithError("no new display");
            return;
        }
        benchmark::DoNotOptimize((*display)->constBits());
    }
    threads(state);
}
BENCHMARK(BM_STFVisibleUpdate)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The drag at a fit view as the canvas runs it now: each move's settings turned into a stretch on
// the main thread (tables included: "stall_max_ms", the longest), the level the view draws
// (level 2 of the frame, 1500 × 1000) stretched off it. "updates_per_second" counts the whole
// work of each update, both threads.
void BM_STFDragAtFitLevel(benchmark::State& state) {
    nl::bench::WidthScope width(state);
    nl::canvas::CanvasDisplayChain chain({});
    if (!chain.load(*frame().image)) {
        state.SkipWithError("no statistics");
        return;
    }
    const auto level = chain.level(2);
    if (!level) {
        state.SkipWithError("no level");
        return;
    }
    using Clock = std::chrono::steady_clock;
    double stall = 0, busy = 0;
    std::int64_t updates = 0;
    int i = 1;
    for (auto _ : state) {
        move(*chain.stfTextureFilter(), i++);
        const auto start = Clock::now();
        const auto stretch = chain.stretch();
        const auto mid = Clock::now();
        if (!stretch) {
            state.SkipWithError("no stretch");
            return;
        }
        benchmark::DoNotOptimize(stretch->apply(*level));
        const auto end = Clock::now();
        stall = std::max(stall, std::chrono::duration<double>(mid - start).count());
        busy += std::chrono::duration<double>(end - start).count();
        ++updates;
    }
    state.counters["stall_max_ms"] = stall * 1000;
    state.counters["updates_per_second"] = busy > 0 ? double(updates) / busy : 0;
    threads(state);
}
BENCHMARK(BM_STFDragAtFitLevel)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of one such update: the level's samples scaled to 16 bits and looked up in a
// 65,536-entry table per update, written as RGB32, in parallel.
void BM_BareTablePassOverLevel(benchmark::State& state) {
    nl::bench::WidthScope width(state);
    nl::canvas::CanvasDisplayChain chain({});
    if (!chain.load(*frame().image)) {
        state.SkipWithError("no statistics");
        return;
    }
    const auto level = chain.level(2);
    const std::size_t samples = level->width * level->height;
    std::vector<std::uint32_t> out(samples);
    std::array<std::uint8_t, 65536> table{};
    const float low = 900, high = 40000;
    const float scale = 65535.0f / (high - low);
    int i = 0;
    for (auto _ : state) {
        const double gamma = 0.3 + 0.01 * (i++ % 40);
        for (std::size_t k = 0; k < table.size(); ++k)
            table[k] = std::uint8_t(std::lround(255.0 * std::pow(double(k) / 65535.0, gamma)));
        const std::size_t workers = nl::dispatch::defaultWidth();
        const std::size_t rows = (level->height + workers - 1) / workers;
        nl::dispatch::concurrentPerform(workers, [&](std::size_t w) {
            const std::size_t first = w * rows * level->width;
            const std::size_t end = std::min(samples, (w + 1) * rows * level->width);
            const auto index = [&](float v) {
                return std::size_t(std::clamp((v - low) * scale, 0.0f, 65535.0f));
            };
            for (std::size_t p = first; p < end; ++p)
                out[p] = 0xFF000000u | std::uint32_t(table[index(level->lanes[0][p])]) << 16 |
                         std::uint32_t(table[index(level->lanes[1][p])]) << 8 |
                         table[index(level->lanes[2][p])];
        });
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    threads(state);
}
BENCHMARK(BM_BareTablePassOverLevel)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Bare16BitLookupPass(benchmark::State& state) {
    nl::bench::WidthScope width(state);
    const Frame& f = frame();
    std::vector<std::uint32_t> out(kSamples);
    std::array<std::uint8_t, 65536> table{};
    const float low = 900, high = 40000;
    const float scale = 65535.0f / (high - low);
    int i = 0;
    for (auto _ : state) {
        // A new curve per update, as each move brings one.
        const double gamma = 0.3 + 0.01 * (i++ % 40);
        for (std::size_t k = 0; k < table.size(); ++k)
            table[k] = std::uint8_t(std::lround(255.0 * std::pow(double(k) / 65535.0, gamma)));
        const std::size_t workers = nl::dispatch::defaultWidth();
        const std::size_t rows = (kHeight + workers - 1) / workers;
        nl::dispatch::concurrentPerform(workers, [&](std::size_t w) {
            const std::size_t first = w * rows * kWidth;
            const std::size_t end = std::min(kSamples, (w + 1) * rows * kWidth);
            const auto index = [&](float v) {
                return std::size_t(std::clamp((v - low) * scale, 0.0f, 65535.0f));
            };
            for (std::size_t p = first; p < end; ++p)
                out[p] = 0xFF000000u | std::uint32_t(table[index(f.planes[0][p])]) << 16 |
                         std::uint32_t(table[index(f.planes[1][p])]) << 8 | table[index(f.planes[2][p])];
        });
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    threads(state);
}
BENCHMARK(BM_Bare16BitLookupPass)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return nl::bench::runBenchmarks(argc, argv);
}
