#pragma once

// SHA-1 of bytes fed in pieces. On processors with the SHA instructions the blocks are hashed
// with them (several times faster than the portable code: a master file of hundreds of
// megabytes is hashed on every import); elsewhere QCryptographicHash does the work. Both give
// the same digest. One object per thread.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <QByteArray>

class QCryptographicHash;

namespace nl::hash {

class SHA1 {
public:
    SHA1();
    ~SHA1();
    SHA1(const SHA1&) = delete;
    SHA1& operator=(const SHA1&) = delete;

    void addData(const char* data, std::size_t size);
    // The 20-byte digest of everything added; the object is done with after this.
    QByteArray result();

    // Whether this processor hashes with the SHA instructions.
    static bool usesSHAInstructions();

private:
    std::unique_ptr<QCryptographicHash> m_portable;
    std::uint32_t m_state[5];
    unsigned char m_pending[64];
    std::size_t m_pendingSize = 0;
    std::uint64_t m_length = 0;
};

} // namespace nl::hash
