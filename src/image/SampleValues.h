#pragma once

// The special sample values of float planes: the absent value 2^97 (no saturation level, an
// invalid sample in statistics), the bit pattern of never-written storage, and the rule that
// tells valid samples from invalid ones. Plain constants and inline functions for any thread.

#include <bit>
#include <cmath>
#include <cstdint>

namespace nl {

// 2^97: marks an absent value (no saturation level). The largest valid sample magnitude.
inline constexpr float kAbsentSample = 0x1p97f;

// The word that fills storage that was never written (as a float about -5.965414e29).
inline constexpr std::uint32_t kNoDataPattern = 0xF0F0F0F0u;
// The word the pixel display shows as "!".
inline constexpr std::uint32_t kMarkedPattern = 0xF1F1F1F1u;

inline constexpr float noDataSample() {
    return std::bit_cast<float>(kNoDataPattern);
}

// A sample is valid when its magnitude is at most 2^97: NaN, the infinities, larger magnitudes
// and the no-data pattern are invalid. Written without a branch so loops over it vectorise.
inline bool isValidSample(float v) {
    return std::fabs(v) <= kAbsentSample;
}

inline bool isNoDataSample(float v) {
    return std::bit_cast<std::uint32_t>(v) == kNoDataPattern;
}

} // namespace nl
