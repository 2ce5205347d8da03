#include "platform/VectorState.h"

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

} // namespace

void clearUpperVectorState() {
#if defined(__x86_64__)
    static const bool avx = __builtin_cpu_supports("avx");
    if (avx)
        zeroUpper();
#endif
}

} // namespace nl
