/*
 * Gives typed access to one object's attributes and relationships, while its context does the
 * loading and the bookkeeping of changes. A read checks the queue, fills the object if it is a
 * fault, and then takes the value from the shared stored row or from the object's own copy. A
 * write validates its arguments and hands the change to the context, which records it; nothing
 * here marks a property as changed. Access by an unknown name logs, asserts in debug builds, and
 * in release builds returns an empty result or does nothing.
 */
#include "platform/graph/ManagedObject.h"

#include "platform/DeveloperLog.h"
#include "platform/graph/Context.h"
#include "platform/graph/Store.h"

#include <algorithm>
#include <cassert>

namespace nl::graph {

// Compiles to an empty body when NDEBUG is defined, so release builds do not detect use off the
// queue.
void ManagedObject::checkQueue() const {
#ifndef NDEBUG
    assert(m_context && "object has no context");
    assert(m_context->isOnQueue() && "object used off its context's queue");
#endif
}

// Const because reading a fault must be possible through a const object; the const_cast lets the
// context load the values in place. Callers run this before touching the value members, which are
// not meaningful while the object is a fault.
void ManagedObject::fire() const {
    if (m_fault)
        m_context->fill(const_cast<ManagedObject&>(*this));
}

// While m_stored is set, the attributes are read from that row and m_attributes is not consulted.
// A transient attribute answers its model default then, whatever the row holds at its index.
const QVariant& ManagedObject::attributeAt(int index) const {
    if (m_stored) {
        const AttributeDescription* attribute = entity()->attributes()[static_cast<std::size_t>(index)];
        return attribute->transient ? attribute->defaultValue
                                    : m_stored->attributes[static_cast<std::size_t>(index)];
    }
    return m_attributes[static_cast<std::size_t>(index)];
}

// Switches the object from the stored row to its own attribute values. Reads give the same answers
// before and after, since transient attributes get the same default that attributeAt() gives. Does
// nothing when the object already holds its own values.
void ManagedObject::materialize() {
    if (!m_stored)
        return;
    const auto& attributes = entity()->attributes();
    m_attributes.clear();
    m_attributes.reserve(attributes.size());
    for (std::size_t i = 0; i < attributes.size(); ++i)
        m_attributes.push_back(attributes[i]->transient ? attributes[i]->defaultValue
                                                        : m_stored->attributes[i]);
    // Must come last: the loop above copies out of the row, and clearing m_stored is what makes
    // attributeAt() use m_attributes.
    m_stored.reset();
}

bool ManagedObject::hasTemporaryID() const {
    return m_context && m_context->store()->isTemporaryID(m_id);
}

// A relationship of the other kind counts as missing, because the index it returns is used on
// m_toOne or m_toMany according to toMany.
const RelationshipDescription* ManagedObject::relationshipNamed(const QString& name, bool toMany) const {
    const RelationshipDescription* relationship = entity()->relationship(name);
    if (!relationship || relationship->toMany != toMany) {
        devlog::error(
            QStringLiteral("%1 has no %2 relationship \"%3\"")
                .arg(entity()->name(), toMany ? QStringLiteral("to-many") : QStringLiteral("to-one"), name));
        assert(false && "unknown relationship");
        return nullptr;
    }
    return relationship;
}

const RelationshipDescription* ManagedObject::relationshipAt(int index, bool toMany) const {
    const auto& relationships = entity()->relationships();
    if (index < 0 || std::size_t(index) >= relationships.size() || relationships[index]->toMany != toMany) {
        devlog::error(
            QStringLiteral("%1 has no %2 relationship at %3")
                .arg(entity()->name(), toMany ? QStringLiteral("to-many") : QStringLiteral("to-one"))
                .arg(index));
        assert(false && "unknown relationship index");
        return nullptr;
    }
    return relationships[index];
}

QVariant ManagedObject::value(const QString& key) const {
    const int index = entity()->attributeIndex(key);
    if (index < 0) {
        devlog::error(QStringLiteral("%1 has no attribute \"%2\"").arg(entity()->name(), key));
        assert(false && "unknown attribute");
        return {};
    }
    return value(index);
}

QVariant ManagedObject::value(int attributeIndex) const {
    return valueRef(attributeIndex);
}

// The reference points into the stored row, the object's own values or the model's default. Do not
// keep it across a change, a refresh or materialize(), which can release what it points to;
// value() returns a copy instead. The index is not checked here.
const QVariant& ManagedObject::valueRef(int attributeIndex) const {
    checkQueue();
    fire();
    return attributeAt(attributeIndex);
}

void ManagedObject::setValue(const QString& key, const QVariant& value) {
    const int index = entity()->attributeIndex(key);
    if (index < 0) {
        devlog::error(QStringLiteral("%1 has no attribute \"%2\"").arg(entity()->name(), key));
        assert(false && "unknown attribute");
        return;
    }
    setValue(index, value);
}

void ManagedObject::setValue(int attributeIndex, const QVariant& value) {
    checkQueue();
    fire();
    const AttributeDescription* attribute = entity()->attributes()[attributeIndex];
    bool ok = true;
    // Converts to the attribute's type before comparing, so the comparison below sees the form
    // that would be kept. A value that does not fit is logged and leaves the old one in place,
    // without an assert.
    QVariant canonical = attribute->canonical(value, &ok);
    if (!ok) {
        devlog::error(QStringLiteral("Value refused for %1.%2: it does not fit the type %3")
                          .arg(entity()->name(), attribute->name, attributeTypeName(attribute->type)));
        return;
    }
    const QVariant& old = attributeAt(attributeIndex);
    // Setting an equal value stops here and so records no change and no undo action. Nullness is
    // compared separately, so that going from null to a value counts as a change even where the
    // two variants compare equal.
    if (old.isNull() == canonical.isNull() && old == canonical)
        return;
    m_context->rawSetAttribute(*this, attributeIndex, std::move(canonical));
}

ObjectID ManagedObject::objectID(const QString& relationship) const {
    const RelationshipDescription* r = relationshipNamed(relationship, false);
    if (!r)
        return {};
    checkQueue();
    fire();
    return m_toOne[r->index];
}

// The result may be a fault, and a non-null pointer does not prove that the row exists, since
// objectWithID() does not check it.
std::shared_ptr<ManagedObject> ManagedObject::object(const QString& relationship) const {
    const ObjectID id = objectID(relationship);
    return id ? m_context->objectWithID(id) : nullptr;
}

ObjectID ManagedObject::objectID(int relationshipIndex) const {
    const RelationshipDescription* r = relationshipAt(relationshipIndex, false);
    if (!r)
        return {};
    checkQueue();
    fire();
    return m_toOne[r->index];
}

std::shared_ptr<ManagedObject> ManagedObject::object(int relationshipIndex) const {
    const ObjectID id = objectID(relationshipIndex);
    return id ? m_context->objectWithID(id) : nullptr;
}

void ManagedObject::setObject(const QString& relationship,
                              const std::shared_ptr<ManagedObject>& destination) {
    const RelationshipDescription* r = relationshipNamed(relationship, false);
    if (!r)
        return;
    checkQueue();
    // Destinations are stored as IDs, so an object of another context must first be looked up in
    // this one. Sub-entities of the declared destination are accepted, and a null destination
    // clears the relationship.
    if (destination &&
        (destination->m_context != m_context || !destination->entity()->isKindOf(r->destination))) {
        devlog::error(QStringLiteral("%1.%2 refused an object of another context or entity")
                          .arg(entity()->name(), relationship));
        assert(false && "relationship destination of another context or entity");
        return;
    }
    m_context->setToOne(*this, r->index, destination ? destination->m_id : ObjectID());
}

std::vector<ObjectID> ManagedObject::objectIDs(const QString& relationship) const {
    const RelationshipDescription* r = relationshipNamed(relationship, true);
    if (!r)
        return {};
    checkQueue();
    fire();
    // To-many IDs have their own loaded flag and may still be missing after fire(). The reference
    // is used again after loadToMany(), which therefore has to fill this entry in place.
    auto& toMany = const_cast<ManagedObject*>(this)->m_toMany[r->index];
    if (!toMany.loaded)
        m_context->loadToMany(const_cast<ManagedObject&>(*this), r->index);
    std::vector<ObjectID> ids(toMany.ids.begin(), toMany.ids.end());
    // Sorting makes the order independent of how the IDs are held. The result is a copy, so
    // callers may change the relationship while walking it.
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<ObjectID> ManagedObject::objectIDs(int relationshipIndex) const {
    const RelationshipDescription* r = relationshipAt(relationshipIndex, true);
    if (!r)
        return {};
    checkQueue();
    fire();
    auto& toMany = const_cast<ManagedObject*>(this)->m_toMany[r->index];
    if (!toMany.loaded)
        m_context->loadToMany(const_cast<ManagedObject&>(*this), r->index);
    std::vector<ObjectID> ids(toMany.ids.begin(), toMany.ids.end());
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<std::shared_ptr<ManagedObject>> ManagedObject::objects(int relationshipIndex) const {
    std::vector<std::shared_ptr<ManagedObject>> result;
    for (const ObjectID& id : objectIDs(relationshipIndex))
        result.push_back(m_context->objectWithID(id));
    return result;
}

std::vector<std::shared_ptr<ManagedObject>> ManagedObject::objects(const QString& relationship) const {
    std::vector<std::shared_ptr<ManagedObject>> result;
    for (const ObjectID& id : objectIDs(relationship))
        result.push_back(m_context->objectWithID(id));
    return result;
}

void ManagedObject::addObject(const QString& relationship,
                              const std::shared_ptr<ManagedObject>& destination) {
    const RelationshipDescription* r = relationshipNamed(relationship, true);
    if (!r || !destination)
        return;
    checkQueue();
    if (destination->m_context != m_context || !destination->entity()->isKindOf(r->destination)) {
        devlog::error(QStringLiteral("%1.%2 refused an object of another context or entity")
                          .arg(entity()->name(), relationship));
        assert(false && "relationship destination of another context or entity");
        return;
    }
    m_context->addToMany(*this, r->index, destination->m_id);
}

// Just the destination's ID matters here, so context and entity are not compared as addObject()
// does.
void ManagedObject::removeObject(const QString& relationship,
                                 const std::shared_ptr<ManagedObject>& destination) {
    const RelationshipDescription* r = relationshipNamed(relationship, true);
    if (!r || !destination)
        return;
    checkQueue();
    m_context->removeToMany(*this, r->index, destination->m_id);
}

// Removes what is no longer wanted, then adds the rest: going from {1, 2} to {2, 3} removes 1 and
// calls addObject() for 2 and 3. Null entries are skipped, and an empty list removes all
// destinations.
void ManagedObject::setObjects(const QString& relationship,
                               const std::vector<std::shared_ptr<ManagedObject>>& destinations) {
    std::unordered_set<ObjectID> wanted;
    for (const auto& destination : destinations)
        if (destination)
            wanted.insert(destination->m_id);
    for (const ObjectID& id : objectIDs(relationship))
        if (!wanted.contains(id))
            removeObject(relationship, m_context->objectWithID(id));
    for (const auto& destination : destinations)
        if (destination)
            addObject(relationship, destination);
}

// Includes changes held by a snapshot still being written, since those are not yet settled.
QStringList ManagedObject::changedKeys() const {
    checkQueue();
    QStringList keys;
    const auto& attributes = entity()->attributes();
    for (std::size_t i = 0; i < m_changed.size(); ++i) {
        if (!(m_changed[i] & (sinceSave | inFlight)))
            continue;
        // m_changed holds the attributes first and then the relationships: with 3 attributes,
        // index 4 is relationship 1.
        keys << (i < attributes.size() ? attributes[i]->name
                                       : entity()->relationships()[i - attributes.size()]->name);
    }
    return keys;
}

} // namespace nl::graph
