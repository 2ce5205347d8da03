// The source-folder navigator's commands: add folders, remove one, watch one, import images, show
// one in the file manager and locate a missing one.

#include "app/NLAProgressSheet.h"
#include "app/Preferences.h"
#include "app/WatchSettingsSheet.h"
#include "document/AlertPresenter.h"
#include "document/FileViewer.h"
#include "document/ImportService.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "image/TypeIdentifiers.h"
#include "model/MOFolder.h"
#include "model/MOMasterFile.h"
#include "model/MOSourceFolder.h"
#include "navigators/ImportedFileFilter.h"
#include "navigators/SourceFolderNavigatorViewController.h"
#include "platform/Dispatch.h"
#include "platform/Progress.h"
#include "platform/UndoManager.h"
#include "platform/UserDefaults.h"
#include "platform/graph/Context.h"
#include "widgets/SharedViews.h"
#include "widgets/WindowController.h"

#include <utility>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace nl::navigators {

namespace events = nl::document::events;

using Navigator = SourceFolderNavigatorViewController;

namespace {

// The import panel: files and folders may be chosen together. The Import button takes whatever is
// chosen, folders included; a double click opens a folder, and so does Return on one folder typed
// into the name field (or picked from its completions, or chosen in the list): typing a folder's
// path goes there, it never imports (and watches) the whole folder at once.
class ImportPanel final : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    // Watches the widgets that showEvent() hooked up and consumes nothing: the event goes on to
    // QFileDialog. It has two jobs, putting the button's name back just before it is painted and
    // noting a Return so that accept() can tell it from a click.
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The panel's own updates call the accept button "Open" while a folder is chosen, at
        // various moments; this one imports the folder, and is shown with its own name.
        if (event->type() == QEvent::Paint && watched == acceptButton()) {
            // setText() asks for another paint, which comes back here. The comparison ends that
            // round trip: on the second paint the text already matches and nothing is set. An
            // empty m_acceptLabel means the name has not been recorded yet, so the button keeps
            // its text.
            if (auto* button = acceptButton(); !m_acceptLabel.isEmpty() && button->text() != m_acceptLabel)
                button->setText(m_acceptLabel);
        } else if (event->type() == QEvent::KeyPress) {
            // The cast relies on the event type checked just above. Return on the main keyboard
            // and Enter on the keypad are different Qt keys and both have to count.
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                // Whatever route Return takes to accept() runs while this key is handled.
                m_returnPressed = true;
                // A zero timer fires when control is back in the event loop, after this key has
                // been handled. Without it a Return that never reached accept() would leave the
                // flag set, and a later click on Import with one folder chosen would open that
                // folder instead of importing it.
                QTimer::singleShot(0, this, [this] { m_returnPressed = false; });
            }
        }
        return QFileDialog::eventFilter(watched, event);
    }

    // Decides between going into a folder and ending the panel. In this file mode
    // QFileDialog::accept() steps into a chosen folder instead of returning it, so the panel ends
    // through QDialog::accept(). That emits finished(), which importSourceFolderImages() listens
    // to, but not filesSelected().
    void accept() override {
        const QStringList chosen = selectedFiles();
        if (chosen.isEmpty())
            return;
        // Reading the flag also clears it, so one Return is answered once and the next accept()
        // counts as a click unless another Return precedes it.
        if (std::exchange(m_returnPressed, false)) {
            // The typed folder goes first, then a single chosen one. With two folders chosen the
            // name field holds quoted names, typedFolder() gives nothing and the count is not 1,
            // so Return falls through and imports both.
            QString folder = typedFolder();
            if (folder.isEmpty() && chosen.size() == 1 && QFileInfo(chosen.front()).isDir())
                folder = chosen.front();
            if (!folder.isEmpty()) {
                // selectedFiles() reads the name field, so a name left there would be looked up
                // again below the new directory: "May" would become "May/May". The completion list
                // is a window of its own and would stay open over the new listing.
                setDirectory(folder);
                if (auto* name = nameField()) {
                    name->clear();
                    if (QCompleter* completer = name->completer())
                        completer->popup()->hide();
                }
                return;
            }
        }
        // One missing path is enough to hand the whole choice to the base class, which tells the
        // user about it and keeps the panel open. Past this loop each chosen path exists, whether
        // file or folder.
        for (const QString& path : chosen)
            if (!QFileInfo::exists(path))
                return QFileDialog::accept(); // the panel's own answer to a typed name
        QDialog::accept();
    }

protected:
    // Follows Return in the name field and the views, and the accept button's painting: they exist
    // once the panel is shown.
    void showEvent(QShowEvent* event) override {
        // Runs the setup on the first show alone. A second pass could record a button text that
        // the panel has changed since as the caller's name. It comes before the base class's
        // showEvent() so that the name is read early.
        if (!m_watching) {
            m_watching = true;
            if (auto* name = nameField()) {
                name->installEventFilter(this);
                // The completion list takes the keys while it is shown and hands Return on to
                // the field directly, past the field's filters.
                if (QCompleter* completer = name->completer())
                    completer->popup()->installEventFilter(this);
            }
            for (auto* view : findChildren<QAbstractItemView*>(QString(), Qt::FindChildrenRecursively))
                if (view->objectName() == QLatin1String("listView") ||
                    view->objectName() == QLatin1String("treeView"))
                    view->installEventFilter(this);
            // The name the caller gave it (labelText reads the button's text as it is now).
            m_acceptLabel = labelText(QFileDialog::Accept);
            // m_acceptLabel is set by now, so the first paint that reaches the filter can already
            // compare against it.
            if (QPushButton* button = acceptButton())
                button->installEventFilter(this);
        }
        QFileDialog::showEvent(event);
    }

