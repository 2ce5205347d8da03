#pragma once

// Coordinated file access within the process: a read/write lock per canonical path. Readers of a
// path share it, a writer has it alone. Several paths are taken in path order (so two threads
// never wait on each other crosswise), and a thread that holds a path may take it again, for
// reading or writing, without waiting for itself. A thread that holds a path for reading and asks
// to write it waits until the other readers have left.

#include <functional>
#include <vector>

#include <QString>

namespace nl {

// The absolute path with "." and ".." removed and symbolic links resolved along the part that
// exists; the rest is kept as written.
QString canonicalPath(const QString& path);
// True when `path` is `folder` or lies below it, compared by whole components of the canonical
// paths ("/x/Lib" does not contain "/x/Lib2/a").
bool pathContains(const QString& folder, const QString& path);

class FileCoordinator {
public:
    enum class Access { Read, Write };
    struct Item {
        QString path;
        Access access = Access::Read;
    };

    // Holds the paths until destroyed.
    class Lease {
    public:
        Lease() = default;
        ~Lease();
        Lease(Lease&& other) noexcept : m_items(std::move(other.m_items)) { other.m_items.clear(); }
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

    private:
        friend class FileCoordinator;
        std::vector<Item> m_items; // canonical, in the order taken
    };

    // Waits for every item; the same path twice counts once, writing if either writes.
    static Lease acquire(std::vector<Item> items);
    // Runs the accessor while the items are held.
    static void coordinate(std::vector<Item> items, const std::function<void()>& accessor);
};

} // namespace nl
