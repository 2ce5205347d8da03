#include "image/compression/DecompressionEngine.h"

#include "image/compression/ByteShuffle.h"
#include "image/compression/CompressionEngine.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/device/StoragePool.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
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

namespace {

// An element's blocks in order, with the offset of each in the element's output; null when a
// block is missing or the lengths add up to more than a buffer can hold.
struct BlockSpan {
    std::uint64_t offset;
    std::uint64_t length;
};
std::optional<std::vector<BlockSpan>> blockSpans(const DecompressionEngine::Element& element) {
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<qsizetype>::max());
    if (!element.codec) {
        devlog::error(QStringLiteral("Failed to decompress data without a compressor"));
        return std::nullopt;
    }
    std::vector<BlockSpan> spans;
    spans.reserve(element.blocks.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < element.blocks.size(); ++i) {
        if (!element.blocks[i]) {
            devlog::error(QStringLiteral("Failed to decompress a missing block %1").arg(i));
            return std::nullopt;
        }
        const std::uint64_t length = element.blocks[i]->uncompressedLength();
        if (length > limit - total) {
            devlog::error(QStringLiteral("Failed to decompress blocks longer than a buffer can hold"));
            return std::nullopt;
        }
        spans.push_back({total, length});
        total += length;
    }
    return spans;
}

std::uint64_t totalLength(const std::vector<BlockSpan>& spans) {
    return spans.empty() ? 0 : spans.back().offset + spans.back().length;
}

// A block decoded in stretches: its stream's stretches, its compressed bytes and, when it is
// shuffled as a whole, the scratch it is decoded into before it is unshuffled into its place.
struct StretchedBlock {
    std::size_t element;
    std::size_t index;
    std::uint64_t offset;
    std::uint64_t length;
    QByteArray data;
    std::vector<StreamStretch> stretches;
    device::StorageBlock scratch;
};

