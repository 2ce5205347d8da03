#pragma once

// The application's one document controller: what opening a path means and which libraries are
// open. A library package opens as a library (a second opening only shows its window); a folder
// becomes a new untitled library into which the folder is imported and watched; an image file is
// imported into one shared library (the drop target, while "kImageLibrary" is on) or into a new
// library of its own. New and untitled libraries are saved at once into the application's data
// folder ("Untitled Libraries"), so nothing is lost before the user names them. The recent list
// holds libraries only (at most 10; missing ones are dropped when it is read).
//
// Seams: the background services of each document (activity list, import) are added by
// `configureOptions`; folder and image imports go through `importFolder` and `importImage`
// (until an import service is installed they report that importing is not available).
//
// Main thread only.

#include "document/LibraryDocument.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QStringList>

class QFileDialog;
class QMainWindow;

namespace nl::app {

class LibraryWindowController;

class LibraryDocumentController : public QObject {
    Q_OBJECT
public:
    using DocumentPtr = std::shared_ptr<document::LibraryDocument>;
    // An opened document, and whether it was open already (a library opened again, or the shared
    // library an image went into).
    struct Opened {
        DocumentPtr document;
        bool alreadyOpen = false;
    };
    using OpenCompletion = std::function<void(Expected<Opened> opened)>;
    enum class Kind { Library, Folder, Image, Other };

    explicit LibraryDocumentController(QObject* parent = nullptr);
    ~LibraryDocumentController() override;

    // The controller made first (the application's); null before.
    static LibraryDocumentController* shared();

    // What a path is: a library package (a folder named *.nllibrary or holding "StoreContent"),
    // another folder, a readable image file, or anything else.
    static Kind kindOfPath(const QString& path);
    static inline const QString libraryExtension = QStringLiteral("nllibrary");

    // ---- Seams ----
    // Called on every document's options before it is made or opened.
    std::function<void(document::LibraryDocument::Options&)> configureOptions;
    // Imports a folder into a library (recursively, watched, with attachments, without albums).
    std::function<void(const DocumentPtr&, const QString& folder, bool watch, bool recursive)> importFolder;
    // Imports one image into a library; answers nothing when it went in, or the error.
    std::function<Expected<void>(const DocumentPtr&, const QString& image)> importImage;
    // Where untitled libraries go (AppDataLocation/"Untitled Libraries" when empty).
    QString untitledFolder;

    // ---- Opening ----
    // Opens the path; the completion runs on the main thread once the document is open (or not).
    void openDocument(const QString& path, bool display, OpenCompletion completion = {});
    // A new, empty library, saved at once; shown when `display`.
    [[nodiscard]] Expected<DocumentPtr> openUntitledDocument(bool display);
    // The open document whose package is `path`, or null.
    DocumentPtr documentForPath(const QString& path) const;
    const std::vector<DocumentPtr>& documents() const { return m_documents; }
    LibraryWindowController* windowControllerOf(const DocumentPtr& document) const;
    DocumentPtr dropTargetDocument() const { return m_dropTarget.lock(); }
    bool dropTargetDocumentAlreadyOpen() const { return m_dropTargetAlreadyOpen; }

    // ---- Closing ----
    // Closes the document (saving it) and forgets it; the completion runs when it is closed.
    void closeDocument(const DocumentPtr& document, std::function<void()> completion = {});
    // Quitting: saves and closes every document, and every one still being read once it is
    // read; the completion runs on the main thread when none is left. Nothing waits here in
    // an event loop of its own: the caller's loop goes on until the completion ends it.
    void closeAllDocuments(std::function<void()> completion);
    // Before quitting: every open library saves, and one whose changes cannot be saved asks
    // (LibraryDocument::askToSaveBeforeClosing), one after the other; NO as soon as one answers
    // Cancel. Closing a window asks the same of its library.
    void askToSaveAllDocuments(std::function<void(bool quit)> answer);
    // A line for each library closed with changes it could not save (what and why).
    const QStringList& changesLostAtClose() const { return m_lostChanges; }

    // ---- Recent libraries ----
    QStringList recentDocumentPaths() const;
    void noteNewRecentDocument(const QString& path);
    static constexpr int maximumRecentDocuments = 10;

    // ---- Commands (File menu, welcome window) ----
    Q_INVOKABLE void newDocument(QVariant sender);
    // The Open panel, shown without a loop of its own; the chosen libraries open when it is
    // accepted (a second call raises the one shown).
    Q_INVOKABLE void openDocumentPanel(QVariant sender);
    // The Open panel while it shows, else null.
    QFileDialog* openPanel() const;

signals:
    // A document was opened and shown, or a window closed (restoration listens).
    void documentsChanged();
    void windowGeometryChanged();
    // An opening failed: the error is for the user.
    void openFailed(const QString& path, const QString& message);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    document::LibraryDocument::Options makeOptions();
    void adopt(const DocumentPtr& document, bool display);
    void openLibrary(const QString& path, bool display, OpenCompletion completion);
    void openFolder(const QString& path, bool display, OpenCompletion completion);
    void openImage(const QString& path, bool display, OpenCompletion completion);
    QString untitledPath();
    void forget(const DocumentPtr& document);
    void finishClosingAllIfDone();

    std::vector<DocumentPtr> m_documents;
    QStringList m_opening; // packages being read
    std::weak_ptr<document::LibraryDocument> m_dropTarget;
    bool m_dropTargetAlreadyOpen = false;
    QPointer<QFileDialog> m_openPanel;
    // Quitting: documents still closing, and what runs once none is left.
    bool m_closingAll = false;
    int m_closingCount = 0;
    std::vector<std::function<void()>> m_allClosed;
    QStringList m_lostChanges;
    // Records what a closed document could not save.
    void noteClosed(const DocumentPtr& document);
    void askToSave(std::vector<std::weak_ptr<document::LibraryDocument>> documents,
                   std::function<void(bool)> answer);
};

} // namespace nl::app
