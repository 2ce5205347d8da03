/*
 * Computes SHA-1 either with the processor's SHA instructions or through QCryptographicHash. The
 * constructor makes the choice once per object, and a non-null m_portable then sends addData and
 * result to Qt. On the other path addData hashes whole 64-byte blocks straight from the caller's
 * memory and keeps the rest in m_pending, and result pads that rest and hashes it last.
 */
#include "foundation/system/internal/SHA1.h"

#include <cstring>

#include <QCryptographicHash>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace nl::hash {

namespace {

constexpr std::uint32_t kInitialState[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

#if defined(__x86_64__)
// hashBlocks is compiled for these three extensions whatever the build's own target is, so it may
// run only where all of them are reported; elsewhere it would stop on an illegal instruction.
bool processorHasSHA() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    const bool ssse3 = c & (1u << 9);
    const bool sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    return ssse3 && sse41 && (b & (1u << 29));
}

#define NL_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds (group g of the twenty) with the message schedule run ahead: the words of group
// g + 1 are finished, those of g + 2 and g + 3 are carried on. `e` alternates between two
// registers; `m` holds the words of four consecutive groups.
template <int g>
NL_SHA_TARGET __attribute__((always_inline)) inline void rounds(__m128i& abcd, __m128i& e0, __m128i& e1,
                                                                  __m128i (&m)[4]) {
    __m128i& e = g % 2 == 0 ? e0 : e1;
    __m128i& next = g % 2 == 0 ? e1 : e0;
    const __m128i w = m[g % 4];
    // e0 already holds E itself for the first group. Later groups get E by rotating the A saved
    // four rounds before, which sha1nexte does while adding the words.
    if constexpr (g == 0)
        e = _mm_add_epi32(e, w);
    else
        e = _mm_sha1nexte_epu32(e, w);
    next = abcd;
    // Each later group of words takes three steps, in this order. Group 4, built in slot 0, gets
    // msg1 at g = 1, the xor at g = 2 and msg2 here at g = 3. The bounds on g limit the work to
    // groups 4 to 19.
    if constexpr (g >= 3 && g <= 18)
        m[(g + 1) % 4] = _mm_sha1msg2_epu32(m[(g + 1) % 4], w);
    // g / 5 selects the function and constant for each twenty rounds: 0 for groups 0 to 4, up to 3
    // for groups 15 to 19. The instruction needs it as a compile-time constant, hence the template
    // parameter.
    abcd = _mm_sha1rnds4_epu32(abcd, e, g / 5);
    if constexpr (g >= 1 && g <= 16)
        m[(g + 3) % 4] = _mm_sha1msg1_epu32(m[(g + 3) % 4], w);
    if constexpr (g >= 2 && g <= 17)
        m[(g + 2) % 4] = _mm_xor_si128(m[(g + 2) % 4], w);
}

NL_SHA_TARGET void hashBlocks(std::uint32_t state[5], const unsigned char* data, std::size_t blocks) {
    const __m128i byteOrder = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    // The shuffle reverses the four lanes so that state[0] is in the highest, where the SHA
    // instructions expect A. The same shuffle undoes it before the store.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (std::size_t b = 0; b < blocks; ++b, data += 64) {
        const __m128i abcdBefore = abcd;
        const __m128i eBefore = e0;
        __m128i m[4];
        for (int k = 0; k < 4; ++k)
            m[k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * k)), byteOrder);
        __m128i e1;
        rounds<0>(abcd, e0, e1, m);
        rounds<1>(abcd, e0, e1, m);
        rounds<2>(abcd, e0, e1, m);
        rounds<3>(abcd, e0, e1, m);
        rounds<4>(abcd, e0, e1, m);
        rounds<5>(abcd, e0, e1, m);
        rounds<6>(abcd, e0, e1, m);
        rounds<7>(abcd, e0, e1, m);
        rounds<8>(abcd, e0, e1, m);
        rounds<9>(abcd, e0, e1, m);
        rounds<10>(abcd, e0, e1, m);
        rounds<11>(abcd, e0, e1, m);
        rounds<12>(abcd, e0, e1, m);
        rounds<13>(abcd, e0, e1, m);
        rounds<14>(abcd, e0, e1, m);
        rounds<15>(abcd, e0, e1, m);
        rounds<16>(abcd, e0, e1, m);
        rounds<17>(abcd, e0, e1, m);
        rounds<18>(abcd, e0, e1, m);
        rounds<19>(abcd, e0, e1, m);
        // Group 19 left its starting abcd in e0, so this one step both derives the final E and
        // adds the E from before the block.
        e0 = _mm_sha1nexte_epu32(e0, eBefore);
        abcd = _mm_add_epi32(abcd, abcdBefore);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef NL_SHA_TARGET
