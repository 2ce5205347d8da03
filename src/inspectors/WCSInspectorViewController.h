#pragma once

// WCSInspectorViewController: the WCS inspector (tag 5). Its "WCS" section summarises the plate
// solutions of the selected versions (attributes/owners/WCSAttributes.h); its "Object" section
// describes the catalog object last picked, with the links to the outside databases
// (objectAttributes). Both are read-only.
//
// - Picking: a change of the canvas's markers (DidCanvasViewMarkerNotification from the window's
//   canvas) clears the object and the reticle; while the overview or WCS inspector is shown the
//   first cross is turned into a sky point through the version's plate solution and the object
//   around it within 8 view points is picked (ObjectPicking.h) and marked with the reticle.
// - A tag selected in the tag navigator names an object: it is looked up in the focused
//   version's field, and in every newly focused version's while the tag stays selected, and
//   marked with the reticle; a name no catalog knows changes nothing.
// - A link row opens its web address with the desktop's handler (the row's own rule); the
//   sky-chart link ("skyobject:") is shown and never opened.
// Each version keeps its own pick until its next one; the Object section describes the pick of
// the selected versions (the one they share) while they are plate solved: another version's
// object never shows under a solution, nor an object under a solution that is gone.
//
// Catalogs are those of the application unless a source is handed in. Main thread only.

#include "attributes/sources/WCSAttributesDataSources.h"
#include "catalogs/CatalogObject.h"
#include "inspectors/BaseInspectorViewController.h"
#include "inspectors/ObjectPicking.h"

#include <map>
#include <optional>

namespace nl::app {
class CanvasPane;
}

namespace nl::inspectors {

class WCSInspectorViewController : public BaseInspectorViewController {
    Q_OBJECT
public:
    explicit WCSInspectorViewController(const app::PaneContext& context, QObject* parent = nullptr);

    WCSAttributesDataSource* wcsAttributesDataSource() const { return m_wcs; }
    ObjectAttributesDataSource* objectAttributesDataSource() const { return m_object; }
    // The object picked last (on the canvas or by a tag's name), if that pick found one.
    std::optional<CatalogObject> catalogObject() const;
    const QString& currentTagName() const { return m_currentTagName; }

    void setFieldCatalogSource(canvas::FieldCatalogSource source) { m_catalogSource = std::move(source); }
    // The links' hosts and the sky-chart setting (the user's "skyChartApp" unless set).
    void setLinkOptions(const ObjectLinkOptions& options) { m_linkOptions = options; }
    ObjectLinkOptions linkOptions() const;

    QVariantMap dictionary() const;

    std::optional<CatalogObject> findCatalogObjectAround(Point sky, double r,
                                                         const std::optional<QDateTime>& date) const;
    // Looks the name up in the version's field and marks it on the window's canvas.
    std::optional<CatalogObject> setReticleForCatalogObjectName(const QString& name,
                                                                const std::shared_ptr<MOVersion>& version);

protected:
    void reload() override;

private:
    // The payloads' UUIDs (empty: none); `sender` is the post's.
    void didCanvasViewMarker(const QString& versionUUID, const void* sender);
    void didSelectTag(const QString& tagUUID);
    void didFocusVersion(const QString& versionUUID);
    app::CanvasPane* windowCanvas() const;
    // Records the pick on the version (none: the version has no pick).
    void setPick(const QString& versionUUID, std::optional<CatalogObject> object);
    // The pick the selected versions share while every one of them is plate solved.
    std::optional<CatalogObject> selectionPick() const;
    MagnitudeLimits magnitudeLimits() const;

    WCSAttributesDataSource* m_wcs = nullptr;
    ObjectAttributesDataSource* m_object = nullptr;
    // The picks by version UUID, and the version picked on last.
    std::map<QString, CatalogObject> m_picks;
    QString m_lastPicked;
    QString m_currentTagName;
    canvas::FieldCatalogSource m_catalogSource = canvas::FieldCatalogSource::standard();
    std::optional<ObjectLinkOptions> m_linkOptions;
};

} // namespace nl::inspectors
