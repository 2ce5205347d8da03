/*
 * Keeps the running and finished activities of one library in two lists and tells listeners when
 * they change. A job gets its item from addActivity, updates the texts on that item, and hands it
 * to deactivateItem at the end, which moves it from the running to the finished list. Each item
 * has a mutex for its own texts, apart from the service's mutex for the lists and handlers. Where
 * both are needed, the service's is taken first. List changes are made under the lock, and
 * handlers are called after it is released. Items refer to the service weakly, so an item may
 * outlive it.
 */
#include "document/LibraryActivityService.h"

#include "document/LibraryDocumentWindowController.h"
#include "model/LibraryOwner.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/Progress.h"

#include <QCoreApplication>

namespace nl::document {

namespace {

const char* const activityLogCategory = "ActivityService";

QString cancelledText() {
    return QCoreApplication::translate("ActivityService", "Cancelled");
}

} // namespace

// ---- LibraryActivityItem ----

LibraryActivityItem::LibraryActivityItem(Token, std::weak_ptr<LibraryActivityService> service, QString title,
                                         const std::shared_ptr<Progress>& progress, QVariantMap userInfo)
    : m_title(std::move(title)), m_userInfo(std::move(userInfo)), m_progress(progress),
      m_service(std::move(service)) {}

QString LibraryActivityItem::title() const {
    std::lock_guard lock(m_mutex);
    return m_title;
}

void LibraryActivityItem::setTitle(const QString& title) {
    std::lock_guard lock(m_mutex);
    m_title = title;
}

QString LibraryActivityItem::subtitle() const {
    std::lock_guard lock(m_mutex);
    return m_subtitle;
}

void LibraryActivityItem::setSubtitle(const QString& subtitle) {
    std::lock_guard lock(m_mutex);
    m_subtitle = subtitle;
}

void LibraryActivityItem::setSubtitleIfEmpty(const QString& subtitle) {
    // Test and assignment share one lock, so a subtitle the job sets at the same moment is not
    // overwritten.
    std::lock_guard lock(m_mutex);
    if (m_subtitle.isEmpty())
        m_subtitle = subtitle;
}

QVariantMap LibraryActivityItem::userInfo() const {
    std::lock_guard lock(m_mutex);
    return m_userInfo;
}

void LibraryActivityItem::setUserInfo(const QVariantMap& userInfo) {
    std::lock_guard lock(m_mutex);
    m_userInfo = userInfo;
}

bool LibraryActivityItem::isActive() const {
    // The item's own mutex must not be held here: deactivateItem takes the service's mutex and
    // then the item's, and the opposite order could deadlock. An item whose service is gone counts
    // as not active.
    const auto service = m_service.lock();
    return service && service->isActive(this);
}

void LibraryActivityItem::remove() {
    if (const auto service = m_service.lock())
        service->removeItem(this);
}

// ---- LibraryActivityService ----

LibraryActivityService::LibraryActivityService(std::weak_ptr<LibraryOwner> document)
    : m_document(std::move(document)) {}

std::shared_ptr<nl::ActivityItem>
LibraryActivityService::addActivity(const QString& title, const std::shared_ptr<Progress>& progress,
                                    const QVariantMap& userInfo) {
    return addItem(title, progress, userInfo);
}

LibraryActivityService::ItemPtr LibraryActivityService::addItem(const QString& title,
                                                                const std::shared_ptr<Progress>& progress,
                                                                const QVariantMap& userInfo) {
    // weak_from_this gives a usable pointer only while a shared_ptr owns the service; otherwise
    // the item could never reach its list.
    auto item = std::make_shared<LibraryActivityItem>(LibraryActivityItem::Token{}, weak_from_this(), title,
                                                      progress, userInfo);
    {
        std::lock_guard lock(m_mutex);
        // Inserted at the front, which keeps the newest running item first.
        m_active.insert(m_active.begin(), item);
    }
    scheduleToolbarRevalidation();
    changed();
    return item;
}

void LibraryActivityService::deactivateItem(const std::shared_ptr<nl::ActivityItem>& item) {
    {
        std::lock_guard lock(m_mutex);
        const auto it = std::find_if(m_active.begin(), m_active.end(),
                                     [&](const ItemPtr& candidate) { return candidate.get() == item.get(); });
        if (it == m_active.end()) {
            devlog::error(devlog::Subsystem::Nightloom, activityLogCategory,
                          QStringLiteral("Ignoring the deactivation of activity '%1': it is not running")
                              .arg(item ? item->title() : QStringLiteral("(none)")));
            return;
        }
        // A reference of its own, since the erase below destroys the one in the list.
        ItemPtr found = *it;
        const auto progress = found->progress();
        // The item holds its progress weakly, so it may be gone by now, and no subtitle is added
        // then. A job that set its own subtitle keeps it even when cancelled.
        if (progress && progress->isCancelled())
            found->setSubtitleIfEmpty(cancelledText());
        m_active.erase(it);
        m_inactive.insert(m_inactive.begin(), std::move(found));
        // The list is ordered by finishing time, so cutting the end drops the item that finished
        // longest ago: with 100 items present, the next one pushes out the last.
        if (m_inactive.size() > kMaximumInactiveItems)
            m_inactive.resize(kMaximumInactiveItems);
    }
    scheduleToolbarRevalidation();
    changed();
}

std::size_t LibraryActivityService::removeInactiveItems() {
    std::size_t removed = 0;
    {
        std::lock_guard lock(m_mutex);
        removed = m_inactive.size();
        m_inactive.clear();
    }
    // Handlers stay quiet when there was nothing to clear.
    if (removed)
        changed();
    return removed;
}

void LibraryActivityService::removeItem(const nl::ActivityItem* item) {
    bool found = false;
    {
        std::lock_guard lock(m_mutex);
        const auto same = [item](const ItemPtr& candidate) { return candidate.get() == item; };
        // The sum makes both lists be searched; an "or" would skip the second after a hit in the
        // first.
        found = std::erase_if(m_active, same) + std::erase_if(m_inactive, same) > 0;
    }
    if (found)
        changed();
}

bool LibraryActivityService::isActive(const nl::ActivityItem* item) const {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_active.begin(), m_active.end(),
                       [item](const ItemPtr& candidate) { return candidate.get() == item; });
}

