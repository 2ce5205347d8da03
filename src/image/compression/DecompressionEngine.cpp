#include "image/compression/DecompressionEngine.h"

#include "image/compression/ByteShuffle.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace nl {

namespace {

Error decompressionError() {
    return Error::cocoa(Error::fileReadCorruptFile,
                        QStringLiteral("The image data could not be decompressed."));
}

} // namespace

DecompressionEngine::DecompressionEngine(std::shared_ptr<Compressor> compressor)
    : m_compressor(std::move(compressor)) {}

std::shared_ptr<Compressor> DecompressionEngine::compressor() const {
    std::lock_guard guard(m_lock);
    return m_compressor;
}

void DecompressionEngine::setCompressor(std::shared_ptr<Compressor> compressor) {
    std::lock_guard guard(m_lock);
    m_compressor = std::move(compressor);
}

Expected<QByteArray> DecompressionEngine::decompress(const CompressorBlockList& blocks) const {
    auto results = decompressEach({Element{compressor(), blocks}});
    return std::move(results.front());
}

std::vector<Expected<QByteArray>> DecompressionEngine::decompressEach(const std::vector<Element>& elements) {
    devlog::Signpost signpost(devlog::Subsystem::ImageIO, "DecompressionEngine", "decompress");

    // One task per block of every element that can be decoded at all: the lengths come from a
    // file, so their sum is checked, and each element's output is made in advance. Longer blocks
    // go first so that the short ones fill the gaps at the end.
    struct Task {
        std::size_t element;
        std::size_t index;
        std::uint64_t offset;
        std::uint64_t length;
    };
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<qsizetype>::max());
    std::vector<QByteArray> outputs(elements.size());
    std::vector<bool> usable(elements.size(), false);
    std::vector<Task> tasks;
    for (std::size_t e = 0; e < elements.size(); ++e) {
        const Element& element = elements[e];
        if (!element.codec) {
            devlog::error(QStringLiteral("Failed to decompress data without a compressor"));
            continue;
        }
        const std::size_t firstTask = tasks.size();
        std::uint64_t total = 0;
        bool valid = true;
        for (std::size_t i = 0; i < element.blocks.size() && valid; ++i) {
            if (!element.blocks[i]) {
                devlog::error(QStringLiteral("Failed to decompress a missing block %1").arg(i));
                valid = false;
                break;
            }
            const std::uint64_t length = element.blocks[i]->uncompressedLength();
            if (length > limit - total) {
                devlog::error(QStringLiteral("Failed to decompress blocks longer than a buffer can hold"));
                valid = false;
                break;
            }
            tasks.push_back({e, i, total, length});
            total += length;
        }
        if (valid) {
            try {
                outputs[e] = QByteArray(static_cast<qsizetype>(total), Qt::Uninitialized);
            } catch (const std::bad_alloc&) {
                devlog::error(
                    QStringLiteral("Failed to allocate %1 bytes for decompressed blocks").arg(total));
                valid = false;
            }
        }
        if (!valid) {
            tasks.resize(firstTask);
            continue;
        }
        usable[e] = true;
    }
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const Task& a, const Task& b) { return a.length > b.length; });

    // A failed block fails its own element: its other blocks are skipped, the others go on.
    const std::unique_ptr<std::atomic<bool>[]> succeeded(new std::atomic<bool>[elements.size()]);
    for (std::size_t e = 0; e < elements.size(); ++e)
        succeeded[e].store(usable[e], std::memory_order_relaxed);
    std::atomic<std::size_t> next{0};
    const std::size_t workers = std::min<std::size_t>(tasks.size(), dispatch::defaultWidth());
    dispatch::concurrentPerform(
        workers,
        [&](std::size_t) {
            // A shuffled block is decoded into the worker's scratch buffer and unshuffled from there
            // into its place: one pass over the output instead of a copy and an unshuffle in place.
            std::unique_ptr<std::uint8_t[]> scratch;
            std::uint64_t scratchSize = 0;
            for (;;) {
                const std::size_t t = next.fetch_add(1, std::memory_order_relaxed);
                if (t >= tasks.size())
                    return;
                const Task& task = tasks[t];
                if (!succeeded[task.element].load(std::memory_order_relaxed))
                    continue;
                const Element& element = elements[task.element];
                const Compressor& codec = *element.codec;
                const QByteArray data = element.blocks[task.index]->compressedData();
                auto* place = reinterpret_cast<std::uint8_t*>(outputs[task.element].data()) + task.offset;
                const bool unshuffles = codec.shufflesBlocks();
                if (task.index < element.stored.size() && element.stored[task.index]) {
                    if (std::uint64_t(data.size()) != task.length) {
                        devlog::error(QStringLiteral("Failed to take stored block %1 (%2 bytes, not %3)")
                                          .arg(QString::number(task.index), QString::number(data.size()),
                                               QString::number(task.length)));
                        succeeded[task.element].store(false, std::memory_order_relaxed);
                        continue;
                    }
                    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.constData());
                    if (unshuffles)
                        byteshuffle::unshuffle(place, bytes, task.length, codec.itemSize());
                    else if (task.length > 0)
                        std::memcpy(place, bytes, task.length);
                    continue;
                }
                std::uint8_t* target = place;
                if (unshuffles) {
                    if (scratchSize < task.length) {
                        try {
                            scratch.reset();
                            scratchSize = 0;
                            scratch = std::make_unique_for_overwrite<std::uint8_t[]>(task.length);
                            scratchSize = task.length;
                        } catch (const std::bad_alloc&) {
                            devlog::error(
                                QStringLiteral("Failed to allocate %1 bytes to unshuffle block %2")
                                    .arg(QString::number(task.length), QString::number(task.index)));
                            succeeded[task.element].store(false, std::memory_order_relaxed);
                            continue;
                        }
                    }
                    target = scratch.get();
                }
                const std::uint64_t written = codec.decompress(
                    target, task.length, reinterpret_cast<const std::uint8_t*>(data.constData()),
                    static_cast<std::uint64_t>(data.size()));
                if (written != task.length) {
                    devlog::error(QStringLiteral("Failed to decompress block %1 (%2 into %3 bytes)")
                                      .arg(QString::number(task.index), QString::number(data.size()),
                                           QString::number(task.length)));
                    succeeded[task.element].store(false, std::memory_order_relaxed);
                    continue;
                }
                if (unshuffles)
                    byteshuffle::unshuffle(place, scratch.get(), task.length, codec.itemSize());
            }
        },
        workers);

    std::vector<Expected<QByteArray>> results;
    results.reserve(elements.size());
    for (std::size_t e = 0; e < elements.size(); ++e) {
        if (succeeded[e].load(std::memory_order_relaxed))
            results.emplace_back(std::move(outputs[e]));
        else
            results.emplace_back(fail(decompressionError()));
    }
    return results;
}

QByteArray DecompressionEngine::unshuffle(const std::uint8_t* src, std::uint64_t size,
                                          std::uint64_t itemSize) {
    if (!src || size == 0)
        return QByteArray(static_cast<qsizetype>(size), '\0');
    // Every byte is written below, so the buffer needs no clearing first.
    QByteArray result(static_cast<qsizetype>(size), Qt::Uninitialized);
    byteshuffle::unshuffle(reinterpret_cast<std::uint8_t*>(result.data()), src, size, itemSize);
    return result;
}

void DecompressionEngine::inPlaceUnshuffle(std::uint8_t* data, std::uint64_t size, std::uint64_t itemSize) {
    if (!data || size == 0)
        return;
    const QByteArray copy(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    byteshuffle::unshuffle(data, reinterpret_cast<const std::uint8_t*>(copy.constData()), size, itemSize);
}

} // namespace nl
