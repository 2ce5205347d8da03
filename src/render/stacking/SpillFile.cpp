/*
 * Keeps float planes in nameless disk files and hands the files round for reuse. take pulls a file
 * from the kept list or opens one, append and readRows move rows at explicit offsets so that no
 * file position is shared, and the shared pointer's deleter puts the file back in the list. A
 * give-back schedules closeIdle unless a look is already pending, and closeIdle schedules itself
 * again while files remain. One mutex guards the list, the delay and the pending mark.
 */
#include "render/stacking/SpillFile.h"

#include "image/PixelBuffer.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <QFile>

namespace nl::render {

namespace {

QString reason(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

// A file with no name in `folder`: made unnamed where the file system can (nothing to remove,
// ever), else made under a unique name and unlinked at once.
int unnamedFile(const QByteArray& folder) {
#ifdef O_TMPFILE
    // These three errors mean that the unnamed way is not to be had here, so the named way is
    // tried. Any other error is returned at once, with errno left for take to report.
    if (const int unnamed = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        unnamed >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return unnamed;
#endif
    QByteArray name = folder + "/.stack-spill-XXXXXX";
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named >= 0)
        ::unlink(name.constData());
    return named;
}

// The files given back, each with the time it came back.
struct Kept {
    std::mutex mutex;
    std::vector<std::pair<std::unique_ptr<SpillFile>, std::chrono::steady_clock::time_point>> files;
    std::chrono::milliseconds idleRelease{10000};
    // True while a closeIdle is scheduled, so that many give-backs share one look.
    bool lookPending = false;
};

Kept& kept() {
    static Kept* const instance = new Kept; // never destroyed: a late give-back still finds it
    return *instance;
}

Error noFile(const QString& folder, int code) {
    return Error::cocoa(Error::fileWriteUnknown,
                        QStringLiteral("No stacking file can be made in “%1”: %2").arg(folder, reason(code)));
}

} // namespace

Expected<std::shared_ptr<SpillFile>> SpillFile::take(const QString& folder) {
    std::unique_ptr<SpillFile> file;
    {
        Kept& k = kept();
        std::lock_guard lock(k.mutex);
        // Folders match by their exact text, so two spellings of one folder do not share files.
        const auto found =
            std::ranges::find_if(k.files, [&](const auto& entry) { return entry.first->m_folder == folder; });
        if (found != k.files.end()) {
            file = std::move(found->first);
            k.files.erase(found);
        }
    }
    if (!file) {
        const int descriptor = unnamedFile(QFile::encodeName(folder));
        if (descriptor < 0)
            return fail(noFile(folder, errno));
        file.reset(new SpillFile(descriptor, folder));
    }
    // Rewinds a reused file without truncating it: new planes overwrite the old pages, and Plane
    // values from the earlier holder no longer describe its contents.
    file->m_end = 0;
    // The deleter returns the file to the list instead of destroying it; the list's unique_ptr
    // owns it from then on.
    return std::shared_ptr<SpillFile>(file.release(), &SpillFile::giveBack);
}

void SpillFile::giveBack(SpillFile* file) {
    Kept& k = kept();
    bool look = false;
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(k.mutex);
        k.files.emplace_back(std::unique_ptr<SpillFile>(file), std::chrono::steady_clock::now());
        // exchange yields the earlier mark, so look is true just for the give-back that finds no
        // look pending.
        look = !std::exchange(k.lookPending, true);
        delay = k.idleRelease;
    }
    if (look)
        dispatch::Queue::global(dispatch::QoS::Utility)->asyncAfter(delay, [] { closeIdle(); });
}

// Closes the files kept for the idle delay, and looks again when the next one is due.
void SpillFile::closeIdle() {
    Kept& k = kept();
    // Declared outside the locked block so that the descriptors close after the mutex is released.
    std::vector<std::unique_ptr<SpillFile>> closing;
    std::optional<std::chrono::steady_clock::duration> again;
    {
        std::lock_guard lock(k.mutex);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = k.files.begin(); it != k.files.end();)
            if (now - it->second >= k.idleRelease) {
                closing.push_back(std::move(it->first));
                it = k.files.erase(it);
            } else {
                // With a 10 s delay and files idle for 4 s and 7 s, the waits are 6 s and 3 s, and
                // the next look comes after the shorter.
                const auto due = it->second + k.idleRelease - now;
                again = std::min(again.value_or(due), due);
                ++it;
            }
        k.lookPending = again.has_value();
    }
    if (again)
        dispatch::Queue::global(dispatch::QoS::Utility)
            ->asyncAfter(*again + std::chrono::milliseconds(1), [] { closeIdle(); });
}

