// The LZFSE stream encoder.
//
// A greedy hash-row match finder parses the whole input into (L, M, D) triples: L literal bytes, then a
// match of M bytes from D bytes back. The triples are grouped into compressed blocks of at most 10,000
// triples and 40,000 literals; each block is entropy-coded and written as a "bvx2" block when that saves at
// least the 8 bytes of a stored block header, otherwise its bytes join a run of stored bytes written as one
// "bvx-" block. Matches may reach into earlier blocks of either kind, since the decoder keeps all output.

#include "image/compression/lzfse/LZFSE.h"
#include "image/compression/lzfse/LZFSEFormat.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <vector>

namespace nl::lzfse {

using namespace detail;

namespace {

constexpr std::size_t minMatch = 4;
// Positions are hashed by their next five bytes: on image data a four-byte hash fills the rows
// with short matches, so the search reaches fewer of the long ones.
constexpr std::size_t hashedBytes = 5;
// Longer runs continue as further matches at the same distance.
constexpr std::size_t maxMatchLength = std::size_t{1} << 16;
// The match finder keeps, for each hash bucket, a row of the last positions that fell in it,
// newest first: a search reads one row (one cache line, fetched ahead of time) and compares the
// candidates whose tags match, instead of walking a chain whose every step waits on a load from
// a random place in a megabyte of tables, as a chain did (those loads were most of the search).
// A row holds what the first steps of a chain walk reached.
constexpr std::size_t rowEntries = 4;
// Buckets: up to 2^16 rows of 16 bytes (1 MiB), fewer for short inputs.
constexpr int maxRowBits = 16;
// The match finder stores positions relative to the start of a segment of at most this many bytes
// (plus one match), so that 24 bits hold them for inputs of any size; the other 8 bits of a table
// entry hold a tag of the position's hash (below).
constexpr std::size_t segmentSize = std::size_t{1} << 23;
static_assert(segmentSize + (std::size_t{1} << 16) < (std::size_t{1} << 24) - 1);
// A table entry: the position relative to the segment in the high 24 bits, a tag of its bytes in
// the low 8. Most candidates a row holds share only the hash's bucket with the position searched
// (their bytes differ); their tags tell them apart 255 times in 256 without reading the input at
// their places. An empty entry names a position further back than any distance.
using Entry = std::uint32_t;
constexpr Entry noEntry = 0xffffffffu;
constexpr std::size_t goodEnoughMatch = 256;
// Of a match's positions, at most this many after its start and before its end are hashed.
constexpr std::size_t insertedNearEnds = 16;
// In a run without matches the search moves on faster: after every 128 positions that found
// nothing, the step grows by one byte (noise-like data, as the low mantissa bytes of calibrated
// floats, holds almost nothing to find). A match resets the step to 1.
constexpr int missesPerStepShift = 7;
// A four-byte match from far back costs about as many bits as its literals (the distance alone
// takes up to 15 extra bits) and makes the decoder fetch from far away.
inline bool worthTaking(std::size_t length, std::size_t distance) {
    return length > minMatch || distance <= 8192;
}
// Stored runs are cut well below the 32-bit size field.
constexpr std::size_t maxStoredBlock = std::size_t{1} << 31;

// Payload room of one compressed block: 8 leading zero bytes, the bits of every symbol, 8 bytes of
// slack for the writer's 64-bit stores.
constexpr std::size_t literalPayloadRoom = 8 + (literalsPerBlock * 10 + 7) / 8 + 16;
constexpr std::size_t lmdPayloadRoom = 8 + (matchesPerBlock * 54 + 7) / 8 + 16;
constexpr std::size_t maxV2HeaderSize = v2FixedHeaderSize + (frequencyCount * 14 + 7) / 8;

struct Triple {
    std::uint32_t literals;
    std::uint32_t match;
    std::uint32_t distance; // 0 = the block's previous distance, which every triple has
};

int lSymbolOf(std::uint32_t value) {
    if (value < 16)
        return static_cast<int>(value);
    if (value < 20)
        return 16;
    if (value < 28)
        return 17;
    if (value < 60)
        return 18;
    return 19;
}

int mSymbolOf(std::uint32_t value) {
    if (value < 16)
        return static_cast<int>(value);
    if (value < 24)
        return 16;
    if (value < 56)
        return 17;
    if (value < 312)
        return 18;
    return 19;
}

int dSymbolOf(std::uint32_t value) {
    // Group g covers [2^(g+2) - 4, 2^(g+3) - 4) with four symbols of 2^g values each.
    const int group = std::bit_width(value + 4) - 3;
    return 4 * group + static_cast<int>((value - ((1u << (group + 2)) - 4)) >> group);
}

// Appends a value through an encoder table entry: the state's low bits, then the value's extra
// bits below them, so that the decoder reads both at once.
// Whether a state is below its symbol's threshold decides the entry's bits and delta; it is as
// good as random, so both are picked by a mask instead of a branch the processor would mispredict
// about every other symbol.
inline void encodeValue(int& state, const EncoderEntry& e, std::uint32_t extra, int extraBits,
                        ForwardBitWriter& out) {
    const int low = -static_cast<int>(state < e.threshold); // all ones below the threshold
    const int bits = e.bits + low;
    const int delta = e.deltaHigh ^ ((e.deltaHigh ^ e.deltaLow) & low);
    out.push((lowBits(static_cast<std::uint64_t>(state), bits) << extraBits) | extra, bits + extraBits);
    state = delta + (state >> bits);
}

// Codes `count` literals (a multiple of four) with the four interleaved states, last group
// first and each group's fourth literal first, so that the decoder reads them in order. Writes
// from `out` on, which it leaves after the last byte written; returns the payload's bit count
// (minus the unused high bits of its last byte) and the final states. Everything lives in locals:
// stores through byte pointers would otherwise make the compiler reload the tables after each.
int encodeLiterals(const EncoderEntry* table, const std::uint8_t* literals, std::uint32_t count,
                   std::uint8_t*& out, std::array<std::uint16_t, 4>& finalStates) {
    std::uint8_t* o = out;
    std::uint64_t accum = 0;
    int pending = 0;
    std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    auto code = [&](std::uint32_t& state, std::uint8_t literal) {
        const EncoderEntry e = table[literal];
        const int low = -static_cast<int>(static_cast<std::int32_t>(state) < e.threshold);
        const int bits = e.bits + low;
        const int delta = e.deltaHigh ^ ((e.deltaHigh ^ e.deltaLow) & low);
        accum |= lowBits(state, bits) << pending;
        pending += bits;
        state = static_cast<std::uint32_t>(delta + static_cast<int>(state >> bits));
    };
    for (std::uint32_t g = count / 4; g-- > 0;) {
        const std::uint8_t* group = literals + 4 * g;
        code(s3, group[3]);
        code(s2, group[2]);
        code(s1, group[1]);
        code(s0, group[0]);
        // At most 40 bits were added to at most 7 pending.
        store64(o, accum);
        const int bytes = pending >> 3;
        o += bytes;
        accum = bytes == 8 ? 0 : accum >> (bytes * 8);
        pending &= 7;
    }
    int unused = 0;
    if (pending > 0) {
        store64(o, accum);
        o += 1;
        unused = 8 - pending;
    }
    out = o;
    finalStates = {static_cast<std::uint16_t>(s0), static_cast<std::uint16_t>(s1),
                   static_cast<std::uint16_t>(s2), static_cast<std::uint16_t>(s3)};
    return -unused;
}

// Σ count·log2(total / count) over the symbols: the fewest bits any code fitted to these counts
// spends on them.
double literalEntropyBits(const std::uint32_t* counts, std::uint32_t total) {
    if (total == 0)
        return 0;
    double sum = 0;
    for (int s = 0; s < literalSymbols; ++s)
        if (counts[s] > 0)
            sum += double(counts[s]) * std::log2(double(counts[s]));
    return double(total) * std::log2(double(total)) - sum;
}

// The encoder's tables and block buffers, kept by each thread from one stream to the next: fresh
// memory is slow to touch the first time, and a part of a few MiB would otherwise spend as long
// faulting in its tables as encoding. About 1.5 MiB per thread that ever encoded.
struct Workspace {
    std::vector<Entry> rows;
    std::unique_ptr<std::uint8_t[]> literals;
    std::unique_ptr<std::uint8_t[]> literalPayload;
    std::unique_ptr<std::uint8_t[]> lmdPayload;
    std::vector<Triple> triples;
};

Workspace& workspace() {
    thread_local Workspace work;
    return work;
}

class Encoder {
public:
    Encoder(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src)
        : m_dst(dst.data()), m_dstEnd(dst.data() + dst.size()), m_out(dst.data()), m_src(src.data()),
          m_size(src.size()) {}

