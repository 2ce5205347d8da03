#pragma once

// The notification centre and the idle notification queue of the main thread, the two platform
// facilities the document notification bus rests on.
//
// A notification has a name, an object (the poster; subscribers never filter on it), a weak link
// to the document it concerns, a typed payload and the dictionary form of that payload (plain
// values: UUID strings, keys, numbers, points). Subscribers register for one name through
// subscribe<>() (DocumentNotifications.h), which hands them the typed payload; taps see every
// notification with its dictionary (recording, logging). Both are called in registration order.
//
// Delivery styles of the queue:
// - WhenIdle: appended and delivered, in queue order, when the main thread's event loop is about
//   to wait for new events (QAbstractEventDispatcher::aboutToBlock) at its outermost level. A
//   nested loop (a modal alert, a wait inside an observer) never delivers: the notification waits
//   until the outer loop is idle again, so no observer ever runs in the middle of another one.
// - Now: delivered before enqueue() returns.
// Coalescing on name and on sender together first removes every queued notification with the
// same name and object and appends the new one; a merge function may carry the removed
// notifications' values into the new one.
//
// Threads: the centre and the queue belong to the main thread. enqueue() and post() from another
// thread hop to the main queue first.

#include "model/LibraryOwner.h"

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QString>
#include <QVariantMap>

namespace nl::document {

struct Notification {
    QString name;
    const void* object = nullptr;
    // The "document" entry of the payload: the library the notification concerns.
    std::weak_ptr<LibraryOwner> document;
    QVariantMap userInfo;
    // The post's event (DocumentNotifications.h) and how to write it into userInfo; the centre
    // writes it there before a tap sees the notification. Null once coalescing has written it
    // (subscribers then read userInfo).
    std::shared_ptr<const void> payload;
    void (*encodePayload)(const void* payload, QVariantMap& userInfo) = nullptr;
    // Fills userInfo from the payload (once; nothing without one).
    void encode();
};

class NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;

    // The process's one centre (main thread).
    static NotificationCenter& defaultCenter();

    // A subscriber of one notification: it reads the payload (subscribe<>() in
    // DocumentNotifications.h). `owner` groups registrations so that removeObserver(owner) drops
    // them together. Returns a token.
    int addSubscriber(const void* owner, const QString& name, Handler handler);
    // Sees every notification, its userInfo written (recording and logging, never a view's work).
    int addTap(const void* owner, Handler handler);
    void removeObserver(int token);
    void removeObserver(const void* owner);
    // Delivers synchronously to the observers registered now; an observer removed by an earlier
    // one in the same delivery is not called.
    void post(const Notification& notification);
    std::size_t observerCount() const { return m_observers.size(); }

private:
    struct Observer {
        const void* owner;
        QString name; // empty: a tap
        // Shared, so that a delivery holds the handler without copying what it captured.
        std::shared_ptr<const Handler> handler;
    };
    std::map<int, Observer> m_observers;
    int m_nextToken = 1;
};

class NotificationQueue {
public:
    enum class PostingStyle { WhenIdle = 1, Now = 3 };
    enum Coalescing { NoCoalescing = 0, CoalescingOnName = 1, CoalescingOnSender = 2 };
    // Carries what a dropped (coalesced) notification held into the one that replaces it.
    using Merge = std::function<void(Notification& kept, const Notification& dropped)>;

    // The main thread's default queue over the default centre.
    static NotificationQueue& defaultQueue();

    void enqueue(Notification notification, PostingStyle style, int coalesceMask = NoCoalescing,
                 Merge merge = {});
    // Notifications waiting for the idle moment.
    std::size_t pendingCount() const { return m_pending.size(); }
    // Delivers what is queued now, as the idle moment does (tests and the shutdown path). Does
    // nothing while a delivery runs or inside a nested loop.
    void flush();

    // Marks a nested event loop that the program runs itself (a modal alert): nothing idle is
    // delivered until the scope ends.
    class NestedLoopScope {
    public:
        NestedLoopScope();
        ~NestedLoopScope();
        NestedLoopScope(const NestedLoopScope&) = delete;
        NestedLoopScope& operator=(const NestedLoopScope&) = delete;
    };

private:
    NotificationQueue() = default;
    void installIdleHook();
    bool mayDeliverNow() const;

    std::vector<Notification> m_pending;
    bool m_hookInstalled = false;
    bool m_delivering = false;
    int m_nestedScopes = 0;
};

} // namespace nl::document
