#pragma once

// The activity list of one library: every background job (an import, a download, a plate solve)
// registers an item with a title and its progress while it runs, may set a subtitle, and
// deactivates it once when it ends. Running items come first, newest first; then at most 100
// finished ones, the most recently finished first. The activity popover shows both lists.
//
// Threads: every operation may be called from any thread; one mutex guards both lists and is
// never held while other code runs (the toolbar revalidation and the change handlers run
// outside it). Readers take one snapshot under the lock: an index beyond the snapshot yields
// null instead of a crash when a job removes its item between a table reload and a row request.

#include "model/ActivityService.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <QString>
#include <QVariantMap>

namespace nl {
class LibraryOwner;
}

namespace nl::document {

class LibraryActivityService;

class LibraryActivityItem final : public nl::ActivityItem {
    struct Token {};

public:
    LibraryActivityItem(Token, std::weak_ptr<LibraryActivityService> service, QString title,
                        const std::shared_ptr<Progress>& progress, QVariantMap userInfo);

    QString title() const override;
    void setTitle(const QString& title) override;
    QString subtitle() const override;
    void setSubtitle(const QString& subtitle) override;
    std::shared_ptr<Progress> progress() const override { return m_progress.lock(); }
    void remove() override;

    QVariantMap userInfo() const;
    void setUserInfo(const QVariantMap& userInfo);
    // Whether the row's indicator animates; kept by the popover (main thread).
    bool isAnimating() const { return m_animating; }
    void setAnimating(bool animating) { m_animating = animating; }

    bool isActive() const;
    std::shared_ptr<LibraryActivityService> service() const { return m_service.lock(); }

private:
    friend class LibraryActivityService;
    // Sets the subtitle unless one is set; under the service's lock.
    void setSubtitleIfEmpty(const QString& subtitle);

    mutable std::mutex m_mutex;
    QString m_title;
    QString m_subtitle;
    QVariantMap m_userInfo;
    const std::weak_ptr<Progress> m_progress;
    const std::weak_ptr<LibraryActivityService> m_service;
    bool m_animating = false;
};

class LibraryActivityService final : public nl::ActivityService,
                                     public std::enable_shared_from_this<LibraryActivityService> {
public:
    static constexpr std::size_t kMaximumInactiveItems = 100;
    using ItemPtr = std::shared_ptr<LibraryActivityItem>;

    // The revalidation of the library window's toolbar runs on the main queue after each add
    // and deactivation; nothing happens when the document or its window is gone.
    explicit LibraryActivityService(std::weak_ptr<LibraryOwner> document);

    std::shared_ptr<LibraryOwner> libraryDocument() const { return m_document.lock(); }

    // nl::ActivityService.
    std::shared_ptr<nl::ActivityItem> addActivity(const QString& title,
                                                  const std::shared_ptr<Progress>& progress,
                                                  const QVariantMap& userInfo) override;
    // Deactivating an item that is not running (finished already, removed, or another list's)
    // changes nothing and writes one log line.
    void deactivateItem(const std::shared_ptr<nl::ActivityItem>& item) override;

    ItemPtr addItem(const QString& title, const std::shared_ptr<Progress>& progress,
                    const QVariantMap& userInfo = {});
    // Empties the finished list; answers how many items went.
    std::size_t removeInactiveItems();
    // Takes the item out of whichever list holds it.
    void removeItem(const nl::ActivityItem* item);
    bool isActive(const nl::ActivityItem* item) const;

    struct Snapshot {
        std::vector<ItemPtr> items; // running first, then finished
        std::size_t activeCount = 0;
    };
    Snapshot snapshot() const;
    // Index into running followed by finished items; null at or beyond count().
    ItemPtr itemAtIndex(std::size_t index) const;
    std::size_t count() const;

    // Runs on the changing thread after an item was added, deactivated or removed, or the
    // finished list cleared; outside the lock. Answers a token for removeChangeHandler.
    int addChangeHandler(std::function<void()> handler);
    void removeChangeHandler(int token);

private:
    void changed();
    void scheduleToolbarRevalidation();

    const std::weak_ptr<LibraryOwner> m_document;
    mutable std::mutex m_mutex;
    std::vector<ItemPtr> m_active;
    std::vector<ItemPtr> m_inactive;
    std::vector<std::pair<int, std::shared_ptr<std::function<void()>>>> m_handlers;
    int m_nextToken = 1;
};

} // namespace nl::document
