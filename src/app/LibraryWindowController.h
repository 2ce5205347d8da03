#pragma once

// The library window: a QMainWindow built in code with the File, Edit, View, Window and Help menus
// (actions routed by name), a toolbar, and a split layout of sidebar, centre pane and inspectors.
//
// - LibraryWindowController owns the window state (persona, navigator type, view type, selected
//   folder, sort order, photometry probe); each setter posts its Did-change notification.
// - MainSplitViewController keeps the pane widths and the inspectors' collapse state in the
//   window's restorable state; the persona collapses and expands the sidebar.
// - CenterViewController switches its QStackedWidget between the empty-library view, the gallery
//   and the archive search by persona and library emptiness (again after each folder update).
// - EmptyLibraryViewController animates its indicators while the import or download service works
//   (a 1 s timer; tests call tick()).
//
// Main thread only.

#include "app/Panes.h"
#include "app/ToolbarItems.h"
#include "document/LibraryDocumentWindowController.h"
#include "widgets/WindowController.h"

#include <QMainWindow>
#include <QPointer>
#include <QTimer>

class QProgressBar;
class QSplitter;
class QStackedWidget;
class QToolBar;
class QLineEdit;
class QLabel;

namespace nl::document {
class LibraryDocument;
class BackgroundService;
} // namespace nl::document

namespace nl::app {

class LibraryWindowController;

class MainSplitViewController : public ViewController {
    Q_OBJECT
public:
    MainSplitViewController(ViewController* sidebar, ViewController* center, ViewController* inspectors);
    QSplitter* splitter() const;
    bool isSidebarCollapsed() const;
    bool isInspectorsCollapsed() const;
    void setSidebarCollapsed(bool collapsed);
    void setInspectorsCollapsed(bool collapsed);
    void showSidebar() { setSidebarCollapsed(false); }
    void showInspectors() { setInspectorsCollapsed(false); }
    Q_INVOKABLE void toggleInspectors(QVariant sender);
    bool validateAction(const QByteArray& name, QObject* item) override;
    const QVariantMap& stateDictionary() const { return m_state; }

protected:
    void encodeOwnState(QVariantMap& coder) const override;
    void restoreOwnState(const QVariantMap& coder) override;

private:
    void initDefaultState();
    int paneWidth(int index) const;
    void placeDivider(int index, int position);

    mutable QVariantMap m_state;
    QList<int> m_lastSizes; // widths before a collapse, to expand to
};

class EmptyLibraryViewController : public ViewController {
    Q_OBJECT
public:
    EmptyLibraryViewController();
    // The services it watches (null: idle).
    void setServices(std::shared_ptr<document::BackgroundService> import,
                     std::shared_ptr<document::BackgroundService> download);
    void viewWillAppear();
    void viewWillDisappear();
    // One timer step.
    void tick();
    bool isRunning() const { return m_running; }
    bool timerActive() const { return m_timer.isActive(); }
    QProgressBar* bar() const { return m_bar; }
    QProgressBar* spinner() const { return m_spinner; }

private:
    void stopIndicators();
    QTimer m_timer;
    bool m_running = false;
    QProgressBar* m_spinner = nullptr;
    QProgressBar* m_bar = nullptr;
    std::shared_ptr<document::BackgroundService> m_import;
    std::shared_ptr<document::BackgroundService> m_download;
};

class CenterViewController : public ViewController {
    Q_OBJECT
public:
    enum Container { EmptyLibrary = 0, Gallery = 1, ArchiveSearch = 2 };
    CenterViewController(LibraryWindowController* window, EmptyLibraryViewController* empty, ViewController* gallery,
                         ViewController* archive);
    QStackedWidget* stack() const;
    Container visibleContainer() const;
    void setPersona(int persona);
    void setViewType(int viewType);
    // No version in the document's main context (the test hook replaces the count).
    bool isEmptyLibrary() const;
    std::function<bool()> emptinessForTesting;
    void removeObservers() override;
    void observe();

private:
    void showContainer(Container container);
    LibraryWindowController* m_window;
    EmptyLibraryViewController* m_empty;
    bool m_observing = false;
};

class LibraryWindowController : public WindowController, public LibraryDocumentWindowController {
    Q_OBJECT
public:
    explicit LibraryWindowController(const std::shared_ptr<document::LibraryDocument>& document);
    ~LibraryWindowController() override;

    // A factory for the document's options.
    static WindowControllerFactory factory();
    // Set once at start when the application runs in alternate mode.
    static void setAlternateLaunch(bool alternate);