// Decodes every block of the usable elements into its place in targets[e]; clears usable[e] of
// an element with a block that does not decode. One task per block, longer blocks first so that
// the short ones fill the gaps at the end.
void decodeInto(const std::vector<DecompressionEngine::Element>& elements,
                const std::vector<std::optional<std::vector<BlockSpan>>>& spans,
                const std::vector<std::uint8_t*>& targets, std::vector<bool>& usable) {
    struct Task {
        std::size_t element;
        std::size_t index;
        std::uint64_t offset;
        std::uint64_t length;
    };
    // A long block of a codec whose streams may consist of parts encoded on their own (as our
    // block engine compresses long blocks) is decoded in stretches on several workers when its
    // stream shows where they begin; a block shuffled as a whole goes into a scratch of its own
    // first and is unshuffled in parts afterwards.
    std::vector<StretchedBlock> stretched;
    std::vector<Task> tasks;
    for (std::size_t e = 0; e < elements.size(); ++e) {
        if (!usable[e])
            continue;
        const Compressor& codec = *elements[e].codec;
        for (std::size_t i = 0; i < spans[e]->size(); ++i) {
            const BlockSpan span = (*spans[e])[i];
            if (codec.joinableStreamTrailer() > 0 && elements[e].stored.empty() &&
                span.length > CompressionEngine::kPartLength && targets[e]) {
                StretchedBlock block{e,  i, span.offset, span.length, elements[e].blocks[i]->compressedData(),
                                     {}, {}};
                block.stretches =
                    codec.streamStretches(reinterpret_cast<const std::uint8_t*>(block.data.constData()),
                                          std::uint64_t(block.data.size()), CompressionEngine::kPartLength);
                if (block.stretches.size() > 1 && block.stretches.back().dstEnd == span.length) {
                    if (codec.shufflesBlocks())
                        block.scratch = device::StoragePool::shared().take(std::size_t(span.length));
                    if (!codec.shufflesBlocks() || block.scratch) {
                        stretched.push_back(std::move(block));
                        continue;
                    }
                }
            }
            tasks.push_back({e, i, span.offset, span.length});
        }
    }
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const Task& a, const Task& b) { return a.length > b.length; });
    // The stretches go first: they are the pieces of the longest blocks.
    struct StretchTask {
        std::size_t block;
        std::size_t stretch;
    };
    std::vector<StretchTask> stretchTasks;
    for (std::size_t b = 0; b < stretched.size(); ++b)
        for (std::size_t k = 0; k < stretched[b].stretches.size(); ++k)
            stretchTasks.push_back({b, k});
    const std::unique_ptr<std::atomic<bool>[]> stretchFailed(new std::atomic<bool>[stretched.size()]);
    for (std::size_t b = 0; b < stretched.size(); ++b)
        stretchFailed[b].store(false, std::memory_order_relaxed);

    // A failed block fails its own element: its other blocks are skipped, the others go on.
    const std::unique_ptr<std::atomic<bool>[]> succeeded(new std::atomic<bool>[elements.size()]);
    for (std::size_t e = 0; e < elements.size(); ++e)
        succeeded[e].store(usable[e], std::memory_order_relaxed);
    // Each kind of task is handed out by its own counter: a worker that finds the stretches gone
    // must not give a number back to a counter others are still drawing from, or one block is
    // drawn twice and another never.
    std::atomic<std::size_t> nextStretch{0};
    std::atomic<std::size_t> nextBlock{0};
    const std::size_t workers =
        std::min<std::size_t>(stretchTasks.size() + tasks.size(), dispatch::defaultWidth());
    dispatch::concurrentPerform(
        workers,
        [&](std::size_t) {
            // Stretches first; one that does not decode on its own has its block decoded whole below.
            for (;;) {
                const std::size_t t = nextStretch.fetch_add(1, std::memory_order_relaxed);
                if (t >= stretchTasks.size())
                    break;
                StretchedBlock& block = stretched[stretchTasks[t].block];
                if (!succeeded[block.element].load(std::memory_order_relaxed) ||
                    stretchFailed[stretchTasks[t].block].load(std::memory_order_relaxed))
                    continue;
                const Compressor& codec = *elements[block.element].codec;
                const StreamStretch& stretch = block.stretches[stretchTasks[t].stretch];
                std::uint8_t* target = (block.scratch ? reinterpret_cast<std::uint8_t*>(block.scratch.data())
                                                      : targets[block.element] + block.offset) +
                                       stretch.dstBegin;
                const std::uint64_t length = stretch.dstEnd - stretch.dstBegin;
                const auto* src =
                    reinterpret_cast<const std::uint8_t*>(block.data.constData()) + stretch.srcBegin;
                if (codec.decompressStretch(target, length, src, stretch.srcEnd - stretch.srcBegin) != length)
                    stretchFailed[stretchTasks[t].block].store(true, std::memory_order_relaxed);
            }
            // A shuffled block is decoded into the worker's scratch buffer and unshuffled from there
            // into its place: one pass over the output instead of a copy and an unshuffle in place.
            // The scratch comes from the storage pool, so that reads after the first find its
            // pages touched.
            device::StorageBlock scratch;
            std::uint64_t scratchSize = 0;
            // A place for blocks of no bytes in an output that has none.
            std::uint8_t nothing = 0;
            for (;;) {
                const std::size_t t = nextBlock.fetch_add(1, std::memory_order_relaxed);
                if (t >= tasks.size())
                    return;
                const Task& task = tasks[t];
                const DecompressionEngine::Element& element = elements[task.element];
                CompressorBlock& block = *element.blocks[task.index];
                const QByteArray data = block.compressedData();
                if (element.releasesCompressedData)
                    block.setCompressedData(QByteArray());
                if (!succeeded[task.element].load(std::memory_order_relaxed))
                    continue;
                const Compressor& codec = *element.codec;
                std::uint8_t* place = targets[task.element] ? targets[task.element] + task.offset : &nothing;
                const bool unshuffles = codec.shufflesBlocks();
                // A block stored as it is must hold exactly its length; it is copied (unshuffled,
                // when the codec shuffles) into its place.
                auto takeStored = [&] {
                    if (std::uint64_t(data.size()) != task.length)
                        return false;
                    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.constData());
                    if (unshuffles)
                        byteshuffle::unshuffle(place, bytes, task.length, codec.itemSize());
                    else if (task.length > 0)
                        std::memcpy(place, bytes, task.length);
                    return true;
                };
                const bool flagged = task.index < element.stored.size() && element.stored[task.index];
                if (flagged && !element.decodesStoredFirst) {
                    if (!takeStored()) {
                        devlog::error(QStringLiteral("Failed to take stored block %1 (%2 bytes, not %3)")
                                          .arg(QString::number(task.index), QString::number(data.size()),
                                               QString::number(task.length)));
                        succeeded[task.element].store(false, std::memory_order_relaxed);
                    }
                    continue;
                }
                std::uint8_t* target = place;
                if (unshuffles) {
                    if (scratchSize < task.length) {
                        scratch.reset();
                        scratchSize = 0;
                        scratch = device::StoragePool::shared().take(std::size_t(task.length));
                        if (!scratch) {
                            devlog::error(
                                QStringLiteral("Failed to allocate %1 bytes to unshuffle block %2")
                                    .arg(QString::number(task.length), QString::number(task.index)));
                            succeeded[task.element].store(false, std::memory_order_relaxed);
                            continue;
                        }
                        scratchSize = task.length;
                    }
                    target = scratch ? reinterpret_cast<std::uint8_t*>(scratch.data()) : &nothing;
                }
                const std::uint64_t written = codec.decompress(
                    target, task.length, reinterpret_cast<const std::uint8_t*>(data.constData()),
                    static_cast<std::uint64_t>(data.size()));
                if (written != task.length) {
                    if (flagged && takeStored())
                        continue;
                    devlog::error(QStringLiteral("Failed to decompress block %1 (%2 into %3 bytes)")
                                      .arg(QString::number(task.index), QString::number(data.size()),
                                           QString::number(task.length)));
                    succeeded[task.element].store(false, std::memory_order_relaxed);
                    continue;
                }
                if (unshuffles)
                    byteshuffle::unshuffle(place, target, task.length, codec.itemSize());
            }
        },
        workers);
    // The stretched blocks: whole when a stretch did not decode on its own, then unshuffled in
    // parts of the output.
    if (!stretched.empty()) {
        dispatch::concurrentPerform(stretched.size(), [&](std::size_t b) {
            StretchedBlock& block = stretched[b];
            if (!stretchFailed[b].load(std::memory_order_relaxed) ||
                !succeeded[block.element].load(std::memory_order_relaxed))
                return;
            const Compressor& codec = *elements[block.element].codec;
            std::uint8_t* target = block.scratch ? reinterpret_cast<std::uint8_t*>(block.scratch.data())
                                                 : targets[block.element] + block.offset;
            if (codec.decompress(target, block.length,
                                 reinterpret_cast<const std::uint8_t*>(block.data.constData()),
                                 std::uint64_t(block.data.size())) != block.length) {
                devlog::error(QStringLiteral("Failed to decompress block %1 (%2 into %3 bytes)")
                                  .arg(QString::number(block.index), QString::number(block.data.size()),
                                       QString::number(block.length)));
                succeeded[block.element].store(false, std::memory_order_relaxed);
            }
        });
        struct UnshuffleTask {
            std::size_t block;
            std::uint64_t first;
            std::uint64_t count;
        };
        std::vector<UnshuffleTask> unshuffles;
        for (std::size_t b = 0; b < stretched.size(); ++b) {
            if (!stretched[b].scratch || !succeeded[stretched[b].element].load(std::memory_order_relaxed))
                continue;
            for (std::uint64_t first = 0; first < stretched[b].length;
                 first += CompressionEngine::kPartLength)
                unshuffles.push_back(
                    {b, first, std::min(CompressionEngine::kPartLength, stretched[b].length - first)});
        }
        dispatch::concurrentPerform(unshuffles.size(), [&](std::size_t u) {
            const UnshuffleTask& task = unshuffles[u];
            const StretchedBlock& block = stretched[task.block];
            byteshuffle::unshuffledRange(targets[block.element] + block.offset + task.first,
                                         reinterpret_cast<const std::uint8_t*>(block.scratch.data()),
                                         std::size_t(block.length), elements[block.element].codec->itemSize(),
                                         std::size_t(task.first), std::size_t(task.count));
        });
        for (const StretchedBlock& block : stretched) {
            if (elements[block.element].releasesCompressedData)
                elements[block.element].blocks[block.index]->setCompressedData(QByteArray());
        }
    }
    // Blocks of elements that failed before any task was made give up their bytes too.
    for (std::size_t e = 0; e < elements.size(); ++e) {
        if (!usable[e] && elements[e].releasesCompressedData) {
            for (const auto& block : elements[e].blocks) {
                if (block)
                    block->setCompressedData(QByteArray());
            }
        }
        usable[e] = succeeded[e].load(std::memory_order_relaxed);
    }
}

} // namespace

