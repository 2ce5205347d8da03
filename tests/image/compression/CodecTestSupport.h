#pragma once

// Inputs shared by the codec tests: reproducible random (incompressible) bytes, English-like text
// and sky planes of 32-bit floats, plain or byte-shuffled as the "+sh" codecs store them.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace nl::test {

inline std::vector<std::uint8_t> randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> data(size);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(random());
    return data;
}

inline std::vector<std::uint8_t> englishText(std::size_t size) {
    static const char* words[] = {"the ",  "star ",   "field ", "of ",    "a ",
                                  "dark ", "nebula ", "shows ", "faint ", "light ",
                                  "over ", "moon ",   "and ",   "comet ", "tail\n"};
    std::mt19937 random(11);
    std::vector<std::uint8_t> data;
    while (data.size() < size) {
        const char* word = words[random() % std::size(words)];
        data.insert(data.end(), word, word + std::strlen(word));
    }
    data.resize(size);
    return data;
}

// How the samples of a sky plane are stored.
enum class SkyScale {
    levels,     // whole 16-bit levels, as a camera delivers them
    normalized, // levels / 65535: values in [0, 1] that fill the mantissa
};

// A sky plane as little-endian float bytes: a sloped background with noise and a bright star
// near (40, 30).
inline std::vector<std::uint8_t> skyFloats(std::size_t width, std::size_t height, SkyScale scale,
                                           unsigned seed = 5) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 9.0f);
    std::vector<float> plane(width * height);
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x) {
            float v = 900.0f + 0.2f * float(x) + 0.1f * float(y) + noise(random);
            const float dx = float(x) - 40.0f, dy = float(y) - 30.0f;
            v += 20000.0f * std::exp(-(dx * dx + dy * dy) / 8.0f);
            v = std::round(std::clamp(v, 0.0f, 65535.0f));
            plane[y * width + x] = scale == SkyScale::levels ? v : v / 65535.0f;
        }
    std::vector<std::uint8_t> data(plane.size() * 4);
    if (!data.empty())
        std::memcpy(data.data(), plane.data(), data.size());
    return data;
}

// The byte shuffle of the "+sh" codecs: byte i of every item, for i from 0 to itemSize - 1,
// then the trailing bytes that fill no item.
inline std::vector<std::uint8_t> shuffledBytes(const std::vector<std::uint8_t>& plain, std::size_t itemSize) {
    std::vector<std::uint8_t> data(plain);
    const std::size_t n = plain.size() / itemSize;
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < itemSize; ++i)
            data[i * n + j] = plain[j * itemSize + i];
    return data;
}

} // namespace nl::test
