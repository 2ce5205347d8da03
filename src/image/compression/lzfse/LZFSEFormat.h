#pragma once

// Internal to the LZFSE codec: block magics, symbol alphabets and their value tables, the header
// of a compressed block, little-endian access and the bit streams of the entropy-coded payloads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nl::lzfse::detail {

// Block magics, read as little-endian 32-bit words.
inline constexpr std::uint32_t endOfStreamMagic = 0x24787662;  // "bvx$"
inline constexpr std::uint32_t uncompressedMagic = 0x2d787662; // "bvx-"
inline constexpr std::uint32_t compressedV1Magic = 0x31787662; // "bvx1"
inline constexpr std::uint32_t compressedV2Magic = 0x32787662; // "bvx2"
inline constexpr std::uint32_t lzvnMagic = 0x6e787662;         // "bvxn"

// Alphabets and state counts of the four entropy coders: literal-run lengths (L), match lengths
// (M), match distances (D) and literal bytes.
inline constexpr int lSymbols = 20;
inline constexpr int mSymbols = 20;
inline constexpr int dSymbols = 64;
inline constexpr int literalSymbols = 256;
inline constexpr int lStates = 64;
inline constexpr int mStates = 64;
inline constexpr int dStates = 256;
inline constexpr int literalStates = 1024;
inline constexpr int frequencyCount = lSymbols + mSymbols + dSymbols + literalSymbols; // 360

// Limits of one compressed block.
inline constexpr std::uint32_t literalsPerBlock = 40000;
inline constexpr std::uint32_t matchesPerBlock = 10000;
inline constexpr std::uint32_t maxLValue = 315;
inline constexpr std::uint32_t maxMValue = 2359;
inline constexpr std::uint32_t maxDValue = 262139;

// Each L, M and D symbol stands for base + the next `extra` bits of the payload.
inline constexpr std::array<std::uint8_t, lSymbols> lExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                  0, 0, 0, 0, 0, 0, 2, 3, 5, 8};
inline constexpr std::array<std::int32_t, lSymbols> lBaseValue = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                                  10, 11, 12, 13, 14, 15, 16, 20, 28, 60};
inline constexpr std::array<std::uint8_t, mSymbols> mExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                  0, 0, 0, 0, 0, 0, 3, 5, 8, 11};
inline constexpr std::array<std::int32_t, mSymbols> mBaseValue = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                                  10, 11, 12, 13, 14, 15, 16, 24, 56, 312};

// Distances come in 16 groups of four symbols; group g has g extra bits and starts at 2^(g+2) - 4.
constexpr std::array<std::uint8_t, dSymbols> makeDExtraBits() {
    std::array<std::uint8_t, dSymbols> bits{};
    for (int s = 0; s < dSymbols; ++s)
        bits[s] = static_cast<std::uint8_t>(s / 4);
    return bits;
}
constexpr std::array<std::int32_t, dSymbols> makeDBaseValue() {
    std::array<std::int32_t, dSymbols> base{};
    for (int s = 0; s < dSymbols; ++s) {
        int group = s / 4;
        base[s] = ((1 << (group + 2)) - 4) + (s % 4) * (1 << group);
    }
    return base;
}
inline constexpr std::array<std::uint8_t, dSymbols> dExtraBits = makeDExtraBits();
inline constexpr std::array<std::int32_t, dSymbols> dBaseValue = makeDBaseValue();
static_assert(dBaseValue[63] + (1 << dExtraBits[63]) - 1 == static_cast<std::int32_t>(maxDValue));
static_assert(mBaseValue[19] + (1 << mExtraBits[19]) - 1 == static_cast<std::int32_t>(maxMValue));
static_assert(lBaseValue[19] + (1 << lExtraBits[19]) - 1 == static_cast<std::int32_t>(maxLValue));

// Sizes of the fixed parts of the block headers.
inline constexpr std::size_t v1HeaderSize = 772; // all fields plus two bytes of alignment
inline constexpr std::size_t v2FixedHeaderSize = 32;
inline constexpr std::size_t lzvnHeaderSize = 12;
inline constexpr std::size_t uncompressedHeaderSize = 8;

