#pragma once

// The canvas of printed and PDF pages: a canvas view controller of its own that belongs to no
// window, made with the on-screen canvas's settings, inversion, overlay switches (the kinds of
// catalog objects shown among them), magnitude limits and loaded catalog objects (shared, not
// copied and never looked up again, so every page's symbols are those of the field the on-screen
// canvas shows). Scale bar and grid intervals are chosen in points, not in screen
// pixels. It shows the image handed with each version, else reads the render engine's without
// waiting.
//
// Main thread only.

#include <memory>

#include <QSize>

class QPainter;
class QRectF;

namespace nl {
class MOImage;
class MOVersion;
namespace app {
class CanvasPane;
}
namespace document {
class LibraryDocument;
}
} // namespace nl

namespace nl::canvas {

class CanvasViewController;

class PrintCanvas {
public:
    // `onScreen` (may be null, or a canvas pane of another kind) gives what the canvas copies.
    PrintCanvas(const std::shared_ptr<document::LibraryDocument>& document, const app::CanvasPane* onScreen);
    ~PrintCanvas();
    PrintCanvas(const PrintCanvas&) = delete;
    PrintCanvas& operator=(const PrintCanvas&) = delete;

    // Shows the version and answers the size of its picture in pixels, the rendered picture as the
    // canvas shows it (a cropped or turned picture is not its canvas); empty when the version
    // cannot be shown. A page lays out its picture with this size. `image` is the version's
    // rendered image obtained by the caller, shown as it is; without one the render engine's is
    // read without waiting (kept only for the window's shown version).
    QSize show(const std::shared_ptr<MOVersion>& version, std::shared_ptr<MOImage> image = nullptr);
    // Draws the shown version's display image with the overlays into `rect` of the painter
    // (CanvasViewController::renderForPrint); nothing when none is shown.
    void draw(QPainter& painter, const QRectF& rect);
    // Shows nothing, and lets go of the picture shown.
    void clear();
    // Both: shows the version and draws it into `rect`.
    void draw(QPainter& painter, const std::shared_ptr<MOVersion>& version, const QRectF& rect);

    // The canvas itself.
    const CanvasViewController& controller() const { return *m_canvas; }

private:
    std::unique_ptr<CanvasViewController> m_canvas;
    bool m_shown = false; // a version is shown with its display
};

} // namespace nl::canvas
