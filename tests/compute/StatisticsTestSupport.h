#pragma once

// Providers of small textures from float vectors, for the statistics and filter tests.

#include "compute/NLCContext.h"
#include "compute/NLCDataTextureProvider.h"
#include "image/SampleValues.h"
#include "support/ExpectedAssertions.h"

#include <bit>
#include <span>
#include <vector>

#include <gtest/gtest.h>

namespace nl::test {

// A texture of the format from row-packed floats (one per texel for R32Float, four for
// RGBA32Float).
inline std::shared_ptr<NLCDataTextureProvider> floatProvider(const std::vector<float>& values,
                                                             device::PixelFormat format, std::uint64_t width,
                                                             std::uint64_t height) {
    auto provider = NLCDataTextureProvider::initWithContext(
        NLCContext::sharedContext(), std::as_bytes(std::span(values)), format, width, height);
    EXPECT_OK(provider);
    return provider ? *provider : nullptr;
}

inline std::shared_ptr<NLCDataTextureProvider> grayProvider(const std::vector<float>& values,
                                                            std::uint64_t width, std::uint64_t height) {
    return floatProvider(values, device::PixelFormat::R32Float, width, height);
}

inline std::shared_ptr<NLCDataTextureProvider> colourProvider(const std::vector<float>& values,
                                                              std::uint64_t width, std::uint64_t height) {
    return floatProvider(values, device::PixelFormat::RGBA32Float, width, height);
}

inline bool isPattern(float v) {
    return std::bit_cast<std::uint32_t>(v) == kNoDataPattern;
}

} // namespace nl::test
