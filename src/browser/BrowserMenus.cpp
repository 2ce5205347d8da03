// The browser's menu validation (BrowserActionValidator.h put on the items) and its context menu.

#include "browser/BrowserActionValidator.h"
#include "browser/BrowserController.h"
#include "browser/MasterAvailability.h"
#include "browser/SelectionAnswers.h"
#include "browser/commands/EditCommands.h"
#include "browser/commands/FolderCommands.h"
#include "browser/commands/MasterFileCommands.h"
#include "document/LibraryDocument.h"
#include "platform/graph/Context.h"
#include "widgets/WindowController.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QStackedWidget>

namespace nl::browser {

namespace {

// A dash in a box: the mark of an item that holds for some of the versions only.
QIcon partialCheckIcon() {
    static const QIcon icon = [] {
        QPixmap pixmap(16, 16);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(90, 90, 90), 1.2));
        painter.drawRoundedRect(QRectF(2.5, 2.5, 11, 11), 2, 2);
        painter.setPen(QPen(QColor(40, 40, 40), 2, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(5, 8), QPointF(11, 8));
        return QIcon(pixmap);
    }();
    return icon;
}

// The item's tag and whether it stands for one object of a rebuilt submenu: album items keep the
// album's UUID as their data, other items an integer tag.
std::pair<int, bool> tagOf(const QAction* action) {
    if (!action)
        return {0, false};
    const QVariant data = action->data();
    if (data.typeId() == QMetaType::QString)
        return {0, !data.toString().isEmpty()};
    if (data.isValid())
        return {data.toInt(), false};
    const QVariant tag = action->property("tag");
    return {tag.isValid() ? tag.toInt() : 0, false};
}

struct ContextItem {
    const char* title = nullptr; // null: a separator
    const char* action = nullptr;
    int tag = -1;
    bool submenu = false; // an album or Open With menu, rebuilt as it validates
};

#define NL_TITLE(text) QT_TRANSLATE_NOOP("nl::browser::BrowserController", text)
const ContextItem contextItems[] = {
    {NL_TITLE("Open Master"), "openMaster"},
    {NL_TITLE("Open Master With"), "openMasterWith", -1, true},
    {NL_TITLE("Show Master in File Manager"), "showMasterInFinder"},
    {NL_TITLE("Show FITS Header"), "showMasterFITSHeader"},
    {},
    {NL_TITLE("Add to Favorites"), "addVersionsToFavorites"},
    {NL_TITLE("Remove from Favorites"), "removeVersionsFromFavorites"},
    {NL_TITLE("Move to Album"), "moveToAlbum", -1, true},
    {NL_TITLE("Add to Album"), "addToAlbum", -1, true},
    {NL_TITLE("Remove from Album"), "removeFromAlbum"},
    {NL_TITLE("Focus on Album"), "showInAlbum"},
    {},
    {NL_TITLE("Stack"), "stack"},
    {NL_TITLE("Unstack"), "unstack"},
    {NL_TITLE("Accept"), "accept"},
    {NL_TITLE("Reject"), "reject"},
    {},
    {NL_TITLE("Match"), "wcsMatch"},
    {NL_TITLE("Unmatch"), "wcsUnmatch"},
    {},
    {NL_TITLE("Edit Note…"), "editNote"},
    {NL_TITLE("Attach File…"), "attachFile"},
    {NL_TITLE("Reset…"), "resetVersions"},
    {NL_TITLE("Lock / Unlock"), "toggleVersionLock"},
    {NL_TITLE("Share…"), "shareVersions"},
    {},
    {NL_TITLE("Move to Trash"), "moveVersionsToTrash"},
    {NL_TITLE("Put Back"), "putBackVersions"},
};
#undef NL_TITLE

} // namespace

bool BrowserController::validateAction(const QByteArray& name, QObject* item) {
    if (!respondsToAction(this, name))
        return false;
    auto* action = qobject_cast<QAction*>(item);
    ValidationInput input;
    input.action = name;
    std::tie(input.tag, input.representsObject) = tagOf(action);
    if (auto* window = libraryWindow())
        input.persona = window->persona();
    input.locked = isLibraryLocked();
    BrowserValidation answer = BrowserActionValidator::validate(*this, input);
    if (!action)
        return answer.enabled;
    // The parent items rebuild their submenus: the album menus as they open (validating the
    // parent does not need them), Open With at once (a toolbar item without one asks a scratch
    // menu).
    if ((name == "moveToAlbum" || name == "addToAlbum") && !input.representsObject && action->menu()) {
        fillAlbumMenuAsItOpens(action->menu(), name);
    } else if (name == "openMasterWith" && answer.enabled) {
        QMenu scratch;
        answer.enabled = m_masterFiles->prepareOpenWithMenu(action->menu() ? *action->menu() : scratch);
    }
    if (answer.state) {
        action->setCheckable(true);
        action->setChecked(*answer.state == 1);
        action->setIcon(*answer.state == -1 ? partialCheckIcon() : QIcon());
        action->setIconVisibleInMenu(*answer.state == -1);
    }
    if (answer.title)
        action->setText(*answer.title);
    if (answer.toolTip)
        action->setToolTip(*answer.toolTip); // an empty one gives the item its own back
    return answer.enabled;
}

void BrowserController::openMasterWith(QVariant) {}

void BrowserController::fillAlbumMenuAsItOpens(QMenu* menu, const QByteArray& command) {
    static constexpr const char* filledAsItOpens = "nlFilledAsItOpens";
    if (menu->property(filledAsItOpens).toBool())
        return;
    menu->setProperty(filledAsItOpens, true);
    connect(menu, &QMenu::aboutToShow, this, [this, menu, command] {
        menu->clear();
        m_folders->populateAlbumMenu(menu, command);
    });
}

