#pragma once

// The watch settings sheet of one source folder: whether it is watched, which album receives the
// auto-imported versions, whether and into which stack they are stacked, and whether new
// subfolders get albums and under which folder.
//
// WatchFolderViewController is the sheet's content. It writes nothing into the library: it shows
// the folder's settings, offers the choices and reports them through enabled(), options(),
// album(), stack() and folder(). Pop-up items carry the UUID string of their album, stack or
// folder as item data; the fixed first items ("Inbox", "None", "New “name”") carry none.
// WatchFolderWindowController is the window-modal dialog around it; beginSheet() shows it on a
// library window and, unless cancelled, stores the choice through storeWatchSettings
// (document/WatchSettings.h), as the source-folder navigator does.
//
// Main thread only; the folders belong to the document's (main) context.

#include "document/WatchSettings.h"
#include "model/LibrarySchema.h"

#include <functional>
#include <memory>
#include <optional>

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

class QCheckBox;
class QComboBox;

namespace nl::graph {
class Context;
}

namespace nl::app {

// The two ways the sheet ends.
enum WatchSheetResponse : int { WatchSheetStop = -1000, WatchSheetAbort = -1001 };

class WatchFolderViewController : public QWidget {
public:
    // One pop-up item: its title and the UUID it stands for.
    struct PopUpItem {
        QString title;
        QString uuid;
    };
    using AlbumItemBlock = std::function<std::optional<PopUpItem>(const std::shared_ptr<MOAlbum>& album)>;
    using StackItemBlock = std::function<std::optional<PopUpItem>(const std::shared_ptr<MOStack>& stack)>;

    explicit WatchFolderViewController(QWidget* parent = nullptr);

    // Shows the folder's current settings.
    void setSourceFolder(const std::shared_ptr<MOSourceFolder>& folder);
    std::shared_ptr<MOSourceFolder> sourceFolder() const { return m_sourceFolder.lock(); }

    // The choices.
    bool enabled() const;
    unsigned options() const;
    std::shared_ptr<MOFolder> album() const;
    std::shared_ptr<MOStack> stack() const;
    std::shared_ptr<MOFolder> folder() const;
    document::WatchSettingsChoice choice() const;

    // Actions.
    void enableWatchSourceFolder();
    void selectAlbum();
    void createStack();
    void createAlbum();

    // Refill one pop-up.
    void updateAlbumPopUpButton();
    void updateStackPopUpButton(const std::shared_ptr<MOFolder>& album);
    void updateFolderPopUpButton();
    // Fill a pop-up with the albums of the library (in the library or favourites), sorted by path;
    // with the stacks of the album (the stacks in no album for null), sorted by name.
    static void populateMenuWithAlbums(QComboBox* menu, const std::shared_ptr<graph::Context>& context,
                                       const AlbumItemBlock& block);
    static void populateMenuWithStacks(QComboBox* menu, const std::shared_ptr<MOFolder>& album,
                                       const std::shared_ptr<graph::Context>& context, const StackItemBlock& block);
    // An album's title in the pop-ups: its path with every "/" shown as " 〉".
    static QString albumTitle(const QString& path);

    QCheckBox* enableButton() const { return m_enableButton; }
    QComboBox* albumPopUpButton() const { return m_albumPopUpButton; }
    QCheckBox* stackButton() const { return m_stackButton; }
    QComboBox* stackPopUpButton() const { return m_stackPopUpButton; }
    QCheckBox* createAlbumButton() const { return m_createAlbumButton; }
    QComboBox* folderPopUpButton() const { return m_folderPopUpButton; }

private:
    void updateFolderList(QComboBox* menu, const QString& selectedUUID, const QString& fixedTitle);
    std::shared_ptr<graph::Context> context() const;
    QString folderName() const;

    QCheckBox* m_enableButton;
    QComboBox* m_albumPopUpButton;
    QCheckBox* m_stackButton;
    QComboBox* m_stackPopUpButton;
    QCheckBox* m_createAlbumButton;
    QComboBox* m_folderPopUpButton;
    std::weak_ptr<MOSourceFolder> m_sourceFolder;
};

class WatchFolderWindowController : public QDialog {
public:
    explicit WatchFolderWindowController(QWidget* window = nullptr);
    WatchFolderViewController* contentViewController() const { return m_content; }

    // Ends the sheet with the abort response (Cancel) or the stop response (OK).
    void cancel();
    void ok();
    int response() const { return m_response; }

    // Shows the sheet for the folder, window-modal on the window, and when it ends with any
    // response but abort stores the choice into the folder (and restarts the watches when the
    // watch state changed). The completion gets the response. Answers the sheet (it deletes
    // itself once closed).
    static QPointer<WatchFolderWindowController>
    beginSheet(QWidget* window, const std::shared_ptr<document::LibraryDocument>& document,
               const std::shared_ptr<MOSourceFolder>& folder, std::function<void(int response)> completion = {});

private:
    WatchFolderViewController* m_content;
    int m_response = WatchSheetAbort;
};

} // namespace nl::app
