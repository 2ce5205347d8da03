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

    QByteArray compressedData() const {
        std::lock_guard guard(m_lock);
        return m_compressedData;
    }
    void setCompressedData(QByteArray data) {
        std::lock_guard guard(m_lock);
        m_compressedData = std::move(data);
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
    mutable UnfairLock m_lock;
    QByteArray m_compressedData;
    std::uint64_t m_uncompressedLength = 0;
};

// The blocks of one data element, in buffer order.
using CompressorBlockList = std::vector<std::shared_ptr<CompressorBlock>>;

} // namespace nl
