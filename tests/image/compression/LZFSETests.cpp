// The LZFSE codec: streams of another encoder decode byte for byte, our streams decode back for
// every kind of input, all block kinds are read, and damaged streams fail cleanly.

#include "image/compression/CodecTestSupport.h"
#include "image/compression/lzfse/LZFSE.h"
#include "support/ExpectedAssertions.h"
#include "support/TestPaths.h"

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <QFile>
#include <QFileInfo>
#include <QString>

#include <gtest/gtest.h>

namespace nl::lzfse {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = file.readAll();
    return Bytes(data.begin(), data.end());
}

QString referencePath(const char* name, const char* extension) {
    return NL_TEST_PATH(NL_SHARED_TESTDATA_DIR, "/lzfse/%1.%2")
        .arg(QLatin1String(name), QLatin1String(extension));
}

// The reference streams come from the shared test data beside the checkout.
#define ASSERT_REFERENCE_STREAMS_PRESENT()                                                                   \
    ASSERT_TRUE(QFileInfo::exists(referencePath("tiny", "lzfse")))                                           \
        << "the reference streams are missing: " << referencePath("tiny", "lzfse").toStdString()

std::uint32_t magicAt(const Bytes& stream, std::size_t offset) {
    std::uint32_t magic = 0;
    if (stream.size() < offset + 4)
        return magic;
    std::memcpy(&magic, stream.data() + offset, 4);
    return magic;
}

constexpr std::uint32_t magicOf(const char (&text)[5]) {
    return std::uint32_t(std::uint8_t(text[0])) | std::uint32_t(std::uint8_t(text[1])) << 8 |
           std::uint32_t(std::uint8_t(text[2])) << 16 | std::uint32_t(std::uint8_t(text[3])) << 24;
}

Bytes encodeAll(const Bytes& input) {
    Bytes stream(encodeBound(input.size()));
    auto written = encode(stream, input);
    EXPECT_OK(written);
    stream.resize(written.value_or(0));
    return stream;
}

// Deterministic inputs of the kinds an image file holds, and a few that stress the format.
using test::englishText;
using test::randomBytes;

// A small sky plane of integer levels stored as floats, byte-shuffled by 4 as the "+sh" codecs do.
Bytes shuffledSkyFloats(std::size_t width, std::size_t height) {
    return test::shuffledBytes(test::skyFloats(width, height, test::SkyScale::levels), 4);
}

TEST(LZFSE, DecodesStreamsOfAnotherEncoder) {
    ASSERT_REFERENCE_STREAMS_PRESENT();
    const char* names[] = {"tiny",       "text-3k",  "text-200k",
                           "random-64k", "zeros-1m", "shuffled-float-512x512"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const Bytes stream = readFile(referencePath(name, "lzfse"));
        const Bytes raw = readFile(referencePath(name, "raw"));
        ASSERT_FALSE(stream.empty());
        ASSERT_FALSE(raw.empty());

        Bytes output(raw.size());
        auto decoded = decode(output, stream);
        ASSERT_OK(decoded) << statusText(decoded.error());
        EXPECT_EQ(*decoded, raw.size());
        EXPECT_TRUE(output == raw);

        // One byte less room than the stream needs is refused, not truncated.
        Bytes tooSmall(raw.size() - 1);
        auto refused = decode(tooSmall, stream);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), Status::outputTooSmall);
    }
}

TEST(LZFSE, CompressesTheReferenceInputsAboutAsWellAsTheOtherEncoder) {
    ASSERT_REFERENCE_STREAMS_PRESENT();
    // A guard for the match finder: our stream of each input is at most 2 % (plus a block header)
    // longer than the widely deployed encoder's, the byte-shuffled sky plane included.
    const char* names[] = {"tiny",       "text-3k",  "text-200k",
                           "random-64k", "zeros-1m", "shuffled-float-512x512"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const Bytes raw = readFile(referencePath(name, "raw"));
        const Bytes theirs = readFile(referencePath(name, "lzfse"));
        ASSERT_FALSE(raw.empty());
        const Bytes ours = encodeAll(raw);
        EXPECT_LE(static_cast<double>(ours.size()), 1.02 * static_cast<double>(theirs.size()) + 8.0);
    }
}

