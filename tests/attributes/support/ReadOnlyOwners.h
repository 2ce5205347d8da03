#pragma once

// Reference owners of the read-only sources: what the WCS and archive-search inspectors do with
// them. Both fill their sources quietly (setDictionary, then needsDisplay) and never write back.
//
// - The WCS inspector builds one dictionary from the selected versions (common values or
//   MultiValue markers, -999 left out) and, while it holds one, the picked catalog object
//   (objectAttributes), and hands it to both its sources.
// - The archive-search inspector merges the selected result rows key by key (a key only some rows
//   carry keeps their value; differing values become a MultiValue), drops the Digitized Sky
//   Survey's "dataId" unless the program was started as an alternate launch (handed in), and
//   refills its source on every DidSelectImageSearchItemsNotification of its own document.

#include "AttributeOwners.h"
#include "attributes/sources/VOAttributesDataSource.h"
#include "attributes/sources/WCSAttributesDataSources.h"
#include "catalogs/CatalogObject.h"

#include <optional>

namespace nl::test {

// Loads a source as every owner does.
void fillQuietly(AttributesDataSource& source, const QVariantMap& dictionary);

class WCSInspectorOwner {
public:
    static QVariantMap dictionaryForVersions(const Versions& versions);
    static QVariantMap dictionary(const Versions& versions, const std::optional<CatalogObject>& object,
                                  const ObjectLinkOptions& links);

    void setVersions(Versions versions);
    void setCatalogObject(std::optional<CatalogObject> object);
    void reload();

    WCSAttributesDataSource wcs;
    ObjectAttributesDataSource object;
    ObjectLinkOptions links;

private:
    Versions m_versions;
    std::optional<CatalogObject> m_object;
};

class ArchiveSearchInspectorOwner {
public:
    ArchiveSearchInspectorOwner(std::shared_ptr<document::LibraryDocument> document, bool alternateLaunch);
    ~ArchiveSearchInspectorOwner();

    static QVariantMap dictionaryForRows(const QVariantList& rows, bool alternateLaunch);
    void setRows(const QVariantList& rows);

    VOAttributesDataSource source;

private:
    std::weak_ptr<document::LibraryDocument> m_document;
    bool m_alternateLaunch;
};

} // namespace nl::test
