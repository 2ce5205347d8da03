// Our LZFSE streams against the reference library, built from the shared peers folder for the
// tests only: each side decodes what the other encodes, byte for byte, and streams that our
// encoder wrote before every triple carried a distance still open here.

#include "image/compression/CodecTestSupport.h"
#include "image/compression/CompressionEngine.h"
#include "image/compression/DecompressionEngine.h"
#include "image/compression/lzfse/LZFSE.h"
#include "platform/Dispatch.h"
#include "support/ExpectedAssertions.h"
#include "support/TestPaths.h"

#include <string>
#include <vector>

#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#ifdef NL_HAVE_LZFSE_REFERENCE
#include <lzfse.h>
#endif

namespace nl::lzfse {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ourStream(const Bytes& input) {
    Bytes stream(encodeBound(input.size()));
    auto written = encode(stream, input);
    EXPECT_OK(written);
    stream.resize(written.value_or(0));
    return stream;
}

Bytes readFixture(const char* name) {
    QFile file(NL_TEST_PATH(NL_TEST_DATA_DIR, "/lzfse/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = file.readAll();
    return Bytes(data.begin(), data.end());
}

#ifdef NL_HAVE_LZFSE_REFERENCE

Bytes referenceStream(const Bytes& input) {
    Bytes stream(input.size() + input.size() / 16 + 64);
    const std::size_t written =
        lzfse_encode_buffer(stream.data(), stream.size(), input.data(), input.size(), nullptr);
    EXPECT_GT(written, 0u);
    stream.resize(written);
    return stream;
}

// What the reference decoder makes of a stream, given one byte more room than `expected` needs so
// that a longer result shows. Its 0 means failure, except for an empty result.
Bytes referenceDecoded(const Bytes& stream, std::size_t expected) {
    Bytes output(expected + 1);
    const std::size_t decoded =
        lzfse_decode_buffer(output.data(), output.size(), stream.data(), stream.size(), nullptr);
    output.resize(decoded);
    return output;
}

struct Input {
    std::string name;
    Bytes data;
};

std::vector<Input> interchangeInputs() {
    std::vector<Input> inputs;
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{408}, std::size_t{4095},
          std::size_t{4096}, std::size_t{65537}, std::size_t{(1 << 20) + 7}}) {
        Bytes text = test::englishText(size);
        inputs.push_back({"text " + std::to_string(size), text});
        // Mostly text with a few random bytes: short matches between long literal runs.
        Bytes mixed = text;
        const Bytes noise = test::randomBytes(size, static_cast<unsigned>(size));
        for (std::size_t i = 0; i < size; i += 3)
            mixed[i] = noise[i];
        inputs.push_back({"mixed " + std::to_string(size), mixed});
    }
    inputs.push_back({"random 70000", test::randomBytes(70000, 21)});
    // Longer than the encoder's 8 MiB segments, after which its tables start afresh: text whose
    // repeats reach back across the segment's end.
    {
        Bytes text = test::englishText(9 << 20);
        const Bytes noise = test::randomBytes(text.size(), 22);
        for (std::size_t i = 0; i < text.size(); i += 7)
            text[i] = noise[i];
        inputs.push_back({"mixed 9 MiB", text});
    }
    // Sky planes of 1200 x 900 samples (4.3 MB), as KXIF and XISF store them.
    for (auto scale : {test::SkyScale::levels, test::SkyScale::normalized}) {
        const std::string kind = scale == test::SkyScale::levels ? "levels" : "normalized";
        const Bytes plain = test::skyFloats(1200, 900, scale);
        inputs.push_back({"sky " + kind, plain});
        inputs.push_back({"shuffled sky " + kind, test::shuffledBytes(plain, 4)});
    }
    return inputs;
}

TEST(LZFSEReference, DecodesOurStreams) {
    for (const Input& input : interchangeInputs()) {
        SCOPED_TRACE(input.name);
        const Bytes stream = ourStream(input.data);
        EXPECT_TRUE(referenceDecoded(stream, input.data.size()) == input.data);
    }
}

TEST(LZFSEReference, ItsStreamsDecodeHereStrictly) {
    for (const Input& input : interchangeInputs()) {
        SCOPED_TRACE(input.name);
        const Bytes stream = referenceStream(input.data);
        Bytes output(input.data.size());
        auto decoded = decode(output, stream, Conformance::strict);
        ASSERT_OK(decoded) << statusText(decoded.error());
        EXPECT_EQ(*decoded, input.data.size());
        EXPECT_TRUE(output == input.data);
    }
}

TEST(LZFSEReference, DecodesBlocksOurEngineCompressedInParts) {
    // A block longer than a part is compressed in parts on several workers and their streams
    // joined into one: each block must still be one stream that every decoder reads, shuffled
    // as a whole block. Blocks of 6 MiB (two parts and a remainder of one) over four workers.
    const Bytes plain = test::skyFloats(2048, 1600, test::SkyScale::levels);
    dispatch::setDefaultWidth(4);
    CompressionEngine engine(Compressor::newCompressorWithType(CompressionTypeLZFSEShuffled, 4));
    engine.setBlockSize(6 << 20);
    auto blocks =
        engine.compress(QByteArray(reinterpret_cast<const char*>(plain.data()), qsizetype(plain.size())));
    dispatch::setDefaultWidth(0);
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 3u);
    std::size_t offset = 0;
    for (const auto& block : *blocks) {
        const std::size_t length = block->uncompressedLength();
        const QByteArray data = block->compressedData();
        EXPECT_EQ(std::uint64_t(data.size()), block->compressedSize());
        const Bytes stream(data.begin(), data.end());
        const Bytes expected = test::shuffledBytes(
            Bytes(plain.begin() + std::ptrdiff_t(offset), plain.begin() + std::ptrdiff_t(offset + length)),
            4);
        EXPECT_TRUE(referenceDecoded(stream, length) == expected) << "block at " << offset;
        Bytes output(length);
        auto decoded = decode(output, stream, Conformance::strict);
        ASSERT_TRUE(decoded.has_value()) << statusText(decoded.error());
        EXPECT_TRUE(output == expected) << "block at " << offset;
        offset += length;
    }
    EXPECT_EQ(offset, plain.size());