private:
    // Finds Qt's own button box by its object name. That works because makePanel() turns the
    // native dialog off; a native one has no such child widgets. Callers handle null, and the
    // panel then behaves like a plain QFileDialog in this respect.
    QPushButton* acceptButton() const {
        auto* box = findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        return box ? box->button(QDialogButtonBox::Open) : nullptr;
    }

    // Qt's own field, looked up by object name like the button. Null when there is no such child,
    // which each caller checks.
    QLineEdit* nameField() const { return findChild<QLineEdit*>(QStringLiteral("fileNameEdit")); }

    // The folder whose path (absolute, from home with "~", or from the folder shown) the name
    // field holds, or nothing.
    QString typedFolder() const {
        // Works on the text alone and then asks the disk once. A file, a missing path and an empty
        // field all give an empty string, which accept() takes as "no folder typed".
        const QLineEdit* name = nameField();
        QString typed = name ? name->text().trimmed() : QString();
        // QFileDialog writes several chosen names as quoted strings, so a quote means a list and
        // not one path.
        if (typed.isEmpty() || typed.contains(u'"'))
            return {};
        // "~/Pictures" becomes the home path plus "/Pictures", since mid(1) drops just the tilde.
        // A name such as "~old" is not expanded and is looked up as an ordinary name in the folder
        // shown.
        if (typed == u'~' || typed.startsWith(QStringLiteral("~/")))
            typed = QDir::homePath() + typed.mid(1);
        // With "/photos" shown, "2024/May" is tried as "/photos/2024/May". An absolute path is
        // taken as it stands, wherever the panel is.
        const QFileInfo info(QDir::isAbsolutePath(typed) ? typed : directory().absoluteFilePath(typed));
        return info.isDir() ? info.absoluteFilePath() : QString();
    }

    // Set on the first show and not cleared again, so the filters and the label are set up once
    // per panel.
    bool m_watching = false;
    // True from a Return until accept() uses it or the event loop runs again, whichever comes
    // first.
    bool m_returnPressed = false;
    // The caller's name for the accept button; empty until the panel is first shown, and
    // eventFilter() leaves the button alone until then.
    QString m_acceptLabel;
};

// Lets the panel's views choose several rows at once (several folders in a folder panel).
void allowSeveral(QFileDialog* panel) {
    // QFileDialog sets the selection mode of its views from its file mode, and a folder panel gets
    // single selection. Call this after setFileMode(), which would otherwise undo it.
    for (auto* view : panel->findChildren<QAbstractItemView*>(QString(), Qt::FindChildrenRecursively))
        if (view->objectName() == QLatin1String("listView") ||
            view->objectName() == QLatin1String("treeView"))
            view->setSelectionMode(QAbstractItemView::ExtendedSelection);
}

// "/photos/2024" gives "2024" and a text without a slash comes back whole. A path that ends in a
// slash gives an empty string. It works on the text and does not ask the disk.
QString lastComponentOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? path : path.mid(slash + 1);
}

} // namespace

// These are the five keys that importOptions() writes and the import panel's boxes start from.
// ImportLastFolderKey has no default here, so the panel tests its value for being empty and for
// being a folder before using it.
void Navigator::registerImportDefaults(UserDefaults& store) {
    store.registerDefaults({{ImportIsAddKey, true},
                            {ImportIsRecursiveKey, true},
                            {ImportIsWatchKey, true},
                            {ImportIsAutoStackKey, false},
                            {ImportIsAttachKey, true}});
}

// Turns the boxes into the import service's options and stores them as the next panel's starting
// state in the same step. Call it after the user has confirmed, because a call stores the choice
// even if nothing is imported afterwards.
QVariantMap Navigator::importOptions(const ImportChoice& choice, const QUrl& directory, UserDefaults& store) {
    // A box left disabled counts as off, and is stored so.
    const bool add = choice.addEnabled && choice.add;
    // The combined value is stored, not the raw box: with add true and addEnabled false, both the
    // store and the options get false. The other four boxes are not disabled by the panel and go
    // in as they are.
    store.setBool(add, ImportIsAddKey);
    store.setBool(choice.recursive, ImportIsRecursiveKey);
    store.setBool(choice.watch, ImportIsWatchKey);
    store.setBool(choice.stack, ImportIsAutoStackKey);
    store.setBool(choice.attach, ImportIsAttachKey);
    QVariantMap options{{QStringLiteral("add"), add},
                        {QStringLiteral("recursive"), choice.recursive},
                        {QStringLiteral("watch"), choice.watch},
                        {QStringLiteral("stack"), choice.stack},
                        {QStringLiteral("attach"), choice.attach}};
    // Without a valid folder the key is left out altogether rather than inserted with an empty
    // URL, so a reader can test for its presence.
    if (directory.isValid())
        options.insert(QStringLiteral("directoryURL"), directory);
    return options;
}

void Navigator::trackFile(const QString& action) {
    app::LibraryWindow* window = libraryWindow();
    if (window && window->analyticsClient())
        window->analyticsClient()->track(QStringLiteral("File"), action);
}

// ---- Validation ----

