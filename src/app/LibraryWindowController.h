#pragma once

// The library window: a QMainWindow built in code with the File, Edit, View, Window and Help menus
// (actions routed by name), a toolbar, and a split layout of sidebar, centre pane and inspectors.
//
// - LibraryWindowController owns the window state (persona, navigator type, view type, selected
//   folder, sort order, photometry probe); each setter posts its Did-change notification.
// - It owns the split layout (MainSplitViewController.h), the centre pane (CenterViewController.h)
//   and the empty-library view (EmptyLibraryViewController.h).
// - It owns the menu bar and the toolbar (LibraryWindowMenus.h) and forwards toolbar validation
//   to them.
// - The transfer-function, overlay and activity popovers are DetachablePopovers whose contents
//   come from the pane registry; the window keeps the ones the user detached. The integration
//   report is a window of its own.
// - The window takes dropped image files and folders and hands them to the registry's import
//   handler.
//
// Main thread only.

#include "app/CenterViewController.h"
#include "app/EmptyLibraryViewController.h"
#include "app/MainSplitViewController.h"
#include "app/Panes.h"
#include "document/LibraryDocumentWindowController.h"
#include "platform/graph/FetchRequest.h"
#include "widgets/NLAPopover.h"
#include "widgets/WindowController.h"

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <QMainWindow>
#include <QPointer>
#include <QTimer>

class QMimeData;
class QSplitter;
class QStackedWidget;
class QLineEdit;
class QLabel;

namespace nl {
class MOSourceFolder;
class MOTag;
class NLFAnalytics;
} // namespace nl

namespace nl::document {
class LibraryDocument;
class BackgroundService;
} // namespace nl::document

namespace nl::app {

class LibraryWindowController;
class LibraryWindowMenus;

class LibraryWindowController : public LibraryWindow, public LibraryDocumentWindowController {
    Q_OBJECT
public:
    // Makes its panes from `registry` and hands them `preferences` (null: none); both must
    // outlive the window.
    LibraryWindowController(const std::shared_ptr<document::LibraryDocument>& document,
                            const PaneRegistry& registry, const Preferences* preferences = nullptr);
    ~LibraryWindowController() override;

    // A factory for the document's options: windows whose panes come from `registry` and are
    // handed `preferences`.
    static WindowControllerFactory factory(const PaneRegistry& registry = PaneRegistry::shared(),
                                           const Preferences* preferences = nullptr);

    QMainWindow* mainWindow() const override { return m_window.data(); }
    std::shared_ptr<document::LibraryDocument> libraryDocument() const override { return m_document.lock(); }
    QString windowTitleForDocumentDisplayName(const QString& displayName) const;

    // ---- Window state ----
    Persona persona() const override { return m_persona; }
    void setPersona(Persona persona) override;
    NavigatorType navigatorType() const override { return m_navigatorType; }
    void setNavigatorType(NavigatorType type) override;
    ViewType viewType() const override { return m_viewType; }
    void setViewType(ViewType type) override;
    std::shared_ptr<MOFolder> selectedFolder() const override;
    void setSelectedFolder(std::shared_ptr<MOFolder> folder) override {
        m_selectedFolder = std::move(folder);
        emit restorableStateChanged();
    }
    // The tag and source folder selected in their navigators; a deleted one reads as null.
    std::shared_ptr<MOTag> selectedTag() const override;
    void setSelectedTag(std::shared_ptr<MOTag> tag) override {
        m_selectedTag = std::move(tag);
        emit restorableStateChanged();
    }
    std::shared_ptr<MOSourceFolder> selectedSourceFolder() const override;
    void setSelectedSourceFolder(std::shared_ptr<MOSourceFolder> folder) override {
        m_selectedSourceFolder = std::move(folder);
        emit restorableStateChanged();
    }
    // The order of the versions the browser shows, read by the canvas (any thread).
    std::vector<graph::SortDescriptor> sortDescriptors() const override;
    void setSortDescriptors(std::vector<graph::SortDescriptor> descriptors) override;
    const VersionOrder& versionOrder() const override { return m_versionOrder; }
    void setVersionOrder(VersionOrder order) override { m_versionOrder = std::move(order); }
    quint64 inspectorType() const override;
    QVariantMap probe() const override { return m_probe; }
    void setProbe(QVariantMap probe) override;
    Qt::KeyboardModifiers modifiers() const override;
    std::shared_ptr<NLFAnalytics> analyticsClient() const override;

    // Applied to the window and to its report and popover windows.
    void applyAppearance(Appearance appearance);
    Appearance appearance() const { return m_appearance; }
    // The canvas is hidden in the gallery and no canvas window is open (YES without a gallery).
    bool isHiddenCanvas() const override;
    // Applies the preference "Appearance" when it differs from the window's; runs when the window
    // is made and after every change of that preference (the preferences' change signal).
    void updateAppearance();

