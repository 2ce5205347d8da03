/*
 * Builds small XISF files in memory, stores them in a temporary folder and checks what
 * XISFReaderEngine makes of them, good files and damaged ones alike. For sample data, sampleFor
 * gives each value, storedSamples lays the bytes out, xisfBlock shuffles, cuts and compresses
 * them, and xisfFile puts the header in front with the data's position filled in. A test then
 * calls openURL, which reads the header into records, and readImageAtIndex, which loads and
 * decodes the data, so a fault can surface in either call. Refusals are checked twice: by error
 * code, and by a fragment of the message or of the captured log. The tests share no state, since
 * each gets its own temporary folder.
 */
#include "foundation/math/NLFVector.h"
#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/ImageTestSupport.h"
#include "image/kxif/BlockFileTestSupport.h"
#include "image/kxif/HeaderValues.h"
#include "image/xisf/XISFReaderEngine.h"
#include "image/xisf/XISFWriterEngine.h"
#include "platform/DeveloperLog.h"
#include "support/QtPrinters.h"

#include <bit>

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl {
namespace {

using test::fileUrl;

// Wraps the body in an XML declaration and a root element. The body goes in as it is, without
// escaping, so callers write their own entities such as &amp;amp;. The version and root arguments
// exist for the files that must be refused; the root name is used for both the opening and the
// closing tag, so a wrong one still gives well-formed XML.
QByteArray xisfHeader(const QByteArray& body, const QByteArray& version = "1.0",
                      const QByteArray& root = "xisf") {
    return R"(<?xml version="1.0" encoding="UTF-8"?><)" + root +
           R"( xmlns="http://www.pixinsight.com/xisf" version=")" + version + R"(">)" + body + "</" + root +
           ">";
}

// A file whose header's "@0" stands for the position of the data placed right after it.
QByteArray xisfFile(const QByteArray& body, const QByteArray& data = {}) {
    // The position is padded to ten digits, so the header is equally long whatever the number: 0
    // becomes 0000000000 and 412 becomes 0000000412. Without the padding, filling in the position
    // could change the very length it was computed from.
    auto resolve = [&](std::uint64_t position) {
        QByteArray text = body;
        text.replace("@0", QByteArray::number(qulonglong(position)).rightJustified(10, '0'));
        return xisfHeader(text);
    };
    // The first pass with position 0 only measures the header. The data starts after the 16 bytes
    // in front of the header plus the header itself, so a header of 300 bytes puts it at 316, and
    // the second pass writes that number in.
    const QByteArray header = resolve(16 + std::uint64_t(resolve(0).size()));
    return test::blockFile("XISF0100", header, data);
}

// Gives each test a temporary folder that is deleted with the fixture, and a way to turn bytes
// into a file in it.
class XISFReader : public ::testing::Test {
protected:
    // Writes the bytes and returns the full path. Calls with the same name write to the same path,
    // which suits loops that open one case after another. The name matters to tests that check the
    // image's name or frame type, because the reader derives both from the path.
    QString store(const QByteArray& bytes, const char* name = "test.xisf") {
        const QString path = dir.filePath(QString::fromLatin1(name));
        test::writeAll(path, bytes);
        return path;
    }
    QTemporaryDir dir;
};

// --- Sample formats and storage ------------------------------------------------------------

struct Format {
    const char* name;
    // Width of one sample in bytes. It sets how many bytes storedSamples writes and also serves as
    // the item size of the shuffle.
    int bytes;
};
const Format formats[] = {{"UInt8", 1},  {"UInt16", 2},  {"UInt32", 4},
                          {"UInt64", 8}, {"Float32", 4}, {"Float64", 8}};

// The stored value of channel c at (x, y) for a format, including each format's extremes, and
// the float the reader must make of it.
struct Sample {
    std::uint64_t bits = 0; // the value's bytes, as an integer of the format's width
    float expected = 0;
};
// Computes a sample from its position alone, so the writing side and the checking side call it
// separately and need no shared table. Float64 is the fall-through: a format name that matches
// none of the others is treated as Float64.
Sample sampleFor(const char* format, std::uint64_t x, std::uint64_t y, std::uint64_t c) {
    // In a 7 pixel wide image x + 7 * y differs for each pixel, so a swapped row or column shows
    // up. The step of 31 per channel shifts the planes against each other. k is 0 just for the
    // first sample of channel 0, which holds the special value of most formats.
    const std::uint64_t k = x + 7 * y + 31 * c;
    const QByteArray name(format);
    if (name == "UInt8")
        return {k == 0 ? 255u : k % 256, float(k == 0 ? 255u : k % 256)};
    if (name == "UInt16") {
        // Wraps to stay within 16 bits: k = 66 gives 66000 - 65536 = 464.
        const std::uint64_t v = k == 0 ? 65535u : (k * 1000) % 65536;
        return {v, float(v)};
    }
    if (name == "UInt32") {
        // The product is cut to 32 bits: k = 35 gives 4320987615, which becomes 26020319. Many of
        // these values need more than the 24 bits a float holds, so the expected value is the
        // rounded one: 123456789 becomes 123456792.
        const std::uint32_t v = k == 0 ? 4294967295u : std::uint32_t(k * 123456789u);
        return {v, float(v)};
    }
    if (name == "UInt64") {
        // The largest value rounds up when it becomes a float, to 2 to the power of 64, one more
        // than the integer itself.
        const std::uint64_t v = k == 0 ? 18446744073709551615ull : k * 1000000007ull;
        return {v, float(v)};
    }
    if (name == "Float32") {
        // The first sample is a NaN. It goes into the file as its bit pattern, through bit_cast,
        // like the other floats.
        const float v = k == 0 ? std::numeric_limits<float>::quiet_NaN() : float(k) * 0.1f - 3.0f;
        return {std::bit_cast<std::uint32_t>(v), v};
    }
    const double v = double(k) * 0.1 - 3.0; // not representable in float: rounded
    return {std::bit_cast<std::uint64_t>(v), float(v)};
}

// Writes the samples of a whole image as the uncompressed bytes of its data block. Normal storage
// keeps the channels of a pixel together, planar storage writes one whole channel after another;
// within both, pixels go row by row.
QByteArray storedSamples(const Format& format, std::uint64_t width, std::uint64_t height,
                         std::uint64_t channels, bool normal, bool bigEndian) {
    QByteArray data;
    auto append = [&](std::uint64_t bits) {
        for (int b = 0; b < format.bytes; ++b) {
            // Picks the byte to write next. For the 16-bit value 1000, which is 0x03E8,
            // little-endian order shifts by 0 and then 8 and writes E8 03; big-endian order shifts
            // by 8 and then 0 and writes 03 E8.
            const int shift = 8 * (bigEndian ? format.bytes - 1 - b : b);
            data.append(char((bits >> shift) & 0xFF));
        }
    };
    if (normal) {
        // The channel loop is innermost, so three channels come out as c0 c1 c2 of the first
        // pixel, then c0 c1 c2 of the next.
        for (std::uint64_t y = 0; y < height; ++y)
            for (std::uint64_t x = 0; x < width; ++x)
                for (std::uint64_t c = 0; c < channels; ++c)
                    append(sampleFor(format.name, x, y, c).bits);
    } else {
        // The channel loop is outermost, so with 7 by 5 pixels the second channel starts at sample
        // 35.
        for (std::uint64_t c = 0; c < channels; ++c)
            for (std::uint64_t y = 0; y < height; ++y)
                for (std::uint64_t x = 0; x < width; ++x)
                    append(sampleFor(format.name, x, y, c).bits);
    }
    return data;
}

struct Codec {
    const char* name; // as the header names it
    // The compressor's type number, which is also what the reader stores in its record. The
    // shuffled variants have numbers of their own, 4 for zlib and 6 for LZ4, and 0 stands for
    // uncompressed data.
    std::int64_t type;
    bool shuffled;
};
// The "lz4hc" names share the numbers of "lz4", because both produce the same block format and
// differ only in how hard the encoder works. The number of entries also matters to the format test
// below, which picks its variations by a running index.
const Codec codecs[] = {{"", 0, false},    {"zlib", 3, false},    {"zlib+sh", 4, true},
                        {"lz4", 5, false}, {"lz4hc+sh", 6, true}, {"lz4+sh", 6, true}};

// A data block as XISF writers store it: shuffled as a whole for "+sh", then cut at `cuts` (or into
// sub-blocks of `blockSize`), each sub-block compressed alone unless it is listed in `stored` or
// would not shrink, and then kept as it is, which its equal sizes tell.
test::CompressedData xisfBlock(const QByteArray& plain, std::int64_t type, std::uint8_t itemSize,
                               std::vector<qsizetype> cuts, const std::vector<bool>& stored = {}) {
    // The shuffle covers the whole block before any cut. An item size of 1 would leave the bytes
    // in place, so it is skipped.
    const QByteArray cut =
        itemSize > 1 ? CompressionEngine::shuffle(reinterpret_cast<const std::uint8_t*>(plain.constData()),
                                                  std::uint64_t(plain.size()), itemSize)
                     : plain;
    // Closes the last part at the end of the data. With no cuts given, the whole block becomes a
    // single part. The cuts must be in ascending order, since each part runs from the previous cut
    // to its own.
    cuts.push_back(cut.size());
    test::CompressedData result;
    QStringList pairs;
    qsizetype from = 0;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        const QByteArray part = cut.mid(from, cuts[i] - from);
        // Item size 1 is passed because the shuffle has already been applied to the whole block;
        // shuffling each part again would give the layout the reader must not expect.
        QByteArray packed = test::compressData(part, type, 1, std::uint64_t(part.size())).bytes;
        // Equal sizes count as not shrunk. The plain bytes are then kept, so the pair of equal
        // lengths in the list is true for stored parts.
        if (packed.size() >= part.size() || (i < stored.size() && stored[i]))
            packed = part;
        result.bytes += packed;
        // One pair per part, compressed length first, then uncompressed: two parts might give
        // "60,100:45,52".
        pairs << QStringLiteral("%1,%2").arg(packed.size()).arg(part.size());
        from = cuts[i];
    }
    result.blockList = pairs.join(u':');
    return result;
}
test::CompressedData xisfBlock(const QByteArray& plain, std::int64_t type, std::uint8_t itemSize,
                               qsizetype blockSize) {
    // Turns a fixed sub-block size into cuts. For 140 bytes and a size of 64 the cuts are 64 and
    // 128, which gives parts of 64, 64 and 12 bytes. A size equal to or above the data gives no
    // cut at all. The size must be above zero, or the loop would not advance.
    std::vector<qsizetype> cuts;
    for (qsizetype at = blockSize; at < plain.size(); at += blockSize)
        cuts.push_back(at);
    return xisfBlock(plain, type, itemSize, cuts);
}

// Runs 6 formats, 2 channel counts, 2 layouts, 2 byte orders and 6 codecs, 288 files in all, and
// compares the samples read with those of sampleFor.
TEST_F(XISFReader, ReadsEverySampleFormatLayoutByteOrderAndCodec) {
    const std::uint64_t width = 7;
    const std::uint64_t height = 5;
    int index = 0;
    for (const Format& format : formats)
        for (std::uint64_t channels : {1u, 3u})
            for (bool normal : {false, true})
                for (bool bigEndian : {false, true})
                    for (const Codec& codec : codecs) {
                        // The index selects the optional variations below. As the innermost loop
                        // has six codecs, index % 3 is 0 just for "zlib+sh" and "lz4+sh", so those
                        // two get the small sub-blocks. Adding or reordering codecs changes which
                        // combinations are covered.
                        ++index;
                        SCOPED_TRACE(QStringLiteral("%1 %2 channels %3 %4 codec '%5'")
                                         .arg(QLatin1String(format.name))
                                         .arg(channels)
                                         .arg(normal ? u"Normal" : u"Planar")
                                         .arg(bigEndian ? u"big" : u"little")
                                         .arg(QLatin1String(codec.name))
                                         .toStdString());
                        const QByteArray plain =
                            storedSamples(format, width, height, channels, normal, bigEndian);
                        QByteArray attributes = QByteArray(R"(geometry="7:5:)") +
                                                QByteArray::number(qulonglong(channels)) +
                                                R"(" sampleFormat=")" + format.name + R"(" colorSpace=")" +
                                                (channels == 3 ? "RGB" : "Gray") + R"(")";
                        // Every other case states the defaults explicitly.
                        if (normal || index % 2)
                            attributes += normal ? R"( pixelStorage="Normal")" : R"( pixelStorage="Planar")";
                        if (bigEndian || index % 2)
                            attributes += bigEndian ? R"( byteOrder="big")" : R"( byteOrder="little")";
                        // Without a codec the plain bytes are the data block, and no compression
                        // attribute is written.
                        QByteArray data = plain;
                        if (codec.type != 0) {
                            // Small sub-blocks in a third of the cases, under either attribute
                            // name; a shuffled block is shuffled as a whole before it is cut, and
                            // sub-blocks that would not shrink are stored as they are.
                            const qsizetype blockSize = index % 3 ? plain.size() : 64;
                            // For UInt8 the item size is 1 even with a "+sh" codec, so the header
                            // names the shuffle while the bytes stay in their order.
                            const auto packed =
                                xisfBlock(plain, codec.type, codec.shuffled ? std::uint8_t(format.bytes) : 1,
                                          blockSize);
                            data = packed.bytes;
                            attributes += R"( compression=")" + QByteArray(codec.name) + ":" +
                                          QByteArray::number(plain.size());
                            // The item size follows the uncompressed size, as in "zlib+sh:420:4"
                            // for three channels of 35 four-byte samples. The reader needs it to
                            // undo the shuffle.
                            if (codec.shuffled)
                                attributes += ":" + QByteArray::number(format.bytes);
                            attributes += '"';
                            // A colon in the list means at least two parts. A single part needs no
                            // list, because the compression and location attributes already give
                            // both of its sizes.
                            if (packed.blockList.contains(u':'))
                                attributes += (index % 4 < 2 ? R"( subblocks=")" : R"( blocks=")") +
                                              packed.blockList.toLatin1() + '"';
                        }
                        // The length here is that of the bytes in the file, after compression,
                        // while the compression attribute gives the uncompressed size.
                        attributes += R"( location="attachment:@0:)" + QByteArray::number(data.size()) + '"';

                        XISFReaderEngine reader;
                        ASSERT_TRUE(
                            reader.openURL(fileUrl(store(xisfFile("<Image " + attributes + "/>", data)))));
                        const auto image = reader.readImageAtIndex(0);
                        ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
                        ASSERT_EQ((*image)->layers().size(), 1u);
                        const auto layer = (*image)->layers()[0];
                        EXPECT_EQ(layer->layerType(), channels == 3 ? 2 : 1);
                        ASSERT_EQ(layer->channels().size(), channels);
                        for (std::uint64_t c = 0; c < channels; ++c) {
                            // Collected row by row, to match the order in which the block below
                            // takes them by its running index.
                            std::vector<float> expected;
                            for (std::uint64_t y = 0; y < height; ++y)
                                for (std::uint64_t x = 0; x < width; ++x)
                                    expected.push_back(sampleFor(format.name, x, y, c).expected);
                            auto want = std::make_shared<PixelBuffer>(width, height);
                            std::size_t i = 0;
                            want->mutableDataUsingBlock(
                                [&](std::int64_t, std::int64_t, float* p) { *p = expected[i++]; });
                            test::expectSameSamples(want.get(), layer->channels()[c]->pixelBuffer().get());
                        }
                    }
}

