#pragma once

// Memory-bandwidth baselines for the benchmarks: memset and memcpy of a given number of bytes,
// on the calling thread and spread over every worker of the parallel loop; and the width of that
// loop set by a row's argument.

#include "platform/Dispatch.h"

#include <cstddef>
#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>

namespace nl::bench {

inline void parallelMemset(void* target, int value, std::size_t bytes) {
    const std::size_t workers = dispatch::defaultWidth();
    const std::size_t chunk = (bytes / workers + 63) / 64 * 64;
    dispatch::concurrentPerform(workers, [&](std::size_t k) {
        const std::size_t first = k * chunk;
        if (first < bytes)
            std::memset(static_cast<char*>(target) + first, value, std::min(chunk, bytes - first));
    });
}

inline void parallelMemcpy(void* target, const void* source, std::size_t bytes) {
    const std::size_t workers = dispatch::defaultWidth();
    const std::size_t chunk = (bytes / workers + 63) / 64 * 64;
    dispatch::concurrentPerform(workers, [&](std::size_t k) {
        const std::size_t first = k * chunk;
        if (first < bytes)
            std::memcpy(static_cast<char*>(target) + first, static_cast<const char*>(source) + first,
                        std::min(chunk, bytes - first));
    });
}

// Runs a row with the parallel loop at state.range(0) threads (0: the default) while it lives.
class WidthScope {
public:
    explicit WidthScope(const benchmark::State& state) {
        if (state.range(0) > 0)
            dispatch::setDefaultWidth(static_cast<std::size_t>(state.range(0)));
    }
    ~WidthScope() { dispatch::setDefaultWidth(0); }
    WidthScope(const WidthScope&) = delete;
    WidthScope& operator=(const WidthScope&) = delete;
};

// Two touched buffers of `bytes` bytes.
struct BufferPair {
    explicit BufferPair(std::size_t bytes) : size(bytes), a(new char[bytes]), b(new char[bytes]) {
        std::memset(a.get(), 1, bytes);
        std::memset(b.get(), 2, bytes);
    }
    std::size_t size;
    std::unique_ptr<char[]> a;
    std::unique_ptr<char[]> b;
};

// The baseline benchmark bodies: `bytes` set to `value` (or copied) per iteration, between two
// buffers made once before the loop.
inline void memsetBaseline(benchmark::State& state, std::size_t bytes, int value) {
    BufferPair buffers(bytes);
    for (auto _ : state) {
        std::memset(buffers.a.get(), value, bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

inline void memsetAllCoresBaseline(benchmark::State& state, std::size_t bytes, int value) {
    BufferPair buffers(bytes);
    for (auto _ : state) {
        parallelMemset(buffers.a.get(), value, bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

inline void memcpyBaseline(benchmark::State& state, std::size_t bytes) {
    BufferPair buffers(bytes);
    for (auto _ : state) {
        std::memcpy(buffers.a.get(), buffers.b.get(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

inline void memcpyAllCoresBaseline(benchmark::State& state, std::size_t bytes) {
    BufferPair buffers(bytes);
    for (auto _ : state) {
        parallelMemcpy(buffers.a.get(), buffers.b.get(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

} // namespace nl::bench
