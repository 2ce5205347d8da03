#pragma once

// The centre pane's gallery: three parts from top to bottom, each in a container of its own, the
// smart-album editor (Pane::SmartAlbumEditor from the registry), the canvas (Pane::Canvas) and
// the browser, with a separator line under the editor (shown with it) and one between canvas and
// browser (shown only when both are). All three are its child controllers, so the window finds
// them in its tree. It forwards the view type to the browser and moves the canvas view into a
// separate canvas window (CanvasWindow.h) and back: docked (the canvas view in its container, no
// window) or windowed (the canvas view in the window); only openCanvasWindow moves between the
// two, and the container's visibility stays under showCanvas in both. Main thread.

#include "app/Panes.h"
#include "browser/CanvasWindow.h"

#include <memory>

#include <QPointer>

class QFrame;

namespace nl::document {
class LibraryDocument;
}

namespace nl::browser {

class BrowserController;

class GalleryViewController : public app::GalleryPane {
    Q_OBJECT
public:
    // The editor and canvas come from the context's registry (placeholders without one).
    explicit GalleryViewController(const app::PaneContext& context);
    ~GalleryViewController() override;

    BrowserController* browser() const { return m_browser; }
    ViewController* smartAlbumEditor() const { return m_editor; }
    ViewController* canvas() const { return m_canvas; }
    QWidget* smartAlbumContainerView() const { return m_smartAlbumContainer; }
    QWidget* canvasContainerView() const { return m_canvasContainer; }
    QWidget* browserContainerView() const { return m_browserContainer; }
    QFrame* horizontalLine1() const { return m_line1; }
    QFrame* horizontalLine2() const { return m_line2; }
    // The separate canvas window while it is open (null when docked).
    CanvasWindow* canvasWindow() const { return m_canvasWindow; }

    // No canvas window is open.
    bool isHiddenCanvasWindow() const override { return !m_canvasWindow; }
    // The canvas is visible nowhere: its container is hidden and no canvas window is open.
    bool isHiddenCanvas() const override;
    bool isHiddenBrowser() const;
    // Hides the canvas container unless `canvas`, the browser container unless `browser`, and
    // the line between them unless both show.
    void showCanvas(bool canvas, bool browser) override;
    // 0 grid, 1 list, 2 strip: the browser's.
    int viewType() const;
    void setViewType(app::ViewType viewType) override;
    void showSmartAlbum() override;
    void hideSmartAlbum() override;
    bool isSmartAlbumShown() const;

    // Opens the canvas window with the canvas view, or docks the view and closes the window.
    // Usage event "Window" / "Open Canvas In Window", 1 opening and 0 closing.
    Q_INVOKABLE void openCanvasWindow(QVariant sender);
    // "openCanvasWindow": a menu item is titled after the state; enabled only in the library
    // persona. Every other action is enabled.
    bool validateAction(const QByteArray& name, QObject* item) override;
    void removeObservers() override;

private:
    void openWindow();
    void closeWindow();
    // The canvas view: the container's first child widget, or the window's while it is open.
    QWidget* canvasView() const;
    void track(std::int64_t value) const;

    std::weak_ptr<document::LibraryDocument> m_document;
    BrowserController* m_browser = nullptr;
    ViewController* m_editor = nullptr;
    ViewController* m_canvas = nullptr;
    QWidget* m_smartAlbumContainer = nullptr;
    QWidget* m_canvasContainer = nullptr;
    QWidget* m_browserContainer = nullptr;
    QFrame* m_line1 = nullptr;
    QFrame* m_line2 = nullptr;
    QPointer<CanvasWindow> m_canvasWindow;
};

} // namespace nl::browser
