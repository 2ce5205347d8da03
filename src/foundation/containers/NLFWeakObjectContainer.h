#pragma once

// A box around a weak reference, for links that must not keep their target alive (a managed
// object context's link to its document). It reads as null once the object is destroyed.
//
// The accessors are atomic (each takes a short lock): any thread may read or set the reference.

#include "platform/UnfairLock.h"

#include <concepts>
#include <memory>
#include <mutex>

#include <QDebug>
#include <QString>

namespace nl {

template <typename T>
class NLFWeakObjectContainer {
public:
    NLFWeakObjectContainer() = default;
    explicit NLFWeakObjectContainer(const std::shared_ptr<T>& weakObject) : m_object(weakObject) {}
    NLFWeakObjectContainer(const NLFWeakObjectContainer& other) : m_object(other.reference()) {}
    NLFWeakObjectContainer& operator=(const NLFWeakObjectContainer& other) {
        if (this != &other) {
            std::weak_ptr<T> object = other.reference(); // never two locks at once
            std::lock_guard guard(m_lock);
            m_object.swap(object);
        }
        return *this;
    }

    // The object while it lives, else null.
    std::shared_ptr<T> weakObject() const { return reference().lock(); }
    void setWeakObject(const std::shared_ptr<T>& object) {
        std::lock_guard guard(m_lock);
        m_object = object;
    }

    // The object's description (its description() or what it prints to QDebug, else its address);
    // a null string once the object is gone.
    QString description() const {
        const std::shared_ptr<T> object = weakObject();
        if (!object)
            return {};
        if constexpr (requires(const T& value) {
                          { value.description() } -> std::convertible_to<QString>;
                      }) {
            return object->description();
        } else if constexpr (requires(QDebug debug, const T& value) { debug << value; }) {
            QString text;
            QDebug(&text).noquote().nospace() << *object;
            return text;
        } else {
            return QStringLiteral("<object 0x%1>").arg(reinterpret_cast<quintptr>(object.get()), 0, 16);
        }
    }

private:
    std::weak_ptr<T> reference() const {
        std::lock_guard guard(m_lock);
        return m_object;
    }

    // Not std::atomic<std::weak_ptr>: in g++ 12 its load() drops its internal lock without
    // release ordering, which races with a later store().
    mutable UnfairLock m_lock;
    std::weak_ptr<T> m_object;
};

} // namespace nl
