#pragma once

// SpillFile: where a stacking puts the planes of members it does not keep in memory. A file
// with no name in a folder of the user's disk (made unlinked, so that nothing is left behind
// whatever ends the process), written once plane by plane and read back band by band. The
// pages go through the page cache: the system keeps what it has room for and writes the rest
// to the disk, and none of them counts toward the process's resident memory.
//
// A stacking takes its file with `take` and gives it back when it lets it go: the next stacking
// in that folder writes over the same pages, which costs a copy, where fresh pages of the page
// cache cost the system several times that (the masters and lights of a night stack one after
// the other). A file nobody has taken for `idleRelease()` is closed, its pages and disk
// space with it.
//
// Thread-safe: planes may be appended and read from any number of threads at once (each write
// takes its own range of the file); the files kept are locked.

#include "platform/Error.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <QString>

namespace nl {
class PixelBuffer;
}

namespace nl::render {

class SpillFile {
public:
    // Where one plane lies in the file: `height` rows of `width` samples, packed, from `offset`.
    struct Plane {
        std::uint64_t offset = 0;
        std::uint64_t width = 0;
        std::uint64_t height = 0;
    };

    // An empty file in `folder`: one given back before, else a new one (which fails when the
    // folder cannot hold one). Given back when the last holder lets it go.
    [[nodiscard]] static Expected<std::shared_ptr<SpillFile>> take(const QString& folder);
    // How long a file given back is kept (10 s; tests shorten it), and how many are kept now.
    static void setIdleRelease(std::chrono::milliseconds delay);
    static std::chrono::milliseconds idleRelease();
    static std::size_t keptFiles();
    ~SpillFile();
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;

    // Appends the samples the buffer's storage holds (its rows packed, without their padding).
    // Fails when the buffer has no storage or the disk takes no more; the file stays usable for
    // the planes written before.
    [[nodiscard]] Expected<Plane> append(const PixelBuffer& buffer);
    // Reads rows `firstRow` … `firstRow + rows − 1` of a plane, packed, into `into`.
    [[nodiscard]] Expected<void> readRows(const Plane& plane, std::uint64_t firstRow, std::uint64_t rows,
                                          float* into) const;
    // The bytes appended so far.
    std::uint64_t size() const { return m_end.load(); }

private:
    explicit SpillFile(int descriptor, QString folder)
        : m_descriptor(descriptor), m_folder(std::move(folder)) {}
    static void giveBack(SpillFile* file);
    static void closeIdle();

    int m_descriptor = -1;
    QString m_folder;
    std::atomic<std::uint64_t> m_end{0};
};

} // namespace nl::render
