// The LZFSE stream decoder.
//
// A compressed block ("bvx1" or "bvx2") holds n_raw_bytes of output as two entropy-coded payloads
// read backwards: first the literal bytes, coded by four interleaved states, then the triples
// (L, M, D): copy L literals, then M bytes from D bytes back (D = 0 repeats the block's previous
// distance; a block starts with none, and every triple's distance is checked, with or without a
// match). The v1 header stores every field and frequency plainly; the v2 header packs the
// fields into three 64-bit words and the frequencies into a variable-length code.

#include "image/compression/lzfse/LZCopy.h"
#include "image/compression/lzfse/LZFSE.h"
#include "image/compression/lzfse/LZFSEFormat.h"
#include "image/compression/lzfse/LZVN.h"

#include <memory>
#include <vector>

namespace nl::lzfse {

using namespace detail;

namespace {

using Result = std::expected<void, Status>;

// The per-call scratch memory of compressed blocks, made at the first such block.
struct DecoderTables {
    LiteralDecoderEntry literal[literalStates];
    ValueDecoderEntry l[lStates];
    ValueDecoderEntry m[mStates];
    ValueDecoderEntry d[dStates];
    std::uint8_t literals[literalsPerBlock + 64];
};

void parseV1Header(const std::uint8_t* p, CompressedBlockHeader& h) {
    h.rawBytes = load32(p + 4);
    // p + 8 holds the total payload size, which the two sizes below already give.
    h.literalCount = load32(p + 12);
    h.matchCount = load32(p + 16);
    h.literalPayloadBytes = load32(p + 20);
    h.lmdPayloadBytes = load32(p + 24);
    h.literalBits = static_cast<std::int32_t>(load32(p + 28));
    for (int i = 0; i < 4; ++i)
        h.literalState[i] = load16(p + 32 + 2 * i);
    h.lmdBits = static_cast<std::int32_t>(load32(p + 40));
    h.lState = load16(p + 44);
    h.mState = load16(p + 46);
    h.dState = load16(p + 48);
    const std::uint8_t* f = p + 50;
    auto readTable = [&f](auto& table) {
        for (auto& value : table) {
            value = load16(f);
            f += 2;
        }
    };
    readTable(h.lFreq);
    readTable(h.mFreq);
    readTable(h.dFreq);
    readTable(h.literalFreq);
}

// `size` is the whole header with its frequency code; the caller has checked that it is present.
Result parseV2Header(const std::uint8_t* p, std::size_t size, CompressedBlockHeader& h) {
    h.rawBytes = load32(p + 4);
    const std::uint64_t f0 = load64(p + 8);
    const std::uint64_t f1 = load64(p + 16);
    const std::uint64_t f2 = load64(p + 24);
    h.literalCount = static_cast<std::uint32_t>(f0 & 0xfffff);
    h.literalPayloadBytes = static_cast<std::uint32_t>((f0 >> 20) & 0xfffff);
    h.matchCount = static_cast<std::uint32_t>((f0 >> 40) & 0xfffff);
    h.literalBits = static_cast<std::int32_t>((f0 >> 60) & 7) - 7;
    for (int i = 0; i < 4; ++i)
        h.literalState[i] = static_cast<std::uint16_t>((f1 >> (10 * i)) & 0x3ff);
    h.lmdPayloadBytes = static_cast<std::uint32_t>((f1 >> 40) & 0xfffff);
    h.lmdBits = static_cast<std::int32_t>((f1 >> 60) & 7) - 7;
    h.lState = static_cast<std::uint16_t>((f2 >> 32) & 0x3ff);
    h.mState = static_cast<std::uint16_t>((f2 >> 42) & 0x3ff);
    h.dState = static_cast<std::uint16_t>((f2 >> 52) & 0x3ff);

    const std::uint8_t* src = p + v2FixedHeaderSize;
    const std::uint8_t* end = p + size;
    std::uint32_t accum = 0;
    int count = 0;
    std::uint16_t* tables[] = {h.lFreq.data(), h.mFreq.data(), h.dFreq.data(), h.literalFreq.data()};
    const int sizes[] = {lSymbols, mSymbols, dSymbols, literalSymbols};
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < sizes[t]; ++i) {
            while (count <= 24 && src < end) {
                accum |= std::uint32_t{*src++} << count;
                count += 8;
            }
            int length = 0;
            const int value = decodeFrequency(accum, &length);
            if (length > count)
                return std::unexpected(Status::malformed);
            tables[t][i] = static_cast<std::uint16_t>(value);
            accum >>= length;
            count -= length;
        }
    }
    return {};
}

