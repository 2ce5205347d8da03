#include "image/compression/CompressionEngine.h"

#include "image/compression/ByteShuffle.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/compute/StoragePool.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace nl {

namespace {

Error compressionError() {
    return Error::cocoa(Error::fileWriteUnknown, QStringLiteral("The image data could not be compressed."));
}

// Compresses one block into its own exact-size buffer; returns the capacity offered, 0 on failure.
// A shuffling codec's block is shuffled into `scratch` first (a worker's, taken from the storage
// pool when it is first needed and kept over its blocks, so that its pages are touched once).
std::uint64_t compressBlock(const Compressor& codec, const std::uint8_t* src, std::uint64_t length,
                            CompressorBlock& block, compute::StorageBlock& scratch,
                            std::uint64_t scratchLength) {
    if (codec.shufflesBlocks() && length > 0) {
        // Large blocks take a whole block's room, so that a worker's remainder and full blocks
        // share one scratch.
        if (scratch.length() < length)
            scratch = compute::StoragePool::shared().take(
                std::size_t(length >= scratchLength / 2 ? std::max(length, scratchLength) : length));
        if (!scratch)
            return 0;
        auto* shuffled = reinterpret_cast<std::uint8_t*>(scratch.data());
        byteshuffle::shuffle(shuffled, src, length, codec.itemSize());
        src = shuffled;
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
        // Trimmed where it lies: giving back the unused end needs no second buffer and no copy.
        destination.resize(static_cast<qsizetype>(written));
        destination.squeeze();
        block.setCompressedData(std::move(destination));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return capacity;
}

// Compresses bytes [first, first + count) of the block of `length` bytes at `block` (shuffled as
// a whole block when the codec shuffles) into `part`, its own exact-size buffer: a stream whose
// closing block the caller drops when it joins the parts. False on failure.
bool compressPart(const Compressor& codec, const std::uint8_t* block, std::uint64_t length,
                  std::uint64_t first, std::uint64_t count, QByteArray& part, compute::StorageBlock& scratch,
                  std::uint64_t partLength) {
    const std::uint8_t* src = block + first;
    if (codec.shufflesBlocks()) {
        if (scratch.length() < count)
            scratch = compute::StoragePool::shared().take(std::size_t(std::max(count, partLength)));
        if (!scratch)
            return false;
        auto* shuffled = reinterpret_cast<std::uint8_t*>(scratch.data());
        byteshuffle::shuffledRange(shuffled, block, std::size_t(length), codec.itemSize(), std::size_t(first),
                                   std::size_t(count));
        src = shuffled;
    }
    const std::uint64_t capacity = codec.compressBound(count);
    if (capacity > static_cast<std::uint64_t>(std::numeric_limits<qsizetype>::max()))
        return false;
    try {
        QByteArray destination(static_cast<qsizetype>(capacity), Qt::Uninitialized);
        const std::uint64_t written =
            codec.compress(reinterpret_cast<std::uint8_t*>(destination.data()), capacity, src, count);
        if (written < codec.joinableStreamTrailer() || written > capacity)
            return false;
        destination.resize(static_cast<qsizetype>(written));
        part = std::move(destination);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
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
    auto results = compressEach({data});
    return std::move(results.front());
}

std::vector<Expected<CompressorBlockList>>
CompressionEngine::compressEach(const std::vector<QByteArray>& elements) const {
    std::vector<Expected<CompressorBlockList>> results;
    results.reserve(elements.size());
    const std::shared_ptr<Compressor> codec = compressor();
    if (!codec) {
        devlog::error(QStringLiteral("Failed to compress data without a compressor"));
        for (std::size_t e = 0; e < elements.size(); ++e)
            results.emplace_back(fail(compressionError()));
        return results;
    }
    const std::uint64_t blockLength = blockSize() > 0 ? blockSize() : defaultBlockSize;
    devlog::Signpost signpost(devlog::Subsystem::ImageIO, "CompressionEngine", "compress");

    // A codec whose part streams join into one stream has each block cut into parts of
    // kPartLength, so that the blocks of an image (three channels of a few 32 MiB blocks) keep
    // every worker busy to the end instead of leaving a last round of whole blocks to a few.
    const std::uint64_t trailer = codec->joinableStreamTrailer();
    const std::uint64_t partLength = trailer > 0 ? std::min(kPartLength, blockLength) : blockLength;

    // One task per part of every block of every element. Parts of full blocks go first and those
    // of remainders last, each group in element and buffer order, so that the short ones fill
    // the gaps at the end.
    struct Task {
        std::size_t element;
        std::uint64_t index;  // the block's index in its element
        std::uint64_t offset; // the block's first byte in its element
        std::uint64_t length; // the block's length
        std::uint64_t part;   // the part's index in its block
    };
    std::vector<CompressorBlockList> lists(elements.size());
    // The compressed parts of each block, by element and block; a block of one part keeps its
    // bytes in the block itself.
    std::vector<std::vector<std::vector<QByteArray>>> parts(elements.size());
    std::vector<Task> tasks;
    std::vector<Task> remainders;
    const auto partsOf = [&](std::uint64_t length) {
        return std::max<std::uint64_t>(1, (length + partLength - 1) / partLength);
    };
    for (std::size_t e = 0; e < elements.size(); ++e) {
        const std::uint64_t length = static_cast<std::uint64_t>(elements[e].size());
        const std::uint64_t fullBlocks = length / blockLength;
        const std::uint64_t remainder = length % blockLength;
        lists[e].reserve(fullBlocks + (remainder > 0 ? 1 : 0));
        for (std::uint64_t i = 0; i < fullBlocks; ++i) {
            lists[e].push_back(std::make_shared<CompressorBlock>(QByteArray(), blockLength));
            parts[e].emplace_back(partsOf(blockLength));
            for (std::uint64_t k = 0; k < partsOf(blockLength); ++k)
                tasks.push_back({e, i, i * blockLength, blockLength, k});
        }
        if (remainder > 0) {
            lists[e].push_back(std::make_shared<CompressorBlock>(QByteArray(), remainder));
            parts[e].emplace_back(partsOf(remainder));
            for (std::uint64_t k = 0; k < partsOf(remainder); ++k)
                remainders.push_back({e, fullBlocks, fullBlocks * blockLength, remainder, k});
        }
    }
    tasks.insert(tasks.end(), remainders.begin(), remainders.end());

    // A failed block fails its own element: the element's other blocks are skipped, the other
    // elements go on.
    const std::unique_ptr<std::atomic<bool>[]> succeeded(new std::atomic<bool>[elements.size()]);
    for (std::size_t e = 0; e < elements.size(); ++e)
        succeeded[e].store(true, std::memory_order_relaxed);
    const auto failBlock = [&](const Task& task) {
        if (task.length == blockLength)
            devlog::error(QStringLiteral("Failed to compress block %1 (%2 bytes)")
                              .arg(QString::number(task.index), QString::number(task.length)));
        else
            devlog::error(
                QStringLiteral("Failed to compress remainder block (%1 into %2 bytes)")
                    .arg(QString::number(task.length), QString::number(codec->compressBound(task.length))));
        succeeded[task.element].store(false, std::memory_order_relaxed);
    };
    std::atomic<std::size_t> next{0};
    const std::size_t workers = std::min<std::size_t>(tasks.size(), dispatch::defaultWidth());
    dispatch::concurrentPerform(
        workers,
        [&](std::size_t) {
            compute::StorageBlock scratch;
            for (;;) {
                const std::size_t t = next.fetch_add(1, std::memory_order_relaxed);
                if (t >= tasks.size())
                    return;
                const Task& task = tasks[t];
                if (!succeeded[task.element].load(std::memory_order_relaxed))
                    continue;
                const auto* block =
                    reinterpret_cast<const std::uint8_t*>(elements[task.element].constData()) + task.offset;
                CompressorBlock& target = *lists[task.element][task.index];
                auto& blockParts = parts[task.element][task.index];
                if (blockParts.size() == 1) {
                    if (compressBlock(*codec, block, task.length, target, scratch, blockLength) == 0)
                        failBlock(task);
                    continue;
                }
                // One part of the block: its stretch of the (shuffled) block, compressed on its own.
                const std::uint64_t first = task.part * partLength;
                const std::uint64_t count = std::min(partLength, task.length - first);
                if (!compressPart(*codec, block, task.length, first, count, blockParts[task.part], scratch,
                                  partLength))
                    failBlock(task);
            }
        },
        workers);

    // The parts of each block joined: every part's stream without its closing block, then the
    // closing block once. The block keeps them as pieces, written one after the other.
    for (std::size_t e = 0; e < elements.size(); ++e) {
        if (!succeeded[e].load(std::memory_order_relaxed))
            continue;
        for (std::size_t i = 0; i < parts[e].size(); ++i) {
            auto& blockParts = parts[e][i];
            if (blockParts.size() < 2)
                continue;
            for (std::size_t k = 0; k + 1 < blockParts.size(); ++k)
                blockParts[k].chop(qsizetype(trailer));
            lists[e][i]->setCompressedPieces(std::move(blockParts));
        }
    }

    for (std::size_t e = 0; e < elements.size(); ++e) {
        if (succeeded[e].load(std::memory_order_relaxed))
            results.emplace_back(std::move(lists[e]));
        else
            results.emplace_back(fail(compressionError()));
    }
    return results;
}

QByteArray CompressionEngine::shuffle(const std::uint8_t* src, std::uint64_t size, std::uint64_t itemSize) {
    if (!src || size == 0)
        return QByteArray(static_cast<qsizetype>(size), '\0');
    // Every byte is written below, so the buffer needs no clearing first.
    QByteArray result(static_cast<qsizetype>(size), Qt::Uninitialized);
    byteshuffle::shuffle(reinterpret_cast<std::uint8_t*>(result.data()), src, size, itemSize);
    return result;
}

} // namespace nl