bool Navigator::validateAction(const QByteArray& name, QObject* item) {
    // Tells whether a command may run now, from the window, the lock, the selection and the cached
    // location. Without a window each command is refused, because library, shown and the import
    // case all need one. makeContextMenu() asks it once per item.
    app::LibraryWindow* window = libraryWindow();
    const bool library = window && window->persona() == Persona::Library;
    const bool shown = window && window->navigatorType() == app::NavigatorType::SourceFolders;
    const bool unlocked = isDocumentUnlocked();
    const auto folder = selectedSourceFolder();
    // What the worker found last; the GUI thread never asks the disk here.
    const Location location = folder ? cachedLocation(folder->uuid()) : Location();
    if (name == "addSourceFolder")
        return library && shown && unlocked;
    if (name == "removeSourceFolder")
        return library && shown && unlocked && folder;
    if (name == "watchSourceFolder") {
        if (!library || !shown)
            return false;
        // The check mark is set before the enabled state is decided, so a folder that is watched
        // still shows its mark while the library is locked or the folder is out of reach. Items
        // that are not checkable actions, and a null item, are passed over.
        if (auto* action = qobject_cast<QAction*>(item); action && action->isCheckable())
            action->setChecked(folder && folder->autoImportDate().isValid());
        return folder && unlocked && location.available;
    }
    if (name == "importSourceFolderImages")
        // In every persona: an import needs no navigator on screen.
        return window && unlocked && (!folder || location.available);
    // Showing needs a folder that is there and locating one that is not, so for a given selection
    // at most one of the two is enabled. Showing changes nothing in the library and therefore
    // works while it is locked.
    if (name == "showSourceFolderInFinder")
        return library && shown && folder && location.available;
    if (name == "locateMissingSourceFolder")
        // Locating writes bookmarks: not while the library is locked.
        return library && shown && folder && unlocked && !location.available;
    // A name not listed above is refused.
    return false;
}

// ---- Undo ----

bool Navigator::replaying() {
    // True while the undo manager is running an entry. The commands use it to tell a replay from a
    // user's request, and then refresh the view instead of opening a panel or an alert again.
    const auto manager = undoManager();
    return manager && (manager->isUndoing() || manager->isRedoing());
}

// Registers an entry that runs the named command again. The entry does not restore data itself:
// the context's own changes in the same undo group do that, and the command, finding replaying()
// true, goes to replay(). The guarded pointer turns the entry into a no-op once the navigator is
// gone.
void Navigator::registerCommand(const QByteArray& name, const QVariant& sender, const QString& actionName) {
    const auto manager = undoManager();
    if (!manager)
        return;
    manager->registerUndo(this, [self = QPointer<Navigator>(this), name, sender] {
        if (self)
            performAction(self, name, sender);
    });
    // An empty name leaves the group's present name alone; replay() passes one so that the menu
    // keeps the name given when the command first ran.
    if (!actionName.isEmpty())
        manager->setActionName(actionName);
}

// The two halves need different times. The refresh waits for a later turn of the main queue, when
// the running undo has put the data back. The registration happens at once, while the manager is
// still undoing or redoing, so that the entry lands on the opposite stack and the command can be
// taken back again.
void Navigator::replay(const QByteArray& name, const QVariant& sender, const std::function<void()>& refresh) {
    dispatch::Queue::main()->async([self = QPointer<Navigator>(this), refresh] {
        if (self)
            refresh();
    });
    registerCommand(name, sender, QString());
}

// Runs the work on the progress sheet's private context and then calls the completion with whether
// it succeeded. With a sheet already up, or no document, the call returns at once and the
// completion is not called, so callers must not rely on it for cleaning up.
void Navigator::runSheet(const QString& title, std::int64_t units, SheetWork work,
                         std::function<void(bool succeeded)> completion) {
    const auto document = libraryDocument();
    if (!document || m_sheet)
        return;
    app::LibraryWindow* window = libraryWindow();
    const auto sheet =
        app::NLAProgressSheet::make(window ? window->mainWindow() : view()->window(),
                                    document->managedObjectContext(), document->options().clock);
    // This member keeps the sheet alive while it runs and blocks a second one. The work holds a
    // weak pointer instead, because a sheet that owned a closure owning the sheet would not be
    // freed.
    m_sheet = sheet;
    // The private context's changes are merged into the main context on a later turn than this
    // one and the completion runs later still: one explicit group holds them and the command's
    // own entry, so that a single undo takes both back.
    const auto manager = undoManager();
    // The group stays open across turns of the event loop until the last callback below closes it.
    // Anything registered with this manager in between becomes part of the same undo step.
    if (manager)
        manager->beginUndoGrouping();
    // Carries the work's own answer to the completion. The outcome given there holds no value,
    // just an error or none, so a work that returned false without an error, such as a folder gone
    // meanwhile, could not be told from a success. It is shared because both closures outlive this
    // function.
    auto succeeded = std::make_shared<bool>(false);
    std::weak_ptr<app::NLAProgressSheet> weak = sheet;
    sheet->begin(
        title, QString(), units, [] { return true; },
        [weak, work = std::move(work), succeeded]() -> Expected<bool> {
            const auto sheet = weak.lock();
            if (!sheet || !sheet->managedObjectContext())
                return false;
            // True when the work gave a value and that value is true. An error and a plain false
            // both leave the flag false, while the error itself still goes back to the sheet.
            auto done = work(sheet->managedObjectContext(), sheet->progress());
            *succeeded = done && *done;
            return done;
        },
        [self = QPointer<Navigator>(this), manager, succeeded,
         completion = std::move(completion)](Expected<void> outcome) {
            // The completion runs before the group is closed, because the entry it registers must
            // fall inside. The sheet is released first, so a completion could start another. The
            // group is closed even when the navigator is gone, since the manager is held here;
            // otherwise it would take in later changes.
            if (self) {
                self->m_sheet.reset();
                if (completion)
                    completion(outcome && *succeeded);
            }
            if (manager && manager->groupingLevel() > 0)
                manager->endUndoGrouping();
        });
}

