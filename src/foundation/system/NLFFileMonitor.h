#pragma once

// Watches individual files and folders for changes made by anyone and reports each change to
// one delegate on the main queue. It only reports: it never re-reads, re-arms or forgets a file
// by itself. A watch follows the item that was opened; after a delete, a new file at the same
// path is seen only once the URL is unwatched and watched again.
//
// Owned through a shared pointer (create()); destroying it stops every watch. Every member may
// be called from any thread; the delegate is called on the main queue only, in the order in
// which the changes were handled.

#include "foundation/system/FileWatchSource.h"
#include "platform/UnfairLock.h"

#include <cstdint>
#include <memory>

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>

namespace nl {

class NLFFileMonitor;

class NLFFileMonitorDelegate {
public:
    virtual ~NLFFileMonitorDelegate() = default;
    // A change of the watched item at `path`; flags are FileWatchEvent bits.
    virtual void fileChange(const std::shared_ptr<NLFFileMonitor>& monitor,
                            const std::shared_ptr<FileWatchSource>& source, std::uint64_t flags,
                            const QString& path) = 0;
};

class NLFFileMonitor : public std::enable_shared_from_this<NLFFileMonitor> {
    struct Token {};

public:
    static std::shared_ptr<NLFFileMonitor> create();
    explicit NLFFileMonitor(Token) {}
    ~NLFFileMonitor();
    NLFFileMonitor(const NLFFileMonitor&) = delete;
    NLFFileMonitor& operator=(const NLFFileMonitor&) = delete;

    // True when a new watch was started; false when the URL was already watched (nothing
    // changes) or the item cannot be watched.
    bool watchURL(const QUrl& url);
    // Makes the watched set equal to the URLs: unwatches the others, then watches each.
    void watchURLs(const QSet<QUrl>& urls);
    // True when the URL was watched.
    bool unwatchURL(const QUrl& url);
    void unwatchAll();

    // The URLs watched now, in no particular order.
    QList<QUrl> watchedURLs() const;

    // The delegate is held weakly. A change handled while none is set is dropped.
    std::weak_ptr<NLFFileMonitorDelegate> delegate() const;
    void setDelegate(std::weak_ptr<NLFFileMonitorDelegate> delegate);

    // Starts watching the item at the path; see FileWatchSource::watch.
    static std::shared_ptr<FileWatchSource> watchFile(const QString& path, FileWatchSource::Handler handler);

private:
    mutable UnfairLock m_lock; // guards the map and the delegate; never held while opening or calling out
    std::weak_ptr<NLFFileMonitorDelegate> m_delegate;
    QHash<QUrl, std::shared_ptr<FileWatchSource>> m_sources;
};

} // namespace nl
