#include "image/compression/CompressionEngine.h"

#include "image/compression/ByteShuffle.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>

namespace nl {

namespace {

Error compressionError() {
    return Error::cocoa(Error::fileWriteUnknown, QStringLiteral("The image data could not be compressed."));
}

// Compresses one block into its own exact-size buffer; returns the capacity offered, 0 on failure.
std::uint64_t compressBlock(const Compressor& codec, const std::uint8_t* src, std::uint64_t length,
                            CompressorBlock& block) {
    QByteArray shuffled;
    if (codec.shufflesBlocks()) {
        shuffled = CompressionEngine::shuffle(src, length, codec.itemSize());
        src = reinterpret_cast<const std::uint8_t*>(shuffled.constData());
    }
    const std::uint64_t capacity = codec.compressBound(length);
    if (capacity > static_cast<std::uint64_t>(std::numeric_limits<qsizetype>::max()))
        return 0;
    try {
        QByteArray destination(static_cast<qsizetype>(capacity), Qt::Uninitialized);
        const std::uint64_t written =
            codec.compress(reinterpret_cast<std::uint8_t*>(destination.data()), capacity, src, length);
        if (written == 0 || written > capacity)
            return 0;
        block.setCompressedData(QByteArray(destination.constData(), static_cast<qsizetype>(written)));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return capacity;
}

} // namespace

CompressionEngine::CompressionEngine(std::shared_ptr<Compressor> compressor)
    : m_compressor(std::move(compressor)), m_blockSize(defaultBlockSize) {}

std::shared_ptr<Compressor> CompressionEngine::compressor() const {
    std::lock_guard guard(m_lock);
    return m_compressor;
}

void CompressionEngine::setCompressor(std::shared_ptr<Compressor> compressor) {
    std::lock_guard guard(m_lock);
    m_compressor = std::move(compressor);
}

std::uint64_t CompressionEngine::blockSize() const {
    std::lock_guard guard(m_lock);
    return m_blockSize;
}

void CompressionEngine::setBlockSize(std::uint64_t blockSize) {
    std::lock_guard guard(m_lock);
    m_blockSize = blockSize;
}

Expected<CompressorBlockList> CompressionEngine::compress(const QByteArray& data) const {
    const std::shared_ptr<Compressor> codec = compressor();
    if (!codec) {
        devlog::error(QStringLiteral("Failed to compress data without a compressor"));
        return fail(compressionError());
    }
    const std::uint64_t blockLength = blockSize() > 0 ? blockSize() : defaultBlockSize;
    devlog::Signpost signpost(devlog::Subsystem::ImageIO, "CompressionEngine", "compress");

    const auto* src = reinterpret_cast<const std::uint8_t*>(data.constData());
    const std::uint64_t length = static_cast<std::uint64_t>(data.size());
    const std::uint64_t fullBlocks = length / blockLength;
    const std::uint64_t remainder = length % blockLength;
    CompressorBlockList blocks;
    blocks.reserve(fullBlocks + (remainder > 0 ? 1 : 0));
    for (std::uint64_t i = 0; i < fullBlocks; ++i)
        blocks.push_back(std::make_shared<CompressorBlock>(QByteArray(), blockLength));
    if (remainder > 0)
        blocks.push_back(std::make_shared<CompressorBlock>(QByteArray(), remainder));

    std::atomic<bool> succeeded{true};
    if (fullBlocks > 0) {
        const std::size_t workers = std::min<std::size_t>(fullBlocks, dispatch::defaultWidth());
        dispatch::concurrentPerform(
            workers,
            [&](std::size_t worker) {
                for (std::uint64_t i = worker; i < fullBlocks; i += workers) {
                    if (!succeeded.load(std::memory_order_relaxed))
                        return;
                    if (compressBlock(*codec, src + i * blockLength, blockLength, *blocks[i]) == 0) {
                        devlog::error(QStringLiteral("Failed to compress block %1 (%2 bytes)")
                                          .arg(QString::number(i), QString::number(blockLength)));
                        succeeded.store(false, std::memory_order_relaxed);
                        return;
                    }
                }
            },
            workers);
    }
    if (remainder > 0 && succeeded.load(std::memory_order_relaxed)) {
        if (compressBlock(*codec, src + fullBlocks * blockLength, remainder, *blocks.back()) == 0) {
            devlog::error(
                QStringLiteral("Failed to compress remainder block (%1 into %2 bytes)")
                    .arg(QString::number(remainder), QString::number(codec->compressBound(remainder))));
            succeeded.store(false, std::memory_order_relaxed);
        }
    }
    if (!succeeded.load(std::memory_order_relaxed))
        return fail(compressionError());
    return blocks;
}

QByteArray CompressionEngine::shuffle(const std::uint8_t* src, std::uint64_t size, std::uint64_t itemSize) {
    QByteArray result(static_cast<qsizetype>(size), '\0');
    if (src && size > 0)
        byteshuffle::shuffle(reinterpret_cast<std::uint8_t*>(result.data()), src, size, itemSize);
    return result;
}

} // namespace nl
