// The upper halves of the AVX registers that a library leaves in use are released again, so
// that SSE arithmetic after it runs at full speed. The state is read with XGETBV(1) (the
// components in use) where the processor has it; elsewhere there is nothing to check.

#include "platform/Dispatch.h"
#include "platform/VectorState.h"

#include <atomic>

#include <gtest/gtest.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace nl {
namespace {

#if defined(__x86_64__)
bool canReadState() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __builtin_cpu_supports("avx") && __get_cpuid_count(0xD, 1, &a, &b, &c, &d) && (a & 4) != 0;
}

// Bit 2 of XGETBV(1): the upper halves of the 256-bit registers are in use.
bool upperHalvesInUse() {
    unsigned low = 0, high = 0;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(1));
    return (low & 4) != 0;
}

// A 256-bit register written and left without vzeroupper, as those libraries do (the compiler
// would close a function of its own that used it).
void dirtyUpperHalves() {
    asm volatile("vpcmpeqd %%ymm15, %%ymm15, %%ymm15" ::: "xmm15");
}
#endif

TEST(VectorStateTest, UpperHalvesAreReleased) {
#if defined(__x86_64__)
    if (!canReadState())
        GTEST_SKIP() << "the processor does not report its vector state";
    dirtyUpperHalves();
    ASSERT_TRUE(upperHalvesInUse());
    clearUpperVectorState();
    EXPECT_FALSE(upperHalvesInUse());

    // A parallel loop starts each of its threads clean.
    dirtyUpperHalves();
    std::atomic<int> dirty{0};
    dispatch::concurrentPerform(64, [&](std::size_t) {
        if (upperHalvesInUse())
            ++dirty;
    });
    EXPECT_EQ(dirty.load(), 0);
#else
    clearUpperVectorState();
    GTEST_SKIP() << "no AVX registers on this processor";
#endif
}

} // namespace
} // namespace nl