// A "+sh" block with sub-blocks is shuffled as a whole and then cut; data shuffled sub-block by
// sub-block does not read as the same samples.
TEST_F(XISFReader, UnshufflesTheWholeBlockAfterJoiningItsSubBlocks) {
    std::vector<float> values(9 * 7);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = float(i) * 1.25f - 30.0f;
    // The samples are taken in the memory order of the machine, which fits the header's default of
    // little-endian only on a little-endian machine.
    const QByteArray plain(reinterpret_cast<const char*>(values.data()), qsizetype(values.size() * 4));
    // Sub-blocks of 40 bytes: seven of them, the last one short.
    const auto whole = test::compressWholeShuffled(plain, 4, 4, 40);
    // The same samples and block size, but shuffled inside each sub-block. It decompresses without
    // error to the right number of bytes, so only the samples can tell the two layouts apart.
    const auto each = test::compressData(plain, 4, 4, 40);
    // 252 bytes in steps of 40 make six full sub-blocks and one of 12 bytes, and seven entries are
    // joined by six colons.
    ASSERT_EQ(whole.blockList.count(u':'), 6);
    // The creator varies to show that the layout does not depend on which program wrote the file:
    // whole-block data reads correctly with no creator, this program or another one.
    const struct {
        const char* name;
        const test::CompressedData* data;
        const char* creator; // none when the file names no creator
        bool matches;
    } cases[] = {
        {"whole block, no creator", &whole, nullptr, true},
        {"whole block, this program", &whole, "Nightloom 0.1.0 (100)", true},
        {"whole block, another program", &whole, "Other 1.0 (100)", true},
        {"each sub-block", &each, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray body =
            R"(<Image geometry="9:7:1" sampleFormat="Float32" compression="zlib+sh:252:4" subblocks=")" +
            c.data->blockList.toLatin1() + R"(" location="attachment:@0:)" +
            QByteArray::number(c.data->bytes.size()) + R"("/>)";
        if (c.creator)
            body += R"(<Metadata><Property id="XISF:CreatorApplication" type="String">)" +
                    QByteArray(c.creator) + "</Property></Metadata>";
        XISFReaderEngine reader;
        ASSERT_TRUE(reader.openURL(fileUrl(store(xisfFile(body, c.data->bytes)))));
        const auto image = reader.readImageAtIndex(0);
        ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
        const auto expected = test::bufferWith(9, 7, values);
        // Compares bit patterns and expects the result to be either true or false. The last case
        // must still read without an error, and merely give other samples.
        EXPECT_EQ(test::sampleBits(*expected) ==
                      test::sampleBits(*(*image)->layers()[0]->channels()[0]->pixelBuffer()),
                  c.matches);
    }
}

