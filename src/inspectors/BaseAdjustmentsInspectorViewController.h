#pragma once

// BaseAdjustmentsInspectorViewController: the base of the inspectors that edit the render options
// of the selected versions (adjustments, crop, stack). Each shows one section per adjustment
// source (attributes/adjustments), in the order the subclass hands them in.
//
// - Reload: "No Selection" without a selection; "Multiple Values…" when the versions' options of
//   switched-on steps differ (renderOptions); else every section is loaded with the common
//   options, made read-only while the library is locked or a version is not editable, and hidden
//   when validateDataSource says it does not apply; with no section left, "Adjustments
//   Unavailable".
// - Edit: the source hears its own change first (observeChange), then updateAdjustments writes
//   the merged dictionaries of every section (hidden ones too) over a copy of each selected
//   version's options and hands them to the render engine, sets hasAdjustments without undo,
//   records the usage event and marks the document changed; then WillUpdateImagesNotification
//   ("renderOptions") asks for the versions to be rendered anew. Nothing is undoable.
//
// Main thread only.

#include "attributes/owners/AdjustmentOptions.h"
#include "inspectors/BaseInspectorViewController.h"

#include <memory>
#include <optional>
#include <unordered_map>

namespace nl::inspectors {

class BaseAdjustmentsInspectorViewController : public BaseInspectorViewController {
    Q_OBJECT
public:
    ~BaseAdjustmentsInspectorViewController() override;

    const owners::AdjustmentSources& adjustmentSources() const { return m_sources; }

    // The options common to the selection; none when they differ, empty without a selection.
    virtual std::optional<QVariantMap> renderOptions() const;
    // Writes the sections' values to the selection.
    virtual void updateAdjustments();
    // Whether the source's section applies to every one of the versions.
    virtual owners::SectionApplies validateDataSource(const BaseAdjustmentAttributesDataSource& source,
                                                      const owners::Versions& versions);

protected:
    BaseAdjustmentsInspectorViewController(const app::PaneContext& context, owners::AdjustmentSources sources,
                                           QObject* parent);

    void reload() override;
    void attributeChanged(AttributesDataSource* source, const QString& key, const QVariant& oldValue,
                          const QVariant& newValue) override;

    // The sections with the common options (the base's step 3 of reload).
    void showSections(const QVariantMap& options);
    void showPlaceholder(const QString& title);
    void postWillUpdateImages();

    owners::Versions selectedList() const;
    QVariantMap optionsOf(const std::shared_ptr<MOVersion>& version) const;
    std::shared_ptr<MOImage> imageOf(const std::shared_ptr<MOVersion>& version) const;

private:
    void changed(BaseAdjustmentAttributesDataSource* source, const QString& key, const QVariant& oldValue,
                 const QVariant& newValue);

    owners::AdjustmentSources m_sources;
    std::vector<QMetaObject::Connection> m_displayConnections;
    // Each version's options read once per reload (null outside a reload).
    mutable std::unique_ptr<std::unordered_map<const MOVersion*, QVariantMap>> m_options;
    bool m_loading = false;
};

} // namespace nl::inspectors
