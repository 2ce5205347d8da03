#include "document/NotificationCenter.h"

#include "platform/Dispatch.h"

#include <optional>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <QVarLengthArray>

namespace nl::document {

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter* center = new NotificationCenter;
    return *center;
}

void Notification::encode() {
    if (!payload || !encodePayload)
        return;
    encodePayload(payload.get(), userInfo);
    encodePayload = nullptr;
}

int NotificationCenter::addSubscriber(const void* owner, const QString& name, Handler handler) {
    const int token = m_nextToken++;
    m_observers.emplace(token, Observer{owner, name, std::make_shared<const Handler>(std::move(handler))});
    return token;
}

int NotificationCenter::addTap(const void* owner, Handler handler) {
    const int token = m_nextToken++;
    m_observers.emplace(token,
                        Observer{owner, QString(), std::make_shared<const Handler>(std::move(handler))});
    return token;
}

void NotificationCenter::removeObserver(int token) {
    m_observers.erase(token);
}

void NotificationCenter::removeObserver(const void* owner) {
    std::erase_if(m_observers, [owner](const auto& entry) { return entry.second.owner == owner; });
}

void NotificationCenter::post(const Notification& notification) {
    if (!dispatch::Queue::isMainThread()) {
        dispatch::Queue::main()->async([notification] { defaultCenter().post(notification); });
        return;
    }
    // Few subscribers follow one name: no allocation for them.
    QVarLengthArray<std::pair<int, std::shared_ptr<const Handler>>, 16> matching;
    bool tapped = false;
    for (const auto& [token, observer] : m_observers)
        if (observer.name.isEmpty() || observer.name == notification.name) {
            matching.emplace_back(token, observer.handler);
            tapped = tapped || observer.name.isEmpty();
        }
    // Taps read the dictionary: written for them from the payload.
    std::optional<Notification> encoded;
    if (tapped && notification.encodePayload) {
        encoded = notification;
        encoded->encode();
    }
    const Notification& delivered = encoded ? *encoded : notification;
    for (const auto& [token, handler] : matching) {
        // Held here: a handler may remove its own registration, or another's, while it runs.
        if (m_observers.contains(token))
            (*handler)(delivered);
    }
}

NotificationQueue& NotificationQueue::defaultQueue() {
    static NotificationQueue* queue = new NotificationQueue;
    return *queue;
}

void NotificationQueue::enqueue(Notification notification, PostingStyle style, int coalesceMask,
                                Merge merge) {
    if (!dispatch::Queue::isMainThread()) {
        dispatch::Queue::main()->async([notification = std::move(notification), style, coalesceMask,
                                        merge = std::move(merge)]() mutable {
            defaultQueue().enqueue(std::move(notification), style, coalesceMask, std::move(merge));
        });
        return;
    }
    if (coalesceMask != NoCoalescing) {
        // Merges work on the dictionaries: the kept notification's subscribers read it again.
        notification.encode();
        notification.payload = nullptr;
        const bool onName = coalesceMask & CoalescingOnName;
        const bool onSender = coalesceMask & CoalescingOnSender;
        std::vector<Notification> kept;
        kept.reserve(m_pending.size());
        for (Notification& queued : m_pending) {
            const bool same = (!onName || queued.name == notification.name) &&
                              (!onSender || queued.object == notification.object);
            if (same) {
                queued.encode();
                if (merge)
                    merge(notification, queued);
            } else {
                kept.push_back(std::move(queued));
            }
        }
        m_pending = std::move(kept);
    }
    if (style == PostingStyle::Now) {
        NotificationCenter::defaultCenter().post(notification);
        return;
    }
    m_pending.push_back(std::move(notification));
    installIdleHook();
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(QThread::currentThread()))
        dispatcher->wakeUp();
}

void NotificationQueue::installIdleHook() {
    if (m_hookInstalled)
        return;
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(QThread::currentThread());
    if (!dispatcher)
        return;
    m_hookInstalled = true;
    QObject::connect(
        dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher, [this] { flush(); },
        Qt::DirectConnection);
}

bool NotificationQueue::mayDeliverNow() const {
    // The application's loop (or a test's top-level loop) runs at level 1; processEvents() outside
    // any loop at level 0. Anything deeper is a loop started inside an event.
    return !m_delivering && m_nestedScopes == 0 && QThread::currentThread()->loopLevel() <= 1;
}

void NotificationQueue::flush() {
    if (m_pending.empty() || !mayDeliverNow())
        return;
    m_delivering = true;
    // What is queued now; notifications posted by the observers wait for the next idle moment.
    std::vector<Notification> batch;
    batch.swap(m_pending);
    for (const Notification& notification : batch)
        NotificationCenter::defaultCenter().post(notification);
    m_delivering = false;
    if (!m_pending.empty())
        if (QAbstractEventDispatcher* dispatcher =
                QAbstractEventDispatcher::instance(QThread::currentThread()))
            dispatcher->wakeUp();
}

NotificationQueue::NestedLoopScope::NestedLoopScope() {
    ++defaultQueue().m_nestedScopes;
}

NotificationQueue::NestedLoopScope::~NestedLoopScope() {
    --defaultQueue().m_nestedScopes;
}

} // namespace nl::document
