#pragma once

// The entity "MOFolderTag", a sub-entity of "MOTag": its stored attributes and relationships, declared once below
// (see MOObject.h for the form), and its operations.

#include "model/MOTag.h"

namespace nl {

// clang-format off
#define NL_ATTRIBUTES_MOFolderTag(X)
#define NL_RELATIONSHIPS_MOFolderTag(X) \
    X(folders, Folders, MOFolder, tags, ToMany, Nullify, generated)
// clang-format on

class MOFolderTag : public MOTag {
public:
    NL_ENTITY(MOFolderTag, MOTag)

    static std::shared_ptr<MOFolderTag> tagWithUUID(const QString& uuid,
                                                    const std::shared_ptr<graph::Context>& context) {
        return std::dynamic_pointer_cast<MOFolderTag>(
            findTag(entityName(), Key::uuid, uuid, context));
    }
    static std::shared_ptr<MOFolderTag> tagWithName(const QString& name,
                                                    const std::shared_ptr<graph::Context>& context) {
        return std::dynamic_pointer_cast<MOFolderTag>(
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

    // The built-in folder tags of a new library: none.
    static void initLibrary(const std::shared_ptr<graph::Context>& context);
    // A new tag from {"name": text, "children": [descriptions]}, with its subtree, all of the type.
    static std::shared_ptr<MOFolderTag> newTag(const std::shared_ptr<graph::Context>& context,
                                               const QVariantMap& description, int type);
    // One tag per distinct tag: the existing one of each name (any case), else a new one of the
    // type. An existing tag keeps its type.
    static std::vector<std::shared_ptr<MOFolderTag>>
    tagWithNames(const QStringList& names, const std::shared_ptr<graph::Context>& context, int type);
};


} // namespace nl