[[gnu::always_inline]] inline void decodeLiteral(BackwardBitReader& in, int& state,
                                                 const LiteralDecoderEntry* table, std::uint8_t& literal) {
    const LiteralDecoderEntry e = table[state];
    literal = e.symbol;
    state = (e.delta + static_cast<int>(in.take(e.bits) & e.mask)) & (literalStates - 1);
}

[[gnu::always_inline]] inline bool decodeLiteralChecked(BackwardBitReader& in, int& state,
                                                        const LiteralDecoderEntry* table,
                                                        std::uint8_t& literal) {
    if (table[state].bits > in.available())
        return false;
    decodeLiteral(in, state, table, literal);
    return true;
}

[[gnu::always_inline]] inline std::size_t decodeValue(BackwardBitReader& in, int& state,
                                                      const ValueDecoderEntry& e, int states) {
    const std::uint64_t bits = in.take(e.totalBits);
    state = (e.delta + static_cast<int>((bits >> e.valueBits) & e.stateMask)) & (states - 1);
    return static_cast<std::size_t>(e.base) + static_cast<std::size_t>(bits & e.valueMask);
}

// Decodes `groups` groups of four literals into `lit`, the four states taking turns. Kept apart
// from the triples so that the compiler keeps the states and the reader in registers.
[[gnu::noinline]] bool decodeLiterals(BackwardBitReader in, const std::array<std::uint16_t, 4>& states,
                                      const LiteralDecoderEntry* table, std::uint32_t groups,
                                      std::uint8_t* lit) {
    int s0 = states[0], s1 = states[1], s2 = states[2], s3 = states[3];
    std::uint32_t g = 0;
    // At most 4 x 10 bits per group: a fast refill always leaves enough.
    for (; g < groups && in.canRefillFast(); ++g, lit += 4) {
        in.refillFast();
        decodeLiteral(in, s0, table, lit[0]);
        decodeLiteral(in, s1, table, lit[1]);
        decodeLiteral(in, s2, table, lit[2]);
        decodeLiteral(in, s3, table, lit[3]);
    }
    // Near the start of the input the bits may run out.
    for (; g < groups; ++g, lit += 4) {
        in.refill();
        if (!decodeLiteralChecked(in, s0, table, lit[0]) || !decodeLiteralChecked(in, s1, table, lit[1]) ||
            !decodeLiteralChecked(in, s2, table, lit[2]) || !decodeLiteralChecked(in, s3, table, lit[3]))
            return false;
    }
    return true;
}

// Decodes the triples into [out, blockEnd), taking literals from [lit, literalEnd). Matches may
// reach back to `outputBegin`.
[[gnu::noinline]] Result decodeTriples(BackwardBitReader in, const CompressedBlockHeader& h,
                                       const DecoderTables& t, const std::uint8_t* lit,
                                       const std::uint8_t* literalEnd, std::uint8_t* outputBegin,
                                       std::uint8_t* out, std::uint8_t* blockEnd, bool strict) {
    // Few live values, so that they all stay in registers: one table base, a count down.
    int lState = h.lState, mState = h.mState, dState = h.dState;
    std::size_t distance = 0; // none yet in this block
    for (std::uint32_t remaining = h.matchCount; remaining > 0; --remaining) {
        // At most 14 + 17 + 23 bits per triple: only the slow refill near the start may fall short.
        if (in.canRefillFast()) {
            in.refillFast();
        } else {
            in.refill();
            if (t.l[lState].totalBits + t.m[mState].totalBits + t.d[dState].totalBits > in.available())
                return std::unexpected(Status::malformed);
        }
        const std::size_t literals = decodeValue(in, lState, t.l[lState], lStates);
        const std::size_t match = decodeValue(in, mState, t.m[mState], mStates);
        const std::size_t newDistance = decodeValue(in, dState, t.d[dState], dStates);
        distance = newDistance != 0 ? newDistance : distance;

        // L <= 315 and M <= 2359 by their value tables, so the sums cannot wrap.
        if (literals > static_cast<std::size_t>(literalEnd - lit) ||
            literals + match > static_cast<std::size_t>(blockEnd - out))
            return std::unexpected(Status::malformed);
        if (literals + match == 0 && remaining != 1)
            return std::unexpected(Status::malformed); // only the last triple may be empty
        // 1 <= D <= the bytes written before the match, on every triple (D - 1 wraps for D = 0).
        if (distance - 1 >= static_cast<std::size_t>(out + literals - outputBegin)) [[unlikely]] {
            if (strict || distance != 0 || match != 0)
                return std::unexpected(Status::malformed);
        }
        copyLiterals(out, lit, literals, blockEnd, true);
        out += literals;
        lit += literals;
        if (match > 0) {
            copyMatch(out, distance, match, blockEnd);
            out += match;
        }
    }
    if (out != blockEnd)
        return std::unexpected(Status::malformed);
    return {};
}