// The fields of a compressed block, whichever header form carried them.
struct CompressedBlockHeader {
    std::uint32_t rawBytes = 0;
    std::uint32_t literalCount = 0;
    std::uint32_t matchCount = 0;
    std::uint32_t literalPayloadBytes = 0;
    std::uint32_t lmdPayloadBytes = 0;
    std::int32_t literalBits = 0; // -7..0: minus the unused high bits of the last payload byte
    std::int32_t lmdBits = 0;
    std::array<std::uint16_t, 4> literalState{};
    std::uint16_t lState = 0;
    std::uint16_t mState = 0;
    std::uint16_t dState = 0;
    std::array<std::uint16_t, lSymbols> lFreq{};
    std::array<std::uint16_t, mSymbols> mFreq{};
    std::array<std::uint16_t, dSymbols> dFreq{};
    std::array<std::uint16_t, literalSymbols> literalFreq{};
};

inline std::uint16_t load16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v; // the program runs on little-endian machines only
}
inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store16(std::uint8_t* p, std::uint16_t v) {
    std::memcpy(p, &v, 2);
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
    std::memcpy(p, &v, 4);
}
inline void store64(std::uint8_t* p, std::uint64_t v) {
    std::memcpy(p, &v, 8);
}

// The low `n` bits of `v`, for n from 0 to 63.
[[gnu::always_inline]] inline std::uint64_t lowBits(std::uint64_t v, int n) {
    return v & ((std::uint64_t{1} << n) - 1);
}

// Writes the entropy-coded payload forwards. The decoder reads it backwards, so what is pushed
// last is read first. The caller keeps at most 64 bits pending: flush() after every 56 bits.
class ForwardBitWriter {
public:
    // `out` must have room for everything written plus 8 bytes.
    explicit ForwardBitWriter(std::uint8_t* out) : m_out(out) {}

    void push(std::uint64_t bits, int count) {
        m_accum |= bits << m_count;
        m_count += count;
    }
    // Writes the whole bytes pending; at most 7 bits stay.
    void flush() {
        store64(m_out, m_accum);
        int bytes = m_count >> 3;
        m_out += bytes;
        m_accum = bytes == 8 ? 0 : m_accum >> (bytes * 8);
        m_count &= 7;
    }
    // Writes the last partial byte; returns minus the number of unused high bits in it.
    int finish() {
        flush();
        int unused = 0;
        if (m_count > 0) {
            store64(m_out, m_accum);
            m_out += 1;
            unused = 8 - m_count;
        }
        m_accum = 0;
        m_count = 0;
        return -unused;
    }
    std::uint8_t* position() const { return m_out; }

private:
    std::uint8_t* m_out;
    std::uint64_t m_accum = 0;
    int m_count = 0;
};

// Reads an entropy-coded payload from its end towards its start, never outside [begin, end).
// Encoders may end a payload with fewer than 8 bytes (even none, when every symbol is certain):
// the reader then takes bytes from before the payload, which a sound stream never consumes, so
// `begin` is the start of the whole input rather than of the payload.
class BackwardBitReader {
public:
    // `endBits` is the header's bit count (-7..0). Returns false when fewer than 8 bytes precede
    // `end` or when stray bits stand above the announced end.
    [[gnu::always_inline]] bool init(const std::uint8_t* begin, const std::uint8_t* end, int endBits) {
        m_begin = begin;
        if (endBits < -7 || endBits > 0 || end < begin)
            return false;
        std::size_t size = static_cast<std::size_t>(end - begin);
        if (endBits != 0) {
            if (size < 8)
                return false;
            m_pos = end - 8;
            m_accum = load64(m_pos);
            m_count = 64 + endBits;
        } else {
            if (size < 7)
                return false;
            m_pos = end - 7;
            m_accum = 0;
            std::memcpy(&m_accum, m_pos, 7);
            m_count = 56;
        }
        return (m_accum >> m_count) == 0;
    }

