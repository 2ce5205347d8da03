// The compute context against memory bandwidth, all measured in one run:
// - upload of a 6000 × 4000 plane into an R32Float texture against memcpy of its 96 MB on all
//   cores;
// - the colour combination of three such planes plus the read-back of the RGBA32Float result
//   against memcpy of the result's 384 MB twice (once to make it, once to read it back), with
//   the read-back into reused memory and into new memory (newData);
// - a pass over a 1 × 1 texture (command buffer, queue, wait) against a bare one-item
//   concurrentPerform;
// - thread scaling of upload and combination over 1, 2, 4 and 8 threads.

#include "BandwidthBaseline.h"
#include "compute/NLCContext.h"
#include "compute/NLCDataTextureProvider.h"
#include "compute/NLCPixelBufferTextureProvider.h"
#include "compute/NLCRGBTextureProvider.h"
#include "compute/NLCTextureFilter.h"
#include "platform/Dispatch.h"

#include <benchmark/benchmark.h>

namespace {

constexpr std::uint64_t kWidth = 6000;
constexpr std::uint64_t kHeight = 4000;
constexpr std::size_t kPlaneBytes = kWidth * kHeight * sizeof(float);
constexpr std::size_t kColourBytes = kPlaneBytes * 4;

std::shared_ptr<nl::PixelBuffer> makePlane(float value) {
    auto buffer = std::make_shared<nl::PixelBuffer>(kWidth, kHeight);
    buffer->filterUsingBlock([value](float* p) { *p = value; });
    return buffer;
}

void BM_MemcpyPlaneAllCores(benchmark::State& state) {
    nl::bench::memcpyAllCoresBaseline(state, kPlaneBytes);
}
BENCHMARK(BM_MemcpyPlaneAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UploadPlane(benchmark::State& state) {
    const nl::bench::WidthScope width(state);
    auto context = nl::NLCContext::sharedContext();
    auto plane = makePlane(1.0f);
    for (auto _ : state) {
        nl::NLCPixelBufferTextureProvider provider(context, *plane);
        benchmark::DoNotOptimize(provider.texture().get());
    }
    state.SetBytesProcessed(state.iterations() * kPlaneBytes);
}
BENCHMARK(BM_UploadPlane)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Twice the combined texture's bytes.
void BM_MemcpyColourTwiceAllCores(benchmark::State& state) {
    nl::bench::BufferPair buffers(kColourBytes);
    for (auto _ : state) {
        nl::bench::parallelMemcpy(buffers.a.get(), buffers.b.get(), kColourBytes);
        nl::bench::parallelMemcpy(buffers.b.get(), buffers.a.get(), kColourBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * kColourBytes);
}
BENCHMARK(BM_MemcpyColourTwiceAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

struct ColourInputs {
    std::shared_ptr<nl::NLCContext> context = nl::NLCContext::sharedContext();
    nl::NLCTextureProviderPtr red =
        std::make_shared<nl::NLCPixelBufferTextureProvider>(context, *makePlane(1.0f));
    nl::NLCTextureProviderPtr green =
        std::make_shared<nl::NLCPixelBufferTextureProvider>(context, *makePlane(2.0f));
    nl::NLCTextureProviderPtr blue =
        std::make_shared<nl::NLCPixelBufferTextureProvider>(context, *makePlane(3.0f));

    std::shared_ptr<nl::NLCRGBTextureProvider> provider() const {
        auto p = nl::NLCRGBTextureProvider::initWithContext(context, nl::device::float4{1, 1, 1, 1});
        p->setRedProvider(red);
        p->setGreenProvider(green);
        p->setBlueProvider(blue);
        return p;
    }
};

// Combination only (the output texture kept between passes, as a filter keeps it).
void BM_Combine(benchmark::State& state) {
    const nl::bench::WidthScope width(state);
    ColourInputs inputs;
    auto provider = inputs.provider();
    for (auto _ : state) {
        provider->setDirty(true);
        benchmark::DoNotOptimize(provider->texture().get());
    }
    state.SetBytesProcessed(state.iterations() * kColourBytes);
}
BENCHMARK(BM_Combine)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Combination plus read-back into memory the caller keeps.
void BM_CombineAndReadBack(benchmark::State& state) {
    ColourInputs inputs;
    auto provider = inputs.provider();
    std::unique_ptr<char[]> target(new char[kColourBytes]);
    std::memset(target.get(), 0, kColourBytes);
    for (auto _ : state) {
        provider->setDirty(true);
        auto texture = provider->texture();
        auto read = texture->getBytes(target.get(), kWidth * 16, {0, 0, kWidth, kHeight});
        benchmark::DoNotOptimize(read.has_value());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * kColourBytes);
}
BENCHMARK(BM_CombineAndReadBack)->Unit(benchmark::kMillisecond)->UseRealTime();

// Combination plus newData (the read-back into new memory that the caller owns).
void BM_CombineAndNewData(benchmark::State& state) {
    ColourInputs inputs;
    auto provider = inputs.provider();
    for (auto _ : state) {
        provider->setDirty(true);
        nl::NLCSimpleTextureProvider readable(provider->texture());
        auto data = readable.newData();
        benchmark::DoNotOptimize(data.has_value());
    }
    state.SetBytesProcessed(state.iterations() * 2 * kColourBytes);
}
BENCHMARK(BM_CombineAndNewData)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConcurrentPerformOneItem(benchmark::State& state) {
    float value = 1.0f;
    const std::function<void(std::size_t)> body = [&value](std::size_t) { value = value * 0.5f + 1.0f; };
    for (auto _ : state) {
        nl::dispatch::concurrentPerform(1, body);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ConcurrentPerformOneItem);

// value = value × 0.5 + 1 per texel, like the item above.
nl::Expected<nl::device::BandFunction> halveKernel(const nl::device::Arguments& a) {
    const nl::device::TextureRows in = a.textureRows(0), out = a.textureRows(1);
    if (!in || !out)
        return nl::fail(nl::device::kernelError("bench_halve", "needs input and output"));
    return nl::device::BandFunction([in, out](const nl::device::Band& band) {
        for (auto y = band.yBegin(); y < band.yEnd(); ++y)
            for (auto x = band.xBegin(); x < band.xEnd(); ++x)
                out.row<float>(y)[x] = in.row<float>(y)[x] * 0.5f + 1.0f;
    });
}

void BM_OnePixelPass(benchmark::State& state) {
    auto context = nl::NLCContext::sharedContext();
    nl::device::KernelRegistry::add("bench_halve", halveKernel);
    auto filter = nl::NLCTextureFilter::initWithFunctionName("bench_halve", context);
    auto pixel = std::make_shared<nl::PixelBuffer>(1, 1);
    pixel->filterUsingBlock([](float* p) { *p = 1; });
    filter->setProvider(std::make_shared<nl::NLCPixelBufferTextureProvider>(context, *pixel));
    for (auto _ : state) {
        filter->setDirty(true);
        benchmark::DoNotOptimize(filter->texture().get());
    }
}
BENCHMARK(BM_OnePixelPass);

} // namespace

BENCHMARK_MAIN();
