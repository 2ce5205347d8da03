#pragma once

// The centre pane's gallery: the smart-album editor (from the pane registry, shown by
// showSmartAlbum) above the canvas (Pane::Canvas from the registry, shown by showCanvas) above the
// browser. All three are its child controllers, so the window finds them in its tree. It forwards
// the window's view type to the browser. Main thread.

#include "app/Panes.h"

#include <memory>

class QSplitter;

namespace nl::document {
class LibraryDocument;
}

namespace nl::browser {

class BrowserController;

class GalleryController : public app::GalleryPane {
    Q_OBJECT
public:
    explicit GalleryController(const std::shared_ptr<document::LibraryDocument>& document,
                               const app::PaneRegistry& registry = app::PaneRegistry::shared());
    ~GalleryController() override;

    BrowserController* browser() const { return m_browser; }
    ViewController* smartAlbumEditor() const { return m_editor; }
    ViewController* canvas() const { return m_canvas; }

    bool isHiddenCanvasWindow() const override { return true; }
    bool isHiddenCanvas() const override;
    void showCanvas(bool canvas, bool browser) override;
    void setViewType(app::ViewType viewType) override;
    void showSmartAlbum() override;
    void hideSmartAlbum() override;
    bool isSmartAlbumShown() const;

private:
    BrowserController* m_browser = nullptr;
    ViewController* m_editor = nullptr;
    ViewController* m_canvas = nullptr;
};

} // namespace nl::browser
