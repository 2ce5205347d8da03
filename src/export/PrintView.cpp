/*
 * Prints versions one to a page: the name on a grey band, the picture, two text columns below it
 * and a note if there is room. begin, printPage and end must run in that order around one painter;
 * print does so for the versions given to the constructor. For each page drawPage measures the
 * texts, has the canvas show the version, lets layoutPage work out the rectangles and then draws
 * into them. Layout is in points from the paper's top-left corner, and printPage sets up the
 * painter's scale and origin to match.
 */
#include "export/PrintView.h"

#include "canvas/PrintCanvas.h"
#include "document/LibraryDocument.h"
#include "document/VersionTextBlocks.h"
#include "model/MOVersion.h"
#include "widgets/RichTextDocument.h"

#include <algorithm>
#include <cmath>

#include <QAbstractTextDocumentLayout>
#include <QGuiApplication>
#include <QImage>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

namespace nl::exporting {

namespace {

constexpr double kNameGap = 15;    // between the name and the image
constexpr double kNoteGap = 10;    // between the columns and the note
constexpr double kLeastRoom = 100; // below this, the image takes the note's room
const QColor kBandColor = QColor::fromRgbF(0.94, 0.94, 0.94);

// A paint device of 72 dots per inch: text laid out on it measures in points.
QPaintDevice* pointDevice() {
    // 72 dots per inch are 2834.6 per metre, rounded to 2835, which Qt turns back into 72. The
    // image is static because the layouts of all PageText documents keep a pointer to it.
    static QImage device = [] {
        QImage image(1, 1, QImage::Format_ARGB32);
        image.setDotsPerMeterX(qRound(72 / 0.0254));
        image.setDotsPerMeterY(qRound(72 / 0.0254));
        return image;
    }();
    return &device;
}

// A text block laid out at a width, measured in points.
class PageText {
public:
    PageText(const AttributedString& text, double width) {
        m_document.documentLayout()->setPaintDevice(pointDevice());
        m_document.setDocumentMargin(0);
        QTextOption option = m_document.defaultTextOption();
        // The layout scales tab distances by the device's resolution over the screen's.
        const QScreen* screen = QGuiApplication::primaryScreen();
        const double screenDpi = screen ? qRound(screen->logicalDotsPerInchY()) : 100.0;
        // For example, an interval of 30 points on a 96 dpi screen is set as 30 × 96 / 72 = 40,
        // which the layout scales by 72 / 96 back to 30.
        option.setTabStopDistance(document::textBlockTabInterval * screenDpi / pointDevice()->logicalDpiY());
        m_document.setDefaultTextOption(option);
        rich_text_document::setContent(m_document, text);
        // The weights the rich text leaves out (the light labels).
        for (const AttributeRun& run : text.runs())
            if (const int weight = run.attributes.value(document::fontWeightAttribute).toInt(); weight > 0) {
                // The run's offsets serve directly as document positions, which holds only while
                // the document has the same characters at the same places as the attributed text.
                QTextCursor cursor(&m_document);
                cursor.setPosition(int(run.start));
                cursor.setPosition(int(run.start + run.length), QTextCursor::KeepAnchor);
                QTextCharFormat format;
                format.setFontWeight(weight);
                // Merging changes the weight alone and leaves the run's other formatting as it
                // was.
                cursor.mergeCharFormat(format);
            }
        // Qt takes a negative width to mean no wrapping, so margins wider than the paper must not
        // let one through.
        m_document.setTextWidth(std::max(width, 1.0));
    }
    double height() const { return m_document.size().height(); }
    // Into `rect`; a text taller than it ends at its last line that fits, with an ellipsis.
    void draw(QPainter& painter, const QRectF& rect) {
        if (rect.height() <= 0 || rect.width() <= 0)
            return;
        // This cuts the document itself, so height() gives the full height only before drawing.
        truncateText(m_document, rect.height());
        painter.save();
        painter.translate(rect.topLeft());
        const QRectF clip(0, 0, rect.width(), rect.height());
        // Intersecting keeps a clip the painter already has.
        painter.setClipRect(clip, Qt::IntersectClip);
        m_document.drawContents(&painter, clip);
        painter.restore();
    }

private:
    QTextDocument m_document;
};

} // namespace

void truncateText(QTextDocument& text, double height) {
    if (text.size().height() <= height)
        return;
    // The end of the last line whose bottom lies within the height.
    int end = 0;
    for (QTextBlock block = text.begin(); block.isValid(); block = block.next()) {
        const QRectF box = text.documentLayout()->blockBoundingRect(block);
        const QTextLayout* layout = block.layout();
        int line = 0;
        for (; line < layout->lineCount(); ++line) {
            const QTextLine fragment = layout->lineAt(line);
            if (box.top() + fragment.y() + fragment.height() > height)
                break;
            // A line's start is counted within its block, so the block's position is added to get
            // a place in the document.
            end = block.position() + fragment.textStart() + fragment.textLength();
        }
        // A block left before its last line has reached the height, so later blocks need no look.
        if (line < layout->lineCount())
            break;
    }
    QTextCursor cursor(&text);
    cursor.setPosition(end);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    // The ellipsis must stay on that line: characters before it go until it does.
    const QString ellipsis(QChar(0x2026));
    for (;;) {
        // Line and paragraph breaks count as spaces here, so empty paragraphs before the cut go
        // too and the ellipsis follows directly on text.
        while (cursor.position() > 0 && text.characterAt(cursor.position() - 1).isSpace())
            cursor.deletePreviousChar();
        cursor.insertText(ellipsis);
        // Adding the ellipsis can wrap the line and make the text too tall again. A position of 1
        // means that only the ellipsis is left, and nothing more can be taken away.
        if (text.size().height() <= height || cursor.position() <= 1)
            return;
        // The first deletion takes back the ellipsis and the second the character before it, so
        // every turn shortens the text and the loop ends.
        cursor.deletePreviousChar();
        cursor.deletePreviousChar();
    }
}

// Scales by the tighter side and keeps the proportions: 4000 × 3000 in 500 × 400 gives the smaller
// of 0.125 and 0.133, hence 500 × 375. Small pictures are enlarged as well. A side that is zero,
// negative or NaN gives an empty size, which layoutPage takes as no image.
QSizeF optimalImageSize(const QSizeF& image, const QSizeF& available) {
    if (!(image.width() > 0 && image.height() > 0 && available.width() > 0 && available.height() > 0))
        return {};
    const double scale = std::min(available.width() / image.width(), available.height() / image.height());
    return image * scale;
}

// Works on sizes alone, without drawing. The blocks' heights must have been measured at the widths
// used here: the full width for name and note, half of it for each column.
PageLayout layoutPage(const QSizeF& paper, const QMarginsF& margins, const QSize& canvasSize,
                      const PageBlocks& blocks) {
    PageLayout page;
    const double width = paper.width() - margins.left() - margins.right();
    const double height = paper.height() - margins.top() - margins.bottom();
    page.pageSize = QSizeF(width, height);
    const double columns = std::max(blocks.meta, blocks.wcs);
    double note = blocks.note;
    // What the texts and gaps leave for the image; it may be negative.
    double room = height - (blocks.name + kNameGap + columns + kNoteGap + note);
    // With a height of 700, a name of 20, columns of 200 and a note of 400, the room is 700 − 645
    // = 55. A canvas 3000 high then takes the note's 400 and its gap of 10, which makes 465. A
    // canvas only 40 high fits into the 55, and the note stays.
    if (canvasSize.height() > room && room < kLeastRoom) {
        room += note + kNoteGap;
        note = 0;
    }

    page.nameRect = QRectF(margins.left(), margins.top(), width, blocks.name);
    page.bandRect = page.nameRect.adjusted(-1, -1, 1, 1);
    const double imageTop = page.nameRect.bottom() + kNameGap;
    double columnsTop = imageTop;
    const QSizeF image = optimalImageSize(QSizeF(canvasSize), QSizeF(width, room));
    // Without an image the columns move up to where it would have begun.
    if (!image.isEmpty()) {
        page.imageRect =
            QRectF(margins.left() + (width - image.width()) / 2, imageTop, image.width(), image.height());
        page.frameRect = page.imageRect.adjusted(-1, -1, 1, 1);
        // Starting at the frame's edge rather than the image's keeps the text off the frame line.
        columnsTop = page.frameRect.bottom();
    }
    page.metaRect = QRectF(margins.left(), columnsTop, width / 2, blocks.meta);
    page.wcsRect = QRectF(margins.left() + width / 2, columnsTop, width / 2, blocks.wcs);
    if (note > 0)
        page.noteRect = QRectF(margins.left(), columnsTop + columns + kNoteGap, width, note);
    return page;
}

PrintView::PrintView(const std::shared_ptr<document::LibraryDocument>& document,
                     const app::CanvasPane* onScreen, std::vector<std::shared_ptr<MOVersion>> versions)
    : m_document(document), m_canvas(std::make_unique<canvas::PrintCanvas>(document, onScreen)),
      m_versions(std::move(versions)) {}

// Defined here, where PrintCanvas is a complete type that the unique_ptr can delete.
PrintView::~PrintView() = default;

// Stops at the first page that fails; a null version in the list counts as a failure. An empty
// list just begins and ends the device.
Expected<void> PrintView::print(QPagedPaintDevice& device) {
    if (auto begun = begin(device); !begun)
        return begun;
    for (const auto& version : m_versions)
        if (auto printed = printPage(version, nullptr); !printed) {
            // printPage has already dropped the painter if no new page could be started, but still
            // holds it after other failures.
            if (m_painter)
                m_painter->end();
            m_painter.reset();
            return printed;
        }
    return end();
}

Expected<void> PrintView::begin(QPagedPaintDevice& device) {
    m_painter = std::make_unique<QPainter>();
    // Only a pointer is kept, so the device must live until end.
    m_device = &device;
    m_printed = 0;
    if (!m_painter->begin(&device)) {
        m_painter.reset();
        return fail(Error::cocoa(Error::fileWriteUnknown, QObject::tr("The pages could not be drawn.")));
    }
    return {};
}

Expected<void> PrintView::printPage(const std::shared_ptr<MOVersion>& version,
                                    std::shared_ptr<MOImage> image) {
    if (!m_painter || !version)
        return fail(Error::cocoa(Error::fileWriteUnknown, QObject::tr("The pages could not be drawn.")));
    // Beginning the painter has opened the first page, so a new one is asked for only from the
    // second on: three versions make two calls.
    if (m_printed > 0 && !m_device->newPage()) {
        m_painter->end();
        m_painter.reset();
        return fail(Error::cocoa(Error::fileWriteUnknown, QObject::tr("A new page could not be started.")));
    }
    const QPageLayout pageLayout = m_device->pageLayout();
    const QMarginsF margins = pageLayout.marginsPoints();
    m_painter->save();
    // The painter starts at the top-left corner of the printable area, in device units.
    m_painter->scale(m_device->logicalDpiX() / 72.0, m_device->logicalDpiY() / 72.0);
    // Coming after the scaling, this shift is in points like the margins, and it moves the origin
    // from the printable area to the corner of the paper, from which layoutPage counts.
    m_painter->translate(-margins.left(), -margins.top());
    drawPage(*m_painter, pageLayout, version, std::move(image));
    m_painter->restore();
    // The page's picture goes with its page.
    m_canvas->clear();
    ++m_printed;
    return {};
}

// Also fails when begin has not succeeded. The painter is dropped either way, so begin can be
// called again.
Expected<void> PrintView::end() {
    const bool ended = m_painter && m_painter->end();
    m_painter.reset();
    if (!ended)
        return fail(Error::cocoa(Error::fileWriteUnknown, QObject::tr("The pages could not be finished.")));
    return {};
}

// An index outside the stored versions draws nothing.
void PrintView::drawPage(QPainter& painter, const QPageLayout& pageLayout, int index) {
    if (index >= 0 && index < pageCount())
        drawPage(painter, pageLayout, m_versions[std::size_t(index)]);
}

void PrintView::drawPage(QPainter& painter, const QPageLayout& pageLayout,
                         const std::shared_ptr<MOVersion>& shown, std::shared_ptr<MOImage> image) {
    if (!shown)
        return;
    const MOVersion& version = *shown;
    const QSizeF paper = pageLayout.fullRectPoints().size();
    const QMarginsF margins = pageLayout.marginsPoints();
    const double width = paper.width() - margins.left() - margins.right();
    const double height = paper.height() - margins.top() - margins.bottom();
    // The document is held weakly and may be gone by now; the note's text is then asked for
    // without a note manager.
    const auto library = m_document.lock();

    // These widths must match the rectangles of layoutPage, or the texts would wrap differently
    // from how they were measured.
    PageText name(document::nameAttributedString(version), width);
    PageText meta(document::metaAttributedString(shown), width / 2);
    std::optional<PageText> wcs, note;
    if (const auto block = document::wcsAttributedString(shown))
        wcs.emplace(*block, width / 2);
    if (const auto block =
            document::noteAttributedString(version, library ? library->noteManager().get() : nullptr))
        note.emplace(*block, width);
    // A block taller than the page is cut at the page's height.
    const auto measured = [height](const PageText& text) { return std::min(text.height(), height); };
    const PageBlocks blocks{measured(name), measured(meta), wcs ? measured(*wcs) : 0,
                            note ? measured(*note) : 0};
    // The picture as the canvas shows it: a cropped or turned picture is laid out at its own
    // size, not its canvas's (the overlays are worked out for that picture).
    const QSize picture = m_canvas->show(shown, std::move(image));
    // The canvas has to show the version before this, as its picture's size decides the layout. If
    // it reports an empty size, the version's canvas size takes its place.
    const PageLayout page =
        layoutPage(paper, margins, picture.isEmpty() ? version.canvasSize() : picture, blocks);

    // Saving and restoring keeps the smooth edges to the band and off what is drawn after it.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath band;
    band.addRoundedRect(page.bandRect, 2, 2);
    painter.fillPath(band, kBandColor);
    painter.restore();
    name.draw(painter, page.nameRect);

    // When the texts leave no room for the image, its frame is left out with it.
    if (!page.imageRect.isEmpty()) {
        m_canvas->draw(painter, page.imageRect);
        painter.save();
        painter.setPen(QPen(kBandColor, 0.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(page.frameRect);
        painter.restore();
    }
    meta.draw(painter, page.metaRect);
    if (wcs)
        wcs->draw(painter, page.wcsRect);
    if (note)
        note->draw(painter, page.noteRect);
}

} // namespace nl::exporting