// Makes a panel that does not block: callers connect to finished() and then call open(). The
// dialog deletes itself after closing, but that is deferred to the event loop, so a finished()
// handler can still read the chosen files and the accessory boxes.
QFileDialog* Navigator::makePanel(const QString& title, bool filesAndFolders) {
    app::LibraryWindow* window = libraryWindow();
    QWidget* parent = window ? window->mainWindow() : view()->window();
    QFileDialog* panel = filesAndFolders ? new ImportPanel(parent, title) : new QFileDialog(parent, title);
    // The code here looks up the dialog's list, tree, name field and buttons as child widgets and
    // adds its own boxes to it. A native dialog offers none of that.
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setOption(QFileDialog::ReadOnly); // no folder creation
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(Qt::WindowModal);
    return panel;
}

// ---- Adding ----

void Navigator::addSourceFolder(QVariant sender) {
    trackFile(QStringLiteral("Add Source Folder"));
    // Undo and redo come back through this same function. They refresh the outline and leave
    // before any panel is made.
    if (replaying()) {
        replay("addSourceFolder", sender, [this] { reloadData(); });
        return;
    }
    // One panel at a time: m_panel is set from here until finished(), in this command, in the
    // import and in locating alike.
    if (!isDocumentUnlocked() || m_panel)
        return;
    const auto folder = selectedSourceFolder();
    QFileDialog* panel = makePanel(tr("Add Source Folder"));
    panel->setObjectName(QStringLiteral("addSourceFolderPanel"));
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly);
    panel->setLabelText(QFileDialog::Accept, tr("Add Source Folder"));
    panel->setToolTip(tr("Choose source folders.") + u'\n' +
                      tr("No duplicate source folders will be added."));
    if (folder)
        if (const Location location = cachedLocation(folder->uuid()); location.available)
            panel->setDirectory(location.path);
    allowSeveral(panel);
    QCheckBox* recursive = checkBoxAccessoryView(tr("Add all subfolders as source folders"), panel);
    recursive->setObjectName(QStringLiteral("recursive"));
    addFileDialogAccessory(panel, recursive);
    m_panel = panel;
    // m_panel is cleared before the result is looked at, because a cancelled panel must free the
    // way for the next one too. The lambda may read the panel and its check box, which are still
    // alive at this point.
    connect(panel, &QFileDialog::finished, this, [this, panel, recursive, sender](int result) {
        m_panel = nullptr;
        if (result != QDialog::Accepted)
            return;
        std::vector<QUrl> urls;
        for (const QString& path : panel->selectedFiles())
            urls.push_back(QUrl::fromLocalFile(path));
        if (!urls.empty())
            addSourceFolders(urls, recursive->isChecked(), sender);
    });
    panel->open();
}

void Navigator::addSourceFolders(const std::vector<QUrl>& urls, bool recursive, const QVariant& sender) {
    // The lock is checked again, because the library can have been locked while the panel was
    // open.
    const auto document = libraryDocument();
    const auto service = document ? document->libraryImportService() : nullptr;
    if (!service || !isDocumentUnlocked())
        return;
    // The sheet counts one unit per chosen folder, however many subfolders each brings. The checks
    // run over the whole list first: with three folders and the second refused, the error leaves
    // before even the first has been added.
    runSheet(
        tr("Add Source Folder…"), std::int64_t(urls.size()),
        [service, urls, recursive,
         library = document->packagePath()](const auto& context, const auto& progress) -> Expected<bool> {
            // A library's package, a folder inside one or one that holds this library is refused,
            // and nothing is added.
            for (const QUrl& url : urls)
                if (auto allowed = nl::document::ImportService::checkSourceFolder(url.toLocalFile(), library);
                    !allowed)
                    return fail(allowed.error());
            // Each folder (and, when asked, every folder below it that is neither hidden nor a
            // package) becomes a source folder unless it is one already; Stop ends after the folder
            // in hand and keeps nothing.
            for (const QUrl& url : urls) {
                if (progress->isCancelled())
                    break;
                (void)service->addSourceFolderWithURL(url, recursive, context);
                // The unit counts whatever the call above returned, so a folder that could not be
                // added does not hold up those after it and three chosen folders still reach 3 of
                // 3.
                progress->setCompletedUnitCount(progress->completedUnitCount() + 1);
            }
            return true;
        },
        [this, sender](bool succeeded) {
            if (!succeeded)
                return;
            // The outline is refreshed here and not by the work, which runs on the sheet's
            // context. Registering is left to this success branch, so a refused or failed run
            // leaves no named entry.
            reloadData();
            registerCommand("addSourceFolder", sender, tr("Add Source Folder"));
        });
}

// ---- Removing ----