TEST(LZFSE, ReferenceStreamsCoverEveryBlockKindTheyClaim) {
    ASSERT_REFERENCE_STREAMS_PRESENT();
    // The block kinds of the README: uncompressed, LZVN and v2 blocks really are exercised.
    EXPECT_EQ(magicAt(readFile(referencePath("tiny", "lzfse")), 0), magicOf("bvx-"));
    EXPECT_EQ(magicAt(readFile(referencePath("text-3k", "lzfse")), 0), magicOf("bvxn"));
    EXPECT_EQ(magicAt(readFile(referencePath("text-200k", "lzfse")), 0), magicOf("bvx2"));
}

TEST(LZFSE, EncodesEveryKindOfInputSoThatItDecodesBack) {
    struct Case {
        std::string name;
        Bytes data;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"one byte", {0x42}},
        {"tiny", {'K', 'X', 'I', 'F', '!'}},
        {"63 bytes", randomBytes(63, 1)},
        {"64 bytes of text", englishText(64)},
        {"random 1 MiB", randomBytes(1 << 20, 2)},
        {"zeros 1 MiB", Bytes(1 << 20, 0)},
        {"text 300 kB", englishText(300000)},
        {"shuffled sky floats", shuffledSkyFloats(256, 192)},
        // Literal runs around the longest run one triple carries (315) and a block's 40,000.
        {"315 random", randomBytes(315, 3)},
        {"316 random", randomBytes(316, 4)},
        {"40000 random", randomBytes(40000, 5)},
        {"40001 random", randomBytes(40001, 6)},
        {"80003 random", randomBytes(80003, 7)},
    };
    // Long runs: matches longer than one triple carries (2359) and runs of every short period.
    {
        Bytes runs;
        for (int period = 1; period <= 17; ++period)
            for (int i = 0; i < 3000; ++i)
                runs.push_back(static_cast<std::uint8_t>(i % period + 7 * period));
        cases.push_back({"runs of short periods", runs});
    }
    // A block that opens with more literals than one triple carries, so with a literal-only
    // triple, which must still carry a distance other decoders accept.
    {
        const Bytes head = randomBytes(400, 13);
        Bytes repeated;
        for (int i = 0; i < 3; ++i)
            repeated.insert(repeated.end(), head.begin(), head.end());
        cases.push_back({"literal run before the first repeat", repeated});
    }
    // More than 10,000 triples in one stream: short matches separated by single literals.
    {
        Bytes many = englishText(8);
        std::mt19937 random(9);
        while (many.size() < 200000) {
            many.push_back(static_cast<std::uint8_t>(random()));
            const std::size_t from = many.size() - 1 - random() % 5000 % (many.size() - 1);
            for (int i = 0; i < 5; ++i)
                many.push_back(many[from + i]);
        }
        cases.push_back({"many short matches", many});
    }
    // A repeat from just within and just beyond the longest distance (262,139 bytes back).
    {
        Bytes far = randomBytes(600000, 10);
        std::memcpy(far.data() + 262139 + 1000, far.data() + 1000, 64);
        std::memcpy(far.data() + 262140 + 300000, far.data() + 300000, 64);
        cases.push_back({"distances at the limit", far});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stream(encodeBound(c.data.size()));
        auto written = encode(stream, c.data);
        ASSERT_OK(written) << statusText(written.error());
        EXPECT_LE(*written, encodeBound(c.data.size()));
        stream.resize(*written);
        EXPECT_EQ(magicAt(stream, stream.size() - 4), magicOf("bvx$"));

        // Strictly: every triple carries a distance that other decoders accept.
        Bytes output(c.data.size());
        auto decoded = decode(output, stream, Conformance::strict);
        ASSERT_OK(decoded) << statusText(decoded.error());
        EXPECT_EQ(*decoded, c.data.size());
        EXPECT_TRUE(output == c.data);
    }
}

