// The LZVN decoder. An LZVN payload is a sequence of opcodes; each may carry literal bytes that
// follow it and a match to copy from the output already written. By the opcode's bits
// (L = literal count, M = match length, D = distance):
//
//   LLMMMDDD DDDDDDDD            small distance: L 0-3, M 3-10, D 11 bits
//   101LLMMM DDDDDDMM DDDDDDDD   medium distance: L 0-3, M 3-34, D 14 bits
//   LLMMM111 DDDDDDDD DDDDDDDD   large distance: L 0-3, M 3-10, D 16 bits
//   LLMMM110                     previous distance: L 1-3, M 3-10
//   1111MMMM / 11110000 MMMMMMMM match at the previous distance: M 1-15 / 16-271
//   1110LLLL / 11100000 LLLLLLLL literals only: L 1-15 / 16-271
//   00000110 + 7 bytes           end of payload
//   00001110, 00010110           no operation
//
// The remaining opcodes (00011110 to 00111110 in steps of 8, 0111xxxx, 1101xxxx) are undefined.

#include "image/compression/lzfse/LZCopy.h"
#include "image/compression/lzfse/LZFSEFormat.h"
#include "image/compression/lzfse/LZVN.h"

namespace nl::lzfse::detail {

std::expected<void, Status> decodeLZVN(const std::uint8_t* src, const std::uint8_t* srcEnd,
                                       std::uint8_t* outputBegin, std::uint8_t* out, std::uint8_t* blockEnd) {
    std::size_t distance = 0;
    bool ended = false;
    while (src < srcEnd) {
        const std::uint8_t op = *src;
        const std::size_t remaining = static_cast<std::size_t>(srcEnd - src);
        std::size_t literals = 0;
        std::size_t match = 0;

        if (op >= 0xf0) { // match at the previous distance
            if (op == 0xf0) {
                if (remaining < 2)
                    return std::unexpected(Status::truncated);
                match = 16 + std::size_t{src[1]};
                src += 2;
            } else {
                match = op & 0x0f;
                src += 1;
            }
        } else if (op >= 0xe0) { // literals only
            if (op == 0xe0) {
                if (remaining < 2)
                    return std::unexpected(Status::truncated);
                literals = 16 + std::size_t{src[1]};
                src += 2;
            } else {
                literals = op & 0x0f;
                src += 1;
            }
        } else if (op >= 0xd0 || (op >= 0x70 && op < 0x80)) {
            return std::unexpected(Status::malformed);
        } else if (op >= 0xa0 && op < 0xc0) { // medium distance
            if (remaining < 3)
                return std::unexpected(Status::truncated);
            const std::uint16_t word = load16(src + 1);
            literals = (op >> 3) & 3;
            match = ((std::size_t{op & 7u} << 2) | (word & 3u)) + 3;
            distance = word >> 2;
            src += 3;
        } else {
            literals = op >> 6;
            match = ((op >> 3) & 7u) + 3;
            const unsigned low = op & 7u;
            if (low == 6) {
                if (literals == 0) {
                    if (op == 0x06) { // end of payload (followed by seven padding bytes)
                        ended = true;
                        break;
                    }
                    if (op == 0x0e || op == 0x16) {
                        src += 1;
                        continue;
                    }
                    return std::unexpected(Status::malformed);
                }
                src += 1; // previous distance
            } else if (low == 7) {
                if (remaining < 3)
                    return std::unexpected(Status::truncated);
                distance = load16(src + 1);
                src += 3;
            } else {
                if (remaining < 2)
                    return std::unexpected(Status::truncated);
                distance = (std::size_t{low} << 8) | src[1];
                src += 2;
            }
        }

        if (literals > 0) {
            const std::size_t available = static_cast<std::size_t>(srcEnd - src);
            if (literals > available)
                return std::unexpected(Status::truncated);
            if (literals > static_cast<std::size_t>(blockEnd - out))
                return std::unexpected(Status::malformed);
            copyLiterals(out, src, literals, blockEnd, available >= 32);
            src += literals;
            out += literals;
        }
        if (match > 0) {
            if (distance == 0 || distance > static_cast<std::size_t>(out - outputBegin))
                return std::unexpected(Status::malformed);
            if (match > static_cast<std::size_t>(blockEnd - out))
                return std::unexpected(Status::malformed);
            copyMatch(out, distance, match, blockEnd);
            out += match;
        }
    }
    if (out != blockEnd)
        return std::unexpected(ended ? Status::malformed : Status::truncated);
    return {};
}

} // namespace nl::lzfse::detail
