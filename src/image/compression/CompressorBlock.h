#pragma once

// CompressorBlock: one block of a compressed data element, its compressed bytes and its length
// before compression (and after decompression). The readers' subclasses add the compressed length
// that their file header states.
//
// Ownership: shared by the block list and whoever fills it. Threads: every accessor is atomic, so
// the block engines' workers may set blocks while others read theirs.

#include "platform/UnfairLock.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <QByteArray>

namespace nl {

class CompressorBlock {
public:
    CompressorBlock() = default;
    CompressorBlock(QByteArray compressedData, std::uint64_t uncompressedLength)
        : m_compressedData(std::move(compressedData)), m_uncompressedLength(uncompressedLength) {}
    virtual ~CompressorBlock() = default;
    CompressorBlock(const CompressorBlock&) = delete;
    CompressorBlock& operator=(const CompressorBlock&) = delete;

    // The compressed bytes; those of a block kept in pieces are joined into a new buffer.
    QByteArray compressedData() const {
        std::lock_guard guard(m_lock);
        if (m_pieces.empty())
            return m_compressedData;
        QByteArray joined;
        joined.reserve(qsizetype(piecesSize()));
        for (const QByteArray& piece : m_pieces)
            joined.append(piece);
        return joined;
    }
    // `storage`, when given, keeps alive the memory that `data` views without owning it.
    void setCompressedData(QByteArray data, std::shared_ptr<const void> storage = nullptr) {
        std::lock_guard guard(m_lock);
        m_compressedData = std::move(data);
        m_pieces.clear();
        m_storage = std::move(storage);
    }
    // The compressed bytes as pieces to be taken one after the other (a block compressed in parts
    // on several workers), so that they need not be copied into one buffer. `storage`, when
    // given, keeps alive the memory that the pieces view without owning it.
    void setCompressedPieces(std::vector<QByteArray> pieces, std::shared_ptr<const void> storage = nullptr) {
        std::lock_guard guard(m_lock);
        m_compressedData = QByteArray();
        m_pieces = std::move(pieces);
        m_storage = std::move(storage);
    }
    // The number of compressed bytes, of the buffer or of the pieces together.
    std::uint64_t compressedSize() const {
        std::lock_guard guard(m_lock);
        return m_pieces.empty() ? std::uint64_t(m_compressedData.size()) : piecesSize();
    }
    // The compressed bytes in order: the buffer, or each piece; `take` answers false to stop.
    // Answers whether every piece was taken.
    template <typename Take>
    bool takeCompressedPieces(const Take& take) const {
        std::lock_guard guard(m_lock);
        if (m_pieces.empty())
            return take(m_compressedData);
        for (const QByteArray& piece : m_pieces) {
            if (!take(piece))
                return false;
        }
        return true;
    }
    std::uint64_t uncompressedLength() const {
        std::lock_guard guard(m_lock);
        return m_uncompressedLength;
    }
    void setUncompressedLength(std::uint64_t length) {
        std::lock_guard guard(m_lock);
        m_uncompressedLength = length;
    }

private:
    std::uint64_t piecesSize() const {
        std::uint64_t total = 0;
        for (const QByteArray& piece : m_pieces)
            total += std::uint64_t(piece.size());
        return total;
    }

    mutable UnfairLock m_lock;
    QByteArray m_compressedData;
    std::vector<QByteArray> m_pieces;
    std::shared_ptr<const void> m_storage;
    std::uint64_t m_uncompressedLength = 0;
};

// The blocks of one data element, in buffer order.
using CompressorBlockList = std::vector<std::shared_ptr<CompressorBlock>>;

} // namespace nl
