#include "image/compression/DecompressionEngine.h"

#include "image/compression/ByteShuffle.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <atomic>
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
    const std::shared_ptr<Compressor> codec = compressor();
    if (!codec) {
        devlog::error(QStringLiteral("Failed to decompress data without a compressor"));
        return fail(decompressionError());
    }
    devlog::Signpost signpost(devlog::Subsystem::ImageIO, "DecompressionEngine", "decompress");

    // Where each block goes; the lengths come from a file, so their sum is checked.
    const std::size_t count = blocks.size();
    std::vector<std::uint64_t> offsets(count);
    std::vector<std::uint64_t> lengths(count);
    std::uint64_t total = 0;
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<qsizetype>::max());
    for (std::size_t i = 0; i < count; ++i) {
        if (!blocks[i]) {
            devlog::error(QStringLiteral("Failed to decompress a missing block %1").arg(i));
            return fail(decompressionError());
        }
        offsets[i] = total;
        lengths[i] = blocks[i]->uncompressedLength();
        if (lengths[i] > limit - total) {
            devlog::error(QStringLiteral("Failed to decompress blocks longer than a buffer can hold"));
            return fail(decompressionError());
        }
        total += lengths[i];
    }
    QByteArray output;
    try {
        output = QByteArray(static_cast<qsizetype>(total), Qt::Uninitialized);
    } catch (const std::bad_alloc&) {
        devlog::error(QStringLiteral("Failed to allocate %1 bytes for decompressed blocks").arg(total));
        return fail(decompressionError());
    }
    if (count == 0)
        return output;

    auto* base = reinterpret_cast<std::uint8_t*>(output.data());
    const bool unshuffles = codec->shufflesBlocks();
    const std::uint64_t itemSize = codec->itemSize();
    std::atomic<bool> succeeded{true};
    const std::size_t workers = std::min<std::size_t>(count, dispatch::defaultWidth());
    dispatch::concurrentPerform(
        workers,
        [&](std::size_t worker) {
            // A shuffled block is decoded into the worker's scratch buffer and unshuffled from there
            // into its place: one pass over the output instead of a copy and an unshuffle in place.
            std::unique_ptr<std::uint8_t[]> scratch;
            std::uint64_t scratchSize = 0;
            for (std::size_t i = worker; i < count; i += workers) {
                if (!succeeded.load(std::memory_order_relaxed))
                    return;
                const QByteArray data = blocks[i]->compressedData();
                std::uint8_t* target = base + offsets[i];
                if (unshuffles) {
                    if (scratchSize < lengths[i]) {
                        try {
                            scratch.reset();
                            scratch = std::make_unique_for_overwrite<std::uint8_t[]>(lengths[i]);
                            scratchSize = lengths[i];
                        } catch (const std::bad_alloc&) {
                            devlog::error(QStringLiteral("Failed to allocate %1 bytes to unshuffle block %2")
                                              .arg(QString::number(lengths[i]), QString::number(i)));
                            succeeded.store(false, std::memory_order_relaxed);
                            return;
                        }
                    }
                    target = scratch.get();
                }
                const std::uint64_t written = codec->decompress(
                    target, lengths[i], reinterpret_cast<const std::uint8_t*>(data.constData()),
                    static_cast<std::uint64_t>(data.size()));
                if (written != lengths[i]) {
                    devlog::error(QStringLiteral("Failed to decompress block %1 (%2 into %3 bytes)")
                                      .arg(QString::number(i), QString::number(data.size()),
                                           QString::number(lengths[i])));
                    succeeded.store(false, std::memory_order_relaxed);
                    return;
                }
                if (unshuffles)
                    byteshuffle::unshuffle(base + offsets[i], scratch.get(), lengths[i], itemSize);
            }
        },
        workers);
    if (!succeeded.load(std::memory_order_relaxed))
        return fail(decompressionError());
    return output;
}

QByteArray DecompressionEngine::unshuffle(const std::uint8_t* src, std::uint64_t size,
                                          std::uint64_t itemSize) {
    QByteArray result(static_cast<qsizetype>(size), '\0');
    if (src && size > 0)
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
