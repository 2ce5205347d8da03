#pragma once

// OutputBlock: one data element (as a rule a channel's or an image's samples) on its way into a
// KXIF or XISF file. It compresses the element into blocks when it is made, remembers the header
// element that describes it, derives that element's "compression" and "blocks" values and the
// attachment token of its "location", and finally writes its stored bytes into the file.
// KXIFOutputBlock and XISFOutputBlock are this class.
//
// Ownership: the writer engine keeps its output blocks until the file is written; the header
// element is owned by the header document, the block links to it weakly.
// Threads: one thread (the writer's) uses a block; compression runs on several threads inside
// the constructor and is finished when it returns.

#include "image/compression/CompressionEngine.h"
#include "image/compression/Compressor.h"
#include "image/compression/CompressorBlock.h"
#include "image/kxif/HeaderXml.h"
#include "platform/Error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QIODevice>
#include <QString>

namespace nl {

class OutputBlock {
public:
    // How a "+sh" codec's byte shuffle meets the blocks: KXIF shuffles each block on its own,
    // XISF shuffles the whole element and cuts the shuffled bytes into blocks (ByteShuffle.h).
    // The two agree for elements of one block.
    enum class ShuffleScope { EachBlock, WholeElement };

    // Keeps the bytes and the codec; with a codec, compresses the bytes in blocks of 32 MiB.
    // When that gives at least one block the uncompressed bytes are dropped. Without a codec, or
    // when compression fails, blocks() is nothing and compressionError() says why.
    OutputBlock(QByteArray data, std::shared_ptr<Compressor> compressor,
                ShuffleScope scope = ShuffleScope::EachBlock);
    static std::shared_ptr<OutputBlock> initWithData(QByteArray data, std::shared_ptr<Compressor> compressor,
                                                     ShuffleScope scope = ShuffleScope::EachBlock) {
        return std::make_shared<OutputBlock>(std::move(data), std::move(compressor), scope);
    }
    // One block per element, each as initWithData() with the EachBlock scope would make it, but
    // with the blocks of all elements compressed together over the workers (in blocks of 32 MiB,
    // the channels of an image have too few blocks each to keep many cores busy one by one).
    static std::vector<std::shared_ptr<OutputBlock>>
    initWithEachData(std::vector<QByteArray> data, const std::shared_ptr<Compressor>& compressor);
    OutputBlock(const OutputBlock&) = delete;
    OutputBlock& operator=(const OutputBlock&) = delete;

    const QByteArray& data() const { return m_data; }
    const std::shared_ptr<Compressor>& compressor() const { return m_compressor; }
    const std::optional<CompressorBlockList>& blocks() const { return m_blocks; }
    const std::optional<Error>& compressionError() const { return m_compressionError; }

    // "attachment:?" until the writer knows the element's file position, then "attachment:%lu".
    const QString& attachmentToken() const { return m_attachmentToken; }
    void setAttachmentToken(const QString& token) { m_attachmentToken = token; }

    std::shared_ptr<headerxml::XmlElement> element() const { return m_element.lock(); }
    void setElement(const std::shared_ptr<headerxml::XmlElement>& element) { m_element = element; }

    // The bytes the element takes in the file: data() when it is not empty, else the blocks'
    // compressed bytes together.
    std::uint64_t size() const;
    // "codec:bytes" or "codec:bytes:itemSize" (item sizes of 2 and more); empty without blocks.
    QString compressionToken() const;
    // "c,u:c,u:…" when there are two blocks or more; empty otherwise.
    QString blocksToken() const;
    // The stored bytes as Base64 (standard alphabet, no line breaks).
    QString encodedData() const;

    // Writes the stored bytes: data() when it is not empty, else each block's compressed bytes;
    // calls `written` (when given) after each piece that went out whole.
    [[nodiscard]] bool write(QIODevice& device, const std::function<void()>& written = {}) const;

private:
    struct Compressed {};
    // Takes the result of compressing `data` as it is.
    OutputBlock(Compressed, QByteArray data, std::shared_ptr<Compressor> compressor,
                Expected<CompressorBlockList> blocks);
    void takeBlocks(Expected<CompressorBlockList> blocks);

    QByteArray m_data;
    std::shared_ptr<Compressor> m_compressor;
    QString m_attachmentToken;
    std::weak_ptr<headerxml::XmlElement> m_element;
    std::optional<CompressorBlockList> m_blocks;
    std::optional<Error> m_compressionError;
};

using KXIFOutputBlock = OutputBlock;
using XISFOutputBlock = OutputBlock;

} // namespace nl
