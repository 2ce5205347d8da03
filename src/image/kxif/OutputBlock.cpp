/*
 * Compresses one element's bytes into blocks on construction, then answers questions about the
 * stored form and streams it to a device. Both constructors end in takeBlocks(), which leaves
 * either a block list or an error. From then on, size(), encodedData() and write() pick their
 * source by the same test: the raw bytes when they are non-empty or no block list exists,
 * otherwise the blocks. That test must stay identical in all three, or a size computed beforehand
 * would not match the bytes written.
 */
#include "image/kxif/OutputBlock.h"

#include "image/compression/ByteShuffle.h"
#include "image/kxif/HeaderValues.h"

namespace nl {

OutputBlock::OutputBlock(QByteArray data, std::shared_ptr<Compressor> compressor, ShuffleScope scope)
    : m_data(std::move(data)), m_compressor(std::move(compressor)),
      m_attachmentToken(QStringLiteral("attachment:?")) {
    // Without a codec the raw bytes stay in m_data and m_blocks stays unset, so the block still
    // reports a size and can be written uncompressed, while both header tokens are empty.
    if (!m_compressor) {
        m_compressionError =
            Error::cocoa(Error::fileWriteUnknown, QStringLiteral("No compression codec was given."));
        return;
    }
    CompressionEngine engine(m_compressor);
    // Shuffled as a whole, the element's blocks are compressed by the same codec without its own
    // shuffle; for one block both ways give the same bytes, so only larger elements take this way.
    const bool wholeElement = scope == ShuffleScope::WholeElement && m_compressor->shufflesBlocks() &&
                              std::uint64_t(m_data.size()) > engine.blockSize();
    if (wholeElement) {
        QByteArray shuffled(m_data.size(), Qt::Uninitialized);
        byteshuffle::concurrentShuffle(reinterpret_cast<std::uint8_t*>(shuffled.data()),
                                       reinterpret_cast<const std::uint8_t*>(m_data.constData()),
                                       std::size_t(m_data.size()), m_compressor->itemSize());
        m_data = std::move(shuffled);
        // Only the engine gets the codec with item size 1, since the bytes are already shuffled.
        // m_compressor keeps the original, so compressionToken() still names the shuffle and item
        // size a reader needs to undo it.
        engine.setCompressor(Compressor::newCompressorWithType(m_compressor->compressionType(), 1));
    }
    takeBlocks(engine.compress(m_data));
}

OutputBlock::OutputBlock(Compressed, QByteArray data, std::shared_ptr<Compressor> compressor,
                         Expected<CompressorBlockList> blocks)
    : m_data(std::move(data)), m_compressor(std::move(compressor)),
      m_attachmentToken(QStringLiteral("attachment:?")) {
    takeBlocks(std::move(blocks));
}

void OutputBlock::takeBlocks(Expected<CompressorBlockList> blocks) {
    if (!blocks) {
        m_compressionError = blocks.error();
        return;
    }
    // An empty list leaves m_data alone. The check has to come before the list is moved out below.
    if (!blocks->empty())
        m_data = QByteArray();
    m_blocks = std::move(*blocks);
}

std::vector<std::shared_ptr<OutputBlock>>
OutputBlock::initWithEachData(std::vector<QByteArray> data, const std::shared_ptr<Compressor>& compressor) {
    std::vector<std::shared_ptr<OutputBlock>> result;
    result.reserve(data.size());
    if (!compressor) {
        for (QByteArray& bytes : data)
            result.push_back(initWithData(std::move(bytes), nullptr));
        return result;
    }
    auto compressed = CompressionEngine(compressor).compressEach(data);
    // Results are matched to inputs by index, so order is kept and one failed element carries its
    // own error without affecting the others. Plain new is needed because make_shared cannot reach
    // the private constructor.
    for (std::size_t i = 0; i < data.size(); ++i)
        result.push_back(std::shared_ptr<OutputBlock>(
            new OutputBlock(Compressed{}, std::move(data[i]), compressor, std::move(compressed[i]))));
    return result;
}

std::uint64_t OutputBlock::size() const {
    if (!m_data.isEmpty() || !m_blocks)
        return std::uint64_t(m_data.size());
    std::uint64_t total = 0;
    for (const auto& block : *m_blocks)
        total += block->compressedSize();
    return total;
}

QString OutputBlock::compressionToken() const {
    if (!m_blocks || m_blocks->empty() || !m_compressor)
        return QString();
    // The total is the decoded length, not the stored one: blocks of 32, 32 and 16 MiB with item
    // size 4 give "codec:83886080:4".
    std::uint64_t total = 0;
    for (const auto& block : *m_blocks)
        total += block->uncompressedLength();
    const QString head = m_compressor->algorithmName() + u':' + QString::number(total);
    if (m_compressor->itemSize() < 2)
        return head;
    return head + u':' + QString::number(m_compressor->itemSize());
}

QString OutputBlock::blocksToken() const {
    if (!m_blocks || m_blocks->size() < 2)
        return QString();
    std::vector<headervalues::BlockLengths> lengths;
    lengths.reserve(m_blocks->size());
    for (const auto& block : *m_blocks)
        lengths.push_back({block->compressedSize(), block->uncompressedLength()});
    return headervalues::blockListString(lengths);
}

QString OutputBlock::encodedData() const {
    if (!m_data.isEmpty() || !m_blocks)
        return QString::fromLatin1(m_data.toBase64());
    QByteArray joined;
    joined.reserve(qsizetype(size()));
    for (const auto& block : *m_blocks)
        joined.append(block->compressedData());
    return QString::fromLatin1(joined.toBase64());
}

bool OutputBlock::write(QIODevice& device, const std::function<void()>& written) const {
    auto writeAll = [&](const QByteArray& bytes) {
        // A short write and the error result -1 both differ from the expected size, so either one
        // stops the output before the callback runs.
        if (device.write(bytes) != bytes.size())
            return false;
        if (written)
            written();
        return true;
    };
    if (!m_data.isEmpty() || !m_blocks)
        return writeAll(m_data);
    for (const auto& block : *m_blocks) {
        if (!block->takeCompressedPieces(writeAll))
            return false;
    }
    return true;
}

} // namespace nl