// A sub-block (or a block without sub-blocks) whose compressed size equals its uncompressed size
// holds its bytes as they are, as XISF writers store data that would not shrink. With "+sh" those
// bytes are part of the shuffled whole block, unshuffled with the rest.
TEST_F(XISFReader, TakesSubBlocksOfEqualSizesAsStoredBytes) {
    std::vector<float> values(9 * 7);
    // Four values in rotation, -1.5, -0.5, 0.5 and 1.5, so that parts which are not forced to be
    // stored shrink clearly.
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = float(i % 4) - 1.5f;
    const QByteArray plain(reinterpret_cast<const char*>(values.data()), qsizetype(values.size() * 4));
    // The cuts are byte offsets into the 252 bytes after the shuffle: 100 and 180 give parts of
    // 100, 80 and 72 bytes. Such cuts need not fall on sample borders. The flags in `stored` match
    // the parts in order.
    const struct {
        const char* name;
        std::int64_t type;
        const char* codec;
        std::uint8_t itemSize;
        std::vector<qsizetype> cuts;
        std::vector<bool> stored;
    } cases[] = {
        {"one stored block", 3, "zlib", 1, {}, {true}},
        {"one stored shuffled block", 4, "zlib+sh", 4, {}, {true}},
        {"stored first", 3, "zlib", 1, {100}, {true, false}},
        {"stored in the middle, shuffled", 4, "zlib+sh", 4, {100, 180}, {false, true, false}},
        {"stored last, shuffled", 6, "lz4+sh", 4, {120}, {false, true}},
        {"every sub-block stored, shuffled", 4, "zlib+sh", 4, {84, 168}, {true, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto block = xisfBlock(plain, c.type, c.itemSize, c.cuts, c.stored);
        // The sub-blocks not stored did shrink, so the cases mix both kinds.
        const auto lengths = headervalues::parseBlockList(block.blockList);
        // Guards the loop below, which reads one flag per sub-block.
        ASSERT_EQ(lengths.size(), c.stored.size());
        for (std::size_t i = 0; i < lengths.size(); ++i)
            EXPECT_EQ(lengths[i].compressedLength == lengths[i].uncompressedLength, bool(c.stored[i]))
                << "sub-block " << i;
        QByteArray attributes =
            R"(geometry="9:7:1" sampleFormat="Float32" compression=")" + QByteArray(c.codec) + ":252";
        if (c.itemSize > 1)
            attributes += ":" + QByteArray::number(c.itemSize);
        attributes += '"';
        // Without cuts there is no list, and the reader has to see from the compression attribute
        // and the location, both 252, that the block is stored as it is.
        if (!c.cuts.empty())
            attributes += R"( subblocks=")" + block.blockList.toLatin1() + '"';
        attributes += R"( location="attachment:@0:)" + QByteArray::number(block.bytes.size()) + '"';
        XISFReaderEngine reader;
        ASSERT_TRUE(reader.openURL(fileUrl(store(xisfFile("<Image " + attributes + "/>", block.bytes)))));
        const auto image = reader.readImageAtIndex(0);
        ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
        test::expectSameSamples(test::bufferWith(9, 7, values).get(),
                                (*image)->layers()[0]->channels()[0]->pixelBuffer().get());
    }
}

