#include "ReadOnlyOwners.h"

#include "attributes/owners/ArchiveAttributes.h"
#include "attributes/owners/WCSAttributes.h"
#include "document/DocumentNotifications.h"
#include "document/NotificationCenter.h"

namespace nl::test {

void fillQuietly(AttributesDataSource& source, const QVariantMap& dictionary) {
    source.setDictionary(dictionary);
    source.setNeedsDisplay(true);
}

// ---- WCS inspector ----

QVariantMap WCSInspectorOwner::dictionaryForVersions(const Versions& versions) {
    return owners::wcsDictionary(versions);
}

QVariantMap WCSInspectorOwner::dictionary(const Versions& versions,
                                          const std::optional<CatalogObject>& object,
                                          const ObjectLinkOptions& links) {
    QVariantMap d = dictionaryForVersions(versions);
    if (object)
        d.insert(objectAttributes(*object, links));
    return d;
}

void WCSInspectorOwner::setVersions(Versions versions) {
    m_versions = std::move(versions);
    reload();
}

void WCSInspectorOwner::setCatalogObject(std::optional<CatalogObject> object) {
    m_object = std::move(object);
    reload();
}

void WCSInspectorOwner::reload() {
    const QVariantMap d = dictionary(m_versions, m_object, links);
    fillQuietly(wcs, d);
    fillQuietly(object, d);
}

// ---- Archive-search inspector ----

ArchiveSearchInspectorOwner::ArchiveSearchInspectorOwner(std::shared_ptr<document::LibraryDocument> document,
                                                         bool alternateLaunch)
    : m_document(document), m_alternateLaunch(alternateLaunch) {
    document::subscribe<document::events::DidSelectImageSearchItems>(
        this, document,
        [this](const document::events::DidSelectImageSearchItems& event) { setRows(event.dictionaries); });
}

ArchiveSearchInspectorOwner::~ArchiveSearchInspectorOwner() {
    document::NotificationCenter::defaultCenter().removeObserver(this);
}

QVariantMap ArchiveSearchInspectorOwner::dictionaryForRows(const QVariantList& rows, bool alternateLaunch) {
    return owners::archiveRowsDictionary(rows, alternateLaunch);
}

void ArchiveSearchInspectorOwner::setRows(const QVariantList& rows) {
    fillQuietly(source, dictionaryForRows(rows, m_alternateLaunch));
}

} // namespace nl::test
