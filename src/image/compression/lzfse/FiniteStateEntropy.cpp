// Table construction of the finite-state entropy coders of the LZFSE codec.
//
// A coder with N states (a power of two) gives each symbol s a run of freq[s] consecutive states,
// in symbol order. Within the run of a symbol with frequency f, let k be the shift with
// N <= f << k < 2N and j0 = (2N >> k) - f. The j-th state of the run reads k bits and moves to
// ((f + j) << k) - N plus those bits when j < j0, and otherwise reads k - 1 bits and moves to
// (j - j0) << (k - 1) plus those bits. The encoder runs the same map backwards.

#include "image/compression/lzfse/LZFSEFormat.h"

#include <algorithm>
#include <bit>

namespace nl::lzfse::detail {

namespace {

// k of the description above: the shift that brings f into [N, 2N).
int shiftFor(int states, int f) {
    return std::countl_zero(static_cast<std::uint32_t>(f)) -
           std::countl_zero(static_cast<std::uint32_t>(states));
}

// Clears the table, then hands every decoding state to fill(entry, symbol, stateBits, delta) in
// symbol order: the state reads stateBits bits and moves to delta plus those bits. False when the
// frequencies add up to more than `states`.
template <typename Entry, typename Fill>
bool fillDecoder(int states, const std::uint16_t* freq, int symbols, Entry* table, Fill fill) {
    for (int i = 0; i < states; ++i)
        table[i] = Entry{};
    int sum = 0;
    for (int s = 0; s < symbols; ++s) {
        int f = freq[s];
        if (f == 0)
            continue;
        if (f > states - sum)
            return false;
        int k = shiftFor(states, f);
        int j0 = ((2 * states) >> k) - f;
        for (int j = 0; j < f; ++j) {
            if (j < j0)
                fill(table[sum + j], s, k, ((f + j) << k) - states);
            else
                fill(table[sum + j], s, k - 1, (j - j0) << (k - 1));
        }
        sum += f;
    }
    return true;
}

} // namespace

bool buildLiteralDecoder(int states, const std::uint16_t* freq, int symbols, LiteralDecoderEntry* table) {
    return fillDecoder(states, freq, symbols, table,
                       [](LiteralDecoderEntry& e, int s, int stateBits, int delta) {
                           e.symbol = static_cast<std::uint8_t>(s);
                           e.bits = static_cast<std::uint8_t>(stateBits);
                           e.delta = static_cast<std::int16_t>(delta);
                           e.mask = (1u << e.bits) - 1;
                       });
}

bool buildValueDecoder(int states, const std::uint16_t* freq, int symbols, const std::uint8_t* extraBits,
                       const std::int32_t* baseValue, ValueDecoderEntry* table) {
    return fillDecoder(states, freq, symbols, table,
                       [&](ValueDecoderEntry& e, int s, int stateBits, int delta) {
                           e.valueBits = extraBits[s];
                           e.base = baseValue[s];
                           e.totalBits = static_cast<std::uint8_t>(stateBits + extraBits[s]);
                           e.delta = static_cast<std::int16_t>(delta);
                           e.valueMask = (1u << extraBits[s]) - 1;
                           e.stateMask = (1u << stateBits) - 1;
                       });
}

void buildEncoder(int states, const std::uint16_t* freq, int symbols, EncoderEntry* table) {
    int offset = 0;
    for (int s = 0; s < symbols; ++s) {
        int f = freq[s];
        table[s] = EncoderEntry{};
        if (f == 0)
            continue;
        int k = shiftFor(states, f);
        EncoderEntry& e = table[s];
        e.threshold = static_cast<std::int16_t>((f << k) - states);
        e.bits = static_cast<std::int16_t>(k);
        e.deltaHigh = static_cast<std::int16_t>(offset - f + (states >> k));
        // With k = 0 (one symbol owns every state) every state is at or above the threshold.
        e.deltaLow = k > 0 ? static_cast<std::int16_t>(offset - f + (states >> (k - 1))) : 0;
        offset += f;
    }
}

void normalizeFrequencies(const std::uint32_t* counts, int symbols, int states, std::uint16_t* freq) {
    std::uint64_t total = 0;
    for (int s = 0; s < symbols; ++s)
        total += counts[s];
    for (int s = 0; s < symbols; ++s)
        freq[s] = 0;
    if (total == 0)
        return;

    // Round down, keeping every used symbol at 1 or more; remember what rounding lost.
    int sum = 0;
    int largest = -1;
    std::uint64_t remainder[literalSymbols] = {};
    for (int s = 0; s < symbols; ++s) {
        if (counts[s] == 0)
            continue;
        std::uint64_t scaled = std::uint64_t{counts[s]} * static_cast<std::uint64_t>(states);
        std::uint64_t f = scaled / total;
        remainder[s] = scaled % total;
        if (f == 0) {
            f = 1;
            remainder[s] = 0;
        }
        freq[s] = static_cast<std::uint16_t>(f);
        sum += static_cast<int>(f);
        if (largest < 0 || counts[s] > counts[largest])
            largest = s;
    }

    // Hand the states still free to the symbols that lost most in rounding (ties to the lower
    // symbol), one each; what is left after that goes to the most frequent symbol.
    if (sum < states) {
        std::uint16_t order[literalSymbols];
        int candidates = 0;
        for (int s = 0; s < symbols; ++s)
            if (remainder[s] != 0)
                order[candidates++] = static_cast<std::uint16_t>(s);
        const int given = std::min(states - sum, candidates);
        std::partial_sort(order, order + given, order + candidates, [&](std::uint16_t a, std::uint16_t b) {
            return remainder[a] != remainder[b] ? remainder[a] > remainder[b] : a < b;
        });
        for (int i = 0; i < given; ++i)
            ++freq[order[i]];
        sum += given;
        if (sum < states) {
            freq[largest] = static_cast<std::uint16_t>(freq[largest] + (states - sum));
            sum = states;
        }
    }

    // Symbols raised to 1 may have overdrawn: take the excess from the largest frequencies. There
    // are never more used symbols than states, so this ends.
    while (sum > states) {
        int biggest = -1;
        for (int s = 0; s < symbols; ++s)
            if (freq[s] > 1 && (biggest < 0 || freq[s] > freq[biggest]))
                biggest = s;
        freq[biggest] = static_cast<std::uint16_t>(freq[biggest] - 1);
        --sum;
    }
}

int decodeFrequency(std::uint32_t bits, int* length) {
    if ((bits & 3) == 0) {
        *length = 2;
        return 0;
    }
    if ((bits & 3) == 2) {
        *length = 2;
        return 1;
    }
    if ((bits & 7) == 1) {
        *length = 3;
        return 2;
    }
    if ((bits & 7) == 5) {
        *length = 3;
        return 3;
    }
    if ((bits & 7) == 3) {
        *length = 5;
        return 4 + static_cast<int>((bits >> 3) & 3);
    }
    if ((bits & 15) == 7) {
        *length = 8;
        return 8 + static_cast<int>((bits >> 4) & 15);
    }
    *length = 14; // (bits & 15) == 15
    return 24 + static_cast<int>((bits >> 4) & 1023);
}

std::uint32_t encodeFrequency(int value, int* length) {
    if (value < 2) {
        *length = 2;
        return value == 0 ? 0u : 2u;
    }
    if (value < 4) {
        *length = 3;
        return value == 2 ? 1u : 5u;
    }
    if (value < 8) {
        *length = 5;
        return 3u | (static_cast<std::uint32_t>(value - 4) << 3);
    }
    if (value < 24) {
        *length = 8;
        return 7u | (static_cast<std::uint32_t>(value - 8) << 4);
    }
    *length = 14;
    return 15u | (static_cast<std::uint32_t>(value - 24) << 4);
}

} // namespace nl::lzfse::detail