std::vector<Expected<QByteArray>> DecompressionEngine::decompressEach(const std::vector<Element>& elements) {
    devlog::Signpost signpost(devlog::Subsystem::ImageIO, "DecompressionEngine", "decompress");

    // The lengths come from a file, so their sum is checked, and each element's output is made
    // in advance.
    std::vector<std::optional<std::vector<BlockSpan>>> spans(elements.size());
    std::vector<QByteArray> outputs(elements.size());
    std::vector<std::uint8_t*> targets(elements.size(), nullptr);
    std::vector<bool> usable(elements.size(), false);
    for (std::size_t e = 0; e < elements.size(); ++e) {
        spans[e] = blockSpans(elements[e]);
        if (!spans[e])
            continue;
        const std::uint64_t total = totalLength(*spans[e]);
        try {
            outputs[e] = QByteArray(static_cast<qsizetype>(total), Qt::Uninitialized);
        } catch (const std::bad_alloc&) {
            devlog::error(QStringLiteral("Failed to allocate %1 bytes for decompressed blocks").arg(total));
            continue;
        }
        targets[e] = reinterpret_cast<std::uint8_t*>(outputs[e].data());
        usable[e] = true;
    }
    decodeInto(elements, spans, targets, usable);

    std::vector<Expected<QByteArray>> results;
    results.reserve(elements.size());
    for (std::size_t e = 0; e < elements.size(); ++e) {
        if (usable[e])
            results.emplace_back(std::move(outputs[e]));
        else
            results.emplace_back(fail(decompressionError()));
    }
    return results;
}

