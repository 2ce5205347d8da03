#pragma once

// The browser's commands that change where versions stand: trash, put back, favourites, moving and
// copying into albums (an existing one or a new one), removing from the shown album, showing the
// album. Each undoable one is one named step; album commands take the album's UUID (a string, or an
// action whose data() holds it), never a menu item that a rebuilt menu would delete. Every test
// answers NO while the library is locked (but canShowInAlbum). Owned by the browser, which
// registers actions() as its action handlers. Main thread only.

#include "browser/BrowserActionValidator.h"
#include "browser/commands/UnitActions.h"
#include "browser/commands/VersionStep.h"

#include <memory>
#include <span>

#include <QByteArray>
#include <QCoreApplication>
#include <QMetaType>
#include <QString>
#include <QVariant>

class QMenu;

namespace nl::browser {

class CommandHost;

// What a folder step keeps besides the changed versions: the album it moved them into or out of.
struct FolderStep : VersionStep {
    QString target;
};
using FolderStepPtr = std::shared_ptr<FolderStep>;

class FolderCommands {
    Q_DECLARE_TR_FUNCTIONS(nl::browser::BrowserController)
public:
    explicit FolderCommands(CommandHost& host) : m_host(host) {}

    // Also the Edit menu's Delete ("deleteSelection") while the keyboard is in the browser's views.
    void moveVersionsToTrash(const QVariant& sender);
    void putBackVersions(const QVariant& sender);
    void addVersionsToFavorites(const QVariant& sender);
    void removeVersionsFromFavorites(const QVariant& sender);
    void moveToAlbum(const QVariant& sender);
    void addToAlbum(const QVariant& sender);
    // A drop names the album the versions leave (its UUID); a menu, the shown one.
    void removeFromAlbum(const QVariant& sender);
    void showInAlbum(const QVariant& sender); // not undoable
    void moveToNewAlbum(const QVariant& sender);
    void addToNewAlbum(const QVariant& sender);
    bool canMoveVersionsToTrash() const;
    bool canPutBackVersions() const;
    bool canAddVersionsToFavorites() const;
    bool canRemoveVersionsFromFavorites() const;
    bool canMoveToAlbum(bool add) const;
    bool canRemoveFromAlbum() const;
    bool canShowInAlbum() const;
    bool canMoveToNewAlbum(bool add) const;
    // Fills the menu with the library's albums (AlbumMenuBuilder.h); an album that is editable
    // and does not hold every clicked or selected version sends the browser's `command` with its
    // UUID.
    void populateAlbumMenu(QMenu* menu, const QByteArray& command);

    static std::span<const BrowserActionValidator::Row> validationRows();

    // The routed actions this unit answers (UnitActions.h).

    static std::span<const UnitAction<FolderCommands>> actions();

private:
    void setFolderState(const QByteArray& name, const QVariant& sender, const QString& actionName, int state,
                        bool (*from)(int state));
    void folderStateReload();
    void moveToAlbum(const QVariant& sender, const QByteArray& action, bool duplicate);
    void moveToNewAlbum(const QVariant& sender, const QByteArray& action, bool duplicate);

    CommandHost& m_host;
};

} // namespace nl::browser

Q_DECLARE_METATYPE(nl::browser::FolderStepPtr)