// Equal sizes also occur for data that was compressed: such a sub-block is decoded, and taken as
// stored bytes only when it does not decode.
TEST_F(XISFReader, DecodesACompressedSubBlockOfEqualSizes) {
    // Runs both codecs without the shuffle, so the bytes in the file are exactly what the
    // compressor returned.
    for (const auto& [codec, type] : {std::pair{"zlib", 3}, std::pair{"lz4", 5}}) {
        SCOPED_TRACE(codec);
        // Noise, a repeat of its first m bytes and more noise: the noise grows a little when
        // compressed, the repeat shrinks by a little more each byte longer it is, so that some
        // length makes the compressed data exactly as long as the plain data.
        QByteArray noise;
        std::uint32_t state = 77;
        for (int i = 0; i < 700; ++i) {
            // A linear congruential generator that wraps at 32 bits. The top byte is used because
            // the low bits of such a generator repeat after a short period.
            state = state * 1664525u + 1013904223u;
            noise.append(char(state >> 24));
        }
        QByteArray plain;
        QByteArray packed;
        // True once a candidate has compressed to its own length. The check for an empty result
        // keeps the loops from ending before the first attempt, when both arrays are empty.
        auto equal = [&] { return !packed.isEmpty() && packed.size() == plain.size(); };
        for (int length = 300; length < 600 && !equal(); length += 11)
            for (int repeat = 4; repeat < 80 && !equal(); ++repeat) {
                // The parts are the first `length` bytes of the noise, a copy of its first
                // `repeat` bytes, and the last 20. The search stays below 600 bytes of the 700, so
                // the closing 20 do not repeat what came before.
                plain = noise.left(length) + noise.left(repeat) + noise.right(20);
                packed = test::compressData(plain, type, 1).bytes;
            }
        // Fails here if the search ran out, for instance because another version of the
        // compression library encodes a little differently.
        ASSERT_EQ(packed.size(), plain.size());
        // Makes sure the bytes really are encoded. If they equalled the plain data, taking them as
        // stored would also pass.
        ASSERT_NE(packed, plain);
        const QByteArray size = QByteArray::number(plain.size());
        XISFReaderEngine reader;
        // One row of UInt8 samples, so each byte is one pixel. The same number stands for the
        // width, the uncompressed size and the stored size.
        ASSERT_TRUE(reader.openURL(fileUrl(
            store(xisfFile(R"(<Image geometry=")" + size + R"(:1:1" sampleFormat="UInt8" compression=")" +
                               codec + ":" + size + R"(" location="attachment:@0:)" + size + R"("/>)",
                           packed)))));
        const auto image = reader.readImageAtIndex(0);
        ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
        const auto buffer = (*image)->layers()[0]->channels()[0]->pixelBuffer();
        // The cast to an unsigned byte is needed where char is signed: the byte 200 would
        // otherwise become -56 instead of 200.
        for (qsizetype x = 0; x < plain.size(); ++x)
            ASSERT_EQ(buffer->mutableData(x, 0)[0], float(std::uint8_t(plain[x]))) << "sample " << x;
    }
}

// Covers the three ways to hold data inside the XML: as base64 or hex text of the element itself,
// or in a Data child. These files have no bytes after the header.
TEST_F(XISFReader, ReadsDataHeldInTheHeader) {
    const std::vector<float> values = {1.5f, -2.0f, 65535.0f, 0.0f, 7.25f, 3.0f};
    const QByteArray plain(reinterpret_cast<const char*>(values.data()), qsizetype(values.size() * 4));
    const auto packed = test::compressData(plain, 3, 1);
    // In the embedded case a Property stands before the Data element, so the reader has to find
    // the right child rather than take the first. The codec is named on Data there, and 24 is the
    // size of six 4-byte samples.
    const QByteArray cases[] = {
        R"(<Image geometry="3:2:1" sampleFormat="Float32" location="inline:base64">)" + plain.toBase64() +
            "</Image>",
        R"(<Image geometry="3:2:1" sampleFormat="Float32" location="inline:hex">)" + plain.toHex() +
            "</Image>",
        R"(<Image geometry="3:2:1" sampleFormat="Float32" location="embedded"><Property id="a" type="String">x</Property>)"
        R"(<Data compression="zlib:24" encoding="base64">)" +
            packed.bytes.toBase64() + "</Data></Image>",
    };
    for (const QByteArray& body : cases) {
        SCOPED_TRACE(body.toStdString());
        XISFReaderEngine reader;
        ASSERT_TRUE(reader.openURL(fileUrl(store(xisfFile(body)))));
        const auto image = reader.readImageAtIndex(0);
        ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
        test::expectSameSamples(test::bufferWith(3, 2, values).get(),
                                (*image)->layers()[0]->channels()[0]->pixelBuffer().get());
    }
}

// --- Header ----------------------------------------------------------------------------------

