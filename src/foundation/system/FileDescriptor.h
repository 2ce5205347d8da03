#pragma once

// An open file descriptor that closes itself.

#include <unistd.h>

namespace nl::foundation {

// Owns one descriptor (or none, -1) and closes it when it goes. Thread contract: none of its own;
// one owner at a time.
class FileDescriptor {
public:
    explicit FileDescriptor(int descriptor = -1) : m_descriptor(descriptor) {}
    ~FileDescriptor() {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return m_descriptor; }
    // Hands the descriptor to the caller, who closes it.
    int release() {
        const int descriptor = m_descriptor;
        m_descriptor = -1;
        return descriptor;
    }

private:
    int m_descriptor;
};

} // namespace nl::foundation