    std::expected<std::size_t, Status> run();

private:
    // Match finding.
    // Reads 8 bytes at `pos` (the caller keeps pos + 8 within the input) and hashes the first five:
    // the bucket from the product's top m_rowBits bits, the tag from the 8 bits below them.
    std::uint64_t productAt(std::size_t pos) const {
        return (load64(m_src + pos) << (64 - 8 * hashedBytes)) * 0xcf1bbcdcb7a56463ull;
    }
    Entry* rowOf(std::uint64_t product) const {
        return m_rows + (product >> (64 - m_rowBits)) * rowEntries;
    }
    Entry entryOf(std::size_t relative, std::uint64_t product) const {
        return static_cast<Entry>(relative << 8) | (static_cast<Entry>(product >> (56 - m_rowBits)) & 0xff);
    }
    // Puts `entry` first in `row`, dropping the oldest; `old` receives the row as it was. The row
    // is written in one store, so that the next push to it (the positions of a run share a row)
    // reads it straight from that store.
    static void push(Entry* row, Entry entry, Entry (&old)[rowEntries]) {
        static_assert(rowEntries == 4);
        std::memcpy(old, row, sizeof old);
        const Entry next[rowEntries] = {entry, old[0], old[1], old[2]};
        std::memcpy(row, next, sizeof next);
    }
    void insert(std::size_t pos) {
        const std::uint64_t product = productAt(pos);
        Entry old[rowEntries];
        push(rowOf(product), entryOf(pos - m_base, product), old);
    }
    // The longest match for `pos` (0 when none is worth taking); inserts `pos`.
    std::size_t findMatch(std::size_t pos, std::size_t& distance);