#else
bool processorHasSHA() {
    return false;
}

// Only lets the shared code compile: with processorHasSHA() false, m_portable is set and no call
// gets here.
void hashBlocks(std::uint32_t*, const unsigned char*, std::size_t) {}
#endif

} // namespace

bool SHA1::usesSHAInstructions() {
    static const bool has = processorHasSHA();
    return has;
}

SHA1::SHA1() {
    if (!usesSHAInstructions())
        m_portable = std::make_unique<QCryptographicHash>(QCryptographicHash::Sha1);
    std::memcpy(m_state, kInitialState, sizeof m_state);
}

SHA1::~SHA1() = default;

void SHA1::addData(const char* data, std::size_t size) {
    if (m_portable) {
        m_portable->addData(QByteArrayView(data, static_cast<qsizetype>(size)));
        return;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    m_length += size;
    if (m_pendingSize > 0) {
        const std::size_t take = std::min(size, sizeof m_pending - m_pendingSize);
        std::memcpy(m_pending + m_pendingSize, p, take);
        m_pendingSize += take;
        p += take;
        size -= take;
        // Still short of a block, so all input is used up. Going on would reset m_pendingSize
        // below and lose the bytes gathered.
        if (m_pendingSize < sizeof m_pending)
            return;
        hashBlocks(m_state, m_pending, 1);
        m_pendingSize = 0;
    }
    // With 10 bytes pending and 200 new ones, 54 complete the pending block, two blocks (128
    // bytes) are hashed in place and 18 are kept.
    const std::size_t blocks = size / 64;
    if (blocks > 0)
        hashBlocks(m_state, p, blocks);
    m_pendingSize = size - blocks * 64;
    std::memcpy(m_pending, p + blocks * 64, m_pendingSize);
}

QByteArray SHA1::result() {
    if (m_portable)
        return m_portable->result();
    // The padding: a 1 bit, zeros up to 8 bytes short of a block, the length in bits.
    unsigned char tail[128] = {};
    std::memcpy(tail, m_pending, m_pendingSize);
    tail[m_pendingSize] = 0x80;
    // The 0x80 byte and the 8-byte length need 9 bytes: 55 pending bytes still fit in one block,
    // 56 need two.
    const std::size_t total = m_pendingSize + 9 <= 64 ? 64 : 128;
    const std::uint64_t bits = m_length * 8;
    for (int k = 0; k < 8; ++k)
        tail[total - 1 - k] = static_cast<unsigned char>(bits >> (8 * k));
    // The padding goes into m_state itself, so on this path the digest is taken once, after the
    // last addData.
    hashBlocks(m_state, tail, total / 64);
    m_pendingSize = 0;
    QByteArray digest(20, Qt::Uninitialized);
    // Each word is written with its highest byte first, whatever the processor's byte order.
    for (int w = 0; w < 5; ++w)
        for (int k = 0; k < 4; ++k)
            digest[4 * w + k] = static_cast<char>(m_state[w] >> (24 - 8 * k));
    return digest;
}

} // namespace nl::hash
