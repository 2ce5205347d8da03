#include "inspectors/VersionInspectorViewController.h"

#include "app/Panes.h"
#include "attributes/owners/VersionAttributes.h"
#include "document/LibraryDocument.h"
#include "model/MOVersion.h"

namespace nl::inspectors {

namespace {

owners::Versions listOf(const VersionSet& versions) {
    return owners::Versions(versions.begin(), versions.end());
}

QVariantMap versionInspectorDictionary(const VersionSet& versions) {
    return owners::versionDictionary(listOf(versions), app::LibraryWindow::isAlternateLaunch());
}

} // namespace

VersionInspectorViewController::VersionInspectorViewController(const app::PaneContext& context,
                                                               QObject* parent)
    : BaseInspectorViewController(context, parent) {
    setObjectName(QStringLiteral("VersionInspectorViewController"));
    m_image = new ImageAttributesDataSource(this);
    m_equipment = new EquipmentAttributesDataSource(this);
    m_observatory = new ObservatoryAttributesDataSource(this);
    setDataSources({m_image, m_equipment, m_observatory});
    loadSections();
}

QVariantMap VersionInspectorViewController::dictionary() const {
    return versionInspectorDictionary(selectedVersions());
}

void VersionInspectorViewController::reload() {
    const VersionSet versions = selectedVersions();
    setNoSelectionShown(versions.empty());
    const auto document = libraryDocument();
    const bool editable = MOVersion::triEditableVersions(versions) == 1 && document && !document->isLocked();
    // The selection is read once for the whole reload.
    const QVariantMap d = versionInspectorDictionary(versions);
    for (auto* source : dataSources())
        fill(source, d);
    setViewState(editable ? 2 : 0);
}

void VersionInspectorViewController::attributeChanged(AttributesDataSource*, const QString& key,
                                                      const QVariant&, const QVariant& newValue) {
    const VersionSet versions = selectedVersions();
    if (!owners::writeVersionAttribute(key, newValue, listOf(versions)))
        return; // a key without a write rule: nothing written, nothing recorded
    undoableVersionsUpdate(versions);
    if (const auto document = libraryDocument())
        document->post(
            document::events::WillUpdateVersions{document::versionUUIDs(versions), QStringList{key}}, this);
}

} // namespace nl::inspectors
