// The library navigator's context menu: the folder commands for the row under the pointer. While
// the menu is open that row is the commands' row (selectedItem), so each item is enabled, and
// acts, for the folder the user clicked, while the browser keeps showing the selected one.

#include "model/MOFolder.h"
#include "navigators/LibraryNavigatorViewController.h"
#include "navigators/TreeNode.h"
#include "widgets/ViewController.h"
#include "widgets/WindowController.h"

#include <QMenu>

namespace nl::navigators {

namespace {

struct Item {
    const char* title; // %1: the folder's kind ("Album", "Smart Album", "Folder")
    const char* action;
};

// nullptr titles are separators.
const Item items[] = {
    {QT_TR_NOOP("New Album"), "newAlbum"},
    {QT_TR_NOOP("New Smart Album…"), "newSmartAlbum"},
    {nullptr, nullptr},
    {QT_TR_NOOP("Rename %1"), "editFolder"},
    {QT_TR_NOOP("Duplicate %1"), "duplicateFolder"},
    {nullptr, nullptr},
    {QT_TR_NOOP("Add %1 to Favorites"), "addToFavorites"},
    {QT_TR_NOOP("Remove %1 from Favorites"), "removeFromFavorites"},
    {QT_TR_NOOP("Edit %1 Note…"), "editFolderNote"},
    {QT_TR_NOOP("Attach File to %1…"), "attachFolderFile"},
    {QT_TR_NOOP("Lock %1"), "toggleFolderLock"},
    {nullptr, nullptr},
    {QT_TR_NOOP("Move %1 to Archive"), "moveToArchive"},
    {QT_TR_NOOP("Put Back %1"), "putBack"},
    {QT_TR_NOOP("Move %1 to Trash"), "moveToTrash"},
    {nullptr, nullptr},
    {QT_TR_NOOP("Empty Trash…"), "emptyTrash"},
    {QT_TR_NOOP("Delete Rejected Masters…"), "deleteRejectedMasters"},
};

} // namespace

QMenu* LibraryNavigatorViewController::makeContextMenu(const QModelIndex& clicked, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("libraryNavigatorContextMenu"));
    // From here until the menu is gone the commands act on the clicked row.
    m_contextMenu = menu;
    m_clickedIndex = clicked.isValid() ? clicked.siblingAtColumn(NameColumn) : QModelIndex();
    const auto folder = selectedFolder();
    const QString kind = folder ? folder->folderTypeName() : MOFolder::folderTypeName(1);
    // The commands get the clicked folder's UUID: it names the folder even after a rebuild, and
    // an undo step keeps it without holding the menu's items.
    const QVariant sender = folder ? QVariant(folder->uuid()) : QVariant();
    for (const Item& item : items) {
        if (!item.title) {
            menu->addSeparator();
            continue;
        }
        const QByteArray name(item.action);
        QString title = tr(item.title);
        if (name == "toggleFolderLock" && folder && folder->locked())
            title = tr("Unlock %1");
        if (name == "editFolder" && folder && folder->folderType() == 2)
            title = tr("Edit %1…"); // a smart album's criteria open in the editor
        QAction* action = menu->addAction(title.contains(QLatin1String("%1")) ? title.arg(kind) : title);
        action->setProperty(WindowController::ActionNameProperty, name);
        action->setEnabled(validateAction(name, action));
        connect(action, &QAction::triggered, this,
                [self = QPointer<LibraryNavigatorViewController>(this), name, sender] {
                    if (self)
                        performAction(self, name, sender);
                });
    }
    return menu;
}

void LibraryNavigatorViewController::showContextMenu(const QPoint& position) {
    OutlineView* outline = outlineView();
    QMenu* menu = makeContextMenu(outline->indexAt(position), outline);
    // Deleted only after a chosen command has run (the deletion waits for the event loop).
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(outline->viewport()->mapToGlobal(position));
}

} // namespace nl::navigators
