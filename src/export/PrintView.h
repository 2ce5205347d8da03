#pragma once

// The printed pages of versions, one page per version in the order given: the name in a light
// band at the top, the rendered image with the on-screen canvas's overlays fitted below it in a
// thin frame, then two columns of label/value lines (metadata on the left, the astrometric
// summary on the right) and the note (document/VersionTextBlocks.h). The same pages go to a
// printer and to a PDF file.
//
// `layoutPage` is the page arithmetic alone, in points with the origin at the paper's top-left
// corner. `PrintView` draws with one print canvas for all pages (canvas/PrintCanvas.h), made like
// the on-screen canvas (so every page's symbols are those of the field the on-screen canvas
// shows). The print commands draw the pages one at a time, each with the image obtained for it
// (begin, printPage, end), so that no more than one page's picture is held; print() draws every
// page with the images the render engine holds. Main thread only.

#include "platform/Error.h"

#include <memory>
#include <optional>
#include <vector>

#include <QMarginsF>
#include <QRectF>
#include <QSize>
#include <QSizeF>

class QPageLayout;
class QPagedPaintDevice;
class QPainter;
class QTextDocument;

namespace nl {
namespace app {
class CanvasPane;
}
namespace canvas {
class PrintCanvas;
}
class MOImage;
class MOVersion;
namespace document {
class LibraryDocument;
}
} // namespace nl

namespace nl::exporting {

// The image size scaled by the smaller of the two ratios available / image (above 1 for a small
// image). Empty when either size has a side of 0 or less.
QSizeF optimalImageSize(const QSizeF& image, const QSizeF& available);

// Cuts a laid-out text taller than `height` after its last line that fits whole and ends that
// line with an ellipsis ("…"); a text that fits is left as it is.
void truncateText(QTextDocument& text, double height);

// The measured heights of a page's text blocks (0 for a block that is absent).
struct PageBlocks {
    double name = 0;
    double meta = 0;
    double wcs = 0;
    double note = 0;
};

struct PageLayout {
    QSizeF pageSize;  // the paper less its margins
    QRectF nameRect;  // at the top margin, as wide as the page
    QRectF bandRect;  // the light band: the name's rectangle grown by 1 pt
    QRectF imageRect; // centred 15 pt below the name; empty when no image fits
    QRectF frameRect; // the image grown by 1 pt; empty without an image
    QRectF metaRect;  // below the frame, the left half
    QRectF wcsRect;   // beside it, the right half
    QRectF noteRect;  // 10 pt below the lower column, as wide as the page; empty when it has no room
};

// Where everything goes on a page of the paper with its margins, for an image of the canvas size.
// When the room left for the image is below 100 pt and the image would need more, the note's
// room goes to the image.
PageLayout layoutPage(const QSizeF& paper, const QMarginsF& margins, const QSize& canvasSize,
                      const PageBlocks& blocks);

class PrintView {
public:
    // `onScreen` (may be null) gives the canvas settings, overlays and catalog objects.
    PrintView(const std::shared_ptr<document::LibraryDocument>& document, const app::CanvasPane* onScreen,
              std::vector<std::shared_ptr<MOVersion>> versions);
    ~PrintView();
    PrintView(const PrintView&) = delete;
    PrintView& operator=(const PrintView&) = delete;

    const std::vector<std::shared_ptr<MOVersion>>& versions() const { return m_versions; }
    int pageCount() const { return int(m_versions.size()); }
    const canvas::PrintCanvas& printCanvas() const { return *m_canvas; }

    // Every page of versions(), into the printer or PDF writer, with its page layout and the
    // image the render engine holds now; fails when the device cannot be painted on.
    [[nodiscard]] Expected<void> print(QPagedPaintDevice& device);

    // Pages one at a time into the device (which must outlive end()): begin(), then one
    // printPage() per page in order, each with its version's rendered image (not kept once the
    // page is drawn), then end(). After a failure the caller drops what the device holds.
    [[nodiscard]] Expected<void> begin(QPagedPaintDevice& device);
    [[nodiscard]] Expected<void> printPage(const std::shared_ptr<MOVersion>& version,
                                           std::shared_ptr<MOImage> image);
    [[nodiscard]] Expected<void> end();
    int pagesPrinted() const { return m_printed; }

    // One page with the painter in points, its origin at the paper's top-left corner: the
    // version's with the image given, else with the one the render engine holds.
    void drawPage(QPainter& painter, const QPageLayout& pageLayout, int index);
    void drawPage(QPainter& painter, const QPageLayout& pageLayout, const std::shared_ptr<MOVersion>& version,
                  std::shared_ptr<MOImage> image = nullptr);

private:
    std::weak_ptr<document::LibraryDocument> m_document;
    std::unique_ptr<canvas::PrintCanvas> m_canvas;
    std::vector<std::shared_ptr<MOVersion>> m_versions;
    std::unique_ptr<QPainter> m_painter; // from begin() to end()
    QPagedPaintDevice* m_device = nullptr;
    int m_printed = 0;
};

} // namespace nl::exporting
