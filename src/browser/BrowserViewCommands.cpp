// The browser's view commands: columns and subtitles, sort and direction, the image-type and
// status filters, focusing a stack and leaving it, selections inside the focused stack, the
// double-click on a shown version and the zoom slider.

#include "browser/BrowserController.h"
#include "browser/ColumnTable.h"
#include "browser/ImageBrowserController.h"
#include "browser/OutlineBrowserController.h"
#include "browser/VersionListModel.h"
#include "document/LibraryDocument.h"
#include "model/MOAlbum.h"
#include "model/MOFolder.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/MOVersion.h"

#include <QAction>
#include <QApplication>
#include <QSlider>
#include <QStackedWidget>
#include <QToolButton>

namespace nl::browser {

namespace {

const QString View = QStringLiteral("View");

// The tag a sender carries: a menu item's data(), or the sender itself when it is a number.
std::optional<int> tagOf(const QVariant& sender) {
    // A plain number is its own tag. A QVariant holding a QObject pointer replaces it below with
    // the menu item's data().
    QVariant tag = sender;
    if (auto* object = sender.value<QObject*>()) {
        auto* action = qobject_cast<QAction*>(object);
        if (!action)
            return std::nullopt;
        tag = action->data();
    }
    bool ok = false;
    const int value = tag.toInt(&ok);
    // toInt() would also parse the string "3" as 3, so the type check turns strings away even when
    // they look like numbers. A menu item without data() holds an invalid QVariant, fails the
    // conversion and gives no tag.
    if (!ok || tag.typeId() == QMetaType::QString)
        return std::nullopt;
    return value;
}

// Narrows tagOf() to types that have a row in the column table, so the column commands can pass
// the result on to columnName() without a further check.
std::optional<int> columnTagOf(const QVariant& sender) {
    const auto tag = tagOf(sender);
    return tag && columnRow(*tag) ? tag : std::nullopt;
}

} // namespace

// Call this once, when the buttons and browsers exist. Lambda connections are not merged, so a
// second call would run each command twice per click. The buttons pass an empty QVariant because
// their commands take the target from the browser's own state, not from the sender.
void BrowserController::connectViewCommands() {
    // The double-clicks of the grid, the strip and the list name the row's version.
    for (ImageBrowserController* grid : {m_imageBrowser, m_imageStripBrowser})
        connect(grid, &ImageBrowserController::itemDoubleClicked, this,
                [this](const QString& uuid) { browserItemDoubleClick(uuid); });
    if (m_outlineBrowser)
        connect(m_outlineBrowser, &OutlineBrowserController::itemDoubleClicked, this,
                [this](const QString& uuid) { browserItemDoubleClick(uuid); });
    connect(m_focusBrowser, &QToolButton::clicked, this, [this] { focusBrowser(QVariant()); });
    connect(m_unfocusBrowser, &QToolButton::clicked, this, [this] { unfocusBrowser(QVariant()); });
    connect(m_selectPickVersion, &QToolButton::clicked, this, [this] { selectPickVersion(QVariant()); });
    connect(m_selectAllStackVersions, &QToolButton::clicked, this,
            [this] { selectAllStackVersions(QVariant()); });
    connect(m_selectStackMasterVersion, &QToolButton::clicked, this,
            [this] { selectStackMasterVersion(QVariant()); });
}

// The view type is the page index in m_containers. A browser whose view is missing or whose
// container is hidden shows no type, whatever page is current.
bool BrowserController::isShowing(int viewType) const {
    return view() && !m_containers->isHidden() && m_containers->currentIndex() == viewType;
}

// ---- Columns and subtitles ----

bool BrowserController::canToggleBrowserColumn(int columnType) const {
    // The weight and exposure date columns are in the table but can't be toggled here. The other
    // known types can, as long as page 1 is showing.
    return isShowing(1) && columnRow(columnType) && columnType != WeightColumn &&
           columnType != ExposureDateColumn;
}

// Checks the same condition as canToggleBrowserColumn() again, so a command sent while another
// page is showing changes nothing and is not tracked.
void BrowserController::toggleBrowserColumn(QVariant sender) {
    const auto type = columnTagOf(sender);
    if (!type || !canToggleBrowserColumn(*type))
        return;
    track(View, QStringLiteral("Toggle Browser Column"), {}, columnName(*type));
    // A type without a stored entry reads as hidden, and the write for it is refused. In that case
    // the command only reloads.
    ColumnStates states = columnStates();
    states.setVisibleColumn(*type, !states.isVisibleColumn(*type));
    reloadData();
}

bool BrowserController::canToggleBrowserSubtitle() const {
    return isShowing(2) || isShowing(0);
}

// Works as toggleBrowserColumn() does, but on the subtitle list and for pages 0 and 2. Weight and
// exposure date are not excluded here.
void BrowserController::toggleBrowserSubtitle(QVariant sender) {
    const auto type = columnTagOf(sender);
    if (!type || !canToggleBrowserSubtitle())
        return;
    track(View, QStringLiteral("Toggle Browser Subtitle"), {}, columnName(*type));
    ColumnStates states = columnStates();
    states.setSubtitleColumn(*type, !states.isSubtitleColumn(*type));
    reloadData();
}

// ---- Sorting ----

void BrowserController::sortBrowserByColumn(QVariant sender) {
    const auto type = columnTagOf(sender);
    if (!type)
        return;
    track(View, QStringLiteral("Sort Browser Column"), {}, columnName(*type));
    sortBrowserByColumnType(*type); // retitles the sort pop-up "Sort by <column>"
}

void BrowserController::selectBrowserSortDirection(QVariant sender) {
    const auto tag = tagOf(sender);
    if (!tag)
        return;
    // Tag 0 gives true and every other number gives false, so tag 1 and tag 7 choose the same
    // direction. resortData() follows because the setter is given only the flag.
    setSortDirection(*tag == 0);
    resortData();
}

void BrowserController::toggleSortDirection(QVariant) {
    setSortDirection(!sortDirection());
    resortData();
}

// ---- Filters ----

void BrowserController::filterBrowserByImageType(QVariant sender) {
    const auto tag = tagOf(sender);
    // The tag becomes the filter type, which ColumnStates uses as an index into its per-filter
    // list, so values outside 0 to FilterTypeCount - 1 stop here.
    if (!tag || *tag < 0 || *tag >= FilterTypeCount)
        return;
    track(View, QStringLiteral("Filter Browser By Image type"), *tag);
    setFilterType(*tag); // selects and retitles the pop-up "Show <type>"
    reloadData();
    invalidateRestorableState();
}

// The member pointer picks which of the four flags to flip, so the four show commands share one
// path. Turning showMatched off, for example, tracks the value 1 (the state before the flip) and
// then sets it to false.
void BrowserController::flipStatusFilter(bool BrowserQueryState::*flag, const QString& action) {
    const bool before = m_query.*flag;
    track(View, action, before ? 1 : 0);
    // setStatusFilters() takes all four flags at once. Flipping one in a copy hands the other
    // three over unchanged and leaves m_query itself to the setter.
    BrowserQueryState flags = m_query;
    flags.*flag = !before;
    setStatusFilters(flags.showMatched, flags.showUnmatched, flags.showAccepted, flags.showRejected);
    reloadData();
}

void BrowserController::showMatchedVersions(QVariant) {
    flipStatusFilter(&BrowserQueryState::showMatched, QStringLiteral("Toggle Show Matched"));
}

void BrowserController::showUnmatchedVersions(QVariant) {
    flipStatusFilter(&BrowserQueryState::showUnmatched, QStringLiteral("Toggle Show Unmatched"));
}

void BrowserController::showAcceptedVersions(QVariant) {
    flipStatusFilter(&BrowserQueryState::showAccepted, QStringLiteral("Toggle Show Accepted"));
}

void BrowserController::showRejectedVersions(QVariant) {
    flipStatusFilter(&BrowserQueryState::showRejected, QStringLiteral("Toggle Show Rejected"));
}

// ---- Stacks ----

void BrowserController::focusBrowser(QVariant sender) {
    focusBrowser(sender, focusedVersion());
}

// The sender is not used; the version decides. A null version passes through the cast as null and
// ends at the same return as a version that is no stack version.
void BrowserController::focusBrowser(const QVariant&, const std::shared_ptr<MOVersion>& version) {
    const auto document = libraryDocument();
    const auto stackVersion = std::dynamic_pointer_cast<MOStackVersion>(version);
    const auto stack = stackVersion ? stackVersion->versionStack() : nullptr;
    if (!document || !stack)
        return; // only a stack version has a stack to focus
    using Style = document::LibraryDocument::PostingStyle;
    if (const std::shared_ptr<MOFolder> album = stack->album()) {
        // The folder is announced before the stack, with Style::Now. An album that is already the
        // browser's folder is not announced again; a stack without an album goes to the inbox
        // folder, if there is one.
        if (album != m_query.folder)
            document->postWillSelectFolderNotification(this, album, Style::Now);
    } else if (const auto inbox = MOFolder::inboxFolder(document->managedObjectContext())) {
        document->postWillSelectFolderNotification(this, inbox, Style::Now);
    }
    document->postWillFocusStackNotification(this, stack);
    m_focusBrowser->hide();
    // The stack buttons take the place of the focus button. Selecting the stack's own version
    // starts disabled, while the pick and the accepted members can be chosen at once.
    showStackButtons(true);
    m_selectPickVersion->setEnabled(true);
    m_selectAllStackVersions->setEnabled(true);
    m_selectStackMasterVersion->setEnabled(false);
}

void BrowserController::unfocusBrowser(QVariant) {
    const auto document = libraryDocument();
    if (!document)
        return;
    if (const auto& stack = m_query.stack) {
        document->postWillSelectFolderNotification(this, m_query.folder);
        const std::shared_ptr<MOVersion> stackVersion = stack->stackVersion();
        document->postWillSelectVersionsNotification(this,
                                                     stackVersion ? VersionSet{stackVersion} : VersionSet{});
    } else if (m_query.folder) {
        // With no stack focused, the same command climbs one level, to the parent of the current
        // folder.
        document->postWillSelectFolderNotification(this, m_query.folder->parent());
    }
}

// The selection commands end here. They announce the selection through the document instead of
// setting it in the browser, and without a document they do nothing.
void BrowserController::postSelection(const VersionSet& versions) {
    if (const auto document = libraryDocument())
        document->postWillSelectVersionsNotification(this, versions);
}

void BrowserController::selectPickVersion(QVariant) {
    if (!m_query.stack)
        return;
    const auto pick = m_query.stack->pickVersion();
    // A stack without a pick still posts an empty set, so the command then announces that nothing
    // is selected.
    postSelection(pick ? VersionSet{pick} : VersionSet{});
}

// Despite the name, only members with a weight above 0 are taken. Weights of 0, 0.4 and 1 select
// the last two, and a stack with no such member posts an empty set.
void BrowserController::selectAllStackVersions(QVariant) {
    if (!m_query.stack)
        return;
    VersionSet accepted;
    for (const auto& member : m_query.stack->versions())
        if (member && member->weight() > 0.0)
            accepted.insert(member);
    postSelection(accepted);
}

void BrowserController::selectStackMasterVersion(QVariant) {
    if (!m_query.stack)
        return;
    const std::shared_ptr<MOVersion> stackVersion = m_query.stack->stackVersion();
    postSelection(stackVersion ? VersionSet{stackVersion} : VersionSet{});
}

// Covers the versions the browser currently shows, so those left out by the filters are not
// selected.
void BrowserController::selectAll(QVariant) {
    const auto& shown = shownVersions();
    postSelection(VersionSet(shown.begin(), shown.end()));
}

void BrowserController::deleteSelection(QVariant sender) {
    moveVersionsToTrash(sender);
}

bool BrowserController::hasKeyboardFocus() const {
    const QWidget* focus = QApplication::focusWidget();
    // isAncestorOf() is false for the widget itself, so the view having the focus directly needs
    // its own comparison.
    return focus && view() && (focus == view() || view()->isAncestorOf(focus));
}

// ---- Double-click and zoom ----

void BrowserController::browserItemDoubleClick(QVariant sender) {
    // The sender must be the version's uuid as a string, as the connections in
    // connectViewCommands() pass it. Menu items and numbers are ignored.
    if (sender.typeId() != QMetaType::QString)
        return;
    // A negative row means the uuid is not in the model, for instance because the list changed
    // after the click. The model must not be asked for such a row.
    const int row = m_model->rowOfUuid(sender.toString());
    const auto version = row >= 0 ? m_model->version(row) : nullptr;
    if (!version)
        return;
    // A stack's own version opens the stack and stops here, so neither the album selection nor the
    // persona change below happens.
    if (version->isStackMasterVersion()) {
        focusBrowser(sender, version);
        return;
    }
    const auto document = libraryDocument();
    if (!document)
        return;
    // Inside a focused stack the album is not selected, so the double-click posts no folder change
    // there.
    if (const std::shared_ptr<MOFolder> album = version->album(); album && !m_query.stack)
        document->postWillSelectFolderNotification(this, album);
    auto* window = libraryWindow();
    const app::GalleryPane* gallery = window ? window->galleryViewController() : nullptr;
    if (gallery && gallery->isHiddenCanvasWindow())
        window->setPersona(Persona::Canvas);
}

void BrowserController::zoomSliderChanged(QVariant sender) {
    // The slider's own moves reach the grid through its signal; another sender sets the slider.
    if (auto* slider = qobject_cast<QSlider*>(sender.value<QObject*>()))
        sender = slider->value();
    bool ok = false;
    const double value = sender.toDouble(&ok);
    // The slider takes whole steps, so the value is rounded, not cut off: 2.6 gives 3. Giving a
    // slider the value it already has emits no change signal, so its own moves don't loop.
    if (ok)
        m_zoomSlider->setValue(int(std::lround(value)));
}

} // namespace nl::browser
