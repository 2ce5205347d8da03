/*
 * Opens, tracks and closes library documents. A path is sorted by kind: a library is read with a
 * callback, while a folder or image goes into a library through an import hook. An opened document
 * joins m_documents in adopt(), which also filters its window's events, so that closing the window
 * can save, ask and then close the document. forget() takes a document off the list before it is
 * closed. Closing everything waits for running closes and for reads still under way, tracked in
 * m_closingCount and m_opening.
 */
#include "app/LibraryDocumentController.h"

#include "app/ApplicationDefaults.h"
#include "app/LibraryWindowController.h"
#include "app/MessageBoxAlertPresenter.h"
#include "document/ImportService.h"
#include "document/LibraryPackage.h"
#include "platform/DeveloperLog.h"
#include "platform/UserDefaults.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMainWindow>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>

namespace nl::app {

namespace {

// The first controller made becomes the shared one; a later one does not replace it while it
// lives, and destroying a later one leaves it in place.
LibraryDocumentController* g_shared = nullptr;

// Two spellings of one path, through a symbolic link for instance, have to compare equal.
// QFileInfo returns an empty canonical path for a missing file, so that case uses the cleaned
// absolute form: a/../b in /home becomes /home/b.
QString canonical(const QString& path) {
    const QFileInfo info(path);
    const QString resolved = info.canonicalFilePath();
    return resolved.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : resolved;
}

Error notAvailable(const QString& what) {
    return Error::cocoa(Error::featureUnsupported,
                        QStringLiteral("%1 is not available in this version.").arg(what));
}

} // namespace

LibraryDocumentController::LibraryDocumentController(QObject* parent) : QObject(parent) {
    if (!g_shared)
        g_shared = this;
}

LibraryDocumentController::~LibraryDocumentController() {
    if (g_shared == this)
        g_shared = nullptr;
}

LibraryDocumentController* LibraryDocumentController::shared() {
    return g_shared;
}

// A library package is itself a folder, so directories are tested for that before counting as
// plain folders. A path that does not exist ends up as Other.
LibraryDocumentController::Kind LibraryDocumentController::kindOfPath(const QString& path) {
    const QFileInfo info(path);
    if (info.isDir())
        return document::package::isLibraryPackage(path) ? Kind::Library : Kind::Folder;
    if (info.isFile() && document::ImportService::isImportableImageFile(path))
        return Kind::Image;
    return Kind::Other;
}

document::LibraryDocument::Options LibraryDocumentController::makeOptions() {
    document::LibraryDocument::Options options;
    options.windowControllerFactory = LibraryWindowController::factory();
    options.alertPresenter = std::make_shared<MessageBoxAlertPresenter>();
    if (configureOptions)
        configureOptions(options);
    return options;
}

LibraryDocumentController::DocumentPtr LibraryDocumentController::documentForPath(const QString& path) const {
    const QString wanted = canonical(path);
    for (const auto& document : m_documents)
        if (canonical(document->packagePath()) == wanted)
            return document;
    return nullptr;
}

LibraryWindowController* LibraryDocumentController::windowControllerOf(const DocumentPtr& document) const {
    if (!document)
        return nullptr;
    return dynamic_cast<LibraryWindowController*>(document->mainWindowController().get());
}

// The windows must be made before the filter can be installed on one. Without the filter, closing
// the window would not reach closeDocument. A document with no library window is still tracked.
void LibraryDocumentController::adopt(const DocumentPtr& document, bool display) {
    document->makeWindowControllers();
    m_documents.push_back(document);
    if (auto* controller = windowControllerOf(document); controller && controller->mainWindow()) {
        controller->mainWindow()->installEventFilter(this);
        if (display)
            controller->showWindow();
    }
    emit documentsChanged();
}

void LibraryDocumentController::openDocument(const QString& path, bool display, OpenCompletion completion) {
    // An empty std::function throws when called; replacing it here lets the three openers call
    // completion without a test.
    if (!completion)
        completion = [](Expected<Opened>) {};
    switch (kindOfPath(path)) {
    case Kind::Library:
        openLibrary(path, display, std::move(completion));
        return;
    case Kind::Folder:
        openFolder(path, display, std::move(completion));
        return;
    case Kind::Image:
        openImage(path, display, std::move(completion));
        return;
    case Kind::Other:
        break;
    }
    const QString message =
        QFileInfo::exists(path)
            ? QStringLiteral("“%1” is neither a library, a folder nor an image that Nightloom reads.")
                  .arg(QFileInfo(path).fileName())
            : QStringLiteral("“%1” does not exist.").arg(path);
    completion(fail(Error::cocoa(Error::fileReadCorruptFile, message)));
}

void LibraryDocumentController::openLibrary(const QString& path, bool display, OpenCompletion completion) {
    const QString packagePath = canonical(path);
    if (auto open = documentForPath(packagePath)) {
        if (display)
            if (auto* controller = windowControllerOf(open))
                controller->showWindow();
        completion(Opened{open, true});
        return;
    }
    if (m_opening.contains(packagePath))
        return; // already being read; its own opening shows it
    // Noted before the read starts, since the callback removes it again. While it is listed,
    // another request for the path starts no second read and closeAllDocuments does not finish.
    m_opening << packagePath;
    QPointer<LibraryDocumentController> self(this);
    document::LibraryDocument::openDocument(packagePath, makeOptions(),
                                            [self, packagePath, display, completion](
                                                Expected<std::shared_ptr<document::LibraryDocument>> opened) {
                                                // The controller may be destroyed while the library
                                                // is being read. Nothing here would then track the
                                                // document, so it is closed again.
                                                if (!self) {
                                                    if (opened)
                                                        (*opened)->close();
                                                    return;
                                                }
                                                self->m_opening.removeAll(packagePath);
                                                if (!opened) {
                                                    completion(fail(opened.error()));
                                                    // A failed read may be the last thing
                                                    // closeAllDocuments is waiting for.
                                                    self->finishClosingAllIfDone();
                                                    return;
                                                }
                                                if (self->m_closingAll) {
                                                    // Read while quitting: closed again at once, never shown.
                                                    (*opened)->close([self] {
                                                        if (self)
                                                            self->finishClosingAllIfDone();
                                                    });
                                                    return;
                                                }
                                                self->adopt(*opened, display);
                                                self->noteNewRecentDocument(packagePath);
                                                completion(Opened{*opened, false});
                                            });
}

// Picks the first free name: Untitled, then Untitled 2, Untitled 3 and so on. It creates the
// folder but reserves nothing, so a second call gives the same path until something exists there.
// openFolder relies on this when it checks the path first.
QString LibraryDocumentController::untitledPath() {
    QString folder = untitledFolder;
    if (folder.isEmpty())
        folder = QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                     .filePath(QStringLiteral("Untitled Libraries"));
    QDir().mkpath(folder);
    QString path = QDir(folder).filePath(QStringLiteral("Untitled.%1").arg(libraryExtension));
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = QDir(folder).filePath(QStringLiteral("Untitled %1.%2").arg(n).arg(libraryExtension));
    return path;
}

Expected<LibraryDocumentController::DocumentPtr>
LibraryDocumentController::openUntitledDocument(bool display) {
    const QString path = untitledPath();
    auto made = document::LibraryDocument::newDocument(path, makeOptions());
    if (!made)
        return fail(made.error());
    const DocumentPtr document = *made;
    // Not shown yet: the window appears after the first save has succeeded. A failed save is
    // logged and the document is returned all the same, already tracked.
    adopt(document, false);
    // Saved at once, so an untitled library survives a crash.
    document->updateChangeCount(LibraryOwner::ChangeType::Done);
    if (auto saved = document->save(); !saved) {
        devlog::error(
            QStringLiteral("Unable to autosave new document: %1").arg(saved.error().localizedDescription()));
    } else if (display) {
        if (auto* controller = windowControllerOf(document))
            controller->showWindow();
    }
    // Comes after the save, because noteNewRecentDocument ignores a path that is not a library
    // package on disk.
    noteNewRecentDocument(document->packagePath());
    return document;
}

void LibraryDocumentController::openFolder(const QString& path, bool display, OpenCompletion completion) {
    // Tested first, so that without an import hook no empty library is created.
    if (!importFolder) {
        completion(fail(notAvailable(QStringLiteral("Importing folders"))));
        return;
    }
    // A folder inside a library, or one that would hold the new library, is refused before the
    // library is made.
    if (auto allowed = document::ImportService::checkSourceFolder(path, untitledPath()); !allowed) {
        completion(fail(allowed.error()));
        return;
    }
    auto made = openUntitledDocument(display);
    if (!made) {
        completion(fail(made.error()));
        return;
    }
    // The caller gets the new library before the import starts, so this result says nothing about
    // how the import goes.
    completion(Opened{*made, false});
    importFolder(*made, canonical(path), true, true);
}

void LibraryDocumentController::openImage(const QString& path, bool display, OpenCompletion completion) {
    if (!importImage) {
        completion(fail(notAvailable(QStringLiteral("Importing images"))));
        return;
    }
    const bool shared = UserDefaults::standard()->boolForKey(defaults::imageLibraryKey);
    // With the setting on, images share one library for as long as it stays the drop target. The
    // first image makes it and shows Canvas, with alreadyOpen false; the second finds it, shows
    // Library and reports true. With the setting off, an image gets a new library and the target
    // is cleared, so turning the setting on later starts a fresh one.
    DocumentPtr target = shared ? m_dropTarget.lock() : nullptr;
    const bool alreadyOpen = target != nullptr;
    if (!target) {
        auto made = openUntitledDocument(false);
        if (!made) {
            completion(fail(made.error()));
            return;
        }
        target = *made;
        if (shared) {
            m_dropTarget = target;
        } else {
            m_dropTarget.reset();
            m_dropTargetAlreadyOpen = false;
        }
    }
    if (auto imported = importImage(target, canonical(path)); !imported) {
        completion(fail(imported.error()));
        return;
    }
    target->updateChangeCount(LibraryOwner::ChangeType::Done);
    if (auto saved = target->save(); !saved) {
        // Reported: the image is in the library's context but not yet on disk.
        completion(
            fail(Error::cocoa(Error::fileWriteUnknown,
                              QStringLiteral("The library “%1” could not be saved after importing “%2”: %3")
                                  .arg(target->displayName(), QFileInfo(path).fileName(),
                                       saved.error().localizedDescription()))));
        return;
    }
    if (display)
        if (auto* controller = windowControllerOf(target)) {
            controller->setPersona(alreadyOpen ? Persona::Library : Persona::Canvas);
            controller->showWindow();
        }
    if (shared)
        m_dropTargetAlreadyOpen = true;
    completion(Opened{target, alreadyOpen});
}

// The drop target has to go as well. Its weak pointer alone would not do: the close callback holds
// the document, so lock() could still return it and the next image would go into a library that is
// closing.
void LibraryDocumentController::forget(const DocumentPtr& document) {
    std::erase(m_documents, document);
    if (m_dropTarget.lock() == document) {
        m_dropTarget.reset();
        m_dropTargetAlreadyOpen = false;
    }
}

void LibraryDocumentController::closeDocument(const DocumentPtr& document, std::function<void()> completion) {
    if (!document)
        return;
    forget(document);
    emit documentsChanged();
    // For a document that is closed or closing, completion runs at once, without waiting for a
    // close in progress.
    if (document->isClosing() || document->isClosed()) {
        if (completion)
            completion();
        return;
    }
    QPointer<LibraryDocumentController> self(this);
    // The lambda holds the document, which keeps it alive until noteClosed has read its lost
    // changes. completion runs even if the controller is gone by then.
    document->close([self, document, completion = std::move(completion)] {
        if (self)
            self->noteClosed(document);
        if (completion)
            completion();
    });
}

void LibraryDocumentController::noteClosed(const DocumentPtr& document) {
    if (const auto& lost = document->changesLostAtClose())
        m_lostChanges << QStringLiteral("The changes to the library “%1” could not be saved: %2")
                             .arg(document->packagePath(),
                                  document::PackageDocument::saveFailureReason(*lost));
}

void LibraryDocumentController::askToSaveAllDocuments(std::function<void(bool quit)> answer) {
    std::vector<std::weak_ptr<document::LibraryDocument>> documents(m_documents.begin(), m_documents.end());
    askToSave(std::move(documents), std::move(answer));
}

// Asks one document at a time: the callback calls this method again with the rest. With three
// documents and a refusal at the second, answer(false) is called and the third is not asked. A
// document that has gone away meanwhile is skipped, and an empty list answers true.
void LibraryDocumentController::askToSave(std::vector<std::weak_ptr<document::LibraryDocument>> documents,
                                          std::function<void(bool)> answer) {
    while (!documents.empty() && !documents.front().lock())
        documents.erase(documents.begin());
    if (documents.empty()) {
        answer(true);
        return;
    }
    const auto document = documents.front().lock();
    documents.erase(documents.begin());
    QPointer<LibraryDocumentController> self(this);
    document->askToSaveBeforeClosing(
        [self, documents = std::move(documents), answer = std::move(answer)](bool close) mutable {
            if (!close || !self)
                answer(close);
            else
                self->askToSave(std::move(documents), std::move(answer));
        });
}

void LibraryDocumentController::closeAllDocuments(std::function<void()> completion) {
    m_closingAll = true;
    if (completion)
        m_allClosed.push_back(std::move(completion));
    // A copy, because forget() erases from m_documents during the loop.
    const auto open = m_documents;
    for (const auto& document : open) {
        forget(document);
        if (document->isClosed())
            continue;
        // Counted before close(), in case its callback runs at once. The count then returns to 0
        // inside the loop, but finishClosingAllIfDone still waits while m_documents holds others.
        // After the last one it finishes, and the call below the loop finds m_closingAll false.
        ++m_closingCount;
        QPointer<LibraryDocumentController> self(this);
        document->close([self, document] {
            if (!self)
                return;
            self->noteClosed(document);
            --self->m_closingCount;
            self->finishClosingAllIfDone();
        });
    }
    // Needed when there was nothing to close, since no callback would come.
    finishClosingAllIfDone();
}

void LibraryDocumentController::finishClosingAllIfDone() {
    if (!m_closingAll || m_closingCount > 0 || !m_opening.isEmpty() || !m_documents.empty())
        return;
    // The flag is reset and the list moved out before the calls, so a completion that calls
    // closeAllDocuments again starts a new round and does not change the list being walked.
    m_closingAll = false;
    auto completions = std::move(m_allClosed);
    m_allClosed.clear();
    for (auto& completion : completions)
        completion();
}

// Entries that are empty, repeated or no longer a library on disk are left out of the result. The
// stored list is not changed here, but noteNewRecentDocument writes the filtered list back.
QStringList LibraryDocumentController::recentDocumentPaths() const {
    QStringList paths;
    for (const QVariant& entry : UserDefaults::standard()->arrayForKey(defaults::recentDocumentsKey)) {
        const QString path = entry.toString();
        if (!path.isEmpty() && !paths.contains(path) && kindOfPath(path) == Kind::Library)
            paths << path;
        if (paths.size() == maximumRecentDocuments)
            break;
    }
    return paths;
}

void LibraryDocumentController::noteNewRecentDocument(const QString& path) {
    if (kindOfPath(path) != Kind::Library)
        return; // libraries only
    QStringList paths = recentDocumentPaths();
    const QString entry = canonical(path);
    // Removed before being put in front, so a library appears once: noting B in A, B, C gives B,
    // A, C.
    paths.removeAll(entry);
    paths.prepend(entry);
    while (paths.size() > maximumRecentDocuments)
        paths.removeLast();
    UserDefaults::standard()->setObject(paths, defaults::recentDocumentsKey);
}

void LibraryDocumentController::newDocument(QVariant) {
    if (auto made = openUntitledDocument(true); !made)
        emit openFailed(QString(), made.error().localizedDescription());
}

QFileDialog* LibraryDocumentController::openPanel() const {
    return m_openPanel.data();
}

void LibraryDocumentController::openDocumentPanel(QVariant) {
    // One panel at a time: a second Open raises it.
    if (m_openPanel) {
        m_openPanel->raise();
        m_openPanel->activateWindow();
        return;
    }
    // A library package is a folder: the dialog picks it as a whole without entering it. Opened
    // with open(), never exec(): the program goes on handling its events while the panel shows,
    // and the choice arrives as a signal.
    auto* dialog = new QFileDialog(nullptr, tr("Open"));
    dialog->setObjectName(QStringLiteral("openPanel"));
    // The test at the top relies on m_openPanel turning null when the dialog deletes itself on
    // closing.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setNameFilter(tr("Nightloom Libraries (*.%1)").arg(libraryExtension));
    connect(dialog, &QFileDialog::filesSelected, this, [this](const QStringList& paths) {
        for (const QString& path : paths)
            openDocument(path, true, [this, path](Expected<Opened> opened) {
                if (!opened)
                    emit openFailed(path, opened.error().localizedDescription());
            });
    });
    m_openPanel = dialog;
    dialog->open();
}

// Returning true keeps an event from the window; false lets it through. A window whose document
// has already left m_documents matches nothing in the loop and closes without a question.
bool LibraryDocumentController::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if (type == QEvent::Move || type == QEvent::Resize) {
        emit windowGeometryChanged();
        return false;
    }
    if (type != QEvent::Close)
        return false;
    for (const auto& document : m_documents) {
        auto* controller = windowControllerOf(document);
        if (!controller || controller->mainWindow() != watched)
            continue;
        if (document->showActiveTasksAlertIfNeeded()) {
            event->ignore();
            return true;
        }
        // Saved first; changes that cannot be saved ask, and the window stays until the answer.
        struct Asking {
            // Tells an answer given during the call from one that comes later. The first is stored
            // and decides this very close event. By the time of the second the event has been
            // refused and the window has stayed, so a late yes goes through closeDocument.
            bool inFilter = true;
            std::optional<bool> answer;
        };
        auto asking = std::make_shared<Asking>();
        QPointer<LibraryDocumentController> self(this);
        document->askToSaveBeforeClosing([asking, self, weak = std::weak_ptr(document)](bool close) {
            if (asking->inFilter) {
                asking->answer = close;
                return;
            }
            if (auto d = weak.lock(); d && close && self)
                self->closeDocument(d);
        });
        asking->inFilter = false;
        if (!asking->answer.value_or(false)) {
            event->ignore();
            return true;
        }
        // The window closes now; the document closes right after.
        QTimer::singleShot(0, this, [this, weak = std::weak_ptr(document)] {
            // Deferred to the event loop, because closeDocument erases from the m_documents being
            // walked here and the window is still handling its close event. With the controller as
            // context, the call is dropped if the controller is destroyed first.
            if (auto d = weak.lock())
                closeDocument(d);
        });
        break;
    }
    return false;
}

} // namespace nl::app