void Navigator::removeSourceFolder(QVariant sender) {
    trackFile(QStringLiteral("Remove Source Folder"));
    app::LibraryWindow* window = libraryWindow();
    const auto selectedFolder = window ? window->selectedFolder() : nullptr;
    // An undo brings folders back and a redo takes them away, so the watches are set up again
    // along with the outline. The window's folder is read before the refresh is queued and goes
    // with it by value.
    if (replaying()) {
        replay("removeSourceFolder", sender, [this, selectedFolder] {
            reloadData();
            if (const auto document = libraryDocument()) {
                document->initWatchSourceFolders();
                document->post(events::DidUpdateFolder{nl::document::folderUUID(selectedFolder)}, this);
            }
        });
        return;
    }
    const auto document = libraryDocument();
    const auto folder = selectedSourceFolder();
    if (!document || !folder || !isDocumentUnlocked())
        return;
    // The name comes from the outline's row. Without a row the question is asked with an empty
    // name rather than not at all.
    const Row* row = rowOfNode(findNodeWithSourceFolderUUID(folder->uuid()));
    document::Alert alert;
    alert.messageText = tr("Are you sure you want to remove source folder “%1”?")
                            .arg(row ? lastComponentOf(row->path) : QString());
    alert.informativeText =
        tr("No physical folder or master images will be removed, but versions created from them will.");
    alert.buttons = {tr("Remove Source Folder"), tr("Cancel")};
    alert.showsSuppressionButton = true;
    alert.suppressionButtonTitle = tr("Also remove its subfolders");
    alert.suppressionButtonOn = true;
    // The alert is answered later, so the answer carries the UUID and not the object, which may be
    // deleted by then. Button 0 is the first in the list above, the removal; the suppression box
    // is used here as the choice about subfolders.
    document->alertPresenter()->present(
        alert, document->mainWindowController().get(),
        [self = QPointer<Navigator>(this), uuid = folder->uuid(), sender](document::AlertResponse response) {
            if (self && response.button == 0)
                self->removeSourceFolderWithUUID(uuid, response.suppressed, sender);
        });
}

void Navigator::removeSourceFolderWithUUID(const QString& uuid, bool subfolders, const QVariant& sender) {
    const auto document = libraryDocument();
    if (!document || !isDocumentUnlocked())
        return;
    // Both are read before the sheet starts, because the completion compares the selection with
    // how it was and names the folder that the window showed at the start.
    app::LibraryWindow* window = libraryWindow();
    const auto selectedFolder = window ? window->selectedFolder() : nullptr;
    const VersionSet selectedBefore = document->selectedVersions();
    runSheet(
        tr("Remove Source Folder…"), subfolders ? -1 : 1,
        [uuid, subfolders](const auto& context, const auto& progress) -> Expected<bool> {
            // Objects belong to their context, so the folder is looked up again in the sheet's own
            // one. The GUI's object is not used on this side.
            const auto folder = MOSourceFolder::sourceFolderWithUUID(uuid, context);
            if (!folder)
                return false; // gone meanwhile: nothing to do
            if (subfolders) {
                // By whole path components: "Lights2" lies beside "Lights", not inside it.
                const QString path = folder->path();
                // For "/p/Lights" the prefix is "/p/Lights/", which "/p/Lights/a" starts with and
                // "/p/Lights2" does not. The root already ends in a slash, and adding one would
                // give "//", which matches nothing.
                const QString prefix = path.endsWith(u'/') ? path : path + u'/';
                for (const auto& [each, below] : MOSourceFolder::sourceFoldersDictionary(context)) {
                    if (progress->isCancelled())
                        break;
                    // The chosen folder is left out here because it is deleted once after the
                    // loop, with or without subfolders. Another record under the very same path
                    // goes as well.
                    if (below != folder && (each == path || each.startsWith(prefix)))
                        context->deleteObject(below);
                }
            }
            context->deleteObject(folder);
            return true;
        },
        [this, sender, selectedFolder, selectedBefore](bool succeeded) {
            if (!succeeded)
                return;
            reloadData();
            // The removed row was the selection: the window and the browser learn it is gone.
            if (!selectedSourceFolder())
                selectionDidChange();
            registerCommand("removeSourceFolder", sender, tr("Remove Source Folder"));
            const auto document = libraryDocument();
            if (!document)
                return;
            document->initWatchSourceFolders();
            // Deleted versions drop out of the selection the document answers.
            const VersionSet remaining = document->selectedVersions();
            // A deletion can take versions out of the selection but not add any, so comparing the
            // counts is enough: 5 before and 5 after means nobody has to be told.
            if (remaining.size() != selectedBefore.size())
                document->post(events::WillSelectVersions{nl::document::versionUUIDs(remaining)}, this);
            // Posted last, after the outline, the watches and the selection are up to date, so
            // that whoever answers it finds the new state.
            document->post(events::DidUpdateFolder{nl::document::folderUUID(selectedFolder)}, this);
        });
}

// ---- Watching ----

void Navigator::watchSourceFolder(QVariant) {
    // Unlike the other commands this one does not ask replaying(): its undo entry names
    // undoableWatchChange, so an undo does not come back here and open the sheet again.
    const auto document = libraryDocument();
    const auto folder = selectedSourceFolder();
    if (!document || !folder || !isDocumentUnlocked())
        return;
    app::LibraryWindow* window = libraryWindow();
    // The sheet stores its choice itself (in this turn, when it ends); the entry registered right
    // after it joins that change's group and names it, and its undo and redo restart the watches
    // on the settings they bring back.
    app::WatchFolderWindowController::beginSheet(window ? window->mainWindow() : view()->window(), document,
                                                 folder, [self = QPointer<Navigator>(this)](int response) {
                                                     // An aborted sheet registers nothing, as an entry
                                                     // without a change would give the user an undo step
                                                     // that does nothing.
                                                     if (!self || response == app::WatchSheetAbort)
                                                         return;
                                                     self->registerCommand("undoableWatchChange", QVariant(),
                                                                           tr("Watch Source Folder"));
                                                     self->reloadData();
                                                 });
}