    // Block building.
    bool addTriple(std::uint32_t literals, std::uint32_t match, std::uint32_t distance);
    bool emitSequence(std::size_t literalStart, std::size_t literalCount, std::size_t match,
                      std::size_t distance);
    bool flushBlock();
    bool writeStored(std::size_t from, std::size_t to);
    bool write(const void* data, std::size_t size) {
        if (size > static_cast<std::size_t>(m_dstEnd - m_out))
            return false;
        if (size > 0)
            std::memcpy(m_out, data, size);
        m_out += size;
        return true;
    }

    std::uint8_t* m_dst;
    std::uint8_t* m_dstEnd;
    std::uint8_t* m_out;
    const std::uint8_t* m_src;
    std::size_t m_size;

    // The last positions of each hash, as entries relative to m_base with their tags, newest
    // first. The rows live in the thread's workspace.
    Workspace& m_work = workspace();
    int m_rowBits = 16;
    std::size_t m_base = 0;
    Entry* m_rows = nullptr;

    // The block being gathered: its literal bytes, its triples and the input range it covers.
    std::uint8_t* m_literals = nullptr;
    std::size_t m_literalCount = 0;
    std::vector<Triple>& m_triples = m_work.triples;
    std::uint32_t m_previousDistance = 0;
    std::size_t m_blockStart = 0;
    std::size_t m_blockEnd = 0;
    // Input bytes decided to be stored, not yet written: [m_storedStart, m_blockStart).
    std::size_t m_storedStart = 0;

