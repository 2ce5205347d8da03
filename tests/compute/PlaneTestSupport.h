#pragma once

// Helpers of the calibration, correction, surface and stack filter tests: textures made from
// float planes, the validity of read-back samples, and a small seeded random source.

#include "compute/NLCContext.h"
#include "compute/NLCDataTextureProvider.h"
#include "compute/NLCTextureFilter.h"
#include "image/SampleValues.h"

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace nl::test {

// A texture of `lanes` floats per pixel (1: R32Float, 4: RGBA32Float) from packed rows.
inline device::TexturePtr planeTexture(const std::shared_ptr<NLCContext>& context, std::uint64_t width,
                                        std::uint64_t height, const std::vector<float>& values,
                                        int lanes = 1) {
    EXPECT_EQ(values.size(), width * height * std::uint64_t(lanes));
    const auto bytes = std::as_bytes(std::span(values));
    auto texture = NLCDataTextureProvider::newTextureWithContext(
        *context, bytes, lanes == 4 ? device::PixelFormat::RGBA32Float : device::PixelFormat::R32Float,
        width, height);
    EXPECT_TRUE(texture) << (texture ? "" : texture.error().localizedDescription().toStdString());
    return texture ? *texture : nullptr;
}

inline NLCTextureProviderPtr planeProvider(const std::shared_ptr<NLCContext>& context, std::uint64_t width,
                                           std::uint64_t height, const std::vector<float>& values,
                                           int lanes = 1) {
    return std::make_shared<NLCSimpleTextureProvider>(planeTexture(context, width, height, values, lanes));
}

// The filter's output as floats (rows packed); fails the test when the pass failed.
inline std::vector<float> filterOutput(NLCTextureFilter& filter) {
    const auto texture = filter.texture();
    EXPECT_FALSE(filter.error()) << filter.error()->localizedDescription().toStdString();
    if (!texture)
        return {};
    const std::uint64_t lanes = device::bytesPerPixel(texture->pixelFormat()) / 4;
    std::vector<float> values(texture->width() * texture->height() * lanes);
    EXPECT_TRUE(texture->getBytes(values.data(), texture->width() * lanes * 4,
                                  {0, 0, texture->width(), texture->height()}));
    return values;
}

inline std::vector<float> uniformPlane(std::mt19937_64& random, std::size_t count, float lo, float hi) {
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> values(count);
    for (float& v : values)
        v = d(random);
    return values;
}

} // namespace nl::test
