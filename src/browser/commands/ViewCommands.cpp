#include "browser/commands/ViewCommands.h"

#include "browser/BrowserController.h"
#include "browser/ColumnTable.h"
#include "browser/SelectionAnswers.h"
#include "browser/VersionListModel.h"
#include "browser/commands/FolderCommands.h"
#include "document/LibraryDocument.h"
#include "model/MOAlbum.h"
#include "model/MOFolder.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/MOVersion.h"

#include <QAction>
#include <QApplication>
#include <QSlider>
#include <QToolButton>

namespace nl::browser {

namespace {

const QString View = QStringLiteral("View");

// The tag a sender carries: a menu item's data(), or the sender itself when it is a number.
std::optional<int> tagOf(const QVariant& sender) {
    QVariant tag = sender;
    if (auto* object = sender.value<QObject*>()) {
        auto* action = qobject_cast<QAction*>(object);
        if (!action)
            return std::nullopt;
        tag = action->data();
    }
    bool ok = false;
    const int value = tag.toInt(&ok);
    if (!ok || tag.typeId() == QMetaType::QString)
        return std::nullopt;
    return value;
}

std::optional<int> columnTagOf(const QVariant& sender) {
    const auto tag = tagOf(sender);
    return tag && columnRow(*tag) ? tag : std::nullopt;
}

} // namespace

// ---- Columns and subtitles ----

bool ViewCommands::canToggleBrowserColumn(int columnType) const {
    return m_browser.isShowing(1) && columnRow(columnType) && columnType != WeightColumn &&
           columnType != ExposureDateColumn;
}

void ViewCommands::toggleBrowserColumn(const QVariant& sender) {
    const auto type = columnTagOf(sender);
    if (!type || !canToggleBrowserColumn(*type))
        return;
    m_browser.track(View, QStringLiteral("Toggle Browser Column"), {}, columnName(*type));
    ColumnStates states = m_browser.columnStates();
    states.setVisibleColumn(*type, !states.isVisibleColumn(*type));
    m_browser.reloadData();
}

bool ViewCommands::canToggleBrowserSubtitle() const {
    return m_browser.isShowing(2) || m_browser.isShowing(0);
}

void ViewCommands::toggleBrowserSubtitle(const QVariant& sender) {
    const auto type = columnTagOf(sender);
    if (!type || !canToggleBrowserSubtitle())
        return;
    m_browser.track(View, QStringLiteral("Toggle Browser Subtitle"), {}, columnName(*type));
    ColumnStates states = m_browser.columnStates();
    states.setSubtitleColumn(*type, !states.isSubtitleColumn(*type));
    m_browser.reloadData();
}

// ---- Sorting ----

void ViewCommands::sortBrowserByColumn(const QVariant& sender) {
    const auto type = columnTagOf(sender);
    if (!type)
        return;
    m_browser.track(View, QStringLiteral("Sort Browser Column"), {}, columnName(*type));
    m_browser.sortBrowserByColumnType(*type); // retitles the sort pop-up "Sort by <column>"
}

void ViewCommands::selectBrowserSortDirection(const QVariant& sender) {
    const auto tag = tagOf(sender);
    if (!tag)
        return;
    m_browser.setSortDirection(*tag == 0);
    m_browser.resortData();
}

void ViewCommands::toggleSortDirection(const QVariant&) {
    m_browser.setSortDirection(!m_browser.sortDirection());
    m_browser.resortData();
}

// ---- Filters ----

void ViewCommands::filterBrowserByImageType(const QVariant& sender) {
    const auto tag = tagOf(sender);
    if (!tag || *tag < 0 || *tag >= FilterTypeCount)
        return;
    m_browser.track(View, QStringLiteral("Filter Browser By Image type"), *tag);
    m_browser.setFilterType(*tag); // selects and retitles the pop-up "Show <type>"
    m_browser.reloadData();
    m_browser.invalidateRestorableState();
}

void ViewCommands::flipStatusFilter(bool BrowserQueryState::*flag, const QString& action) {
    const bool before = m_browser.queryState().*flag;
    m_browser.track(View, action, before ? 1 : 0);
    BrowserQueryState flags = m_browser.queryState();
    flags.*flag = !before;
    m_browser.setStatusFilters(flags.showMatched, flags.showUnmatched, flags.showAccepted,
                               flags.showRejected);
    m_browser.reloadData();
}

void ViewCommands::showMatchedVersions(const QVariant&) {
    flipStatusFilter(&BrowserQueryState::showMatched, QStringLiteral("Toggle Show Matched"));
}

void ViewCommands::showUnmatchedVersions(const QVariant&) {
    flipStatusFilter(&BrowserQueryState::showUnmatched, QStringLiteral("Toggle Show Unmatched"));
}

void ViewCommands::showAcceptedVersions(const QVariant&) {
    flipStatusFilter(&BrowserQueryState::showAccepted, QStringLiteral("Toggle Show Accepted"));
}

void ViewCommands::showRejectedVersions(const QVariant&) {
    flipStatusFilter(&BrowserQueryState::showRejected, QStringLiteral("Toggle Show Rejected"));
}

// ---- Stacks ----

void ViewCommands::focusFocusedStack(const QVariant&) {
    focusBrowser(m_browser.focusedVersion());
}

void ViewCommands::focusBrowser(const std::shared_ptr<MOVersion>& version) {
    const auto document = m_browser.libraryDocument();
    const auto stackVersion = std::dynamic_pointer_cast<MOStackVersion>(version);
    const auto stack = stackVersion ? stackVersion->versionStack() : nullptr;
    if (!document || !stack)
        return; // only a stack version has a stack to focus
    if (const std::shared_ptr<MOFolder> album = stack->album()) {
        if (album != m_browser.queryState().folder)
            document->post(document::events::WillSelectFolder{document::uuidOf(album)}, &m_browser,
                           document::Delivery::Now);
    } else if (const auto inbox = MOFolder::inboxFolder(document->managedObjectContext())) {
        document->post(document::events::WillSelectFolder{document::uuidOf(inbox)}, &m_browser,
                       document::Delivery::Now);
    }
    document->post(document::events::WillFocusStack{document::uuidOf(stack)}, &m_browser);
    m_browser.focusBrowserButton()->hide();
    m_browser.showStackButtons(true);
    m_browser.selectPickVersionButton()->setEnabled(true);
    m_browser.selectAllStackVersionsButton()->setEnabled(true);
    m_browser.selectStackMasterVersionButton()->setEnabled(false);
}

void ViewCommands::unfocusBrowser(const QVariant&) {
    const auto document = m_browser.libraryDocument();
    if (!document)
        return;
    if (const auto& stack = m_browser.queryState().stack) {
        document->post(document::events::WillSelectFolder{document::uuidOf(m_browser.queryState().folder)},
                       &m_browser);
        const std::shared_ptr<MOVersion> stackVersion = stack->stackVersion();
        document->post(document::events::WillSelectVersions{document::versionUUIDs(stackVersion ? VersionSet{stackVersion} : VersionSet{})}, &m_browser);
    } else if (m_browser.queryState().folder) {
        document->post(
            document::events::WillSelectFolder{document::uuidOf(m_browser.queryState().folder->parent())},
            &m_browser);
    }
}

void ViewCommands::postSelection(const VersionSet& versions) {
    if (const auto document = m_browser.libraryDocument())
        document->post(document::events::WillSelectVersions{document::versionUUIDs(versions)}, &m_browser);
}

void ViewCommands::selectPickVersion(const QVariant&) {
    if (!m_browser.queryState().stack)
        return;
    const auto pick = m_browser.queryState().stack->pickVersion();
    postSelection(pick ? VersionSet{pick} : VersionSet{});
}

void ViewCommands::selectAllStackVersions(const QVariant&) {
    if (!m_browser.queryState().stack)
        return;
    VersionSet accepted;
    for (const auto& member : m_browser.queryState().stack->versions())
        if (member && member->weight() > 0.0)
            accepted.insert(member);
    postSelection(accepted);
}

void ViewCommands::selectStackMasterVersion(const QVariant&) {
    if (!m_browser.queryState().stack)
        return;
    const std::shared_ptr<MOVersion> stackVersion = m_browser.queryState().stack->stackVersion();
    postSelection(stackVersion ? VersionSet{stackVersion} : VersionSet{});
}

void ViewCommands::selectAll(const QVariant&) {
    const auto& shown = m_browser.shownVersions();
    m_browser.askToSelect(VersionSet(shown.begin(), shown.end()), &m_browser);
}

// ---- Double-click and zoom ----

void ViewCommands::browserItemDoubleClick(const QVariant& sender) {
    if (sender.typeId() != QMetaType::QString)
        return;
    const int row = m_browser.versionModel()->rowOfUuid(sender.toString());
    const auto version = row >= 0 ? m_browser.versionModel()->version(row) : nullptr;
    if (!version)
        return;
    if (version->isStackMasterVersion()) {
        focusBrowser(version);
        return;
    }
    const auto document = m_browser.libraryDocument();
    if (!document)
        return;
    if (const std::shared_ptr<MOFolder> album = version->album(); album && !m_browser.queryState().stack)
        document->post(document::events::WillSelectFolder{document::uuidOf(album)}, &m_browser);
    auto* window = m_browser.libraryWindow();
    const app::GalleryPane* gallery = window ? window->galleryViewController() : nullptr;
    if (gallery && gallery->isHiddenCanvasWindow())
        window->setPersona(Persona::Canvas);
}

void ViewCommands::zoomSliderChanged(const QVariant& sender) {
    // The slider's own moves reach the grid through its signal; another sender sets the slider.
    QVariant given = sender;
    if (auto* slider = qobject_cast<QSlider*>(sender.value<QObject*>()))
        given = slider->value();
    bool ok = false;
    const double value = given.toDouble(&ok);
    if (ok)
        m_browser.zoomSlider()->setValue(int(std::lround(value)));
}

// ---- Validation ----

namespace {

using B = BrowserController;
using In = ValidationInput;
using P = BrowserActionValidator::PersonaRule;

bool always(B&, const In&) {
    return true;
}

std::optional<int> onWhen(bool on) {
    return on ? 1 : 0;
}

// The two items of a filter pair: one that is on may be turned off only while the other stays on.
bool canToggle(bool self, bool other) {
    return !self || other;
}

const BrowserQueryState& query(B& b) {
    return b.queryState();
}

bool focusesStackVersion(B& b) {
    const auto focused = b.focusedVersion();
    return focused && focused->isStackMasterVersion();
}

const BrowserActionValidator::Row viewRows[]{
    {"filterBrowserByImageType", P::Library, always,
     [](B& b, const In& in) { return onWhen(in.tag == b.filterType()); }},
    {"toggleBrowserColumn", P::Any,
     [](B& b, const In& in) { return b.viewCommands().canToggleBrowserColumn(in.tag); },
     [](B& b, const In& in) { return onWhen(b.columnStates().isVisibleColumn(in.tag)); }},
    {"toggleBrowserSubtitle", P::Library,
     [](B& b, const In&) { return b.viewCommands().canToggleBrowserSubtitle(); },
     [](B& b, const In& in) { return onWhen(b.columnStates().isSubtitleColumn(in.tag)); }},
    {"sortBrowserByColumn", P::Library, always,
     [](B& b, const In& in) { return onWhen(in.tag == b.sortColumnType()); }},
    {"selectBrowserSortDirection", P::Library, always,
     [](B& b, const In& in) {
         return onWhen((in.tag == 0 && b.sortDirection()) || (in.tag == 1 && !b.sortDirection()));
     }},
    {"showMatchedVersions", P::Library,
     [](B& b, const In&) { return canToggle(query(b).showMatched, query(b).showUnmatched); },
     [](B& b, const In&) { return onWhen(query(b).showMatched); }},
    {"showUnmatchedVersions", P::Library,
     [](B& b, const In&) { return canToggle(query(b).showUnmatched, query(b).showMatched); },
     [](B& b, const In&) { return onWhen(query(b).showUnmatched); }},
    {"showAcceptedVersions", P::Library,
     [](B& b, const In&) { return canToggle(query(b).showAccepted, query(b).showRejected); },
     [](B& b, const In&) { return onWhen(query(b).showAccepted); }},
    {"showRejectedVersions", P::Library,
     [](B& b, const In&) { return canToggle(query(b).showRejected, query(b).showAccepted); },
     [](B& b, const In&) { return onWhen(query(b).showRejected); }},
    {"focusBrowser", P::Library, [](B& b, const In&) { return !b.stack() && focusesStackVersion(b); }},
    // Leaves the focused stack, or else goes up from the shown folder to its parent: the item says
    // which.
    {"unfocusBrowser", P::Library, [](B& b, const In&) { return b.folder() != nullptr; }, nullptr,
     [](B& b, bool) -> std::optional<QString> {
         return b.stack() || !b.folder() ? B::tr("Close Stack") : B::tr("Go Up");
     }},
    {"selectPickVersion", P::NotSearch,
     [](B& b, const In&) {
         const auto stack = b.stack();
         if (!stack)
             return false;
         const auto answers = b.selectionAnswers();
         const VersionSet& c = answers->versions();
         const auto pick = stack->pickVersion();
         return !(pick && c.size() == 1 && c.contains(pick));
     }},
    {"selectAllStackVersions", P::Library,
     [](B& b, const In&) {
         const auto stack = b.stack();
         if (!stack)
             return false;
         VersionSet weighted;
         for (const auto& member : stack->versions())
             if (member->weight() > 0)
                 weighted.insert(member);
         return !weighted.empty() && weighted != b.selectionAnswers()->versions();
     }},
    {"selectStackMasterVersion", P::NotSearch,
     [](B& b, const In&) { return b.stack() && !focusesStackVersion(b); }},
    // The Edit menu's items act on the versions only while the keyboard is in the browser's views;
    // Select All also right after an album was chosen in the sidebar.
    {"selectAll", P::NotSearch,
     [](B& b, const In&) { return b.keyboardSelectsVersions() && !b.shownVersions().empty(); }},
    {"deleteSelection", P::Library,
     [](B& b, const In&) { return b.hasKeyboardFocus() && b.folderCommands().canMoveVersionsToTrash(); }},
};

} // namespace

std::span<const BrowserActionValidator::Row> ViewCommands::validationRows() {
    return viewRows;
}

namespace {

constexpr UnitAction<ViewCommands> kViewActions[] = {
    {"toggleBrowserColumn", &ViewCommands::toggleBrowserColumn},
    {"toggleBrowserSubtitle", &ViewCommands::toggleBrowserSubtitle},
    {"sortBrowserByColumn", &ViewCommands::sortBrowserByColumn},
    {"selectBrowserSortDirection", &ViewCommands::selectBrowserSortDirection},
    {"toggleSortDirection", &ViewCommands::toggleSortDirection},
    {"filterBrowserByImageType", &ViewCommands::filterBrowserByImageType},
    {"showMatchedVersions", &ViewCommands::showMatchedVersions},
    {"showUnmatchedVersions", &ViewCommands::showUnmatchedVersions},
    {"showAcceptedVersions", &ViewCommands::showAcceptedVersions},
    {"showRejectedVersions", &ViewCommands::showRejectedVersions},
    {"focusBrowser", &ViewCommands::focusFocusedStack},
    {"unfocusBrowser", &ViewCommands::unfocusBrowser},
    {"selectPickVersion", &ViewCommands::selectPickVersion},
    {"selectAllStackVersions", &ViewCommands::selectAllStackVersions},
    {"selectStackMasterVersion", &ViewCommands::selectStackMasterVersion},
    {"selectAll", &ViewCommands::selectAll},
    {"browserItemDoubleClick", &ViewCommands::browserItemDoubleClick},
    {"zoomSliderChanged", &ViewCommands::zoomSliderChanged},
};

} // namespace

std::span<const UnitAction<ViewCommands>> ViewCommands::actions() {
    return kViewActions;
}

} // namespace nl::browser