LibraryActivityService::Snapshot LibraryActivityService::snapshot() const {
    std::lock_guard lock(m_mutex);
    // Both lists are copied under one lock, so an item on its way from running to finished appears
    // exactly once. The first activeCount entries are the running ones.
    Snapshot result;
    result.items.reserve(m_active.size() + m_inactive.size());
    result.items.insert(result.items.end(), m_active.begin(), m_active.end());
    result.items.insert(result.items.end(), m_inactive.begin(), m_inactive.end());
    result.activeCount = m_active.size();
    return result;
}

LibraryActivityService::ItemPtr LibraryActivityService::itemAtIndex(std::size_t index) const {
    std::lock_guard lock(m_mutex);
    if (index < m_active.size())
        return m_active[index];
    // Cannot wrap below zero, as the index is at least the running count here. With 2 running and
    // 3 finished items, index 4 becomes 2, the last finished item, and index 5 becomes 3, which
    // gives null.
    index -= m_active.size();
    return index < m_inactive.size() ? m_inactive[index] : nullptr;
}

std::size_t LibraryActivityService::count() const {
    std::lock_guard lock(m_mutex);
    return m_active.size() + m_inactive.size();
}

int LibraryActivityService::addChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(m_mutex);
    // Tokens count upwards and are not handed out again after a removal, so an old token does not
    // remove a newer handler.
    const int token = m_nextToken++;
    m_handlers.emplace_back(token, std::make_shared<std::function<void()>>(std::move(handler)));
    return token;
}

void LibraryActivityService::removeChangeHandler(int token) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_handlers, [token](const auto& entry) { return entry.first == token; });
}

void LibraryActivityService::changed() {
    // The copies share ownership of the handlers, so one may remove itself or call back into the
    // service while it runs. A handler removed after the copy was made can still be called one
    // last time.
    std::vector<std::shared_ptr<std::function<void()>>> handlers;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& entry : m_handlers)
            handlers.push_back(entry.second);
    }
    for (const auto& handler : handlers)
        (*handler)();
}

void LibraryActivityService::scheduleToolbarRevalidation() {
    // Items may be added on any thread, so the window is reached through the main queue. The weak
    // capture keeps a waiting task from prolonging the document's life.
    dispatch::Queue::main()->async([weak = m_document] {
        const auto document = weak.lock();
        if (!document)
            return;
        if (const auto controller = document->mainWindowController())
            controller->validateVisibleToolbarItems();
    });
}

} // namespace nl::document