// The undo side of watching. It does not touch the settings, which the manager restores from the
// same group; it refreshes and restarts the watches on the later turn, when those settings are
// back, and registers itself for the opposite direction.
void Navigator::undoableWatchChange(QVariant sender) {
    replay("undoableWatchChange", sender, [this] {
        reloadData();
        if (const auto document = libraryDocument())
            document->initWatchSourceFolders();
    });
}

// ---- Importing ----

void Navigator::importSourceFolderImages(QVariant) {
    const auto document = libraryDocument();
    if (!document || m_panel)
        return;
    app::LibraryWindow* window = libraryWindow();
    // A running import is answered with an alert, and the command ends there even if the user
    // stops the tasks. The import has to be chosen again afterwards.
    if (const auto& running = document->importService(); running && running->hasActiveTasks()) {
        document::Alert alert;
        alert.messageText = tr("Nightloom is importing");
        alert.informativeText =
            tr("You can view the active import tasks in the Activity panel. If you wish to import other "
               "images, "
               "you‘ll need to wait for these tasks to complete, or cancel them all.") +
            QStringLiteral("\n\n") +
            tr("You can cancel individual tasks in the Activity panel, or cancel them all here.");
        alert.buttons = {tr("OK"), tr("Stop Tasks")};
        // The alert can stay open longer than the document lives, so it holds the document weakly.
        // Button 1 is the second one, "Stop Tasks", and the service is asked for again when the
        // answer comes.
        std::weak_ptr<document::LibraryDocument> weak = document;
        document->alertPresenter()->present(
            alert, document->mainWindowController().get(), [weak](document::AlertResponse response) {
                const auto document = weak.lock();
                if (document && response.button == 1 && document->importService())
                    document->importService()->cancelTasks();
            });
        return;
    }
    const auto service = document->libraryImportService();
    if (!service)
        return;
    trackFile(QStringLiteral("Import Source Folder Images"));
    const auto folder = selectedSourceFolder();
    const auto album = window ? window->selectedFolder() : nullptr;
    // The null check comes first, and the later uses of album->name() hang on this flag, so a
    // window without a selected folder is not dereferenced. When false, the album box is shown
    // unchecked and disabled.
    const bool albumChosen = album && album->isEditableFolder() && album->folderType() == 1;
    const auto defaults = app::preferenceStore(preferences());

    QFileDialog* panel = makePanel(tr("Choose images to import"), true);
    panel->setObjectName(QStringLiteral("importPanel"));
    panel->setFileMode(QFileDialog::ExistingFiles);
    panel->setLabelText(QFileDialog::Accept, tr("Import"));
    panel->setToolTip(tr("Choose the images or source folders to import."));
    // The allowed types are extensions and type identifiers: an identifier shows the files of its
    // extensions (a TIFF's "tif" and "tiff").
    QStringList patterns;
    // Each extension is listed in lower and upper case, so "tif" gives "*.tif" and "*.TIF". A type
    // without known extensions is taken as an extension itself. The contains() test drops repeats
    // when two types share one.
    for (const QString& type : MOMasterFile::allowedFileTypes()) {
        const QStringList extensions = type_identifiers::extensionsForTypeIdentifier(type);
        for (const QString& extension : extensions.isEmpty() ? QStringList{type} : extensions)
            for (const QString& pattern :
                 {QStringLiteral("*.") + extension.toLower(), QStringLiteral("*.") + extension.toUpper()})
                if (!patterns.contains(pattern))
                    patterns << pattern;
    }
    // QFileDialog takes the patterns from the parentheses, separated by spaces. A translation of
    // this text has to keep the parentheses around the placeholder.
    panel->setNameFilter(tr("Images (%1)").arg(patterns.join(u' ')));
    // The selected source folder where it resolves, else the folder last imported from while it is
    // there, else home: never the folder another panel (an export) showed last.
    QString start = QDir::homePath();
    if (const QString last = defaults->stringForKey(ImportLastFolderKey);
        !last.isEmpty() && QFileInfo(last).isDir())
        start = last;
    // The selected folder is looked at last and so wins over the last import and over home. If it
    // is out of reach, the value found before it stays.
    if (folder)
        if (const Location location = cachedLocation(folder->uuid()); location.available)
            start = location.path;
    panel->setDirectory(start);
    // Images imported already from the folder that holds them are shown disabled.
    panel->setProxyModel(new ImportedFileFilterProxy(document->managedObjectContext(), panel));
    allowSeveral(panel);

    auto* options = new QWidget(panel);
    options->setObjectName(QStringLiteral("importOptions"));
    auto* layout = new QVBoxLayout(options);
    // Makes one check box and adds it to the column in call order. The boxes are children of the
    // options widget, which belongs to the panel, so they go when the panel does.
    const auto box = [&](const QString& title, const QString& tip, bool on, const char* objectName) {
        auto* check = new QCheckBox(title, options);
        check->setObjectName(QString::fromLatin1(objectName));
        check->setToolTip(tip);
        check->setChecked(on);
        layout->addWidget(check);
        return check;
    };
    QCheckBox* add =
        box(albumChosen ? tr("Add to album “%1”").arg(album->name()) : tr("Add to album"),
            albumChosen ? tr("If selected, add all images or those of the selected folders to the "
                             "current album in the library navigator")
                        : QString(),
            albumChosen && defaults->boolForKey(ImportIsAddKey), "add");
    // importOptions() reads this state along with the check mark, and a disabled box means that no
    // album is involved.
    add->setEnabled(albumChosen);
    QCheckBox* recursive = box(tr("When choosing folders, import all images of their subfolders"),
                               tr("If selected, recursively traversing the selected folders"),
                               defaults->boolForKey(ImportIsRecursiveKey), "recursive");
    QCheckBox* watch = box(tr("Watch source folders"),
                           tr("If selected, automatically import new images from source folders"),
                           defaults->boolForKey(ImportIsWatchKey), "watch");
    QCheckBox* stack = box(tr("Auto-Stack"),
                           tr("If selected, imported images are automatically stacked, unless they are "
                              "imported as Unfiled"),
                           defaults->boolForKey(ImportIsAutoStackKey), "stack");
    QCheckBox* attach = box(tr("Attach other files"),
                            tr("If selected, files that are not any of the supported image types will be "
                               "added as linked attachents to their album"),
                            defaults->boolForKey(ImportIsAttachKey), "attach");
    addFileDialogAccessory(panel, options);
    m_panel = panel;
    connect(panel, &QFileDialog::finished, this,
            [this, panel, service, defaults, add, recursive, watch, stack, attach](int result) {
                m_panel = nullptr;
                if (result != QDialog::Accepted)
                    return;
                // The values are matched to the fields by position: add, whether add is enabled,
                // recursive, watch, stack, attach. All but one of the calls look alike and all are
                // bool, so a swapped pair would compile without a word.
                const ImportChoice choice{add->isChecked(),   add->isEnabled(),   recursive->isChecked(),
                                          watch->isChecked(), stack->isChecked(), attach->isChecked()};
                std::vector<QUrl> urls;
                for (const QString& file : panel->selectedFiles())
                    urls.push_back(QUrl::fromLocalFile(file));
                // The folder imported from: the one holding what was chosen, wherever the panel
                // was showing when a path was typed.
                const QUrl root = importRootFolder(urls);
                // For a single chosen folder "/p/2024" this stores its parent "/p", so the next
                // panel opens where that folder can be seen and chosen again.
                if (root.isValid())
                    defaults->setString(root.toLocalFile(), ImportLastFolderKey);
                // Reached on acceptance alone, so a cancelled panel leaves the stored choices and
                // the last folder as they were.
                const QVariantMap options = importOptions(choice, root, *defaults);
                if (!urls.empty())
                    service->importImages(urls, options, [](const auto&) {});
            });
    panel->open();
}

