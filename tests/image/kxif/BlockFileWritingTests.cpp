/*
 * Checks how output blocks describe themselves in a header and where their bytes land in the file.
 * The first test builds blocks from data and a compressor and reads the strings and sizes derived
 * from them. The second writes the blocks' placeholder tokens into an XML tree, links each element
 * to its block, lets layoutAttachments fill in the positions, and compares them with a running sum
 * of header and block sizes.
 */
#include "image/compression/Compressor.h"
#include "image/kxif/BlockFileWriting.h"
#include "image/kxif/OutputBlock.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

namespace nl {
namespace {

using headerxml::XmlDocument;
using headerxml::XmlElement;

TEST(OutputBlock, DerivesItsSizeAndAttributeValuesFromItsBlocks) {
    const QByteArray data("0123456789", 10);
    const auto stored = OutputBlock::initWithData(data, Compressor::newCompressorWithType(0, 1));
    ASSERT_TRUE(stored->blocks());
    EXPECT_EQ(stored->blocks()->size(), 1u);
    EXPECT_TRUE(stored->data().isEmpty()) << "the blocks replace the bytes";
    EXPECT_EQ(stored->size(), 10u);
    // The codec name before the colon is empty because type 0 stores the bytes as they are; an
    // item size of 1 is not written out.
    EXPECT_EQ(stored->compressionToken(), QStringLiteral(":10"));
    // A single block needs no block list, so this token stays empty.
    EXPECT_EQ(stored->blocksToken(), QString());
    EXPECT_EQ(stored->attachmentToken(), QStringLiteral("attachment:?"));
    EXPECT_EQ(stored->encodedData(), QString::fromLatin1(data.toBase64()));

    const auto shuffled =
        OutputBlock::initWithData(QByteArray(4000, '\x7f'), Compressor::newCompressorWithType(4, 4));
    ASSERT_TRUE(shuffled->blocks());
    EXPECT_EQ(shuffled->compressionToken(), QStringLiteral("zlib+sh:4000:4"));
    // The token keeps the uncompressed length of 4000, while size() counts the compressed bytes.
    EXPECT_LT(shuffled->size(), 4000u);
    EXPECT_EQ(shuffled->size(), std::uint64_t(shuffled->blocks()->front()->compressedData().size()));

    const auto withoutCodec = OutputBlock::initWithData(data, nullptr);
    EXPECT_FALSE(withoutCodec->blocks());
    // Without a compressor the block keeps its plain bytes and records an error, so size() is
    // still 10.
    EXPECT_TRUE(withoutCodec->compressionError());
    EXPECT_EQ(withoutCodec->size(), 10u);
    EXPECT_EQ(withoutCodec->compressionToken(), QString());

    const auto empty = OutputBlock::initWithData(QByteArray(), Compressor::newCompressorWithType(2, 4));
    ASSERT_TRUE(empty->blocks());
    // Empty input gives a list that is present but has no entries, so front() has nothing to
    // return here.
    EXPECT_TRUE(empty->blocks()->empty());
    EXPECT_EQ(empty->size(), 0u);
    EXPECT_EQ(empty->compressionToken(), QString());
}

// The attachments' positions are part of the header, so the header's length depends on them. A
// header whose attachments start just below a power of ten moves them past it once the
// placeholders become numbers; every position must still be the true one.
TEST(BlockFileWriting, PlacesAttachmentsRightAfterTheHeaderAcrossAPowerOfTen) {
    const std::uint64_t sizes[] = {5, 7, 11};
    bool crossed = false;
    // Three placeholders of one character become numbers of four or five digits, so the header
    // grows by 9 to 12 bytes, a window that steps of 3 cannot jump over.
    for (int padding = 9800; padding < 10000; padding += 3) {
        SCOPED_TRACE(padding);
        auto root = std::make_shared<XmlElement>(QStringLiteral("kxif"));
        root->appendText(QString(padding, u'x'));
        std::vector<std::shared_ptr<OutputBlock>> blocks;
        for (std::uint64_t size : sizes) {
            auto block = OutputBlock::initWithData(QByteArray(qsizetype(size), 'a'),
                                                   Compressor::newCompressorWithType(0, 1));
            auto element = root->appendElement(QStringLiteral("channel"));
            element->setAttribute(QStringLiteral("location"),
                                  block->attachmentToken() + u':' + QString::number(size));
            block->setElement(element);
            blocks.push_back(block);
        }
        const XmlDocument document(root);
        const std::uint64_t firstStart = 16 + std::uint64_t(document.serialize()->size());

        const auto header = blockfile::layoutAttachments(document, blocks);
        ASSERT_TRUE(header);
        // The layout sets the positions in the document's own elements, so serialising it again
        // must give the returned bytes.
        EXPECT_EQ(*header, *document.serialize()) << "the header is the one with the final positions";
        std::uint64_t position = 16 + std::uint64_t(header->size());
        crossed = crossed || (firstStart < 10000 && position >= 10000);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(blocks[i]->element()->attributeValue(QStringLiteral("location")),
                      QStringLiteral("attachment:%1:%2").arg(position).arg(sizes[i]));
            EXPECT_EQ(blocks[i]->attachmentToken(), QStringLiteral("attachment:%1").arg(position));
            // Attachments follow one another without gaps: with a first position of 10002 the next
            // two are 10007 and 10014.
            position += sizes[i];
        }
    }
    EXPECT_TRUE(crossed) << "no case crossed 10,000";
}

} // namespace
} // namespace nl
