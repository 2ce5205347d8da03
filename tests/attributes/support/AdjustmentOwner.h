#pragma once

// The reference owner of the adjustment sources: what the adjustments, crop and stack inspectors
// do with them.
//
// - Loading: from each version's render options it keeps the settings keys (never a per-layer
//   key) that begin with one of its sources' prefixes and whose step is switched on. When the
//   versions differ in what is kept, nothing is loaded (the inspector shows "Multiple Values…").
//   A step switched off in every version loads the settings they store alike (its defaults where
//   they store none or differ), so switching it on keeps them. Sources are filled quietly (the
//   owner cuts only its own connection).
// - Writing: a change of an observed key goes to the source's observeChange first; then the
//   dictionaries of the sources of a group are merged and laid over a copy of each of the group's
//   versions' options, which go to the render engine (sync), the version's hasAdjustments is set
//   without undo, and one WillUpdateImagesNotification with "renderOptions" names every version.
// - Groups: one for the adjustments and crop inspectors; the stack inspector writes its stack and
//   weight sources into the stack version and its align and normalize sources into every member.

#include "attributes/adjustments/AdjustmentSources.h"
#include "document/LibraryDocument.h"
#include "model/VersionRenderer.h"

#include <vector>

namespace nl::test {

class AdjustmentOwner : public QObject {
    Q_OBJECT
public:
    using Versions = std::vector<std::shared_ptr<MOVersion>>;
    struct Group {
        QList<BaseAdjustmentAttributesDataSource*> sources;
        Versions versions;
    };

    AdjustmentOwner(std::shared_ptr<document::LibraryDocument> document,
                    std::shared_ptr<VersionRenderer> engine);
    ~AdjustmentOwner() override;

    // The groups' sources are observed from here on; each group loads from its first version
    // (every version of a group must agree, else nothing loads).
    void setGroups(std::vector<Group> groups);
    void reload();
    bool multipleValues() const { return m_multipleValues; }

    // The options a group's sources are loaded from, for one version's options.
    static QVariantMap sharedOptions(const QVariantMap& options,
                                     const QList<BaseAdjustmentAttributesDataSource*>& sources);

private:
    void connectSource(BaseAdjustmentAttributesDataSource* source);
    void changed(BaseAdjustmentAttributesDataSource* source, const QString& key, const QVariant& oldValue,
                 const QVariant& newValue);

    std::weak_ptr<document::LibraryDocument> m_document;
    std::shared_ptr<VersionRenderer> m_engine;
    std::vector<Group> m_groups;
    std::map<BaseAdjustmentAttributesDataSource*, QMetaObject::Connection> m_connections;
    bool m_multipleValues = false;
};

} // namespace nl::test