// Finds the deepest folder that holds everything chosen. For "/p/a/1.jpg" and "/p/b/2.jpg" the
// folders split into "", "p", "a" and "", "p", "b"; two parts agree, which gives "/p". An empty
// list gives an invalid URL, which the callers' isValid() tests expect.
QUrl Navigator::importRootFolder(const std::vector<QUrl>& chosen) {
    if (chosen.empty())
        return {};
    QStringList common = QFileInfo(chosen.front().toLocalFile()).absolutePath().split(u'/');
    for (const QUrl& url : chosen) {
        const QStringList parts = QFileInfo(url.toLocalFile()).absolutePath().split(u'/');
        qsizetype same = 0;
        // Whole parts are compared, so "/p/ab" and "/p/abc" share "/p" and not "/p/ab". The first
        // URL is compared with itself, which changes nothing, and later ones can just shorten the
        // list.
        while (same < common.size() && same < parts.size() && common[same] == parts[same])
            ++same;
        common.resize(same);
    }
    const QString path = common.join(u'/');
    // The empty first part stands for the leading slash. When nothing else is shared, joining it
    // gives an empty text, and that has to become the root again.
    return QUrl::fromLocalFile(path.isEmpty() ? QStringLiteral("/") : path);
}

// ---- Show and locate ----

void Navigator::showSourceFolderInFinder(QVariant) {
    trackFile(QStringLiteral("Show Source Folder In Finder"));
    const auto folder = selectedSourceFolder();
    if (!folder)
        return;
    const Location location = cachedLocation(folder->uuid());
    // Leaves in two cases, a folder out of reach and one that was shown. The order matters: the
    // file manager is not asked about an unavailable path. What goes on from here is a file
    // manager that could not be started.
    if (!location.available || document::fileviewer::showItemInFolder(location.path))
        return;
    // No file manager took it: say so, with the place to go to by hand.
    const auto document = libraryDocument();
    if (!document)
        return;
    document::Alert alert;
    alert.messageText =
        tr("The source folder “%1” cannot be shown in a file manager.").arg(lastComponentOf(location.path));
    alert.informativeText = tr("No file manager could be started. The folder is at:\n%1").arg(location.path);
    alert.buttons = {tr("OK")};
    document->alertPresenter()->present(alert, document->mainWindowController().get(),
                                        [](document::AlertResponse) {});
}

