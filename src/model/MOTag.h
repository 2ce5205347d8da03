#pragma once

// The entity "MOTag" (abstract): its stored attributes and relationships, declared once below
// (see MOObject.h for the form), and its operations.

#include "model/MOObject.h"

namespace nl {

// clang-format off
#define NL_ATTRIBUTES_MOTag(X) \
    X(uuid, Uuid, String, (), schema::indexed) \
    X(name, Name, String, (), schema::none) \
    X(type, Type, Integer16, (0), schema::none)
#define NL_RELATIONSHIPS_MOTag(X) \
    X(parent, Parent, MOTag, children, ToOne, Nullify, custom) \
    X(children, Children, MOTag, parent, ToMany, Cascade, custom)
// clang-format on

// Tag types: 0 made by the user, 1 automatic (objects of a plate solution), 2 built in.
class MOTag : public MOObject {
public:
    NL_ENTITY(MOTag, MOObject)
    std::shared_ptr<MOTag> parent() const;
    std::vector<std::shared_ptr<MOTag>> children() const;
    void removeFromChildren(const std::shared_ptr<MOTag>& object);
    // Both refuse, with a log line and false, a move that would make a tag its own ancestor.
    bool setParent(const std::shared_ptr<MOTag>& object);
    bool addToChildren(const std::shared_ptr<MOTag>& object);

    // Tags (MOTag.cpp). Class operations search the entity of the class they are called on:
    // MOVersionTag's find version tags only, MOTag's every tag.
    static std::shared_ptr<MOTag> tagWithUUID(const QString& uuid,
                                              const std::shared_ptr<graph::Context>& context) {
        return findTag(entityName(), Key::uuid, uuid, context);
    }
    // Any tag of that name, ignoring case and diacritics.
    static std::shared_ptr<MOTag> tagWithName(const QString& name,
                                              const std::shared_ptr<graph::Context>& context) {
        return findTag(entityName(), Key::name, name, context);
    }
    static bool hasTagWithName(const QString& name, const std::shared_ptr<graph::Context>& context) {
        return tagWithName(name, context) != nullptr;
    }
    // The prefix, or the prefix directly followed by the first number from 2 no tag has.
    static QString uniqueNameWithPrefix(const QString& prefix,
                                        const std::shared_ptr<graph::Context>& context) {
        return uniqueNameWithPrefix(entityName(), prefix, context);
    }
    // Every name, sorted.
    static QStringList allNames(const std::shared_ptr<graph::Context>& context) {
        return allNames(entityName(), context);
    }

    // Every tag below this one at any depth, the tag itself excluded.
    std::vector<std::shared_ptr<MOTag>> descendents() const;
    // Whether `tag` lies above this one.
    bool hasAncestor(const MOTag& tag) const;

protected:
    static std::shared_ptr<MOTag> findTag(const QString& entity, const QString& key, const QString& value,
                                          const std::shared_ptr<graph::Context>& context);
    static QString uniqueNameWithPrefix(const QString& entity, const QString& prefix,
                                        const std::shared_ptr<graph::Context>& context);
    static QStringList allNames(const QString& entity, const std::shared_ptr<graph::Context>& context);
    // For each name, any tag of the entity with that name ignoring case, or a new one of the type.
    static std::vector<std::shared_ptr<MOTag>> tagsWithNames(const QString& entity, const QStringList& names,
                                                             const std::shared_ptr<graph::Context>& context,
                                                             int type);
};


} // namespace nl
