/*
 * Loads adjustment sources from the selected versions' render options and writes edits of them
 * back through the render engine. A reload opens a short-lived cache of options, and showSections
 * then loads each source and keeps in m_loaded the state and the versions it was loaded from. A
 * later edit is measured against that record, written, and followed by a request for new renders.
 * An edit of a source with no such record is not written, so loading has to come first.
 */
#include "inspectors/BaseAdjustmentsInspectorViewController.h"

#include "attributes/adjustments/BaseAdjustmentAttributesDataSource.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "image/MOImage.h"
#include "model/MOVersion.h"
#include "model/VersionRenderer.h"

#include <QScopeGuard>
#include <QScopedValueRollback>

namespace nl::inspectors {

namespace {

// Compares as sets, so order and duplicates do not count: the lists A, B and B, A are the same
// versions.
bool sameVersions(const owners::Versions& a, const owners::Versions& b) {
    return VersionSet(a.begin(), a.end()) == VersionSet(b.begin(), b.end());
}

} // namespace

BaseAdjustmentsInspectorViewController::BaseAdjustmentsInspectorViewController(
    const app::PaneContext& context, owners::AdjustmentSources sources, QObject* parent)
    : BaseInspectorViewController(context, parent), m_sources(std::move(sources)) {
    QList<AttributesDataSource*> list;
    for (auto* source : m_sources) {
        // The inspector becomes the QObject parent, so the sources are deleted with it.
        source->setParent(this);
        source->setDocument(context.document);
        list.append(source);
        // A source that asks to be written when it redraws (the calibration source after it
        // cleared a choice no longer offered) is heard on "needsDisplay" too, except while a
        // reload fills it.
        if (source->observedKeys().contains(AttributesDataSource::needsDisplayKey))
            m_displayConnections.push_back(connect(
                source, &AttributesDataSource::valueChanged, this,
                [this, source](const QString& key, const QVariant& oldValue, const QVariant& newValue) {
                    // The base's own connection drops needsDisplay, so a change reaches changed()
                    // by one route only. fill() cuts just that base connection; this one stays
                    // live during a reload, and m_loading is what keeps a load from being taken
                    // for an edit.
                    if (key == AttributesDataSource::needsDisplayKey && !m_loading)
                        changed(source, key, oldValue, newValue);
                }));
    }
    // The sources must be set first: loadSections builds its sections from this list.
    setDataSources(list);
    loadSections();
}

// QObject would cut these connections only in its own destructor, after the members the lambdas
// use are gone.
BaseAdjustmentsInspectorViewController::~BaseAdjustmentsInspectorViewController() {
    for (const auto& connection : m_displayConnections)
        QObject::disconnect(connection);
}

owners::Versions BaseAdjustmentsInspectorViewController::selectedList() const {
    const VersionSet versions = selectedVersions();
    return owners::Versions(versions.begin(), versions.end());
}

// Inside a reload the first call for a version asks the engine and stores the answer, and later
// calls reuse it. Outside a reload there is no cache and the engine is asked each time. Without an
// engine the options are empty.
QVariantMap
BaseAdjustmentsInspectorViewController::optionsOf(const std::shared_ptr<MOVersion>& version) const {
    if (m_options)
        if (const auto known = m_options->find(version.get()); known != m_options->end())
            return known->second;
    const auto engine = renderEngine();
    QVariantMap options = engine ? engine->renderOptions(version) : QVariantMap{};
    if (m_options)
        m_options->emplace(version.get(), options);
    return options;
}

std::shared_ptr<MOImage>
BaseAdjustmentsInspectorViewController::imageOf(const std::shared_ptr<MOVersion>& version) const {
    const auto engine = renderEngine();
    if (!engine)
        return nullptr;
    // No finished result and a result holding a null image both come back as null.
    const auto image = engine->imageIfDone(version);
    return image ? *image : nullptr;
}

owners::Versions
BaseAdjustmentsInspectorViewController::versionsFor(const BaseAdjustmentAttributesDataSource&) const {
    return selectedList();
}

owners::SectionApplies
BaseAdjustmentsInspectorViewController::validateDataSource(const BaseAdjustmentAttributesDataSource&,
                                                           const owners::Versions&) {
    return owners::SectionApplies::Yes;
}

void BaseAdjustmentsInspectorViewController::showPlaceholder(const QString& title) {
    noSelection()->setTitle(title);
    setNoSelectionShown(true);
}

void BaseAdjustmentsInspectorViewController::reload() {
    // One reload asks the render engine once per version.
    m_options = std::make_unique<std::unordered_map<const MOVersion*, QVariantMap>>();
    // The cache goes on every way out, the early return included, so that later calls read the
    // options as they are by then.
    const auto forget = qScopeGuard([this] { m_options.reset(); });
    if (selectedVersions().empty())
        return showPlaceholder(tr("No Selection"));
    showSections();
}

void BaseAdjustmentsInspectorViewController::showSections() {
    const VersionSet selected = selectedVersions();
    const owners::Versions versions(selected.begin(), selected.end());
    const auto document = libraryDocument();
    // Only the result 1 counts as editable; any other, like a missing document or a locked
    // library, makes the sections read-only.
    const bool editable = document && !document->isLocked() && MOVersion::triEditableVersions(selected) == 1;
    setViewState(editable ? 2 : 0);
    const owners::OptionsOf options = [this](const auto& v) { return optionsOf(v); };
    sourcesWillLoad(versions);
    bool anyApplies = false;
    {
        QScopedValueRollback loading(m_loading, true);
        for (auto* source : m_sources) {
            fill(source, [&] {
                owners::Versions targets = versionsFor(*source);
                // Braced initialisers are evaluated left to right, so loadCommonState reads
                // targets before it is moved into the record. Swapping the two members of Loaded
                // would break this.
                m_loaded[source] = {owners::loadCommonState(*source, targets, options), std::move(targets)};
            });
            // Asked about the whole selection, not the source's own targets. The source is loaded
            // even when its section is then hidden, so its record is always that of the latest
            // load.
            const bool applies = validateDataSource(*source, versions) == owners::SectionApplies::Yes;
            if (auto* section = sectionWithDataSource(source))
                section->view()->setVisible(applies);
            anyApplies = anyApplies || applies;
        }
    }
    if (anyApplies)
        setNoSelectionShown(false);
    else
        showPlaceholder(tr("Adjustments Unavailable"));
}

// A key the source does not list in observedKeys is not written to the versions.
void BaseAdjustmentsInspectorViewController::attributeChanged(AttributesDataSource* source,
                                                              const QString& key, const QVariant& oldValue,
                                                              const QVariant& newValue) {
    for (auto* adjustment : m_sources)
        if (adjustment == source && adjustment->observedKeys().contains(key))
            return changed(adjustment, key, oldValue, newValue);
}

void BaseAdjustmentsInspectorViewController::changed(BaseAdjustmentAttributesDataSource* source,
                                                     const QString& key, const QVariant& oldValue,
                                                     const QVariant& newValue) {
    // Runs ahead of the checks below, so the source reacts to its change even when nothing can be
    // written.
    source->observeChange(key, oldValue, newValue);
    const auto document = libraryDocument();
    const auto engine = renderEngine();
    const auto loaded = m_loaded.find(source);
    if (!document || !engine || loaded == m_loaded.end())
        return; // never loaded: it stands for no version yet
    // A source whose versions changed since it was loaded (a reload this inspector missed while
    // hidden) holds other versions' values: nothing of it is written, the next reload mends it.
    if (!sameVersions(loaded->second.versions, versionsFor(*source)))
        return;
    const bool documentState = writesDocumentState();
    if (!owners::writeChanges(
            *engine, *source, loaded->second.state, loaded->second.versions,
            [&engine](const auto& v) { return engine->renderOptions(v); }, documentState))
        return;
    // What was written becomes the new baseline. If a value was loaded as 0 and set to 5, then to
    // 7, the second edit is compared with 5.
    loaded->second.state = source->state();
    didWrite(*source);
    if (documentState) {
        if (document->analytics())
            document->analytics()->track(QStringLiteral("Image"), QStringLiteral("Adjust Image"));
        document->updateChangeCount(LibraryOwner::ChangeType::Done);
    }
    // Comes after the write, so that whoever answers the request finds the new options in the
    // engine.
    postWillUpdateImages();
}

void BaseAdjustmentsInspectorViewController::postWillUpdateImages() {
    if (const auto document = libraryDocument())
        document->post(document::events::WillUpdateImages{document::versionUUIDs(selectedVersions()),
                                                          QStringList{document::propertyKeys::renderOptions}},
                       this);
}

} // namespace nl::inspectors
