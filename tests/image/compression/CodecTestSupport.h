#pragma once

// Inputs shared by the codec tests: reproducible random (incompressible) bytes from a seed.

#include <cstdint>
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

} // namespace nl::test