    // Our engine reads them back in stretches, on several workers and on one.
    for (std::size_t width : {4, 1}) {
        dispatch::setDefaultWidth(width);
        auto decoded = DecompressionEngine(Compressor::newCompressorWithType(CompressionTypeLZFSEShuffled, 4))
                           .decompress(*blocks);
        dispatch::setDefaultWidth(0);
        ASSERT_TRUE(decoded) << width << " workers";
        EXPECT_TRUE(Bytes(decoded->begin(), decoded->end()) == plain) << width << " workers";
    }
}

TEST(LZFSEReference, ItsLongBlocksDecodeInOurEngine) {
    // A 9 MiB block of the reference encoder, whose matches reach anywhere back: what looks like
    // the start of a stretch decodes only with the whole stream, and the block still reads.
    const Bytes plain = test::shuffledBytes(test::skyFloats(1536, 1536, test::SkyScale::normalized), 4);
    const Bytes stream = referenceStream(plain);
    auto block = std::make_shared<CompressorBlock>(
        QByteArray(reinterpret_cast<const char*>(stream.data()), qsizetype(stream.size())), plain.size());
    auto decoded =
        DecompressionEngine(Compressor::newCompressorWithType(CompressionTypeLZFSE, 1)).decompress({block});
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(Bytes(decoded->begin(), decoded->end()) == plain);
}

#else

TEST(LZFSEReference, DecodesOurStreams) {
    GTEST_SKIP() << "the reference LZFSE library is not in the shared peers folder (shared/peers/lzfse)";
}

#endif

TEST(LZFSEReference, StreamsOfOurEarlierEncoderStillOpen) {
    // Written by our encoder before literal-only triples carried a distance: both compressed
    // blocks open with a literal-only triple whose distance code 0 refers to no distance yet.
    const Bytes raw = readFixture("literal-first-blocks.raw");
    const Bytes stream = readFixture("literal-first-blocks.lzfse");
    ASSERT_EQ(raw.size(), 42400u);
    ASSERT_FALSE(stream.empty());

    // The reference decoder refuses them, and so does ours when asked to be as strict.
#ifdef NL_HAVE_LZFSE_REFERENCE
    EXPECT_TRUE(referenceDecoded(stream, raw.size()).empty());
#endif
    Bytes output(raw.size());
    auto strict = decode(output, stream, Conformance::strict);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error(), Status::malformed);

    // By default they read as written.
    auto decoded = decode(output, stream);
    ASSERT_OK(decoded) << statusText(decoded.error());
    EXPECT_EQ(*decoded, raw.size());
    EXPECT_TRUE(output == raw);

    // What the encoder writes for the same bytes now goes everywhere.
    const Bytes now = ourStream(raw);
#ifdef NL_HAVE_LZFSE_REFERENCE
    EXPECT_TRUE(referenceDecoded(now, raw.size()) == raw);
#endif
    EXPECT_OK(decode(output, now, Conformance::strict));
}

} // namespace
} // namespace nl::lzfse