std::vector<Expected<void>>
DecompressionEngine::decompressEachInto(const std::vector<Element>& elements,
                                        const std::vector<std::span<std::byte>>& targets) {
    devlog::Signpost signpost(devlog::Subsystem::ImageIO, "DecompressionEngine", "decompress");

    std::vector<std::optional<std::vector<BlockSpan>>> spans(elements.size());
    std::vector<std::uint8_t*> places(elements.size(), nullptr);
    std::vector<bool> usable(elements.size(), false);
    for (std::size_t e = 0; e < elements.size(); ++e) {
        if (e >= targets.size()) {
            devlog::error(QStringLiteral("Failed to decompress element %1 without a target").arg(e));
            continue;
        }
        spans[e] = blockSpans(elements[e]);
        if (!spans[e])
            continue;
        const std::uint64_t total = totalLength(*spans[e]);
        if (total != targets[e].size()) {
            devlog::error(QStringLiteral("Failed to decompress %1 bytes into a target of %2")
                              .arg(QString::number(total), QString::number(targets[e].size())));
            continue;
        }
        places[e] = reinterpret_cast<std::uint8_t*>(targets[e].data());
        usable[e] = true;
    }
    decodeInto(elements, spans, places, usable);

    std::vector<Expected<void>> results;
    results.reserve(elements.size());
    for (std::size_t e = 0; e < elements.size(); ++e) {
        if (usable[e])
            results.emplace_back();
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