    // True while at least 8 bytes precede the read position, so that refillFast() applies.
    [[gnu::always_inline]] bool canRefillFast() const { return m_pos - m_begin >= 8; }

    // Tops the pending bits up to at least 56 with whole bytes.
    [[gnu::always_inline]] void refillFast() {
        const int bytes = (63 - m_count) >> 3;
        // The top `bytes` bytes of the 8 before the read position; two shifts keep bytes = 0 defined.
        const std::uint64_t incoming = (load64(m_pos - 8) >> 1) >> (63 - bytes * 8);
        m_accum = (m_accum << (bytes * 8)) | incoming;
        m_pos -= bytes;
        m_count += bytes * 8;
    }

    // Tops the pending bits up to at least 56 when enough bytes remain; near the start of the
    // input it takes what is left.
    [[gnu::always_inline]] void refill() {
        if (canRefillFast()) {
            refillFast();
            return;
        }
        int bytes = (63 - m_count) >> 3;
        const std::size_t available = static_cast<std::size_t>(m_pos - m_begin);
        if (static_cast<std::size_t>(bytes) > available)
            bytes = static_cast<int>(available);
        for (int i = 0; i < bytes; ++i) {
            --m_pos;
            m_accum = (m_accum << 8) | *m_pos;
            m_count += 8;
        }
    }

    [[gnu::always_inline]] int available() const { return m_count; }

    // Consumes `count` pending bits (the caller has made sure there are) and returns them in the
    // low bits, with unspecified bits above: the caller masks. Refills shift those bits out.
    [[gnu::always_inline]] std::uint64_t take(int count) {
        m_count -= count;
        return m_accum >> m_count;
    }

private:
    const std::uint8_t* m_begin = nullptr;
    const std::uint8_t* m_pos = nullptr;
    std::uint64_t m_accum = 0;
    int m_count = 0;
};

// One decoding state of the literal coder: the symbol it yields and how to reach the next state.
struct LiteralDecoderEntry {
    std::uint8_t bits = 0; // bits to read for the next state
    std::uint8_t symbol = 0;
    std::int16_t delta = 0; // next state = delta + the bits read
    std::uint32_t mask = 0; // (1 << bits) - 1
};

// One decoding state of the L, M or D coder.
struct ValueDecoderEntry {
    std::uint8_t totalBits = 0; // state bits followed by value bits, read at once
    std::uint8_t valueBits = 0;
    std::int16_t delta = 0;
    std::int32_t base = 0;
    std::uint32_t valueMask = 0; // (1 << valueBits) - 1
    std::uint32_t stateMask = 0; // (1 << (totalBits - valueBits)) - 1
};

// One symbol of an encoder table: which state range needs how many bits, and the state offsets.
struct EncoderEntry {
    std::int16_t threshold = 0; // states at or above it emit `bits`, below it `bits` - 1
    std::int16_t bits = 0;
    std::int16_t deltaHigh = 0;
    std::int16_t deltaLow = 0;
};

// Build the tables of a coder with `states` states (a power of two) from the symbol frequencies.
// The decoder builders return false when the frequencies add up to more than `states`; states
// beyond the sum stay valid (symbol 0, next state 0).
bool buildLiteralDecoder(int states, const std::uint16_t* freq, int symbols, LiteralDecoderEntry* table);
bool buildValueDecoder(int states, const std::uint16_t* freq, int symbols, const std::uint8_t* extraBits,
                       const std::int32_t* baseValue, ValueDecoderEntry* table);
// Frequencies must add up to exactly `states`.
void buildEncoder(int states, const std::uint16_t* freq, int symbols, EncoderEntry* table);

// Scales symbol counts to frequencies that add up to `states`, every used symbol keeping at
// least 1. All counts 0 gives all frequencies 0.
void normalizeFrequencies(const std::uint32_t* counts, int symbols, int states, std::uint16_t* freq);

// The packed code of frequency values in a v2 header (2 to 14 bits per value, least significant
// bit first).
int decodeFrequency(std::uint32_t bits, int* length);
std::uint32_t encodeFrequency(int value, int* length);

} // namespace nl::lzfse::detail
