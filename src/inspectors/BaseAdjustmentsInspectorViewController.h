#pragma once

// BaseAdjustmentsInspectorViewController: the base of the inspectors that edit the render options
// of the selected versions (adjustments, crop, stack). Each shows one section per adjustment
// source (attributes/adjustments), in the order the subclass hands them in.
//
// - Reload: "No Selection" without a selection; else every section is loaded with what its
//   versions (versionsFor) share: each version's own options are loaded into the source in turn,
//   equal values show as values and values that differ as "Multiple Values…" (a step switched on
//   in some versions only shows off). Sections are made read-only while the library is locked or
//   a version is not editable, and hidden when validateDataSource says they do not apply; with no
//   section left, "Adjustments Unavailable". Every reload, and so every selection change, gives
//   each source the new versions' values (and its section's switch) before an edit can be made.
// - Edit: the source hears its own change first (observeChange); then what changed in that
//   source since it was loaded is laid over each of its versions' own state, and the source's
//   dictionary of that goes over a copy of the version's options to the render engine: a value
//   still mixed keeps each version's own, and an edit reaches only the versions the source was
//   loaded from. hasAdjustments follows without undo, the usage event is recorded and the
//   document marked changed (writesDocumentState); then WillUpdateImagesNotification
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

    // The versions a source edits: the selected ones unless a subclass says otherwise.
    virtual owners::Versions versionsFor(const BaseAdjustmentAttributesDataSource& source) const;
    // Whether the source's section applies to every one of the versions.
    virtual owners::SectionApplies validateDataSource(const BaseAdjustmentAttributesDataSource& source,
                                                      const owners::Versions& versions);

protected:
    BaseAdjustmentsInspectorViewController(const app::PaneContext& context, owners::AdjustmentSources sources,
                                           QObject* parent);

    void reload() override;
    void attributeChanged(AttributesDataSource* source, const QString& key, const QVariant& oldValue,
                          const QVariant& newValue) override;

    // The sections with what their versions share.
    void showSections();
    // Before the sources are loaded for the selected versions (their options are at hand).
    virtual void sourcesWillLoad(const owners::Versions& versions) { Q_UNUSED(versions); }
    // Whether an edit also records the usage event, sets hasAdjustments and marks the document
    // changed (the stack inspector's members and stack versions carry it in their renders).
    virtual bool writesDocumentState() const { return true; }
    // After an edit of the source reached its versions, before the renders are asked for.
    virtual void didWrite(const BaseAdjustmentAttributesDataSource&) {}
    void showPlaceholder(const QString& title);
    void postWillUpdateImages();

    owners::Versions selectedList() const;
    QVariantMap optionsOf(const std::shared_ptr<MOVersion>& version) const;
    std::shared_ptr<MOImage> imageOf(const std::shared_ptr<MOVersion>& version) const;

private:
    void changed(BaseAdjustmentAttributesDataSource* source, const QString& key, const QVariant& oldValue,
                 const QVariant& newValue);

    owners::AdjustmentSources m_sources;
    // What each source held when it was last loaded or written, and for which versions: an edit
    // writes what differs, and only while the source still stands for the same versions.
    struct Loaded {
        owners::SourceState state;
        owners::Versions versions;
    };
    std::unordered_map<const BaseAdjustmentAttributesDataSource*, Loaded> m_loaded;
    std::vector<QMetaObject::Connection> m_displayConnections;
    // Each version's options read once per reload (null outside a reload).
    mutable std::unique_ptr<std::unordered_map<const MOVersion*, QVariantMap>> m_options;
    bool m_loading = false;
};

} // namespace nl::inspectors