    // ---- Children ----
    MainSplitViewController* mainSplitViewController() const { return m_split; }
    CenterViewController* centerViewController() const { return m_center; }
    EmptyLibraryViewController* emptyLibraryViewController() const { return m_empty; }
    ViewController* sidebarViewController() const { return m_sidebar; }
    QWidget* sidebarView() const override { return m_sidebar ? m_sidebar->view() : nullptr; }
    ViewController* inspectorsViewController() const { return m_inspectors; }
    // The menu bar and the toolbar with its search field.
    LibraryWindowMenus* menus() const { return m_menus.get(); }
    QLineEdit* searchField() const override;
    // Found in the tree: the last match among the descendants of the first registered controller
    // that has one (null when none).
    GalleryPane* galleryViewController() const override;
    CanvasPane* canvasViewController() const override;
    BrowserPane* browserViewController() const override;
    SmartAlbumPane* smartAlbumViewController() const override;

    // ---- Popovers and the report window ----
    // The popover of Pane::TransferFunction, Pane::Overlay or Pane::Activity (made on first use).
    DetachablePopover* popover(Pane pane);
    DetachablePopover* detachedSTFPopover() const { return m_detached[0]; }
    DetachablePopover* detachedOverlayPopover() const { return m_detached[1]; }
    DetachablePopover* detachedActivityPopover() const { return m_detached[2]; }
    QWidget* reportWindow() const { return m_reportWindow; }
    ViewController* reportViewController() const { return m_report; }
    Q_INVOKABLE void showSTFPopover(QVariant sender);
    Q_INVOKABLE void showOverlayPopover(QVariant sender);
    Q_INVOKABLE void showActivityPopover(QVariant sender);
    Q_INVOKABLE void showReport(QVariant sender);

    // ---- Dropped files ----
    // Whether a drag carries at least one local folder (not a package) or readable image file.
    static bool canAcceptDrop(const QMimeData* data);
    // Keeps the folders and readable images and hands them to `importDropped` with the drop's
    // import options; false when nothing was kept or nothing imports.
    bool performDrop(const QList<QUrl>& urls);
    // Imports dropped files and folders with the import options ("add", "recursive", "watch",
    // "stack", "attach", "directoryURL"); true when an import started. The document's import
    // service unless replaced.
    std::function<bool(const QList<QUrl>& urls, const QVariantMap& options)> importDropped;
    static bool isFolderDrop(const QString& path);
    static bool isImageDrop(const QString& path);
    // The deepest folder that holds every path (compared by whole path components).
    static QString commonDirectory(const QStringList& paths);

    // ---- Commands ----
    Q_INVOKABLE void togglePersona(QVariant sender);
    Q_INVOKABLE void toggleViewType(QVariant sender);
    Q_INVOKABLE void undo(QVariant sender);
    Q_INVOKABLE void redo(QVariant sender);
    Q_INVOKABLE void performClose(QVariant sender);
    Q_INVOKABLE void performMiniaturize(QVariant sender);
    Q_INVOKABLE void terminate(QVariant sender);
    Q_INVOKABLE void searchImagesFilter(QVariant sender);
    int searchFilter() const override;
    bool validateAction(const QByteArray& name, QObject* item) override;
    // Validates the toolbar's items (after state changes and the document's debounced request).
    void validateToolbar() override;
    // The modifier keys held while a command runs (the keyboard's unless replaced).
    std::function<Qt::KeyboardModifiers()> keyboardModifiers;
    // Quitting: the hook called when no alert stopped it (the application's quit by default).
    std::function<void()> terminateHook;
    // Where the commands record their usage events (the shared client unless replaced).
    std::shared_ptr<NLFAnalytics> analytics;

    // ---- The document's seam ----
    void validateVisibleToolbarItems() override { validateToolbar(); }
    void* sheetWindow() const override { return m_window.data(); }
    bool firstResponderIsEditableText() const override;
    bool insertTextInFirstResponder(const QString& text) override;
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
    void buildReportWindow();
    void togglePopover(int index, const QByteArray& actionName, const QVariant& sender);
    void applyAppearanceTo(QWidget* window) const;
    void searchTextChanged(const QString& text);
    void track(const QString& category, const QString& action,
               std::optional<qint64> value = std::nullopt) const;
    template <class T>
    T* findInTree() const;
    void initDefaultState();

    void stopObservingDefaults();

    std::weak_ptr<document::LibraryDocument> m_document;
    const PaneRegistry& m_registry;
    const Preferences* m_preferences = nullptr;
    QPointer<QMainWindow> m_window;
    QMetaObject::Connection m_preferencesConnection; // follows "Appearance"
    Persona m_persona = Persona::Library;
    NavigatorType m_navigatorType = NavigatorType::Library;
    ViewType m_viewType = ViewType::Grid;
    Appearance m_appearance = Appearance::System;
    std::shared_ptr<MOFolder> m_selectedFolder;
    std::shared_ptr<MOTag> m_selectedTag;
    std::shared_ptr<MOSourceFolder> m_selectedSourceFolder;
    mutable std::mutex m_sortMutex;
    std::vector<graph::SortDescriptor> m_sortDescriptors;
    VersionOrder m_versionOrder;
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
    std::unique_ptr<LibraryWindowMenus> m_menus;
    std::array<std::unique_ptr<DetachablePopover>, 3> m_popovers;
    std::array<QPointer<DetachablePopover>, 3> m_detached;
    QPointer<QWidget> m_reportWindow;
    ViewController* m_report = nullptr;
    bool m_closing = false;
    bool m_searching = false; // the search field holds text
};

} // namespace nl::app