    std::uint8_t* m_literalPayload = nullptr;
    std::uint8_t* m_lmdPayload = nullptr;
};

std::size_t Encoder::findMatch(std::size_t pos, std::size_t& distance) {
    const std::uint64_t product = productAt(pos);
    // The row of a position two on, which the search reaches next unless it finds a match:
    // fetched now, it is in the cache by then.
    if (pos + 2 + 8 <= m_size)
        __builtin_prefetch(rowOf(productAt(pos + 2)), 1);
    const std::size_t relative = pos - m_base;
    const Entry self = entryOf(relative, product);
    Entry candidates[rowEntries];
    push(rowOf(product), self, candidates);

    const std::size_t limit = std::min(m_size - pos, maxMatchLength);
    const std::uint8_t* here = m_src + pos;
    const std::uint32_t first = load32(here);
    std::size_t best = 0;
    for (const Entry entry : candidates) {
        // Newest first: once one is too far back, so are the rest (an empty entry is farthest).
        const std::size_t d = relative - (entry >> 8);
        if (d > maxDValue)
            break;
        const std::uint8_t* there = here - d;
        if (((entry ^ self) & 0xff) != 0 || load32(there) != first ||
            (best >= minMatch && (best >= limit || there[best] != here[best])))
            continue;
        std::size_t length = minMatch;
        while (length + 8 <= limit) {
            const std::uint64_t diff = load64(here + length) ^ load64(there + length);
            if (diff != 0) {
                length += static_cast<std::size_t>(std::countr_zero(diff)) / 8;
                goto measured;
            }
            length += 8;
        }
        while (length < limit && here[length] == there[length])
            ++length;
    measured:
        if (length > best && worthTaking(length, d)) {
            best = length;
            distance = d;
            if (length >= goodEnoughMatch)
                break;
        }
    }
    return best;
}

bool Encoder::addTriple(std::uint32_t literals, std::uint32_t match, std::uint32_t distance) {
    // Decoders check the distance of every triple, also of one without a match, and a block starts
    // without a previous distance: a literal-only triple keeps the one in force (code 0) or, before
    // the block's first, sets 1, which the literals it carries always cover.
    if (match == 0)
        distance = m_previousDistance != 0 ? m_previousDistance : 1;
    if (distance == m_previousDistance) {
        distance = 0;
    } else {
        m_previousDistance = distance;
    }
    m_triples.push_back({literals, match, distance});
    m_blockEnd += literals + match;
    return true;
}

// Adds `literalCount` literals from `literalStart` followed by a match, cutting both to the limits
// of a triple and of a block.
bool Encoder::emitSequence(std::size_t literalStart, std::size_t literalCount, std::size_t match,
                           std::size_t distance) {
    do {
        if (m_triples.size() == matchesPerBlock || m_literalCount == literalsPerBlock)
            if (!flushBlock())
                return false;
        std::size_t take =
            std::min({literalCount, std::size_t{maxLValue}, literalsPerBlock - m_literalCount});
        std::memcpy(m_literals + m_literalCount, m_src + literalStart, take);
        m_literalCount += take;
        literalStart += take;
        literalCount -= take;
        std::size_t part = literalCount == 0 ? std::min(match, std::size_t{maxMValue}) : 0;
        addTriple(static_cast<std::uint32_t>(take), static_cast<std::uint32_t>(part),
                  static_cast<std::uint32_t>(distance));
        match -= part;
    } while (literalCount > 0 || match > 0);
    return true;
}

bool Encoder::flushBlock() {
    if (m_triples.empty())
        return true;
    const std::size_t rawBytes = m_blockEnd - m_blockStart;

    // Pad the literals to whole groups of four with a byte already present.
    std::uint32_t literalCount = static_cast<std::uint32_t>(m_literalCount);
    while (literalCount % 4 != 0) {
        m_literals[literalCount] = literalCount > 0 ? m_literals[literalCount - 1] : 0;
        ++literalCount;
    }

    // Symbol statistics and frequencies.
    // Literals are counted in four tables, so that runs of one byte do not wait on one counter.
    const std::uint8_t* const literals = m_literals;
    std::uint32_t literalCounts[literalSymbols] = {};
    {
        std::uint32_t partial[4][literalSymbols] = {};
        for (std::uint32_t i = 0; i < literalCount; i += 4) {
            ++partial[0][literals[i]];
            ++partial[1][literals[i + 1]];
            ++partial[2][literals[i + 2]];
            ++partial[3][literals[i + 3]];
        }
        for (int s = 0; s < literalSymbols; ++s)
            literalCounts[s] = partial[0][s] + partial[1][s] + partial[2][s] + partial[3][s];
    }
    // Noise-like literals (the low mantissa bytes of float samples) cost as many bits coded as
    // stored, and the block ends up stored after all its coding. The coded block needs at least
    // its header with the shortest code of every frequency, the eight bytes that lead each
    // payload, and the literals' bits by the entropy of their own histogram (the entropy coder,
    // whose table fits this very histogram, cannot do better). When that is no smaller than the
    // block stored, as the check after coding requires, the block is stored at once: the stream
    // is the same, without the coding.
    constexpr double leastCodedBytes = double(v2FixedHeaderSize + (frequencyCount * 2) / 8 + 16);
    if (literalEntropyBits(literalCounts, literalCount) / 8.0 + leastCodedBytes +
            double(uncompressedHeaderSize) >
        double(rawBytes)) {
        m_blockStart = m_blockEnd;
        m_literalCount = 0;
        m_triples.clear();
        m_previousDistance = 0;
        return true;
    }
    std::uint32_t lCounts[lSymbols] = {}, mCounts[mSymbols] = {}, dCounts[dSymbols] = {};
    for (const Triple& t : m_triples) {
        ++lCounts[lSymbolOf(t.literals)];
        ++mCounts[mSymbolOf(t.match)];
        ++dCounts[dSymbolOf(t.distance)];
    }
    CompressedBlockHeader h;
    normalizeFrequencies(literalCounts, literalSymbols, literalStates, h.literalFreq.data());
    normalizeFrequencies(lCounts, lSymbols, lStates, h.lFreq.data());
    normalizeFrequencies(mCounts, mSymbols, mStates, h.mFreq.data());
    normalizeFrequencies(dCounts, dSymbols, dStates, h.dFreq.data());
    EncoderEntry literalTable[literalSymbols], lTable[lSymbols], mTable[mSymbols], dTable[dSymbols];
    buildEncoder(literalStates, h.literalFreq.data(), literalSymbols, literalTable);
    buildEncoder(lStates, h.lFreq.data(), lSymbols, lTable);
    buildEncoder(mStates, h.mFreq.data(), mSymbols, mTable);
    buildEncoder(dStates, h.dFreq.data(), dSymbols, dTable);

    // Literals, last group first, each group's fourth literal first, so that the decoder reads
    // them in order. Eight zero bytes lead the payload: the decoder reads ahead up to 8 bytes.
    std::uint8_t* const literalPayload = m_literalPayload;
    std::memset(literalPayload, 0, 8);
    std::uint8_t* literalEnd = literalPayload + 8;
    h.literalBits = encodeLiterals(literalTable, literals, literalCount, literalEnd, h.literalState);
    h.literalPayloadBytes = static_cast<std::uint32_t>(literalEnd - literalPayload);

    // Triples, last first, each as D, M, L.
    std::memset(m_lmdPayload, 0, 8);
    ForwardBitWriter lmdOut(m_lmdPayload + 8);
    int lState = 0, mState = 0, dState = 0;
    for (std::size_t i = m_triples.size(); i-- > 0;) {
        const Triple& t = m_triples[i];
        const int ds = dSymbolOf(t.distance);
        encodeValue(dState, dTable[ds], t.distance - static_cast<std::uint32_t>(dBaseValue[ds]),
                    dExtraBits[ds], lmdOut);
        const int ms = mSymbolOf(t.match);
        encodeValue(mState, mTable[ms], t.match - static_cast<std::uint32_t>(mBaseValue[ms]), mExtraBits[ms],
                    lmdOut);
        const int ls = lSymbolOf(t.literals);
        encodeValue(lState, lTable[ls], t.literals - static_cast<std::uint32_t>(lBaseValue[ls]),
                    lExtraBits[ls], lmdOut);
        lmdOut.flush();
    }
    h.lmdBits = lmdOut.finish();
    h.lmdPayloadBytes = static_cast<std::uint32_t>(lmdOut.position() - m_lmdPayload);

    // The packed header.
    std::uint8_t header[maxV2HeaderSize + 8] = {};
    std::size_t headerSize = v2FixedHeaderSize;
    {
        std::uint64_t accum = 0;
        int count = 0;
        auto put = [&](const auto& table) {
            for (std::uint16_t f : table) {
                int length = 0;
                accum |= std::uint64_t{encodeFrequency(f, &length)} << count;
                count += length;
                while (count >= 8) {
                    header[headerSize++] = static_cast<std::uint8_t>(accum);
                    accum >>= 8;
                    count -= 8;
                }
            }
        };
        put(h.lFreq);
        put(h.mFreq);
        put(h.dFreq);
        put(h.literalFreq);
        if (count > 0)
            header[headerSize++] = static_cast<std::uint8_t>(accum);
    }
    const std::uint64_t f0 = std::uint64_t{literalCount} | (std::uint64_t{h.literalPayloadBytes} << 20) |
                             (std::uint64_t{static_cast<std::uint32_t>(m_triples.size())} << 40) |
                             (std::uint64_t(h.literalBits + 7) << 60);
    const std::uint64_t f1 = std::uint64_t{h.literalState[0]} | (std::uint64_t{h.literalState[1]} << 10) |
                             (std::uint64_t{h.literalState[2]} << 20) |
                             (std::uint64_t{h.literalState[3]} << 30) |
                             (std::uint64_t{h.lmdPayloadBytes} << 40) | (std::uint64_t(h.lmdBits + 7) << 60);
    const std::uint64_t f2 = std::uint64_t{headerSize} | (std::uint64_t(lState) << 32) |
                             (std::uint64_t(mState) << 42) | (std::uint64_t(dState) << 52);
    store32(header, compressedV2Magic);
    store32(header + 4, static_cast<std::uint32_t>(rawBytes));
    store64(header + 8, f0);
    store64(header + 16, f1);
    store64(header + 24, f2);

    const std::size_t blockSize = headerSize + h.literalPayloadBytes + h.lmdPayloadBytes;
    bool ok = true;
    if (blockSize + uncompressedHeaderSize <= rawBytes) {
        ok = writeStored(m_storedStart, m_blockStart) && write(header, headerSize) &&
             write(m_literalPayload, h.literalPayloadBytes) && write(m_lmdPayload, h.lmdPayloadBytes);
        m_storedStart = m_blockEnd;
    }
    // Otherwise the block's bytes stay in the stored run that ends at m_blockEnd.

    m_blockStart = m_blockEnd;
    m_literalCount = 0;
    m_triples.clear();
    m_previousDistance = 0;
    return ok;
}

bool Encoder::writeStored(std::size_t from, std::size_t to) {
    while (from < to) {
        const std::size_t size = std::min(to - from, maxStoredBlock);
        std::uint8_t header[uncompressedHeaderSize];
        store32(header, uncompressedMagic);
        store32(header + 4, static_cast<std::uint32_t>(size));
        if (!write(header, sizeof header) || !write(m_src + from, size))
            return false;
        from += size;
    }
    return true;
}

std::expected<std::size_t, Status> Encoder::run() {
    // Too short for a compressed block to pay off: store it.
    if (m_size >= 64) {
        m_rowBits = std::clamp(static_cast<int>(std::bit_width(m_size)) - 4, 8, maxRowBits);
        m_work.rows.assign(rowEntries << m_rowBits, noEntry);
        m_rows = m_work.rows.data();
        if (!m_work.literals) {
            m_work.literals = std::make_unique_for_overwrite<std::uint8_t[]>(literalsPerBlock + 8);
            m_work.literalPayload = std::make_unique_for_overwrite<std::uint8_t[]>(literalPayloadRoom);
            m_work.lmdPayload = std::make_unique_for_overwrite<std::uint8_t[]>(lmdPayloadRoom);
            m_work.triples.reserve(matchesPerBlock);
        }
        m_literals = m_work.literals.get();
        m_literalPayload = m_work.literalPayload.get();
        m_lmdPayload = m_work.lmdPayload.get();
        m_triples.clear();

        // Positions from which the hash can read its 8 bytes; the last few bytes start no match.
        const std::size_t lastHashable = m_size - 8;
        std::size_t pos = 0;
        std::size_t anchor = 0;
        std::size_t misses = 0;
        while (pos <= lastHashable) {
            if (pos - m_base >= segmentSize) {
                std::fill_n(m_rows, rowEntries << m_rowBits, noEntry);
                m_base = pos;
            }
            std::size_t distance = 0;
            std::size_t length = findMatch(pos, distance);
            if (length == 0) {
                pos += 1 + (misses++ >> missesPerStepShift);
                continue;
            }
            misses = 0;
            // Greedy: the match is taken as found. Looking one byte further for a longer match
            // doubled the search and gained nothing on image data. It may start earlier than where
            // it was found, above all after a stretch searched in steps.
            const std::size_t found = pos;
            const std::size_t end = pos + length;
            while (pos > anchor && pos > distance && m_src[pos - 1] == m_src[pos - 1 - distance]) {
                --pos;
                ++length;
            }
            if (!emitSequence(anchor, pos - anchor, length, distance))
                return std::unexpected(Status::outputTooSmall);
            // The positions inside the match go into the rows, those of a long one only near
            // its ends: a run's positions all share one row, which keeps only the last few.
            const std::size_t insertEnd = std::min(end, lastHashable + 1);
            const auto insertRange = [&](std::size_t from, std::size_t to) {
                for (std::size_t p = from; p < to; ++p)
                    insert(p);
            };
            if (insertEnd > found + 1 + 2 * insertedNearEnds) {
                insertRange(found + 1, found + 1 + insertedNearEnds);
                insertRange(insertEnd - insertedNearEnds, insertEnd);
            } else {
                insertRange(found + 1, insertEnd);
            }
            pos = end;
            anchor = end;
        }
        if (anchor < m_size && !emitSequence(anchor, m_size - anchor, 0, 0))
            return std::unexpected(Status::outputTooSmall);
        if (!flushBlock())
            return std::unexpected(Status::outputTooSmall);
    } else {
        m_blockStart = m_size;
    }
    std::uint8_t end[4];
    store32(end, endOfStreamMagic);
    if (!writeStored(m_storedStart, m_blockStart) || !write(end, sizeof end))
        return std::unexpected(Status::outputTooSmall);
    return static_cast<std::size_t>(m_out - m_dst);
}

} // namespace

std::size_t encodeBound(std::size_t size) {
    // Stored runs and compressed blocks alternate, and a compressed block saves at least the header
    // of a stored one, so all headers together cost at most one stored header, plus one per cut of
    // an overlong stored run, plus the closing block.
    return size + uncompressedHeaderSize * (1 + size / maxStoredBlock) + 4;
}

std::expected<std::size_t, Status> encode(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) {
    Encoder encoder(dst, src);
    return encoder.run();
}

} // namespace nl::lzfse