// Decodes one compressed block whose payloads start at `payload` into [out, out + rawBytes).
// `inputBegin` is the start of the whole input, the lowest byte the bit readers may touch.
Result decodeCompressedBlock(const CompressedBlockHeader& h, const std::uint8_t* inputBegin,
                             const std::uint8_t* payload, std::uint8_t* outputBegin, std::uint8_t* out,
                             DecoderTables& t, bool strict) {
    if (h.literalCount > literalsPerBlock)
        return std::unexpected(Status::malformed);
    for (std::uint16_t s : h.literalState)
        if (s >= literalStates)
            return std::unexpected(Status::malformed);
    if (h.lState >= lStates || h.mState >= mStates || h.dState >= dStates)
        return std::unexpected(Status::malformed);
    if (!buildLiteralDecoder(literalStates, h.literalFreq.data(), literalSymbols, t.literal) ||
        !buildValueDecoder(lStates, h.lFreq.data(), lSymbols, lExtraBits.data(), lBaseValue.data(), t.l) ||
        !buildValueDecoder(mStates, h.mFreq.data(), mSymbols, mExtraBits.data(), mBaseValue.data(), t.m) ||
        !buildValueDecoder(dStates, h.dFreq.data(), dSymbols, dExtraBits.data(), dBaseValue.data(), t.d))
        return std::unexpected(Status::malformed);

    const std::uint8_t* lmdPayload = payload + h.literalPayloadBytes;
    BackwardBitReader literalsIn;
    if (!literalsIn.init(inputBegin, lmdPayload, h.literalBits))
        return std::unexpected(Status::malformed);
    const std::uint32_t groups = (h.literalCount + 3) / 4;
    if (!decodeLiterals(literalsIn, h.literalState, t.literal, groups, t.literals))
        return std::unexpected(Status::malformed);

    BackwardBitReader triplesIn;
    if (!triplesIn.init(inputBegin, lmdPayload + h.lmdPayloadBytes, h.lmdBits))
        return std::unexpected(Status::malformed);
    return decodeTriples(triplesIn, h, t, t.literals, t.literals + 4 * std::size_t{groups}, outputBegin, out,
                         out + h.rawBytes, strict);
}

} // namespace

namespace {

// Decodes blocks from the start of `srcSpan` into `dstSpan` until the closing block, or, with
// `wholeSource`, also until the source ends exactly after a block (a stretch of a stream). No
// match reaches before the start of `dstSpan`.
std::expected<std::size_t, Status> decodeBlocks(std::span<std::uint8_t> dstSpan,
                                                std::span<const std::uint8_t> srcSpan, bool strict,
                                                bool wholeSource) {
    const std::uint8_t* src = srcSpan.data();
    const std::uint8_t* const srcEnd = src + srcSpan.size();
    std::uint8_t* const dst = dstSpan.data();
    std::uint8_t* out = dst;
    std::uint8_t* const dstEnd = dst + dstSpan.size();
    std::unique_ptr<DecoderTables> tables;

    for (;;) {
        const std::size_t remaining = static_cast<std::size_t>(srcEnd - src);
        if (remaining == 0 && wholeSource)
            return static_cast<std::size_t>(out - dst);
        if (remaining < 4)
            return std::unexpected(Status::truncated);
        const std::uint32_t magic = load32(src);
        const std::size_t room = static_cast<std::size_t>(dstEnd - out);

        if (magic == endOfStreamMagic)
            return static_cast<std::size_t>(out - dst);

        if (magic == uncompressedMagic) {
            if (remaining < uncompressedHeaderSize)
                return std::unexpected(Status::truncated);
            const std::size_t size = load32(src + 4);
            src += uncompressedHeaderSize;
            if (size > remaining - uncompressedHeaderSize)
                return std::unexpected(Status::truncated);
            if (size > room)
                return std::unexpected(Status::outputTooSmall);
            if (size > 0)
                std::memcpy(out, src, size);
            src += size;
            out += size;
            continue;
        }

        if (magic == lzvnMagic) {
            if (remaining < lzvnHeaderSize)
                return std::unexpected(Status::truncated);
            const std::size_t rawBytes = load32(src + 4);
            const std::size_t payloadBytes = load32(src + 8);
            src += lzvnHeaderSize;
            if (payloadBytes > remaining - lzvnHeaderSize)
                return std::unexpected(Status::truncated);
            if (rawBytes > room)
                return std::unexpected(Status::outputTooSmall);
            if (auto r = decodeLZVN(src, src + payloadBytes, dst, out, out + rawBytes); !r)
                return std::unexpected(r.error());
            src += payloadBytes;
            out += rawBytes;
            continue;
        }

        CompressedBlockHeader header;
        std::size_t headerSize = 0;
        if (magic == compressedV1Magic) {
            if (remaining < v1HeaderSize)
                return std::unexpected(Status::truncated);
            headerSize = v1HeaderSize;
            parseV1Header(src, header);
        } else if (magic == compressedV2Magic) {
            if (remaining < v2FixedHeaderSize)
                return std::unexpected(Status::truncated);
            headerSize = static_cast<std::uint32_t>(load64(src + 24));
            if (headerSize < v2FixedHeaderSize)
                return std::unexpected(Status::malformed);
            if (headerSize > remaining)
                return std::unexpected(Status::truncated);
            if (auto r = parseV2Header(src, headerSize, header); !r)
                return std::unexpected(r.error());
        } else {
            return std::unexpected(Status::malformed);
        }
        const std::uint64_t payloadBytes = std::uint64_t{header.literalPayloadBytes} + header.lmdPayloadBytes;
        if (payloadBytes > remaining - headerSize)
            return std::unexpected(Status::truncated);
        if (header.rawBytes > room)
            return std::unexpected(Status::outputTooSmall);
        if (!tables)
            tables = std::make_unique<DecoderTables>();
        if (auto r =
                decodeCompressedBlock(header, srcSpan.data(), src + headerSize, dst, out, *tables, strict);
            !r)
            return std::unexpected(r.error());
        src += headerSize + payloadBytes;
        out += header.rawBytes;
    }
}

} // namespace

