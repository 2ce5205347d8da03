#pragma once

// Internal to the LZFSE codec: the decoder of LZVN payloads ("bvxn" blocks).

#include "image/compression/lzfse/LZFSE.h"

#include <cstdint>
#include <expected>

namespace nl::lzfse::detail {

// Decodes the LZVN payload [src, srcEnd) into exactly [out, blockEnd). Matches may reach back to
// `outputBegin`, the start of everything decoded so far.
[[nodiscard]] std::expected<void, Status> decodeLZVN(const std::uint8_t* src, const std::uint8_t* srcEnd,
                                                     std::uint8_t* outputBegin, std::uint8_t* out,
                                                     std::uint8_t* blockEnd);

} // namespace nl::lzfse::detail