void SpillFile::setIdleRelease(std::chrono::milliseconds delay) {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    k.idleRelease = delay;
    k.lookPending = false; // the next give-back looks after the new delay
}

std::chrono::milliseconds SpillFile::idleRelease() {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    return k.idleRelease;
}

std::size_t SpillFile::keptFiles() {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    return k.files.size();
}

SpillFile::~SpillFile() {
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

Expected<SpillFile::Plane> SpillFile::append(const PixelBuffer& buffer) {
    PixelBuffer::ReadLock lock(buffer);
    const PlaneDescriptor storage = buffer.buffer();
    if (!lock.ok() || !storage.data || storage.width == 0 || storage.height == 0)
        return fail(
            Error::nightloom(Error::internalError, QStringLiteral("Internal error: image unavailable.")));
    const std::uint64_t rowBytes = storage.width * sizeof(float);
    // The atomic add claims the range before any byte is written, so concurrent appends do not
    // overlap. Two planes of 100 × 50 samples take 400 × 50 = 20000 bytes each, at offsets 0 and
    // 20000. A failed write does not give its range back.
    const Plane plane{m_end.fetch_add(rowBytes * storage.height), storage.width, storage.height};
    // The rows go out as they lie in memory, as many at a time as one call takes.
    const auto* base = static_cast<const std::byte*>(storage.data);
    std::vector<iovec> rows;
    std::uint64_t row = 0;
    std::uint64_t written = 0; // bytes of the plane in the file
    while (row < storage.height) {
        rows.clear();
        const std::uint64_t first = row;
        // Each piece covers the samples of one row and leaves out the padding. With an IOV_MAX of
        // 1024, 2500 rows go out in batches of 1024, 1024 and 452.
        for (; row < storage.height && rows.size() < IOV_MAX; ++row)
            rows.push_back({const_cast<std::byte*>(base + row * storage.rowBytes), rowBytes});
        // A short write leaves the rest of the batch: go on from the first byte not written.
        std::uint64_t done = 0;
        const std::uint64_t batch = (row - first) * rowBytes;
        while (done < batch) {
            std::vector<iovec> rest;
            std::uint64_t skip = done;
            // With rows of 400 bytes and 1000 done, two rows are skipped whole and the third goes
            // out from its byte 200.
            for (const iovec& piece : rows) {
                if (skip >= piece.iov_len) {
                    skip -= piece.iov_len;
                    continue;
                }
                rest.push_back({static_cast<std::byte*>(piece.iov_base) + skip, piece.iov_len - skip});
                skip = 0;
            }
            const ssize_t n =
                ::pwritev(m_descriptor, rest.data(), int(rest.size()), off_t(plane.offset + written + done));
            if (n < 0 && errno == EINTR)
                continue;
            // A write of zero bytes sets no errno, so it is reported as a full disk; going on
            // could loop for ever.
            if (n <= 0)
                return fail(Error::cocoa(Error::fileWriteUnknown,
                                         QStringLiteral("A stacking file could not be written: %1")
                                             .arg(reason(n < 0 ? errno : ENOSPC))));
            done += std::uint64_t(n);
        }
        written += batch;
    }
    return plane;
}

Expected<void> SpillFile::readRows(const Plane& plane, std::uint64_t firstRow, std::uint64_t rows,
                                   float* into) const {
    if (firstRow + rows > plane.height)
        return fail(
            Error::nightloom(Error::internalError, QStringLiteral("Internal error: image unavailable.")));
    const std::uint64_t bytes = rows * plane.width * sizeof(float);
    const std::uint64_t start = plane.offset + firstRow * plane.width * sizeof(float);
    auto* target = reinterpret_cast<std::byte*>(into);
    std::uint64_t done = 0;
    // pread may return fewer bytes than asked, so the loop goes on from what has come. Zero means
    // the end of the file and is reported as an input error.
    while (done < bytes) {
        const ssize_t n = ::pread(m_descriptor, target + done, bytes - done, off_t(start + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(Error::cocoa(
                Error::fileReadUnknown,
                QStringLiteral("A stacking file could not be read: %1").arg(reason(n < 0 ? errno : EIO))));
        done += std::uint64_t(n);
    }
    return {};
}

} // namespace nl::render