TEST_F(XISFReader, ChecksGeometrySampleFormatAndStorageOfEveryImage) {
    // The last geometry item is the channel count and those before it are dimensions, so
    // "100:80:5:1" has three dimensions. A missing or non-numeric count reads as 0 channels.
    // Blanks and empty items are skipped, which is why " 100 :: 80 : 1 " is accepted. Format names
    // are matched with their case.
    const struct {
        const char* attributes;
        const char* line; // "" when the header is accepted
    } cases[] = {
        {R"(sampleFormat="Float32")", "XISF images with 0 channels not supported"},
        {R"(geometry="100:80:2")", "XISF images with 2 channels not supported"},
        {R"(geometry="100:80")", "XISF images with 0 channels not supported"},
        {R"(geometry="100:80:x")", "XISF images with 0 channels not supported"},
        {R"(geometry="100:80:5:1")", "XISF images with 3 dimensions not supported"},
        {R"(geometry="100:80:3" sampleFormat="UInt16")", ""},
        {R"(geometry=" 100 :: 80 : 1 " sampleFormat="Float64")", ""},
        {R"(geometry="100:80:1")", "XISF image without a sample format not supported"},
        {R"(geometry="100:80:1" sampleFormat="Int16")", "XISF sample format 'Int16' not supported"},
        {R"(geometry="100:80:1" sampleFormat="Complex32")", "XISF sample format 'Complex32' not supported"},
        {R"(geometry="100:80:1" sampleFormat="float32")", "XISF sample format 'float32' not supported"},
        {R"(geometry="100:80:1" sampleFormat="UInt64")", ""},
        {R"(geometry="100:80:1" sampleFormat="UInt8" byteOrder="middle")",
         "XISF byte order 'middle' not supported"},
        {R"(geometry="100:80:1" sampleFormat="UInt8" pixelStorage="Tiled")",
         "XISF pixel storage 'Tiled' not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes);
        devlog::ScopedCapture capture;
        XISFReaderEngine reader;
        // A second, valid image follows in each case. It shows that one unsupported image makes
        // openURL refuse the file, and that accepted files count both.
        const auto opened = reader.openURL(fileUrl(store(xisfFile(
            QByteArray("<Image ") + c.attributes + "/><Image geometry=\"1:1:1\" sampleFormat=\"UInt8\"/>"))));
        // The expected line is empty for accepted headers, so its first character being the
        // terminator means the file should open.
        EXPECT_EQ(opened.has_value(), !*c.line);
        if (*c.line) {
            EXPECT_EQ(opened.error().code(), Error::fileReadCorruptFile);
            EXPECT_TRUE(capture.contains(QString::fromLatin1(c.line)))
                << capture.messages().join(u'\n').toStdString();
        } else {
            EXPECT_EQ(reader.numberOfImages(), 2u);
            EXPECT_EQ(reader.xisfImageMetadataAtIndex(0)->canvasWidth(), 100u);
            EXPECT_EQ(reader.xisfImageMetadataAtIndex(0)->canvasHeight(), 80u);
        }
    }
}

// Checks what the record says about the data after openURL alone. The files hold no data, so the
// listed positions and lengths are taken from the header without a look at the file; whether they
// fit is settled when the image is read.
TEST_F(XISFReader, ReadsTheDataBlockDescription) {
    // A block without a list becomes one pair, and without compression both lengths are equal.
    // When both list attributes are present, `subblocks` wins over `blocks`. A "zstd" block is
    // recorded with type 0 but keeps its differing sizes. Locations other than an attachment leave
    // the position at 0 and the list empty.
    const struct {
        const char* attributes;
        std::int64_t type;
        std::uint64_t itemSize, position;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;
    } cases[] = {
        {R"(location="attachment:4096:120000")", 0, 1, 4096, {{120000, 120000}}},
        {R"(compression="zlib+sh:240000:4" location="attachment:4096:98765")", 4, 4, 4096, {{98765, 240000}}},
        {R"(compression="lz4hc:5000" location="attachment:100:700")", 5, 1, 100, {{700, 5000}}},
        {R"(compression="zstd:5000" location="attachment:100:700")", 0, 1, 100, {{700, 5000}}},
        {R"(compression="zlib:33554448" blocks="1000,33554432:500,16" location="attachment:64:9")",
         3,
         1,
         64,
         {{1000, 33554432}, {500, 16}}},
        {R"(compression="zlib:33554448" subblocks="1000,33554432:500,16" location="attachment:64:9")",
         3,
         1,
         64,
         {{1000, 33554432}, {500, 16}}},
        {R"(compression="zlib:30" subblocks="10,20:5,10" blocks="1,1" location="attachment:64:9")",
         3,
         1,
         64,
         {{10, 20}, {5, 10}}},
        {R"(location="inline:base64")", 0, 1, 0, {}},
        {R"(location="embedded")", 0, 1, 0, {}},
        {R"x(location="url(file:///etc/passwd)")x", 0, 1, 0, {}},
        {"", 0, 1, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes);
        XISFReaderEngine reader;
        ASSERT_TRUE(reader.openURL(fileUrl(store(xisfFile(
            QByteArray(R"(<Image geometry="100:80:1" sampleFormat="Float32" )") + c.attributes + "/>")))));
        const auto record = reader.xisfImageMetadataAtIndex(0);
        EXPECT_EQ(record->compressionType, c.type);
        EXPECT_EQ(record->itemSize, c.itemSize);
        EXPECT_EQ(record->position, c.position);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;
        for (const auto& block : record->blocks)
            blocks.emplace_back(block->compressedLength(), block->uncompressedLength());
        EXPECT_EQ(blocks, c.blocks);
    }
}

TEST_F(XISFReader, ReadsPropertiesKeywordsAndFileMetadata) {
    // The little-endian floats 1, 2 and 3. The length is given because the bytes contain zeros, at
    // which a plain string would end.
    const QByteArray vector =
        QByteArray::fromRawData("\x00\x00\x80\x3f\x00\x00\x00\x40\x00\x00\x40\x40", 12).toBase64();
    const QByteArray body =
        R"(<!-- Extensible Image Serialization Format -->)"
        R"(<Image geometry="4:3:1" sampleFormat="Float32" imageType="Dark" bounds="0:1" offset="100.5" uuid="U-1" colorSpace="Gray">)"
        R"(<Property id="Observation:Center:RA" type="Float64" value="83.82208"/>)"
        R"(<Property id="Observation:Object:Name" type="String">M 42 &amp; friends</Property>)"
        R"(<Property id="Observation:Time:Start" type="TimePoint" value="2021-03-04T05:06:07Z"/>)"
        R"(<Property id="Observation:Time:End" type="TimePoint">2021-03-04T05:06:07</Property>)"
        R"(<Property id="Local" type="TimePoint">2021-03-04T06:06:07+01:00</Property>)"
        R"(<Property id="Fraction" type="TimePoint" value="2021-03-04T05:06:07.250Z"/>)"
        R"(<Property id="Weights" type="F32Vector" length="3" location="inline:base64">)" +
        vector +
        R"(</Property>)"
        R"(<Property id="Lost" type="F32Vector" length="3" location="attachment:0:12"/>)"
        R"(<Property id="Odd" type="Quaternion" value="1"/>)"
        R"(<Property id="Bad" type="UInt8" value="300"/>)"
        R"(<Property id="Yes" type="Boolean" value="true"/><Property id="No" type="Boolean" value="0"/>)"
        R"(<Property id="Maybe" type="Boolean" value="perhaps"/>)"
        R"(<FITSKeyword name="OBJECT" value="'Orion Nebula'" comment="target"/>)"
        R"(<FITSKeyword name="EXPTIME" value="120." comment="[s]"/>)"
        R"(<Table/></Image>)"
        R"(<Metadata><Property id="XISF:CreatorApplication" type="String">Another Program 1.8</Property></Metadata>)"
        R"(<Image geometry="1:1:3" sampleFormat="UInt8"/>)";
    XISFReaderEngine reader;
    ASSERT_TRUE(reader.openURL(fileUrl(store(xisfFile(body), "night_frame.xisf"))));
    ASSERT_EQ(reader.numberOfImages(), 2u);
    // Past the last image the result is null rather than an error.
    EXPECT_EQ(reader.imageMetadataAtIndex(2), nullptr);
    ASSERT_EQ(reader.metadata().size(), 1);
    EXPECT_EQ(reader.metadata()[0]->name(), QStringLiteral("XISF:CreatorApplication"));

    const auto record = reader.xisfImageMetadataAtIndex(0);
    EXPECT_EQ(record->imageType(), QStringLiteral("Dark"));
    EXPECT_EQ(record->uuid, QStringLiteral("U-1"));
    // The code for "Gray". The second image names no colour space and gets 0.
    EXPECT_EQ(record->colorSpace, 1);
    // The upper end of bounds="0:1".
    EXPECT_EQ(record->white, 1.0f);
    EXPECT_EQ(record->sampleFormat, VariantTypeFloat32);
    QStringList names;
    for (const auto& property : record->properties())
        names << property->name();
    // Properties that cannot be read are left out without failing the file: a vector held in an
    // attachment at the header's position, an unknown type, 300 for a UInt8, and a Boolean that is
    // neither true nor false. The rest keep their order, which the indexes below rely on.
    EXPECT_EQ(names,
              (QStringList{QStringLiteral("Observation:Center:RA"), QStringLiteral("Observation:Object:Name"),
                           QStringLiteral("Observation:Time:Start"), QStringLiteral("Observation:Time:End"),
                           QStringLiteral("Local"), QStringLiteral("Fraction"), QStringLiteral("Weights"),
                           QStringLiteral("Yes"), QStringLiteral("No")}));
    const QDateTime instant(QDate(2021, 3, 4), QTime(5, 6, 7), Qt::UTC);
    // Three spellings of one instant: with Z, without a zone, which counts as UTC, and 06:06:07
    // with an offset of one hour.
    for (int i = 2; i <= 4; ++i)
        EXPECT_EQ(record->properties()[i]->variant()->dateValue(), instant) << names[i].toStdString();
    EXPECT_EQ(record->properties()[5]->variant()->dateValue(), instant.addMSecs(250));
    const NLFVector weights = record->properties()[6]->variant()->vectorValue();
    EXPECT_EQ(weights.length(), 3u);
    EXPECT_EQ(weights.floatValue(2), 3.0f);
    EXPECT_TRUE(record->properties()[7]->boolValue());
    EXPECT_FALSE(record->properties()[8]->boolValue());
    EXPECT_EQ(record->fitsKeywords().size(), 2);
    EXPECT_EQ(reader.xisfImageMetadataAtIndex(1)->colorSpace, 0);

    // The read image: the frame type comes from the path, not from "imageType"; keywords apply.
    const auto image = reader.readImageAtIndex(0);
    ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
    EXPECT_EQ((*image)->uuid(), QStringLiteral("U-1"));
    EXPECT_EQ((*image)->imageType(), QStringLiteral("Light"));
    EXPECT_EQ((*image)->propertyVariant(QStringLiteral("name"))->stringValue(),
              QStringLiteral("night_frame"));
    // The offset attribute of the image becomes its pedestal.
    EXPECT_EQ((*image)->propertyVariant(QStringLiteral("pedestal"))->doubleValue(), 100.5);
    // The value comes from the OBJECT keyword, with the quotes that FITS puts around strings
    // removed, and not from the property that says "M 42 & friends".
    EXPECT_EQ((*image)->propertyVariant(QStringLiteral("objectName"))->stringValue(),
              QStringLiteral("Orion Nebula"));
    EXPECT_EQ((*image)->propertyVariant(QStringLiteral("exposureDuration"))->doubleValue(), 120.0);
    const auto layer = (*image)->layers()[0];
    EXPECT_EQ(layer->name(), QStringLiteral("New Layer"));
    EXPECT_TRUE(layer->visible());
    EXPECT_TRUE(layer->active());
    EXPECT_FALSE(layer->locked());
    EXPECT_EQ(layer->frame(), Rect::make(0, 0, 4, 3));
    // The image has no location attribute. Reading it still succeeds and gives a layer and its
    // channel, but without pixels.
    EXPECT_EQ(layer->channels()[0]->pixelBuffer(), nullptr) << "no data, no buffer";

    XISFReaderEngine flat;
    // The counterpart to "night_frame" above: here the file name itself says which type of frame
    // it is.
    ASSERT_TRUE(flat.openURL(
        fileUrl(store(xisfFile(R"(<Image geometry="2:2:1" sampleFormat="UInt16"/>)"), "Flat_0001.xisf"))));
    EXPECT_EQ((*flat.readImageAtIndex(0))->imageType(), QStringLiteral("Flat"));
}

// The names are tried in both directions, so the two lookups have to agree.
TEST_F(XISFReader, MapsItsPropertyIdentifiersBothWays) {
    const struct {
        const char* xisf;
        const char* standard;
    } pairs[] = {{"Observation:Center:RA", "rightAscension"},
                 {"Instrument:Camera:XBinning", "binning.width"},
                 {"Instrument:Sensor:YPixelSize", "pixelSize.height"},
                 {"Instrument:Telescope:CollectingArea", "apertureArea"},
                 {"Observer:Name", "observerName"}};
    for (const auto& p : pairs) {
        EXPECT_EQ(XISFReaderImageMetadata::fromXISFPropertyName(QString::fromLatin1(p.xisf)),
                  QString::fromLatin1(p.standard));
        EXPECT_EQ(XISFReaderImageMetadata::toXISFPropertyName(QString::fromLatin1(p.standard)),
                  QString::fromLatin1(p.xisf));
    }
    // Lookups are exact. A different case finds nothing, and neither does "binning", though
    // "binning.width" is known.
    EXPECT_FALSE(XISFReaderImageMetadata::fromXISFPropertyName(QStringLiteral("observation:center:ra")));
    EXPECT_FALSE(XISFReaderImageMetadata::toXISFPropertyName(QStringLiteral("binning")));
    EXPECT_EQ(XISFReaderEngine::variantTypeFromString(QStringLiteral("TimePoint")), VariantTypeDateTime);
    // 0 is the answer for a type name that is not known, and here too the case counts.
    EXPECT_EQ(XISFReaderEngine::variantTypeFromString(QStringLiteral("timepoint")), 0);
}

// Without a sample format the stored bytes cannot be taken for samples: such an image is refused
// with a message that says so, rather than read as channels that were never written.
TEST_F(XISFReader, RefusesAnImageWithoutASampleFormat) {
    // 48 bytes for 12 pixels would fit UInt32 and Float32 equally well, so the size of the data
    // cannot stand in for the missing format.
    const QByteArray data(4 * 3 * 4, '\x11');
    devlog::ScopedCapture capture;
    XISFReaderEngine reader;
    const auto opened = reader.openURL(
        fileUrl(store(xisfFile(R"(<Image geometry="4:3:1" location="attachment:@0:48"/>)", data))));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code(), Error::fileReadCorruptFile);
    EXPECT_TRUE(opened.error().localizedDescription().contains(QStringLiteral("format of its samples")))
        << opened.error().localizedDescription().toStdString();
    EXPECT_TRUE(capture.contains(QStringLiteral("XISF image without a sample format not supported")));
}

// Other capture programs count zero bytes (or white space) after the document in the header's
// length; the header reads all the same.
TEST_F(XISFReader, ReadsAHeaderPaddedWithZerosOrWhiteSpace) {
    const QByteArray data(2 * 2, '\x05');
    // The last array is given its length because it contains zeros. It mixes both kinds of
    // padding, so neither may be handled only on its own.
    for (const QByteArray& padding :
         {QByteArray(1, '\0'), QByteArray(700, '\0'), QByteArray("\n  \t\r\n"), QByteArray("\n\0\0 \0", 5)}) {
        SCOPED_TRACE(padding.size());
        const QByteArray body =
            R"(<Image geometry="2:2:1" sampleFormat="UInt8" location="attachment:@0:4"/>)";
        // The padding is part of the header, so the data follows it.
        auto resolve = [&](std::uint64_t position) {
            // The same fixed-width position as in xisfFile, which cannot be used here because it
            // places the data right after the root element and leaves no room for padding.
            QByteArray text = body;
            text.replace("@0", QByteArray::number(qulonglong(position)).rightJustified(10, '0'));
            return xisfHeader(text) + padding;
        };
        const QByteArray text = resolve(16 + std::uint64_t(resolve(0).size()));
        XISFReaderEngine reader;
        ASSERT_TRUE(reader.openURL(fileUrl(store(test::blockFile("XISF0100", text, data)))));
        const auto image = reader.readImageAtIndex(0);
        ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
        // The last of the four samples: had the reader started at the end of the XML instead of
        // the end of the padding, it would not find 5 here.
        EXPECT_EQ((*image)->layers()[0]->channels()[0]->pixelBuffer()->mutableData(1, 1)[0], 5.0f);
    }
    // Content other than padding after the root element is still refused.
    XISFReaderEngine reader;
    // An x between two zeros, so the check has to look at all of the trailing bytes and not just
    // the first or the last.
    EXPECT_FALSE(
        reader.openURL(fileUrl(store(test::blockFile("XISF0100", xisfHeader("") + QByteArray("\0x\0", 3))))));
}

// A codec this program does not have makes a file it cannot read, not a damaged one.
TEST_F(XISFReader, SaysThatACodecIsNotSupported) {
    for (const char* codec : {"zstd", "zstd+sh"}) {
        SCOPED_TRACE(codec);
        devlog::ScopedCapture capture;
        XISFReaderEngine reader;
        // The file opens, since an unknown codec does not stop its header from being read. Both
        // sizes are 4, and the refusal below shows that equal sizes do not let the data pass as
        // stored bytes when the codec is unknown.
        ASSERT_TRUE(reader.openURL(
            fileUrl(store(xisfFile(R"(<Image geometry="2:2:1" sampleFormat="UInt8" compression=")" +
                                       QByteArray(codec) + R"(:4" location="attachment:@0:4"/>)",
                                   QByteArray(4, '\1'))))));
        const auto image = reader.readImageAtIndex(0);
        ASSERT_FALSE(image.has_value());
        EXPECT_EQ(image.error().code(), Error::fileReadCorruptFile);
        const QString description = image.error().localizedDescription();
        EXPECT_TRUE(
            description.contains(QStringLiteral("“%1”, which is not supported").arg(QLatin1String(codec))))
            << description.toStdString();
        EXPECT_FALSE(description.contains(QStringLiteral("damaged"))) << description.toStdString();
        EXPECT_TRUE(capture.messages().join(u'\n').contains(
            QStringLiteral("the codec '%1' is not supported").arg(QLatin1String(codec))));
    }
}

