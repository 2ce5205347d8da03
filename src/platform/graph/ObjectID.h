#pragma once

// The identity of one object of a store: its entity and its key in the table of the entity's
// inheritance tree. An ID is a small value, equal in every context of a store, and never changes:
// the key is handed out by the store when the object is inserted, so an object keeps its ID
// through saves. Until the object's first save reaches the file the ID is temporary
// (Context::isTemporaryID).

#include "platform/graph/Model.h"

#include <cstdint>
#include <functional>

namespace nl::graph {

class ObjectID {
public:
    ObjectID() = default;
    ObjectID(const EntityDescription* entity, std::int64_t key) : m_entity(entity), m_key(key) {}

    bool isNull() const { return m_key == 0; }
    explicit operator bool() const { return m_key != 0; }
    // The concrete entity of the object.
    const EntityDescription* entity() const { return m_entity; }
    // The key in the tree's table ("pk"); positive for every real object.
    std::int64_t key() const { return m_key; }

    // IDs are equal when they name the same row of the same table.
    friend bool operator==(const ObjectID& a, const ObjectID& b) {
        return a.m_key == b.m_key && (a.m_key == 0 || a.m_entity->root() == b.m_entity->root());
    }
    // A total order (table, then key) for sorted containers.
    friend bool operator<(const ObjectID& a, const ObjectID& b) {
        const void* ra = a.m_entity ? a.m_entity->root() : nullptr;
        const void* rb = b.m_entity ? b.m_entity->root() : nullptr;
        return ra != rb ? std::less<const void*>()(ra, rb) : a.m_key < b.m_key;
    }

    // "Entity/key" for logs and test messages.
    QString debugDescription() const {
        return m_entity ? QStringLiteral("%1/%2").arg(m_entity->name()).arg(m_key) : QStringLiteral("null");
    }

private:
    const EntityDescription* m_entity = nullptr;
    std::int64_t m_key = 0;
};

} // namespace nl::graph

Q_DECLARE_METATYPE(nl::graph::ObjectID)

template <>
struct std::hash<nl::graph::ObjectID> {
    std::size_t operator()(const nl::graph::ObjectID& id) const noexcept {
        const auto root = id.entity() ? reinterpret_cast<std::uintptr_t>(id.entity()->root()) : 0;
        return std::hash<std::int64_t>()(id.key()) ^ (root * 0x9E3779B97F4A7C15ull);
    }
};