void Navigator::locateMissingSourceFolder(QVariant sender) {
    trackFile(QStringLiteral("Locate Missing Source Folder"));
    if (replaying()) {
        replay("locateMissingSourceFolder", sender, [this] { reloadData(); });
        return;
    }
    // The folder's UUID, not the object, goes into the handler below, because the selection and
    // the folder can change while the panel is open.
    const auto folder = selectedSourceFolder();
    if (!folder || !isDocumentUnlocked() || m_panel)
        return;
    QFileDialog* panel = makePanel(tr("Locate missing source folder."));
    panel->setObjectName(QStringLiteral("locateSourceFolderPanel"));
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly);
    panel->setLabelText(QFileDialog::Accept, tr("Locate"));
    // The nearest existing folder on the way up from where the folder was (the recorded path of
    // an unresolved bookmark), as the worker found it.
    for (QString dir = cachedLocation(folder->uuid()).path; !dir.isEmpty(); dir = QFileInfo(dir).path()) {
        // With "/media/old/2023" recorded and just "/media" left, the loop tries the full path,
        // then "/media/old", and stops at "/media". If no folder is found, the panel keeps its own
        // starting place.
        if (QFileInfo(dir).isDir()) {
            panel->setDirectory(dir);
            break;
        }
        // The parent of "/" is "/" again, so the loop would not end by itself there.
        if (dir == QLatin1String("/"))
            break;
    }
    m_panel = panel;
    connect(panel, &QFileDialog::finished, this, [this, panel, uuid = folder->uuid(), sender](int result) {
        m_panel = nullptr;
        if (result == QDialog::Accepted && !panel->selectedFiles().isEmpty())
            relocateSourceFolder(uuid, QUrl::fromLocalFile(panel->selectedFiles().front()), sender);
    });
    panel->open();
}

void Navigator::relocateSourceFolder(const QString& uuid, const QUrl& url, const QVariant& sender) {
    // Looked up in the main context, to see that the folder still exists and to count its masters.
    // The work finds its own copy by the same UUID in the sheet's context.
    const auto folder = MOSourceFolder::sourceFolderWithUUID(uuid, context());
    if (!folder || !isDocumentUnlocked())
        return;
    const auto masters = folder->objectIDs(MOSourceFolder::Key::masters.name()).size();
    // Each master's candidate file is read whole to compare it with the master's record: the
    // work runs on the sheet's private context, off the GUI thread.
    runSheet(
        tr("Locate Source Folder…"), std::int64_t(masters),
        [uuid, url, library = libraryDocument() ? libraryDocument()->packagePath() : QString()](
            const auto& context, const auto&) -> Expected<bool> {
            // The same refusal as for adding a folder, and it comes before any change, so a
            // refused place leaves the folder's record as it was.
            if (auto allowed = nl::document::ImportService::checkSourceFolder(url.toLocalFile(), library);
                !allowed)
                return fail(allowed.error());
            const auto folder = MOSourceFolder::sourceFolderWithUUID(uuid, context);
            if (!folder)
                return false;
            // The error is passed on to the sheet as it is. The completion then gets false and
            // neither refreshes nor registers an undo entry.
            if (auto relocated = folder->relocateToURL(url, true); !relocated)
                return fail(relocated.error());
            return true;
        },
        [this, sender](bool succeeded) {
            if (!succeeded)
                return;
            reloadData();
            // The folder the window shows now is named, since this notification is about what is
            // on screen and not about the source folder that was moved.
            if (const auto document = libraryDocument()) {
                app::LibraryWindow* window = libraryWindow();
                document->post(events::DidUpdateFolder{nl::document::folderUUID(
                                   window ? window->selectedFolder() : nullptr)},
                               this);
            }
            registerCommand("locateMissingSourceFolder", sender, tr("Locate Source Folder"));
        });
}

// ---- Context menu ----

QMenu* Navigator::makeContextMenu(QWidget* parent) {
    struct Item {
        const char* title;
        const char* action;
        bool checkable = false;
    };
    // A null title stands for a separator. QT_TR_NOOP marks the titles for translation without
    // translating them, as the table is built once; tr() below does it each time a menu is made.
    static const Item items[] = {
        {QT_TR_NOOP("Add Source Folder…"), "addSourceFolder"},
        {QT_TR_NOOP("Remove Source Folder…"), "removeSourceFolder"},
        {nullptr, nullptr},
        {QT_TR_NOOP("Watch Source Folder…"), "watchSourceFolder", true},
        {QT_TR_NOOP("Import Images…"), "importSourceFolderImages"},
        {nullptr, nullptr},
        {QT_TR_NOOP("Show in File Manager"), "showSourceFolderInFinder"},
        {QT_TR_NOOP("Locate Missing Source Folder…"), "locateMissingSourceFolder"},
    };
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("sourceFolderContextMenu"));
    for (const Item& item : items) {
        if (!item.title) {
            menu->addSeparator();
            continue;
        }
        const QByteArray name(item.action);
        QAction* action = menu->addAction(tr(item.title));
        action->setProperty(WindowController::ActionNameProperty, name);
        action->setCheckable(item.checkable);
        // The action has to be checkable before this call, because validateAction() sets the check
        // mark on checkable actions alone. The enabled state is fixed here, so a menu is made anew
        // for each showing.
        action->setEnabled(validateAction(name, action));
        // The action goes along as the sender, cast to QObject* so that the QVariant holds that
        // exact type and not QAction*.
        connect(action, &QAction::triggered, this, [self = QPointer<Navigator>(this), action, name] {
            if (self)
                performAction(self, name, QVariant::fromValue(static_cast<QObject*>(action)));
        });
    }
    return menu;
}

void Navigator::showContextMenu(const QPoint& position) {
    // The position is in the viewport's coordinates, both for finding the row and for placing the
    // menu. A click below the rows finds none and leaves the selection, which the commands then
    // act on.
    OutlineView* outline = outlineView();
    // The row under the pointer is the one the commands act on.
    if (const QModelIndex index = outline->indexAt(position); index.isValid())
        outline->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                              QItemSelectionModel::Rows);
    // Made after the row has been selected, since the items are enabled by the selection as it is
    // at this moment.
    QMenu* menu = makeContextMenu(outline);
    // popup() returns at once, so the menu cannot be deleted here; it deletes itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(outline->viewport()->mapToGlobal(position));
}

} // namespace nl::navigators
