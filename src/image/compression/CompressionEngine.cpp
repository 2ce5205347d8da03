#include "image/compression/CompressionEngine.h"

#include "image/compression/ByteShuffle.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>
#include <vector>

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
        // Trimmed where it lies: giving back the unused end needs no second buffer and no copy.
        destination.resize(static_cast<qsizetype>(written));
        destination.squeeze();
        block.setCompressedData(std::move(destination));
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

    // One task per block of every element. Full blocks go first and remainders last, each group
    // in element and buffer order, so that the short remainders fill the gaps at the end.
    struct Task {
        std::size_t element;
        std::uint64_t index;
        std::uint64_t offset;
        std::uint64_t length;
    };
    std::vector<CompressorBlockList> lists(elements.size());
    std::vector<Task> tasks;
    std::vector<Task> remainders;
    for (std::size_t e = 0; e < elements.size(); ++e) {
        const std::uint64_t length = static_cast<std::uint64_t>(elements[e].size());
        const std::uint64_t fullBlocks = length / blockLength;
        const std::uint64_t remainder = length % blockLength;
        lists[e].reserve(fullBlocks + (remainder > 0 ? 1 : 0));
        for (std::uint64_t i = 0; i < fullBlocks; ++i) {
            lists[e].push_back(std::make_shared<CompressorBlock>(QByteArray(), blockLength));
            tasks.push_back({e, i, i * blockLength, blockLength});
        }
        if (remainder > 0) {
            lists[e].push_back(std::make_shared<CompressorBlock>(QByteArray(), remainder));
            remainders.push_back({e, fullBlocks, fullBlocks * blockLength, remainder});
        }
    }
    tasks.insert(tasks.end(), remainders.begin(), remainders.end());

    // A failed block fails its own element: the element's other blocks are skipped, the other
    // elements go on.
    const std::unique_ptr<std::atomic<bool>[]> succeeded(new std::atomic<bool>[elements.size()]);
    for (std::size_t e = 0; e < elements.size(); ++e)
        succeeded[e].store(true, std::memory_order_relaxed);
    std::atomic<std::size_t> next{0};
    const std::size_t workers = std::min<std::size_t>(tasks.size(), dispatch::defaultWidth());
    dispatch::concurrentPerform(
        workers,
        [&](std::size_t) {
            for (;;) {
                const std::size_t t = next.fetch_add(1, std::memory_order_relaxed);
                if (t >= tasks.size())
                    return;
                const Task& task = tasks[t];
                if (!succeeded[task.element].load(std::memory_order_relaxed))
                    continue;
                const auto* src = reinterpret_cast<const std::uint8_t*>(elements[task.element].constData());
                CompressorBlock& block = *lists[task.element][task.index];
                if (compressBlock(*codec, src + task.offset, task.length, block) != 0)
                    continue;
                if (task.length == blockLength)
                    devlog::error(QStringLiteral("Failed to compress block %1 (%2 bytes)")
                                      .arg(QString::number(task.index), QString::number(task.length)));
                else
                    devlog::error(QStringLiteral("Failed to compress remainder block (%1 into %2 bytes)")
                                      .arg(QString::number(task.length),
                                           QString::number(codec->compressBound(task.length))));
                succeeded[task.element].store(false, std::memory_order_relaxed);
            }
        },
        workers);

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
