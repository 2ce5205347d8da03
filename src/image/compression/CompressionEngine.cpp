#include "image/compression/CompressionEngine.h"

#include "image/compression/ByteShuffle.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/device/StoragePool.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace nl {

namespace {

Error compressionError() {
    return Error::cocoa(Error::fileWriteUnknown, QStringLiteral("The image data could not be compressed."));
}

// The compressed output of one call: each worker writes its blocks and parts one after the other
// into blocks of pooled memory, which the compressed blocks then view without a copy. Fresh memory
// is slow to touch the first time (an image's compressed output of a few hundred megabytes cost
// more in page faults than in encoding when each part had a new buffer); the pool hands the same
// blocks to the next image. Shared by every block the call made; the memory goes back to the pool
// when the last of them is gone.
struct OutputArenas {
    std::mutex lock;
    std::vector<device::StorageBlock> blocks;
};

// One worker's room in the arenas: a pooled block of at least `arenaLength` bytes filled front to
// back, a new one taken when the next output might not fit.
class OutputRoom {
public:
    // The most a worker's block holds: a few parts' room, so that what the workers leave unused at
    // the end stays small.
    static constexpr std::uint64_t kMaximumArenaLength = std::uint64_t{8} << 20;

    OutputRoom(OutputArenas& arenas, std::uint64_t arenaLength)
        : m_arenas(arenas), m_arenaLength(arenaLength) {}

    // Room for `capacity` bytes, or null when no memory could be had.
    std::uint8_t* reserve(std::uint64_t capacity) {
        if (m_data && m_length - m_used >= capacity)
            return m_data + m_used;
        device::StorageBlock block =
            device::StoragePool::shared().take(std::size_t(std::max(capacity, m_arenaLength)));
        if (!block)
            return nullptr;
        auto* data = reinterpret_cast<std::uint8_t*>(block.data());
        const std::uint64_t length = block.length();
        try { // workers must not throw
            std::lock_guard guard(m_arenas.lock);
            m_arenas.blocks.push_back(std::move(block));
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        m_data = data;
        m_length = length;
        m_used = 0;
        return m_data;
    }
    // Keeps the first `written` bytes of the room last reserved.
    void commit(std::uint64_t written) {
        m_used = std::min<std::uint64_t>(m_length, (m_used + written + 63) & ~std::uint64_t{63});
    }

private:
    OutputArenas& m_arenas;
    std::uint64_t m_arenaLength;
    std::uint8_t* m_data = nullptr;
    std::uint64_t m_length = 0;
    std::uint64_t m_used = 0;
};

// Compresses one block into the worker's output room; returns the capacity offered, 0 on failure.
// A shuffling codec's block is shuffled into `scratch` first (a worker's, taken from the storage
// pool when it is first needed and kept over its blocks, so that its pages are touched once).
std::uint64_t compressBlock(const Compressor& codec, const std::uint8_t* src, std::uint64_t length,
                            CompressorBlock& block, device::StorageBlock& scratch,
                            std::uint64_t scratchLength, OutputRoom& room,
                            const std::shared_ptr<OutputArenas>& arenas) {
    if (codec.shufflesBlocks() && length > 0) {
        // Large blocks take a whole block's room, so that a worker's remainder and full blocks
        // share one scratch.
        if (scratch.length() < length)
            scratch = device::StoragePool::shared().take(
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
    if (capacity > OutputRoom::kMaximumArenaLength) {
        // A whole large block (a codec whose streams do not join is not cut into parts) gets its
        // own buffer, trimmed to its output: in a pooled block its unused end would stay held.
        try {
            QByteArray own(static_cast<qsizetype>(capacity), Qt::Uninitialized);
            const std::uint64_t written =
                codec.compress(reinterpret_cast<std::uint8_t*>(own.data()), capacity, src, length);
            if (written == 0 || written > capacity)
                return 0;
            own.resize(static_cast<qsizetype>(written));
            own.squeeze();
            block.setCompressedData(std::move(own));
        } catch (const std::bad_alloc&) {
            return 0;
        }
        return capacity;
    }
    std::uint8_t* destination = room.reserve(capacity);
    if (!destination)
        return 0;
    const std::uint64_t written = codec.compress(destination, capacity, src, length);
    if (written == 0 || written > capacity)
        return 0;
    room.commit(written);
    block.setCompressedData(
        QByteArray::fromRawData(reinterpret_cast<const char*>(destination), static_cast<qsizetype>(written)),
        arenas);
    return capacity;
}

// Compresses bytes [first, first + count) of the block of `length` bytes at `block` (shuffled as
// a whole block when the codec shuffles) into `part`, a view of the worker's output room: a
// stream whose closing block the caller drops when it joins the parts. False on failure.
bool compressPart(const Compressor& codec, const std::uint8_t* block, std::uint64_t length,
                  std::uint64_t first, std::uint64_t count, QByteArray& part, device::StorageBlock& scratch,
                  std::uint64_t partLength, OutputRoom& room) {
    const std::uint8_t* src = block + first;
    if (codec.shufflesBlocks()) {
        if (scratch.length() < count)
            scratch = device::StoragePool::shared().take(std::size_t(std::max(count, partLength)));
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
    std::uint8_t* destination = room.reserve(capacity);
    if (!destination)
        return false;
    const std::uint64_t written = codec.compress(destination, capacity, src, count);
    if (written < codec.joinableStreamTrailer() || written > capacity)
        return false;
    room.commit(written);
    part =
        QByteArray::fromRawData(reinterpret_cast<const char*>(destination), static_cast<qsizetype>(written));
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
    const auto arenas = std::make_shared<OutputArenas>();
    // Each worker's share of the output room the tasks may need, within the bounds of one block.
    std::uint64_t roomNeeded = 0;
    for (const Task& task : tasks)
        roomNeeded += codec->compressBound(std::min(partLength, task.length));
    const std::uint64_t arenaLength = std::clamp<std::uint64_t>(
        roomNeeded / std::max<std::size_t>(1, workers), 64 << 10, OutputRoom::kMaximumArenaLength);
    dispatch::concurrentPerform(
        workers,
        [&](std::size_t) {
            device::StorageBlock scratch;
            OutputRoom room(*arenas, arenaLength);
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
                    if (compressBlock(*codec, block, task.length, target, scratch, blockLength, room,
                                      arenas) == 0)
                        failBlock(task);
                    continue;
                }
                // One part of the block: its stretch of the (shuffled) block, compressed on its own.
                const std::uint64_t first = task.part * partLength;
                const std::uint64_t count = std::min(partLength, task.length - first);
                if (!compressPart(*codec, block, task.length, first, count, blockParts[task.part], scratch,
                                  partLength, room))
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
            // The parts view the arenas: shortened as views, not resized (which would copy them).
            for (std::size_t k = 0; k + 1 < blockParts.size(); ++k)
                blockParts[k] = QByteArray::fromRawData(blockParts[k].constData(),
                                                        blockParts[k].size() - qsizetype(trailer));
            lists[e][i]->setCompressedPieces(std::move(blockParts), arenas);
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