    QMainWindow* mainWindow() const { return m_window.data(); }
    std::shared_ptr<document::LibraryDocument> libraryDocument() const { return m_document.lock(); }
    QString windowTitleForDocumentDisplayName(const QString& displayName) const;

    // ---- Window state ----
    int persona() const override { return m_persona; }
    void setPersona(int persona);
    int navigatorType() const { return m_navigatorType; }
    void setNavigatorType(int type);
    int viewType() const { return m_viewType; }
    void setViewType(int type);
    std::shared_ptr<MOFolder> selectedFolder() const override;
    void setSelectedFolder(std::shared_ptr<MOFolder> folder) { m_selectedFolder = std::move(folder); }
    QVariantMap probe() const { return m_probe; }
    void setProbe(QVariantMap probe) { m_probe = std::move(probe); }

    // Appearance: 0 the system's, 1 light, 2 dark (other values change nothing).
    void applyAppearance(int appearance);
    int appearance() const { return m_appearance; }

    // ---- Children ----
    MainSplitViewController* mainSplitViewController() const { return m_split; }
    CenterViewController* centerViewController() const { return m_center; }
    EmptyLibraryViewController* emptyLibraryViewController() const { return m_empty; }
    ViewController* sidebarViewController() const { return m_sidebar; }
    ViewController* inspectorsViewController() const { return m_inspectors; }
    QToolBar* toolbar() const { return m_toolbar; }
    QLineEdit* searchField() const { return m_search; }

    // ---- Commands ----
    Q_INVOKABLE void togglePersona(QVariant sender);
    Q_INVOKABLE void toggleViewType(QVariant sender);
    Q_INVOKABLE void undo(QVariant sender);
    Q_INVOKABLE void redo(QVariant sender);
    Q_INVOKABLE void performClose(QVariant sender);
    Q_INVOKABLE void performMiniaturize(QVariant sender);
    Q_INVOKABLE void terminate(QVariant sender);
    Q_INVOKABLE void stopTasks(QVariant sender);
    Q_INVOKABLE void searchImagesFilter(QVariant sender);
    // The snapshot the toolbar items validate against.
    ToolbarWindowState toolbarWindowState() const;
    int searchFilter() const { return m_searchFilter; }
    bool validateAction(const QByteArray& name, QObject* item) override;
    // Validates the toolbar's items (after state changes and the document's debounced request).
    void validateToolbar();
    // The modifier keys held while a command runs (the keyboard's unless replaced).
    std::function<Qt::KeyboardModifiers()> keyboardModifiers;
    // Quitting: the hook called when no alert stopped it (the application's quit by default).
    std::function<void()> terminateHook;

    // ---- The document's seam ----
    void validateVisibleToolbarItems() override { validateToolbar(); }
    void* sheetWindow() const override { return m_window.data(); }
    bool firstResponderIsEditableText() const override;
    void showWindow() override;
    void hideWindow() override;
    void closeWindow() override;
    void encodeRestorableState(QVariantMap& coder) const override;
    void restoreState(const QVariantMap& coder) override;

    // The whole window's state (every controller, then this one).
    QVariantMap restorableState() const;
    void windowWillClose() override;

protected:
    void encodeOwnState(QVariantMap& coder) const override;
    void restoreOwnState(const QVariantMap& coder) override;

private:
    void buildMenus();
    void buildToolbar();
    void initDefaultState();
    QAction* addRouted(QMenu* menu, const QString& text, const QByteArray& name, int tag = -1,
                       const QKeySequence& shortcut = {});

    std::weak_ptr<document::LibraryDocument> m_document;
    QPointer<QMainWindow> m_window;
    int m_persona = 1;
    int m_navigatorType = 0;
    int m_viewType = 0;
    int m_appearance = 0;
    std::shared_ptr<MOFolder> m_selectedFolder;
    QVariantMap m_probe;
    mutable QVariantMap m_state;
    MainSplitViewController* m_split = nullptr;
    CenterViewController* m_center = nullptr;
    EmptyLibraryViewController* m_empty = nullptr;
    ViewController* m_sidebar = nullptr;
    ViewController* m_inspectors = nullptr;
    ViewController* m_gallery = nullptr;
    ViewController* m_archive = nullptr;
    ViewController* m_export = nullptr;
    std::vector<std::unique_ptr<ViewController>> m_owned;
    QToolBar* m_toolbar = nullptr;
    QLineEdit* m_search = nullptr;
    bool m_closing = false;
    int m_searchFilter = 0;
    QString m_searchFilterTitle;
};

} // namespace nl::app