// Each thread keeps the match finder's tables from one stream to the next: what a larger stream
// left in them must not show in a smaller one, which encodes to the same bytes as on a thread
// that never encoded before, and decodes back.
TEST(LZFSE, AStreamDoesNotDependOnWhatTheThreadEncodedBefore) {
    const Bytes small = shuffledSkyFloats(96, 64);
    Bytes first;
    std::thread([&] { first = encodeAll(small); }).join();
    Bytes after;
    std::thread([&] {
        (void)encodeAll(shuffledSkyFloats(512, 512)); // tables the size of the longest window
        (void)encodeAll(englishText(300000));
        after = encodeAll(small);
    }).join();
    EXPECT_TRUE(after == first);
    Bytes output(small.size());
    auto decoded = decode(output, after, Conformance::strict);
    ASSERT_OK(decoded);
    EXPECT_TRUE(output == small);
}

TEST(LZFSE, CompressesWhatIsCompressibleAndStoresWhatIsNot) {
    EXPECT_EQ(encodeAll({}), (Bytes{'b', 'v', 'x', '$'}));

    const Bytes zeros(1 << 20, 0);
    EXPECT_LT(encodeAll(zeros).size(), 1000u);
    const Bytes text = englishText(200000);
    EXPECT_LT(encodeAll(text).size(), text.size() / 3);

    // Incompressible data costs at most the bound: a stored block and the closing block.
    const Bytes noise = randomBytes(100000, 12);
    const Bytes stream = encodeAll(noise);
    EXPECT_EQ(stream.size(), noise.size() + 12);
    EXPECT_EQ(magicAt(stream, 0), magicOf("bvx-"));
}

TEST(LZFSE, EncoderNeverWritesPastTheRoomItIsGiven) {
    const Bytes text = englishText(50000);
    const std::size_t needed = encodeAll(text).size();
    for (std::size_t room : {std::size_t{0}, std::size_t{3}, needed / 2, needed - 1}) {
        SCOPED_TRACE(room);
        Bytes buffer(room + 64, 0xee);
        auto written = encode(std::span(buffer.data(), room), text);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(), Status::outputTooSmall);
        for (std::size_t i = room; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0xee) << "written past the room at " << i;
    }
}