std::expected<std::size_t, Status> decode(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
                                          Conformance conformance) {
    return decodeBlocks(dst, src, conformance == Conformance::strict, false);
}

std::vector<Stretch> stretches(std::span<const std::uint8_t> srcSpan, std::size_t stretchLength) {
    const std::vector<Stretch> whole{{0, srcSpan.size(), 0, 0}};
    if (stretchLength == 0)
        return whole;
    std::vector<Stretch> result{{0, 0, 0, 0}};
    const std::uint8_t* const begin = srcSpan.data();
    const std::uint8_t* src = begin;
    const std::uint8_t* const srcEnd = begin + srcSpan.size();
    std::size_t out = 0;
    for (;;) {
        const std::size_t remaining = static_cast<std::size_t>(srcEnd - src);
        if (remaining < 4)
            return whole;
        const std::uint32_t magic = load32(src);
        if (magic == endOfStreamMagic)
            break;
        // A block that starts a new stretch.
        if (out > result.back().dstBegin && out % stretchLength == 0) {
            result.back().srcEnd = static_cast<std::size_t>(src - begin);
            result.back().dstEnd = out;
            result.push_back({static_cast<std::size_t>(src - begin), 0, out, 0});
        }
        std::uint64_t blockBytes = 0;
        std::uint64_t rawBytes = 0;
        if (magic == uncompressedMagic) {
            if (remaining < uncompressedHeaderSize)
                return whole;
            rawBytes = load32(src + 4);
            blockBytes = uncompressedHeaderSize + rawBytes;
        } else if (magic == lzvnMagic) {
            if (remaining < lzvnHeaderSize)
                return whole;
            rawBytes = load32(src + 4);
            blockBytes = lzvnHeaderSize + std::uint64_t{load32(src + 8)};
        } else {
            CompressedBlockHeader header;
            std::size_t headerSize = 0;
            if (magic == compressedV1Magic) {
                if (remaining < v1HeaderSize)
                    return whole;
                headerSize = v1HeaderSize;
                parseV1Header(src, header);
            } else if (magic == compressedV2Magic) {
                if (remaining < v2FixedHeaderSize)
                    return whole;
                headerSize = static_cast<std::uint32_t>(load64(src + 24));
                if (headerSize < v2FixedHeaderSize || headerSize > remaining ||
                    !parseV2Header(src, headerSize, header))
                    return whole;
            } else {
                return whole;
            }
            rawBytes = header.rawBytes;
            blockBytes = headerSize + std::uint64_t{header.literalPayloadBytes} + header.lmdPayloadBytes;
        }
        if (blockBytes > remaining)
            return whole;
        src += blockBytes;
        out += rawBytes;
    }
    result.back().srcEnd = static_cast<std::size_t>(src - begin);
    result.back().dstEnd = out;
    return result.size() > 1 ? result : whole;
}

std::expected<std::size_t, Status> decodeStretch(std::span<std::uint8_t> dst,
                                                 std::span<const std::uint8_t> src, Conformance conformance) {
    auto decoded = decodeBlocks(dst, src, conformance == Conformance::strict, true);
    if (decoded && *decoded != dst.size())
        return std::unexpected(Status::malformed);
    return decoded;
}

const char* statusText(Status status) {
    switch (status) {
    case Status::outputTooSmall:
        return "output buffer too small";
    case Status::truncated:
        return "truncated stream";
    case Status::malformed:
        return "malformed stream";
    }
    return "unknown status";
}

} // namespace nl::lzfse
