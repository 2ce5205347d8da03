#pragma once

// The version inspector: the Observation, Instrument and Location sections over the selected
// versions, filled from one dictionary (attributes/owners/VersionAttributes.h: the common value
// of each key or a MultiValue). An edit is written to every selected version as one undo step
// ("Edit Version" or "Edit Versions") and announced with WillUpdateVersionsNotification naming
// the edited key. Read-only while the library is locked or any selected version is not editable.
// Main thread only.

#include "attributes/sources/ObservationAttributesDataSources.h"
#include "inspectors/BaseInspectorViewController.h"

namespace nl::inspectors {

class VersionInspectorViewController : public BaseInspectorViewController {
    Q_OBJECT
public:
    explicit VersionInspectorViewController(const app::PaneContext& context, QObject* parent = nullptr);

    // The sections' dictionary over the selected versions.
    QVariantMap dictionary() const;

    ImageAttributesDataSource* imageAttributesDataSource() const { return m_image; }
    EquipmentAttributesDataSource* equipmentAttributesDataSource() const { return m_equipment; }
    ObservatoryAttributesDataSource* observatoryAttributesDataSource() const { return m_observatory; }

protected:
    void reload() override;
    void attributeChanged(AttributesDataSource* source, const QString& key, const QVariant& oldValue,
                          const QVariant& newValue) override;

private:
    ImageAttributesDataSource* m_image = nullptr;
    EquipmentAttributesDataSource* m_equipment = nullptr;
    ObservatoryAttributesDataSource* m_observatory = nullptr;
};

} // namespace nl::inspectors
