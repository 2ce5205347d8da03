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
    std::vector<Task> tasks;
    for (std::size_t e = 0; e < elements.size(); ++e) {
        if (!usable[e])
            continue;
        for (std::size_t i = 0; i < spans[e]->size(); ++i)
            tasks.push_back({e, i, (*spans[e])[i].offset, (*spans[e])[i].length});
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
            // A place for blocks of no bytes in an output that has none.
            std::uint8_t nothing = 0;
            for (;;) {
                const std::size_t t = next.fetch_add(1, std::memory_order_relaxed);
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
                    target = scratch ? scratch.get() : &nothing;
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
