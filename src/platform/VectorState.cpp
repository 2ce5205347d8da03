#include "platform/VectorState.h"

#include <atomic>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nl {

namespace {

#if defined(__x86_64__)
// Not inlined: callers never keep 256-bit values in registers across a call, so clearing the
// upper halves here cannot disturb them.
__attribute__((target("avx"), noinline)) void zeroUpper() {
    _mm256_zeroupper();
}
#endif

std::atomic<bool> refused{false};

} // namespace

bool vectorExtensionUsable(VectorExtension extension) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    static const bool avx512f = __builtin_cpu_supports("avx512f");
    static const bool avx512bw = avx512f && __builtin_cpu_supports("avx512bw");
    if (refused.load(std::memory_order_relaxed))
        return false;
    switch (extension) {
    case VectorExtension::avx2:
        return avx2;
    case VectorExtension::avx512f:
        return avx512f;
    case VectorExtension::avx512bw:
        return avx512bw;
    }
#else
    (void)extension;
#endif
    return false;
}

void refuseWideVectorPaths(bool refuse) {
    refused.store(refuse, std::memory_order_relaxed);
}

void clearUpperVectorState() {
#if defined(__x86_64__)
    static const bool avx = __builtin_cpu_supports("avx");
    if (avx)
        zeroUpper();
#endif
}

} // namespace nl
