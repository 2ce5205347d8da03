/*
 * Builds the column of sections and decides when it is filled again. Document events end in
 * scheduleReload, which starts a one-shot timer or, while the view is hidden, notes the miss; the
 * timer leads through refresh and reloadData to the subclass's reload. Edits travel the other way,
 * from a source through the connection made in observeSource to attributeChanged. Undo steps carry
 * UUIDs and come back through the overloads that take a QVariant.
 */
#include "inspectors/BaseInspectorViewController.h"

#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "document/LibraryDocumentWindowController.h"
#include "model/MOFolder.h"
#include "model/MOVersion.h"
#include "platform/UndoManager.h"
#include "widgets/SharedViews.h"
#include "widgets/WindowController.h"

#include <algorithm>
#include <chrono>

#include <QEvent>
#include <QScrollArea>
#include <QVBoxLayout>

namespace nl::inspectors {

namespace n = document::notifications;
namespace events = document::events;

namespace {

// Walks the smaller set and looks up in the larger: 2 versions against 1000 take at most 2
// lookups. An empty set shares nothing.
bool sharesAVersion(const VersionSet& a, const VersionSet& b) {
    const VersionSet& small = a.size() < b.size() ? a : b;
    const VersionSet& large = a.size() < b.size() ? b : a;
    for (const auto& version : small)
        if (large.contains(version))
            return true;
    return false;
}

// Undo and redo run the reload on the next turn: the model writes of the step are taken back
// after the step's own action has run.
constexpr std::uint64_t undoFlags = NoReloadOnFirstRun | ReloadLaterOnUndo | ReloadLaterOnRedo;

} // namespace

BaseInspectorViewController::BaseInspectorViewController(const app::PaneContext& context, QObject* parent)
    : DocumentPane(context, new QWidget, parent) {
    setRepresentedObject(context.document);
    auto* root = view();
    // From top to bottom: the subclass's header, then the placeholder and the scroll area. The
    // last two have the same stretch and are shown in turn, so the visible one gets the remaining
    // height.
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_headerLayout = new QVBoxLayout;
    m_headerLayout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(m_headerLayout);
    m_noSelection = new NoSelection(root);
    m_noSelection->setTitle(tr("No Selection"));
    layout->addWidget(m_noSelection, 1);
    m_scroll = new QScrollArea(root);
    m_scroll->setObjectName(QStringLiteral("inspectorScrollArea"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* column = new QWidget;
    column->setObjectName(QStringLiteral("inspectorStackView"));
    m_sectionsLayout = new QVBoxLayout(column);
    m_sectionsLayout->setContentsMargins(0, 0, 0, 0);
    m_sectionsLayout->setSpacing(0);
    // This stretch stays last and keeps the sections at the top; loadSections inserts in front of
    // it.
    m_sectionsLayout->addStretch(1);
    m_scroll->setWidget(column);
    layout->addWidget(m_scroll, 1);
    m_scroll->hide();
    // The filter waits for the view's Show event. As m_missedRefresh starts out true, the first
    // showing loads the inspector unless a reload came before it.
    root->installEventFilter(this);
    m_reloadTimer = new QTimer(this);
    m_reloadTimer->setSingleShot(true);
    // Goes through refresh, not straight to reloadData, because the view may have been hidden
    // since the timer was started.
    connect(m_reloadTimer, &QTimer::timeout, this, [this] { refresh(); });
}

// Cuts the connections while the members their lambdas lead to still exist.
BaseInspectorViewController::~BaseInspectorViewController() {
    for (auto& [source, connection] : m_connections)
        QObject::disconnect(connection);
}

// The flag and the timer are cleared before reload() runs, so an event that arrives during it can
// still schedule another reload. The duration and the time since the end are taken afterwards, for
// the delay in scheduleReload.
void BaseInspectorViewController::reloadData() {
    m_missedRefresh = false;
    m_reloadTimer->stop(); // what was waiting is shown now
    ++m_reloadCount;
    QElapsedTimer cost;
    cost.start();
    reload();
    m_reloadCost = cost.elapsed();
    m_sinceReload.start();
}

void BaseInspectorViewController::imageDidChange(const QString&) {
    scheduleReload(true);
}

std::shared_ptr<VersionRenderer> BaseInspectorViewController::renderEngine() const {
    const auto document = libraryDocument();
    return document ? document->renderEngine() : nullptr;
}

std::shared_ptr<MOFolder> BaseInspectorViewController::folder() {
    const auto* window = libraryWindow();
    return window ? window->selectedFolder() : nullptr;
}

VersionSet BaseInspectorViewController::selectedVersions() const {
    const auto document = libraryDocument();
    return document ? document->selectedVersions() : VersionSet{};
}

std::shared_ptr<MOVersion> BaseInspectorViewController::focusedVersion() const {
    const auto document = libraryDocument();
    return document ? document->focusedVersion() : nullptr;
}

AttributesViewController*
BaseInspectorViewController::sectionWithDataSource(const AttributesDataSource* source) const {
    for (auto* section : m_sections)
        if (section->dataSource() == source)
            return section;
    return nullptr;
}

// The state is also kept, so that sections built later start with it.
void BaseInspectorViewController::setViewState(int state) {
    m_viewState = state;
    for (auto* section : m_sections)
        section->setViewState(state);
}

void BaseInspectorViewController::loadSections() {
    AttributesViewController* previous = nullptr;
    int index = 0;
    for (auto* source : m_dataSources) {
        auto* section = new AttributesViewController(this);
        section->setDataSource(source);
        section->setDelegate(this);
        section->setViewState(m_viewState);
        addChildViewController(section);
        // The running index keeps the sections in the order of the sources and ahead of the
        // stretch.
        m_sectionsLayout->insertWidget(index++, section->view());
        m_sections.push_back(section);
        observeSource(source);
        if (previous)
            previous->setNextKeyViews(section);
        previous = section;
    }
    // Subscribes once; removeObservers resets the flag, so a later loadSections subscribes again.
    if (!m_observing) {
        m_observing = true;
        // The inspector's own folder announcement is left out: it already shows the edit.
        subscribe<events::DidUpdateFolder>([this](const auto&, const void* sender) {
            if (sender != this)
                scheduleReload();
        });
        subscribe<events::DidUpdateVersions>([this](const auto&) { scheduleReload(); });
        subscribe<events::DidSelectVersions>([this](const auto&) { scheduleReload(); });
        // Both image events go through the virtual imageDidChange, so a subclass can ignore or
        // narrow them.
        subscribe<events::DidReadImage>([this](const auto& event) { imageDidChange(event.uuid); });
        subscribe<events::DidUpdateImage>([this](const auto& event) { imageDidChange(event.versionUUID); });
        subscribe<events::DidChangeDocumentLock>([this](const auto&) { scheduleReload(); });
    }
    // The placeholder stands until a reload decides what to show.
    setNoSelectionShown(true);
}

// The connection is stored under its source so that fill() can cut this one alone.
void BaseInspectorViewController::observeSource(AttributesDataSource* source) {
    m_connections[source] =
        connect(source, &AttributesDataSource::valueChanged, this,
                [this, source](const QString& key, const QVariant& oldValue, const QVariant& newValue) {
                    // An edit equal to a value that stands for differing ones still changes some.
                    if (key == AttributesDataSource::needsDisplayKey ||
                        (AttributesDataSource::valuesEqual(oldValue, newValue) && !source->valueIsMean(key)))
                        return;
                    attributeChanged(source, key, oldValue, newValue);
                });
}

// Capturing the dictionary by reference is fine here, since load runs before fill returns.
void BaseInspectorViewController::fill(AttributesDataSource* source, const QVariantMap& dictionary) {
    fill(source, [source, &dictionary] { source->setDictionary(dictionary); });
}

// The order matters: the connection is cut before load and made again only after the rows and the
// switch are up to date. Made earlier, it would pass loaded values to attributeChanged as if the
// user had entered them.
void BaseInspectorViewController::fill(AttributesDataSource* source, const std::function<void()>& load) {
    // Only the inspector's own connection goes: the rows keep hearing the source.
    QObject::disconnect(m_connections[source]);
    load();
    source->setNeedsDisplay(true);
    // The switch is the section's, not a row's: it shows what was loaded too.
    if (auto* section = sectionWithDataSource(source))
        section->reloadSwitch();
    observeSource(source);
}

void BaseInspectorViewController::setNoSelectionShown(bool shown) {
    m_noSelection->setVisible(shown);
    m_scroll->setVisible(!shown);
}

// isHidden tells only of the view's own state. A view inside a hidden ancestor still counts as
// shown here, which isVisible would deny.
bool BaseInspectorViewController::isPlacedAndShown() const {
    const QWidget* root = view();
    return root && root->parentWidget() && !root->isHidden();
}

void BaseInspectorViewController::scheduleReload(bool image) {
    if (!isPlacedAndShown()) {
        m_missedRefresh = true;
        return;
    }
    std::chrono::milliseconds delay{0};
    // If the last reload took 300 ms and ended 500 ms ago, the wait is 4 * 300 - 500 = 700 ms;
    // after 1200 ms or more it is 0. A reload of 1000 ms that has just ended would give 4000, cut
    // to 2000. Before the first reload the timer is not valid and there is no wait.
    if (image && m_sinceReload.isValid())
        delay = std::chrono::milliseconds(
            std::clamp<qint64>(4 * m_reloadCost - m_sinceReload.elapsed(), 0, 2000));
    // An earlier reload never waits for a later one.
    if (m_reloadTimer->isActive() && m_reloadTimer->remainingTimeAsDuration() <= delay)
        return;
    // Starting an active timer replaces its delay. With 700 ms left for an image, a folder change
    // brings the reload to the next turn, while an image event never pushes back a reload that is
    // due sooner.
    m_reloadTimer->start(delay);
}

void BaseInspectorViewController::refresh() {
    if (!isPlacedAndShown()) {
        m_missedRefresh = true;
        return;
    }
    reloadData();
}

bool BaseInspectorViewController::eventFilter(QObject* watched, QEvent* event) {
    // Reloads at once instead of through the timer, and only when something was missed. The event
    // itself goes on to the base class.
    if (watched == view() && event->type() == QEvent::Show && m_missedRefresh)
        reloadData();
    return ViewController::eventFilter(watched, event);
}

// Does nothing when the edited versions and the selection have none in common. Otherwise the step
// covers the whole selection: with one of three selected versions edited, it is named "Edit
// Versions" and holds three UUIDs.
void BaseInspectorViewController::undoableVersionsUpdate(const VersionSet& versions) {
    const VersionSet selected = selectedVersions();
    if (!sharesAVersion(versions, selected))
        return;
    const QString name = selected.size() < 2 ? tr("Edit Version") : tr("Edit Versions");
    const QStringList uuids = document::uuidList(MOVersion::uuidsFromVersions(selected));
    // The string names the invokable overload that takes the UUIDs, so the two must be renamed
    // together.
    undoableAction("undoableVersionsUpdate", uuids, name, undoFlags, {}, [] { return true; });
}

void BaseInspectorViewController::undoableVersionsUpdate(QVariant sender) {
    // Reached only by undo and redo: the step's versions are announced and shown again even when
    // the selection no longer meets them.
    const QStringList uuids = sender.toStringList();
    // Registers the same step again under the same UUIDs, so that an undo can be redone and undone
    // again. The lambda holds its own copy of the UUIDs because it runs on a later turn.
    undoableAction(
        "undoableVersionsUpdate", sender, QString(), undoFlags,
        [this, uuids] {
            postVersionsUpdate(uuids);
            reloadData();
        },
        [] { return true; });
}

void BaseInspectorViewController::postVersionsUpdate(const QStringList& uuids) {
    const auto document = libraryDocument();
    if (!document)
        return;
    // The step holds UUIDs, not objects, so the versions are looked up when the undo or redo runs.
    const VersionSet versions = MOVersion::versionsWithUUIDs(QSet<QString>(uuids.begin(), uuids.end()),
                                                             document->managedObjectContext());
    // loadSections subscribes to DidUpdateVersions and not to this event, which is why the undo
    // step calls reloadData itself.
    document->post(document::events::WillUpdateVersions{document::versionUUIDs(versions)}, this);
}

// Records a step only when the edited folder is the window's selected one; a null folder is
// ignored.
void BaseInspectorViewController::undoableFolderUpdate(const std::shared_ptr<MOFolder>& edited) {
    const auto selected = folder();
    if (!edited || edited != selected)
        return;
    undoableAction("undoableFolderUpdate", edited->uuid(), tr("Edit %1").arg(edited->folderTypeName()),
                   undoFlags, {}, [] { return true; });
}

void BaseInspectorViewController::undoableFolderUpdate(QVariant sender) {
    const QString uuid = sender.toString();
    undoableAction(
        "undoableFolderUpdate", sender, QString(), undoFlags,
        [this, uuid] {
            // The event is sent in this inspector's name, and its own DidUpdateFolder subscription
            // skips such events, hence the reloadData that follows. If the folder is no longer
            // found, nothing is announced but the reload still runs.
            if (const auto document = libraryDocument())
                if (auto edited = MOFolder::folderWithUUID(uuid, document->managedObjectContext()))
                    document->post(events::DidUpdateFolder{nl::document::folderUUID(edited)}, this);
            reloadData();
        },
        [] { return true; });
}

// After this no edit reaches attributeChanged and no source is listed any more, while the sections
// already built stay in the column.
void BaseInspectorViewController::removeObservers() {
    DocumentPane::removeObservers();
    m_observing = false;
    for (auto& [source, connection] : m_connections)
        QObject::disconnect(connection);
    m_connections.clear();
    m_dataSources.clear();
}

} // namespace nl::inspectors