// ---- The answers the command tests share ----

BrowserController::AnswersKey BrowserController::answersKey() const {
    AnswersKey key;
    m_keySelection.reset();
    const auto document = libraryDocument();
    if (!document)
        return key;
    if (const auto context = document->managedObjectContext()) {
        key.context = context.get();
        key.changes = context->changeCount();
    }
    key.locked = document->isLocked();
    key.masterFiles = m_masterAvailability ? m_masterAvailability->generation() : 0;
    key.viewType = viewType();
    if (key.viewType == 1) // only the list has a clicked version
        key.clicked = m_clickedVersion.lock().get();
    m_keySelection = document->sharedSelectedVersions();
    key.selection = m_keySelection.get();
    return key;
}

std::shared_ptr<SelectionAnswers> BrowserController::selectionAnswers() const {
    const AnswersKey key = answersKey();
    auto* self = const_cast<BrowserController*>(this);
    // The answers of a large selection hold while the key does: they read the master files only
    // from what the worker found (its generation is in the key) and the rest from the model (its
    // change count). Those of a smaller one ask the files themselves, which the key does not see
    // (a master file deleted meanwhile): they are kept for this turn of the event loop only, as
    // are the callers' own memos (they may ask the desktop) of either.
    if (!m_answersDropQueued) {
        m_answersDropQueued = true;
        QMetaObject::invokeMethod(
            self,
            [self] {
                self->m_answersDropQueued = false;
                self->m_releasedLater.clear();
                if (!self->m_answers)
                    return;
                if (self->asksMasterFilesDirectly(self->m_answers->versions().size()))
                    self->m_answers.reset();
                else
                    self->m_answers->forgetMemos();
            },
            Qt::QueuedConnection);
    }
    if (m_answers && key == m_answersKey)
        return m_answers;
    m_answersKey = key;
    // What the former answers hold (thousands of versions, it may be) is let go after this turn,
    // not while a menu opens.
    m_releasedLater.push_back(std::move(m_answers));
    m_releasedLater.push_back(std::move(m_answersSelection));
    // The answers keep the selection the key names, so that its address is no other set's.
    m_answersSelection = m_keySelection;
    m_answers = std::make_shared<SelectionAnswers>(sharedClickedOrSelection(), context(),
                                                   m_masterAvailability, m_directMasterFileLimit);
    // A large selection whose master files the worker has not answered for yet (its check is
    // asked when the selection changes) is checked once after this turn.
    if (!asksMasterFilesDirectly(m_answers->versions().size()) && !m_masterAvailability->isChecking() &&
        m_checkedFor != key)
        QMetaObject::invokeMethod(
            self,
            [self, answers = m_answers, key] {
                if (answers->waitsForMasterFiles() && self->m_checkedFor != key) {
                    self->m_checkedFor = key;
                    self->checkMasterFiles(answers->versions());
                }
            },
            Qt::QueuedConnection);
    return m_answers;
}

bool BrowserController::asksMasterFilesDirectly(std::size_t versions) const {
    return !m_masterAvailability || versions <= m_directMasterFileLimit;
}

void BrowserController::setDirectMasterFileLimit(std::size_t limit) {
    m_directMasterFileLimit = limit;
    m_answers.reset();
}

void BrowserController::checkMasterFiles(const VersionSet& versions) {
    if (m_masterAvailability && versions.size() > m_directMasterFileLimit)
        m_masterAvailability->check(versions);
}

// The worker answered: the kept answers go (their key moved) and the toolbar asks again.
void BrowserController::masterFilesChecked() {
    m_answers.reset();
    if (auto* window = libraryWindow(); window && view())
        window->validateToolbar();
}

QMenu* BrowserController::contextMenu() {
    if (m_contextMenu)
        return m_contextMenu;
    auto* window = libraryWindow();
    if (!window)
        return nullptr;
    m_contextMenu = new QMenu(view());
    m_contextMenu->setObjectName(QStringLiteral("browserContextMenu"));
    for (const ContextItem& item : contextItems) {
        if (!item.title) {
            m_contextMenu->addSeparator();
            continue;
        }
        QAction* action = nullptr;
        if (item.submenu) {
            QMenu* submenu = m_contextMenu->addMenu(tr(item.title));
            action = submenu->menuAction();
            action->setProperty(WindowController::ActionNameProperty, QByteArray(item.action));
        } else {
            action = window->makeAction(tr(item.title), item.action, m_contextMenu);
            m_contextMenu->addAction(action);
        }
        if (item.tag >= 0)
            action->setData(item.tag);
    }
    // The image types, by their index.
    QMenu* types = m_contextMenu->addMenu(tr("Image Type"));
    for (int i = 0; i < EditCommands::imageTypes().size(); ++i) {
        QAction* action = window->makeAction(EditCommands::imageTypes().at(i), "selectImageType", types);
        action->setData(i);
        types->addAction(action);
    }
    window->attachMenu(types);
    window->attachMenu(m_contextMenu);
    return m_contextMenu;
}

void BrowserController::installContextMenu() {
    // The grid, list and strip pass up the context-menu requests they do not handle.
    for (int type = 0; type < 3; ++type)
        if (QWidget* slot = containerView(type)) {
            slot->setContextMenuPolicy(Qt::CustomContextMenu);
            connect(slot, &QWidget::customContextMenuRequested, this, [this, slot](const QPoint& at) {
                if (QMenu* menu = contextMenu())
                    menu->popup(slot->mapToGlobal(at));
            });
        }
}

} // namespace nl::browser