// --- Damaged files ---------------------------------------------------------------------------

TEST_F(XISFReader, RefusesDamagedFilesWithError259) {
    // 400 bytes, the exact size of 10 by 10 Float32 samples, from which the sizes in the cases
    // below deviate.
    const QByteArray plain(10 * 10 * 4, '\0');
    const QByteArray packed = test::compressData(plain, 3, 1).bytes;
    auto image = [](const QByteArray& attributes, const QByteArray& geometry = "10:10:1") {
        return R"(<Image geometry=")" + geometry + R"(" sampleFormat="Float32" )" + attributes + "/>";
    };
    const QByteArray stored = R"(location="attachment:@0:400")";
    const QByteArray valid = xisfFile(image(stored), plain);
    QByteArray lyingLength = valid;
    // Overwrites the 32-bit header length at byte 8 with the size of the whole file. As the header
    // starts at byte 16, it would then end 16 bytes past the end of the file.
    qToLittleEndian<std::uint32_t>(std::uint32_t(valid.size()), lyingLength.data() + 8);

    // Each case breaks one thing and names a fragment of the log line it must cause. Some numbers
    // are chosen to wrap: position 18446744073709551615 plus 400 is 399 in 64 bits, which would
    // seem to lie inside the file. In the case with 200,200 and 199,200, the first sub-block
    // counts as stored bytes because its sizes are equal, and the second has to fail. The base64
    // text AAEC holds 3 bytes where 4 samples are needed.
    const struct {
        const char* name;
        QByteArray bytes;
        const char* line;
    } cases[] = {
        {"fifteen bytes", QByteArray("XISF0100\x41\0\0\0\0\0\0", 15), "Invalid XISF header"},
        {"header length 64", test::blockFile("XISF0100", QByteArray(64, ' ')),
         "Invalid or corrupted XISF file."},
        {"KXIF signature", test::blockFile("KXIF0100", xisfHeader("")), "Not a monolithic XISF file."},
        {"header beyond the file", lyingLength, "Invalid XISF header: the header length"},
        {"header not XML", test::blockFile("XISF0100", QByteArray(80, '<')),
         "Error while parsing XISF header"},
        {"external entity",
         test::blockFile(
             "XISF0100",
             R"(<!DOCTYPE xisf [<!ENTITY e SYSTEM "file:///etc/hostname">]><xisf version="1.0">&e;</xisf>)"),
         "Error while parsing XISF header"},
        {"root element", test::blockFile("XISF0100", xisfHeader("", "1.0", "image")),
         "Mailformed XISF header"},
        {"version 1.1", test::blockFile("XISF0100", xisfHeader("", "1.1")), "Not an XISF version 1.0 file"},
        {"too wide", xisfFile(image(stored, "16385:1:1"), plain), "exceeds 16384 pixels"},
        {"too little data", xisfFile(image(R"(location="attachment:@0:396")"), plain),
         "does not hold 10 × 10 × 1 samples"},
        {"too much data", xisfFile(image(R"(compression="zlib:800" location="attachment:@0:400")"), plain),
         "does not hold"},
        {"size overflows",
         xisfFile(
             image(
                 R"(compression="zlib:400" subblocks="1,18446744073709551615:1,18446744073709551615" location="attachment:@0:2")"),
             plain),
         "does not hold"},
        {"data beyond the file",
         xisfFile(image(R"(compression="zlib:400" location="attachment:@0:401")"), plain),
         "lies outside the file"},
        {"data inside the header", xisfFile(image(R"(location="attachment:0:400")"), plain),
         "lies outside the file"},
        {"position overflows", xisfFile(image(R"(location="attachment:18446744073709551615:400")"), plain),
         "lies outside the file"},
        {"malformed sub-blocks",
         xisfFile(image(R"(compression="zlib:400" subblocks="400;abc" location="attachment:@0:400")"), plain),
         "sub-block list is malformed"},
        {"data that does not decompress",
         xisfFile(image(R"(compression="zlib:400" location="attachment:@0:399")"), plain.left(399)),
         "does not decompress"},
        {"sub-block that does not decompress",
         xisfFile(image(R"(compression="zlib:400" subblocks="200,200:199,200" location="attachment:@0:399")"),
                  plain.left(399)),
         "does not decompress"},
        {"compressed data cut short",
         xisfFile(image(R"(compression="zlib:400" location="attachment:@0:)" +
                        QByteArray::number(packed.size() - 1) + R"(")"),
                  packed.left(packed.size() - 1)),
         "does not decompress"},
        {"inline data of the wrong size",
         xisfFile(R"(<Image geometry="2:2:1" sampleFormat="UInt8" location="inline:base64">AAEC</Image>)"),
         "does not hold 2 × 2 × 1 samples"},
        {"truncated file", valid.left(valid.size() - 1), "lies outside the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        devlog::ScopedCapture capture;
        XISFReaderEngine reader;
        auto result = reader.openURL(fileUrl(store(c.bytes)));
        // Damage to the header stops openURL, damage to the data shows when the image is read. The
        // error of the second step is moved into the same result, so the checks below serve both.
        if (result) {
            auto read = reader.readImageAtIndex(0);
            ASSERT_FALSE(read.has_value());
            result = fail(read.error());
        }
        EXPECT_EQ(result.error().code(), Error::fileReadCorruptFile);
        // The expected lines are read as UTF-8 because some contain the multiplication sign, which
        // takes two bytes in this source.
        EXPECT_TRUE(capture.messages().join(u'\n').contains(QString::fromUtf8(c.line)))
            << capture.messages().join(u'\n').toStdString();
    }
    // The undamaged file the cases were derived from does read, so the refusals come from the
    // changes made to it. Index 1 is past its only image and gives an error.
    XISFReaderEngine reader;
    ASSERT_TRUE(reader.openURL(fileUrl(store(valid))));
    EXPECT_TRUE(reader.readImageAtIndex(0));
    EXPECT_FALSE(reader.readImageAtIndex(1));
}

// Compressed zeros are tiny and can declare any amount of data: an image may decode to no more
// bytes than one RGB image of 32-bit samples at the pixel limit, counted at its own sample size.
TEST_F(XISFReader, BoundsTheBytesAnImageDecodesTo) {
    // A 16-pixel limit allows 3 × 16 × 16 × 4 = 3072 decoded bytes.
    const struct {
        const char* geometry;
        const char* format;
        // Width times height times channels times sample size: 16 * 16 * 3 * 8 = 6144 for RGB with
        // 64-bit samples, twice the limit, while a gray image of the same format needs 2048 and
        // fits.
        std::uint64_t bytes;
        bool accepted;
    } cases[] = {
        {"16:16:3", "Float32", 3072, true}, {"16:16:3", "UInt16", 1536, true},
        {"16:16:1", "Float64", 2048, true}, {"16:16:3", "Float64", 6144, false},
        {"16:16:3", "UInt64", 6144, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            QStringLiteral("%1 %2").arg(QLatin1String(c.geometry), QLatin1String(c.format)).toStdString());
        const QByteArray zeros = test::compressData(QByteArray(qsizetype(c.bytes), '\0'), 3, 1).bytes;
        const QByteArray body = R"(<Image geometry=")" + QByteArray(c.geometry) + R"(" sampleFormat=")" +
                                QByteArray(c.format) + R"(" compression="zlib:)" +
                                QByteArray::number(c.bytes) + R"(" location="attachment:@0:)" +
                                QByteArray::number(zeros.size()) + R"("/>)";
        devlog::ScopedCapture capture;
        XISFReaderEngine reader;
        // Set before openURL, so the limit holds for the header check as well as for the read. It
        // makes the byte limit small enough to test with real data.
        reader.setMaximumImageDimension(16);
        const auto opened = reader.openURL(fileUrl(store(xisfFile(body, zeros))));
        ASSERT_TRUE(opened) << opened.error().debugDescription().toStdString();
        const auto image = reader.readImageAtIndex(0);
        ASSERT_EQ(image.has_value(), c.accepted);
        if (c.accepted) {
            const auto channels = (*image)->layers().front()->channels();
            ASSERT_FALSE(channels.empty());
            // The last sample of the last channel, which is reached only if the data was decoded
            // to its end.
            const auto plane = channels.back()->pixelBuffer();
            ASSERT_TRUE(plane);
            // The pointer from data() is read while the lock is held. The lock is declared after
            // the buffer pointer and so is released first.
            PixelBuffer::ReadLock lock(*plane);
            EXPECT_EQ(*plane->data(15, 15), 0.0f);
            continue;
        }
        EXPECT_EQ(image.error().code(), Error::fileReadCorruptFile);
        EXPECT_TRUE(capture.messages().join(u'\n').contains(
            QStringLiteral("decodes to %1 bytes, more than the 3072 bytes one image may hold").arg(c.bytes)))
            << capture.messages().join(u'\n').toStdString();
        // Refused before the data was loaded.
        for (const auto& block : reader.xisfImageMetadataAtIndex(0)->blocks)
            EXPECT_TRUE(block->compressedData().isEmpty());
    }

    // At the usual limit: an RGB image of 64-bit samples at 16384 × 16384 pixels would decode to
    // 6 GiB; a file of a few bytes that declares it is refused at once.
    devlog::ScopedCapture capture;
    // This reader keeps its default limit. The width and height are exactly at the pixel limit, so
    // the refusal comes from the bytes: 16384 * 16384 * 3 * 8 = 6442450944, against 4 bytes per
    // sample for the 3221225472 allowed.
    XISFReaderEngine reader;
    ASSERT_TRUE(reader.openURL(fileUrl(store(
        xisfFile(R"(<Image geometry="16384:16384:3" sampleFormat="Float64" compression="zlib:6442450944" )"
                 R"(location="attachment:@0:16"/>)",
                 QByteArray(16, '\0'))))));
    const auto image = reader.readImageAtIndex(0);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().code(), Error::fileReadCorruptFile);
    EXPECT_TRUE(capture.messages().join(u'\n').contains(
        QStringLiteral("decodes to 6442450944 bytes, more than the 3221225472 bytes one image may hold")))
        << capture.messages().join(u'\n').toStdString();
}

