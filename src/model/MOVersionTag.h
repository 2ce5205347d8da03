#pragma once

// The entity "MOVersionTag", a sub-entity of "MOTag": its stored attributes and relationships, declared once below
// (see MOObject.h for the form), and its operations.

#include "model/MOTag.h"

namespace nl {

// clang-format off
#define NL_ATTRIBUTES_MOVersionTag(X)
#define NL_RELATIONSHIPS_MOVersionTag(X) \
    X(versions, Versions, MOVersion, tags, ToMany, Nullify, generated)
// clang-format on

class MOVersionTag : public MOTag {
public:
    NL_ENTITY(MOVersionTag, MOTag)

    static std::shared_ptr<MOVersionTag> tagWithUUID(const QString& uuid,
                                                     const std::shared_ptr<graph::Context>& context) {
        return std::dynamic_pointer_cast<MOVersionTag>(
            findTag(entityName(), Key::uuid, uuid, context));
    }
    static std::shared_ptr<MOVersionTag> tagWithName(const QString& name,
                                                     const std::shared_ptr<graph::Context>& context) {
        return std::dynamic_pointer_cast<MOVersionTag>(
            findTag(entityName(), Key::name, name, context));
    }
    static bool hasTagWithName(const QString& name, const std::shared_ptr<graph::Context>& context) {
        return tagWithName(name, context) != nullptr;
    }
    static QString uniqueNameWithPrefix(const QString& prefix,
                                        const std::shared_ptr<graph::Context>& context) {
        return MOTag::uniqueNameWithPrefix(entityName(), prefix, context);
    }
    static QStringList allNames(const std::shared_ptr<graph::Context>& context) {
        return MOTag::allNames(entityName(), context);
    }

    // The built-in tree of a new library from the resource "Tag", type 2, top-level tags without
    // parent. Existing tags are reused by name, so a second call adds nothing.
    static void initLibrary(const std::shared_ptr<graph::Context>& context);
    static void initLibrary(const std::shared_ptr<graph::Context>& context, const QVariantMap& tree);
    // The resource "Tag": top-level names, each with a dictionary of its children of the same form.
    [[nodiscard]] static Expected<QVariantMap> initialTagTree();
    // The version tag of that name (any case) or a new one, named as given and of the type, with
    // the children of the dictionary below it, made the same way.
    static std::shared_ptr<MOVersionTag> newTag(const std::shared_ptr<graph::Context>& context,
                                                const QString& name, int type, const QVariantMap& children);
    static std::vector<std::shared_ptr<MOVersionTag>>
    tagWithNames(const QStringList& names, const std::shared_ptr<graph::Context>& context, int type);
    // The badge: how many leaf tags below this one label a version that is shown (version number
    // above 0, in the library or the favorites, in an album of the library or the favorites).
    std::uint64_t count() const;
};


} // namespace nl