// Rewrites every v2 block of a stream with the plain v1 header: the same fields and frequencies,
// unpacked, followed by the unchanged payloads.
Bytes withVersion1Headers(const Bytes& stream) {
    auto get64 = [&](std::size_t at) {
        std::uint64_t v;
        std::memcpy(&v, stream.data() + at, 8);
        return v;
    };
    auto put32 = [](Bytes& out, std::uint32_t v) {
        out.insert(out.end(),
                   {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
    };
    auto put16 = [](Bytes& out, std::uint32_t v) {
        out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    };
    Bytes out;
    std::size_t at = 0;
    for (;;) {
        const std::uint32_t magic = magicAt(stream, at);
        if (magic == magicOf("bvx$")) {
            put32(out, magic);
            return out;
        }
        if (magic == magicOf("bvx-")) {
            const std::size_t size = magicAt(stream, at + 4);
            out.insert(out.end(), stream.begin() + at, stream.begin() + at + 8 + size);
            at += 8 + size;
            continue;
        }
        EXPECT_EQ(magic, magicOf("bvx2"));
        const std::uint32_t raw = magicAt(stream, at + 4);
        const std::uint64_t f0 = get64(at + 8), f1 = get64(at + 16), f2 = get64(at + 24);
        const std::uint32_t literals = f0 & 0xfffff, literalBytes = (f0 >> 20) & 0xfffff;
        const std::uint32_t matches = (f0 >> 40) & 0xfffff, lmdBytes = (f1 >> 40) & 0xfffff;
        const std::uint32_t headerSize = static_cast<std::uint32_t>(f2);
        // The frequency code: 2 to 14 bits per value, least significant bit first.
        std::vector<std::uint32_t> freq;
        std::uint64_t accum = 0;
        int count = 0;
        std::size_t p = at + 32;
        while (freq.size() < 360) {
            while (count < 32 && p < at + headerSize) {
                accum |= std::uint64_t(stream[p++]) << count;
                count += 8;
            }
            std::uint32_t value;
            int length;
            if ((accum & 3) == 0) {
                value = 0;
                length = 2;
            } else if ((accum & 3) == 2) {
                value = 1;
                length = 2;
            } else if ((accum & 7) == 1) {
                value = 2;
                length = 3;
            } else if ((accum & 7) == 5) {
                value = 3;
                length = 3;
            } else if ((accum & 7) == 3) {
                value = 4 + ((accum >> 3) & 3);
                length = 5;
            } else if ((accum & 15) == 7) {
                value = 8 + ((accum >> 4) & 15);
                length = 8;
            } else {
                value = 24 + ((accum >> 4) & 1023);
                length = 14;
            }
            freq.push_back(value);
            accum >>= length;
            count -= length;
        }
        put32(out, magicOf("bvx1"));
        put32(out, raw);
        put32(out, literalBytes + lmdBytes);
        put32(out, literals);
        put32(out, matches);
        put32(out, literalBytes);
        put32(out, lmdBytes);
        put32(out, static_cast<std::uint32_t>(static_cast<int>((f0 >> 60) & 7) - 7));
        for (int i = 0; i < 4; ++i)
            put16(out, (f1 >> (10 * i)) & 0x3ff);
        put32(out, static_cast<std::uint32_t>(static_cast<int>((f1 >> 60) & 7) - 7));
        put16(out, (f2 >> 32) & 0x3ff);
        put16(out, (f2 >> 42) & 0x3ff);
        put16(out, (f2 >> 52) & 0x3ff);
        for (std::uint32_t f : freq)
            put16(out, f);
        put16(out, 0); // alignment of the header to 772 bytes
        const std::size_t payload = at + headerSize;
        out.insert(out.end(), stream.begin() + payload, stream.begin() + payload + literalBytes + lmdBytes);
        at = payload + literalBytes + lmdBytes;
    }
}

TEST(LZFSE, ReadsBlocksWithThePlainVersion1Header) {
    ASSERT_REFERENCE_STREAMS_PRESENT();
    struct Case {
        const char* name;
        Bytes raw;
        Bytes stream;
    };
    const Bytes text = englishText(120000);
    const Bytes sky = shuffledSkyFloats(128, 128);
    std::vector<Case> cases = {
        {"our text", text, encodeAll(text)},
        {"our sky floats", sky, encodeAll(sky)},
        {"reference text-200k", readFile(referencePath("text-200k", "raw")),
         readFile(referencePath("text-200k", "lzfse"))},
        {"reference zeros-1m", readFile(referencePath("zeros-1m", "raw")),
         readFile(referencePath("zeros-1m", "lzfse"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes v1 = withVersion1Headers(c.stream);
        ASSERT_EQ(magicAt(v1, 0), magicOf("bvx1"));
        Bytes output(c.raw.size());
        auto decoded = decode(output, v1);
        ASSERT_OK(decoded) << statusText(decoded.error());
        EXPECT_EQ(*decoded, c.raw.size());
        EXPECT_TRUE(output == c.raw);
    }
}

TEST(LZFSE, ReadsStreamsOfSeveralBlockKindsAndIgnoresWhatFollowsTheEnd) {
    // A stored block, an LZVN block whose match reaches back into the stored block, a compressed
    // block, the end, then bytes that are not part of the stream.
    Bytes stream = {'b', 'v', 'x', '-', 4, 0, 0, 0, 'a', 'b', 'c', 'd'};
    // LZVN: 2 literals "xy", then a match of 6 at distance 6 ("abcdxy"), then the end opcode.
    const Bytes lzvn = {0xe2, 'x', 'y', 0x18, 0x06, 0x06, 0, 0, 0, 0, 0, 0, 0};
    Bytes lzvnBlock = {'b', 'v', 'x', 'n', 8, 0, 0, 0, static_cast<std::uint8_t>(lzvn.size()), 0, 0, 0};
    lzvnBlock.insert(lzvnBlock.end(), lzvn.begin(), lzvn.end());
    stream.insert(stream.end(), lzvnBlock.begin(), lzvnBlock.end());
    const Bytes text = englishText(5000);
    Bytes compressed = encodeAll(text);
    ASSERT_EQ(magicAt(compressed, 0), magicOf("bvx2"));
    stream.insert(stream.end(), compressed.begin(), compressed.end()); // ends with bvx$
    stream.insert(stream.end(), {'j', 'u', 'n', 'k'});

    Bytes expected = {'a', 'b', 'c', 'd', 'x', 'y', 'a', 'b', 'c', 'd', 'x', 'y'};
    expected.insert(expected.end(), text.begin(), text.end());
    Bytes output(expected.size());
    auto decoded = decode(output, stream);
    ASSERT_OK(decoded) << statusText(decoded.error());
    EXPECT_TRUE(output == expected);
}

TEST(LZFSE, RejectsMalformedStreams) {
    auto lzvnStream = [](Bytes payload, std::uint32_t raw) {
        Bytes s = {'b', 'v', 'x', 'n', std::uint8_t(raw), 0, 0, 0, std::uint8_t(payload.size()), 0, 0, 0};
        s.insert(s.end(), payload.begin(), payload.end());
        s.insert(s.end(), {'b', 'v', 'x', '$'});
        return s;
    };
    Bytes v2 = encodeAll(englishText(4000));
    Bytes v2SmallHeader = v2;
    v2SmallHeader[24] = 16; // header size below the fixed part
    Bytes v2BadState = v2;
    v2BadState[28] |= 0xc0; // m state beyond its 64 states (bits 42..51 of the third word)
    v2BadState[29] |= 0x0f;
    Bytes v2Overfull = v2;
    v2Overfull[32] = 0xff; // a first frequency of 24 + 1023: more than the L coder's 64 states
    v2Overfull[33] = 0xff;

    struct Case {
        const char* name;
        Bytes stream;
        Status expected;
    };
    const Case cases[] = {
        {"unknown magic", {'b', 'v', 'x', '3', 0, 0, 0, 0}, Status::malformed},
        {"no closing block", {'b', 'v', 'x', '-', 1, 0, 0, 0, 'a'}, Status::truncated},
        {"stored size beyond the input",
         {'b', 'v', 'x', '-', 9, 0, 0, 0, 'a', 'b', 'v', 'x', '$'},
         Status::truncated},
        {"match before the output's start", lzvnStream({0x18, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0}, 6),
         Status::malformed},
        {"undefined LZVN opcode", lzvnStream({0xe1, 'a', 0x70, 0, 0, 0, 0, 0, 0, 0}, 1), Status::malformed},
        {"LZVN data short of its raw size", lzvnStream({0xe1, 'a', 0x06, 0, 0, 0, 0, 0, 0, 0}, 2),
         Status::malformed},
        {"LZVN literals beyond the payload", lzvnStream({0xe5, 'a', 'b'}, 5), Status::truncated},
        {"v2 header shorter than its fixed part", v2SmallHeader, Status::malformed},
        {"v2 state beyond its coder", v2BadState, Status::malformed},
        {"v2 frequencies above the state count", v2Overfull, Status::malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes output(100000);
        auto decoded = decode(output, c.stream);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), c.expected) << statusText(decoded.error());
    }
}

TEST(LZFSE, DamagedStreamsFailWithoutTouchingMemoryOutsideTheirBuffers) {
    ASSERT_REFERENCE_STREAMS_PRESENT();
    // Every prefix of a stream is truncated; flipped bytes may decode to something else, but
    // never past the output buffer. (The sanitizer build checks the reads.)
    const Bytes raw = readFile(referencePath("text-3k", "raw"));
    std::vector<Bytes> streams = {readFile(referencePath("text-3k", "lzfse")), encodeAll(englishText(3000)),
                                  encodeAll(shuffledSkyFloats(32, 32))};
    for (const Bytes& stream : streams) {
        for (std::size_t cut = 0; cut < stream.size(); cut += (cut < 64 ? 1 : 7)) {
            Bytes prefix(stream.begin(), stream.begin() + cut);
            Bytes output(8192);
            auto decoded = decode(output, prefix);
            EXPECT_FALSE(decoded.has_value()) << "prefix of " << cut << " bytes decoded";
        }
        std::mt19937 random(3);
        for (int trial = 0; trial < 400; ++trial) {
            Bytes damaged = stream;
            damaged[random() % damaged.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
            Bytes output(4096 + 64, 0xcd);
            auto decoded = decode(std::span(output.data(), 4096), damaged);
            if (decoded) {
                EXPECT_LE(*decoded, 4096u);
            }
            for (std::size_t i = 4096; i < output.size(); ++i)
                ASSERT_EQ(output[i], 0xcd);
        }
    }
}

} // namespace
} // namespace nl::lzfse