TEST_F(XISFReader, SurvivesEveryTruncationAndCorruptionOfAWrittenFile) {
    const QString source = dir.filePath(QStringLiteral("source.xisf"));
    {
        // The writer lives in a block of its own, so it is closed and destroyed before the file is
        // read back.
        XISFWriterEngine writer;
        ASSERT_TRUE(writer.openURL(fileUrl(source)));
        ASSERT_TRUE(writer.writeImage(test::testImage(2, 11, 9), nullptr));
        ASSERT_TRUE(writer.close());
    }
    const QByteArray bytes = test::readAll(source);
    // Opens and reads one damaged copy and tells whether it gave an image. Either step may refuse
    // it, but the refusal must carry the corrupt-file code. It uses EXPECT because the ASSERT
    // macros return without a value and cannot be used in a lambda that returns bool.
    auto attempt = [&](const QByteArray& damaged) {
        XISFReaderEngine reader;
        const auto opened = reader.openURL(fileUrl(store(damaged, "damaged.xisf")));
        if (!opened) {
            EXPECT_EQ(opened.error().code(), Error::fileReadCorruptFile);
            return false;
        }
        const auto read = reader.readImageAtIndex(0);
        if (!read) {
            EXPECT_EQ(read.error().code(), Error::fileReadCorruptFile);
        }
        return read.has_value();
    };
    devlog::ScopedCapture quiet;
    // The untouched bytes have to read first, or the failures below would prove nothing.
    ASSERT_TRUE(attempt(bytes));
    // Starts with an empty file and stops short of the full length, so something is missing from
    // each copy.
    for (qsizetype length = 0; length < bytes.size(); length += 5)
        EXPECT_FALSE(attempt(bytes.left(length))) << "cut at " << length;
    // A changed byte may leave the file readable, so no result is demanded here; the lambda still
    // checks the code of each refusal.
    test::attemptFlippedCopies(bytes, 987654321, attempt);
}

} // namespace
} // namespace nl
