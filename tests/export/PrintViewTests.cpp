// Printed pages: where the blocks and the image go on a page, what the text blocks say (and that
// sharing says the same), and the pages a PDF file gets.

#include "PdfPeer.h"
#include "astrometry/WCS.h"
#include "astrometry/WCSTestSupport.h"
#include "browser/ShareItems.h"
#include "canvas/CanvasView.h"
#include "canvas/CanvasViewController.h"
#include "canvas/PrintCanvas.h"
#include "canvas/overlays/CanvasFieldCatalog.h"
#include "catalogs/CatalogObject.h"
#include "document/DocumentTestSupport.h"
#include "document/VersionTextBlocks.h"
#include "export/ExportDriver.h"
#include "export/PrintView.h"
#include "foundation/formatters/AngleFormatter.h"
#include "foundation/formatters/DeclinationFormatter.h"
#include "foundation/formatters/DurationFormatter.h"
#include "foundation/formatters/RightAscensionFormatter.h"
#include "foundation/formatters/TemperatureFormatter.h"
#include "image/ImageTestSupport.h"
#include "image/MOImage.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/MOVersion.h"
#include "model/NoteManager.h"
#include "model/support/LibraryBuilder.h"
#include "platform/UserDefaults.h"
#include "support/QtPrinters.h"

#include <QFontMetricsF>
#include <QImage>
#include <QPageLayout>
#include <QPainter>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QTextDocument>

#include <gtest/gtest.h>

namespace nl::exporting {
namespace {

// ---- Page arithmetic ----

// Letter paper with 1 in margins: a page of 468 × 648 pt, its top-left corner at (72, 72).
const QSizeF kLetter(612, 792);
const QMarginsF kInch(72, 72, 72, 72);

TEST(PrintLayoutTest, FitsTheImageBetweenTheNameAndTheColumns) {
    const struct {
        const char* what;
        QSize canvas;
        PageBlocks blocks;
        QRectF image; // empty: none drawn
        bool noteRoom;
    } cases[] = {
        // Room 648 − (20 + 15 + 60 + 10 + 30) = 513 pt.
        {"a small wide image grows to the width", {100, 50}, {20, 60, 40, 30}, {72, 107, 468, 234}, true},
        {"a small tall image grows to the room's height",
         {50, 100},
         {20, 60, 40, 30},
         {72 + (468 - 256.5) / 2, 107, 256.5, 513},
         true},
        {"a large wide image is limited by the width",
         {4000, 1000},
         {20, 60, 40, 30},
         {72, 107, 468, 117},
         true},
        // Room 648 − (20 + 15 + 500 + 10 + 40) = 63 pt: the note's 40 + 10 go to the image.
        {"below 100 pt the note gives up its room",
         {400, 1000},
         {20, 500, 0, 40},
         {72 + (468 - 45.2) / 2, 107, 45.2, 113},
         false},
        {"a small image keeps the note's room",
         {40, 50},
         {20, 500, 0, 40},
         {72 + (468 - 50.4) / 2, 107, 50.4, 63},
         true},
        {"no room left: no image", {400, 300}, {20, 700, 0, 0}, {}, false},
        {"no canvas size: no image", {0, 0}, {20, 60, 40, 30}, {}, true},
    };
    for (const auto& c : cases) {
        const PageLayout page = layoutPage(kLetter, kInch, c.canvas, c.blocks);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(page.pageSize, QSizeF(468, 648));
        EXPECT_EQ(page.nameRect, QRectF(72, 72, 468, 20));
        EXPECT_EQ(page.bandRect, QRectF(71, 71, 470, 22));
        if (c.image.isEmpty()) {
            EXPECT_TRUE(page.imageRect.isEmpty());
            EXPECT_TRUE(page.frameRect.isEmpty());
            EXPECT_EQ(page.metaRect.top(), 107); // the blocks still are drawn
        } else {
            EXPECT_NEAR(page.imageRect.x(), c.image.x(), 1e-9);
            EXPECT_NEAR(page.imageRect.y(), c.image.y(), 1e-9);
            EXPECT_NEAR(page.imageRect.width(), c.image.width(), 1e-9);
            EXPECT_NEAR(page.imageRect.height(), c.image.height(), 1e-9);
            EXPECT_EQ(page.frameRect, page.imageRect.adjusted(-1, -1, 1, 1));
            EXPECT_EQ(page.metaRect.top(), page.frameRect.bottom());
        }
        EXPECT_EQ(page.metaRect.left(), 72);
        EXPECT_EQ(page.wcsRect.left(), 72 + 234);
        EXPECT_EQ(page.wcsRect.top(), page.metaRect.top());
        EXPECT_EQ(!page.noteRect.isEmpty(), c.noteRoom);
        if (c.noteRoom)
            EXPECT_EQ(page.noteRect.top(), std::max(page.metaRect.bottom(), page.wcsRect.bottom()) + 10);
    }
}

// ---- Text blocks ----

class TextBlocksTest : public document::test::DocumentFixture {
protected:
    void SetUp() override {
        DocumentFixture::SetUp();
        UserDefaults::setStandard(m_defaults);
        document = makeDocument();
        ASSERT_TRUE(document);
    }
    void TearDown() override {
        DocumentFixture::TearDown();
        UserDefaults::setStandard(m_previous);
    }
    std::shared_ptr<MOVersion> version() {
        return test::LibraryBuilder(document->managedObjectContext()).version();
    }
    // label → value of a block's lines, in order.
    static QList<std::pair<QString, QString>> lines(const AttributedString& block) {
        QList<std::pair<QString, QString>> result;
        for (const QString& line : block.string().split(u'\n', Qt::SkipEmptyParts))
            result.push_back({line.section(u'\t', 0, 0), line.section(u'\t', 1)});
        return result;
    }
    static QString valueOf(const AttributedString& block, const QString& label) {
        for (const auto& [l, value] : lines(block))
            if (l == label)
                return value;
        return QStringLiteral("<none>");
    }

    std::shared_ptr<UserDefaults> m_previous = UserDefaults::standard();
    std::shared_ptr<UserDefaults> m_defaults = UserDefaults::makeInMemory();
    std::shared_ptr<document::LibraryDocument> document;
};

TEST_F(TextBlocksTest, MetadataLinesInTheirOrderWithLabelFonts) {
    auto v = version();
    v->setName("M 31 in Ha");
    v->setExposureDate(QDateTime::fromString("2024-03-01T22:15:09.750Z", Qt::ISODate));
    v->setObjectName("M 31");
    v->setExposureDuration(300);
    v->setFilterName("Ha");
    v->setTelescopeName("RC 8");
    v->setCameraName("ASI 294");
    v->setObservatoryName("Backyard");
    v->setObserverName("Ann");
    const AttributedString block = document::metaAttributedString(v);
    QStringList labels;
    for (const auto& [label, value] : lines(block))
        labels << label;
    EXPECT_EQ(labels, (QStringList{"date/time", "object", "duration", "filter", "telescope", "camera",
                                   "observatory", "observer"}));
    EXPECT_EQ(valueOf(block, "date/time"), "2024-03-01 22:15:09 UTC");
    EXPECT_TRUE(block.string().startsWith("date/time\t2024"));
    // Light label, regular value, the whole block dark gray.
    const QVariantMap label = block.attributesAtIndex(0);
    EXPECT_EQ(label.value(document::fontWeightAttribute).toInt(), document::lightFontWeight);
    EXPECT_EQ(label.value(AttributedString::fontSizeAttribute).toDouble(), 10.0);
    const QVariantMap value = block.attributesAtIndex(block.string().indexOf(u'\t') + 1);
    EXPECT_FALSE(value.contains(document::fontWeightAttribute));
    EXPECT_EQ(value.value(AttributedString::foregroundColorAttribute), document::textBlockColor);

    const AttributedString name = document::nameAttributedString(*v);
    EXPECT_TRUE(name.attributesAtIndex(0).value(AttributedString::boldAttribute).toBool());
    EXPECT_EQ(name.attributesAtIndex(0).value(AttributedString::fontSizeAttribute).toDouble(), 16.0);
}

TEST_F(TextBlocksTest, CompositeValuesAndLeftOutLines) {
    const QString temperature = TemperatureFormatter().stringForObjectValue(-10.0);
    const struct {
        const char* what;
        std::function<void(MOVersion&)> set;
        bool wcs; // the block read: WCS, else metadata
        QString label;
        QString value; // "<none>": no line
    } cases[] = {
        {"camera alone", [](MOVersion& v) { v.setCameraName("ASI"); }, false, "camera", "ASI"},
        {"temperature alone", [](MOVersion& v) { v.setTemperature(-10); }, false, "camera",
         "@" + temperature},
        {"camera and temperature", [](MOVersion& v) { v.setCameraName("ASI"), v.setTemperature(-10); }, false,
         "camera", "ASI @" + temperature},
        {"neither", [](MOVersion&) {}, false, "camera", "<none>"},
        {"no duration", [](MOVersion& v) { v.setExposureDuration(0); }, false, "duration", "<none>"},
        {"negative duration", [](MOVersion& v) { v.setExposureDuration(-1); }, false, "duration", "<none>"},
        {"air mass", [](MOVersion& v) { v.setAirmass(1.2345); }, true, "air mass", "1.23"},
    };
    for (const auto& c : cases) {
        auto v = version();
        v->setWcs("solved");
        v->setCanvasSize(QSizeF(2000, 1000));
        c.set(*v);
        const auto block = c.wcs ? document::wcsAttributedString(v) : document::metaAttributedString(v);
        ASSERT_TRUE(block) << c.what;
        EXPECT_EQ(valueOf(*block, c.label), c.value) << c.what;
    }
    auto unsolved = version();
    unsolved->setRightAscension(10);
    EXPECT_FALSE(document::wcsAttributedString(unsolved)) << "no WCS block unless solved";
}

// The sky lines describe the canvas the solution reaches: its centre and field, the direction of
// south there; none of them (only what else is known) where it reaches no canvas.
TEST_F(TextBlocksTest, SkyLinesDescribeTheCanvasOfTheSolution) {
    const auto truth = WCS::initWithString(test::turnedTanHeader());
    ASSERT_TRUE(truth);
    auto v = version();
    v->setWcs(truth->stringValue());
    v->setCanvasSize(QSizeF(400, 300));
    // Stored values of another field say nothing here.
    v->setRightAscension(10);
    v->setDeclination(41);
    v->setPixelScaleWidth(0.5);
    v->setPixelScaleHeight(0.5);
    v->setPositionAngle(3);
    const auto block = document::wcsAttributedString(v);
    ASSERT_TRUE(block);
    const auto centre = truth->pixelToWorld({199.5, 149.5});
    ASSERT_TRUE(centre);
    EXPECT_EQ(valueOf(*block, "center"), RightAscensionFormatter().stringForObjectValue(centre->x) + u' ' +
                                             DeclinationFormatter().stringForObjectValue(centre->y));
    EXPECT_EQ(valueOf(*block, "FOV"), "52.0′ x 39.0′") << "7.8″ pixels";
    EXPECT_NE(valueOf(*block, "PA"), "<none>");
    EXPECT_NE(valueOf(*block, "PA"), AngleFormatter().stringForObjectValue(3.0));

    // A picture binned 2 × 2 is centred on the unchanged canvas: its pixels are twice as large,
    // and there are half as many of them.
    document->renderEngine()->sync(v, {{"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}});
    const auto binned = document::wcsAttributedString(v);
    ASSERT_TRUE(binned);
    EXPECT_EQ(valueOf(*binned, "FOV"), "52.0′ x 39.0′") << "the same sky";
    EXPECT_EQ(valueOf(*binned, "center"), valueOf(*block, "center"));

    v->setWcs(QStringLiteral("not a solution"));
    v->setAirmass(1.5);
    const auto unreadable = document::wcsAttributedString(v);
    ASSERT_TRUE(unreadable);
    for (const char* label : {"center", "FOV", "PA"})
        EXPECT_EQ(valueOf(*unreadable, label), "<none>") << label;
    EXPECT_EQ(valueOf(*unreadable, "air mass"), "1.50");
}

// The note comes through the note manager; sharing says what the blocks say.
TEST_F(TextBlocksTest, NoteAndShareTextFollowTheBlocks) {
    auto v = version();
    v->setName("M 31");
    v->setObjectName("Andromeda");
    v->setWcs("solved");
    v->setAirmass(1.5);
    EXPECT_FALSE(document::noteAttributedString(*v, document->noteManager().get()));
    ASSERT_TRUE(document->noteManager()->writeNote(AttributedString("Seeing 2\""), v->uuid()));
    const auto note = document::noteAttributedString(*v, document->noteManager().get());
    ASSERT_TRUE(note);
    EXPECT_EQ(note->string(), "Seeing 2\"");
    EXPECT_FALSE(document::noteAttributedString(*v, nullptr));

    EXPECT_EQ(browser::share::text({v}, document->noteManager().get()),
              "M 31\nobject\tAndromeda\nair mass\t1.50\nSeeing 2\"");
    EXPECT_EQ(browser::share::metadataText(v) + "\n", document::metaAttributedString(v).string());
    EXPECT_EQ(browser::share::astrometryText(v) + "\n", document::wcsAttributedString(v)->string());
}

// A block taller than its room ends at its last whole line with an ellipsis; one that fits is
// left alone.
TEST(PrintLayoutTest, ATextTallerThanItsRoomEndsWithAnEllipsis) {
    QTextDocument text;
    text.setDocumentMargin(0);
    text.setTextWidth(300);
    QStringList lines;
    for (int i = 1; i <= 40; ++i)
        lines << QStringLiteral("line %1 of a long note").arg(i);
    text.setPlainText(lines.join(u'\n'));
    const double lineHeight = text.size().height() / 40;
    truncateText(text, lineHeight * 5.5);
    EXPECT_LE(text.size().height(), lineHeight * 5.5);
    EXPECT_EQ(text.toPlainText(), lines.mid(0, 5).join(u'\n') + QChar(0x2026));

    // A full last line gives up characters so that the ellipsis stays on it.
    QTextDocument wrapped;
    wrapped.setDocumentMargin(0);
    wrapped.setTextWidth(120);
    wrapped.setPlainText(QString(200, u'x'));
    const double one = QFontMetricsF(wrapped.defaultFont()).lineSpacing();
    truncateText(wrapped, one * 2.5);
    EXPECT_LE(wrapped.size().height(), one * 2.5);
    EXPECT_TRUE(wrapped.toPlainText().endsWith(QChar(0x2026)));

    QTextDocument fits;
    fits.setPlainText(QStringLiteral("short"));
    truncateText(fits, 1000);
    EXPECT_EQ(fits.toPlainText(), QStringLiteral("short"));
}

// ---- Pages ----

class PrintViewTest : public TextBlocksTest {
protected:
    std::shared_ptr<MOVersion> rendered(const QString& name) {
        auto v = version();
        v->setName(name);
        v->setCanvasSize(QSizeF(40, 20));
        std::vector<float> ramp(40 * 20);
        for (std::size_t i = 0; i < ramp.size(); ++i)
            ramp[i] = float(i % 40) / 40.0f;
        engine->rendered[v->uuid()] = MOImage::initGrayImage(test::bufferWith(40, 20, ramp));
        return v;
    }
};

// One page per version in the order given; each with its name and the image in its rectangle.
TEST_F(PrintViewTest, PdfHasAPagePerVersionWithItsImage) {
    if (!pdf_peer::hasPdfTools())
        GTEST_SKIP() << "poppler's pdfinfo, pdftotext and pdftoppm read the file";
    const std::vector versions{rendered("Gamma"), rendered("Alpha"), rendered("Beta")};
    PrintView view(document, nullptr, versions);
    const QString path = m_folder.filePath("pages.pdf");
    {
        QPdfWriter writer(path);
        writer.setPageLayout(
            QPageLayout(QPageSize(QPageSize::Letter), QPageLayout::Portrait, kInch, QPageLayout::Point));
        writer.setResolution(300);
        ASSERT_TRUE(view.print(writer));
    }
    ASSERT_EQ(pdf_peer::pdfPageCount(path), 3);
    EXPECT_TRUE(pdf_peer::pdfPageText(path, 1).trimmed().startsWith("Gamma"));
    EXPECT_TRUE(pdf_peer::pdfPageText(path, 2).trimmed().startsWith("Alpha"));
    EXPECT_TRUE(pdf_peer::pdfPageText(path, 3).trimmed().startsWith("Beta"));

    const QImage page = pdf_peer::pdfPageImage(path, 1);
    ASSERT_EQ(page.size(), QSize(612, 792));
    // The 40 × 20 image spans the page's width below the name: 468 × 234 pt from about y = 110.
    EXPECT_GT(pdf_peer::inkShare(page, QRect(80, 130, 450, 190)), 0.5);
    EXPECT_EQ(pdf_peer::inkShare(page, QRect(80, 500, 450, 200)), 0.0)
        << "below the blocks the page is white";
}

// A page lays out the picture as the canvas shows it: a turned (or cropped) picture of 20 × 40
// pixels on a canvas of 40 × 20 stands upright on the page, at its own proportions, not stretched
// into the canvas's.
TEST_F(PrintViewTest, APageShowsATurnedPictureAtItsOwnProportions) {
    auto turned = version();
    turned->setName(QStringLiteral("Turned"));
    turned->setCanvasSize(QSizeF(40, 20));
    std::vector<float> dark(20 * 40, 0.0f); // black but for one pixel
    dark.back() = 1;
    engine->rendered[turned->uuid()] = MOImage::initGrayImage(test::bufferWith(20, 40, dark));
    PrintView view(document, nullptr, {turned});
    const QPageLayout layout(QPageSize(QPageSize::Letter), QPageLayout::Portrait, kInch, QPageLayout::Point);
    QImage page(612, 792, QImage::Format_RGB32);
    page.fill(Qt::white);
    {
        QPainter painter(&page);
        view.drawPage(painter, layout, 0);
    }
    // The picture below the name band (which ends about 30 pt below the top margin).
    QRect ink;
    for (int y = 105; y < page.height(); ++y)
        for (int x = 0; x < page.width(); ++x)
            if (qGray(page.pixel(x, y)) < 100)
                ink |= QRect(x, y, 1, 1);
    ASSERT_FALSE(ink.isEmpty());
    EXPECT_NEAR(double(ink.height()) / ink.width(), 2.0, 0.15) << ink.width() << " x " << ink.height();
}

// A stack's page says of its exposure what its exported file says: ten frames of 60 s, one of
// them rejected. A sum stands for all the light of the frames that weigh (EXPTIME 540, NCOMBINE 9,
// TEXPTIME 540); a mean or median for one frame's level, with the count and total of the frames
// combined; a stack that shows its pick alone is that one frame.
TEST_F(PrintViewTest, AStacksPageSaysTheExposureItsFileSays) {
    if (!pdf_peer::hasPdfTools())
        GTEST_SKIP() << "poppler's pdfinfo, pdftotext and pdftoppm read the file";
    test::LibraryBuilder build(document->managedObjectContext());
    const auto stack = build.explicitStack(nullptr, 10);
    for (const auto& member : stack->versions()) {
        member->setExposureDuration(60);
        member->setWeight(member->name() == QLatin1String("Frame 4") ? 0 : 1);
    }
    const auto stackVersion = stack->stackVersion();
    ASSERT_TRUE(stackVersion);
    stackVersion->setName(QStringLiteral("Stack"));
    stackVersion->setExposureDuration(60);
    stackVersion->setCanvasSize(QSizeF(40, 20));
    engine->rendered[stackVersion->uuid()] =
        MOImage::initGrayImage(test::bufferWith(40, 20, std::vector<float>(800, 0.5f)));
    const DurationFormatter duration;
    const auto seconds = [&](double value) { return duration.stringForObjectValue(value); };
    // The label's line of a page's text ("<none>" without one).
    const auto line = [](const QString& text, const QString& label) {
        const auto match = QRegularExpression(QStringLiteral("^\\s*%1 +(\\S.*?)\\s*$").arg(label),
                                              QRegularExpression::MultilineOption)
                               .match(text);
        return match.hasMatch() ? match.captured(1) : QStringLiteral("<none>");
    };
    const struct Case {
        const char* name;
        qint64 stackType;
        double duration;
        QString subframes, total; // "<none>": no line
    } cases[] = {
        {"pick", 0, 60, "<none>", "<none>"},
        {"sum", 1, 540, "9", seconds(540)},
        {"mean", 2, 60, "9", seconds(540)},
        {"median", 3, 60, "9", seconds(540)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine->sync(stackVersion, {{QStringLiteral("Stack.type"), c.stackType}});
        const QString path = m_folder.filePath(QStringLiteral("stack %1.pdf").arg(c.name));
        {
            QPdfWriter writer(path);
            writer.setPageLayout(
                QPageLayout(QPageSize(QPageSize::Letter), QPageLayout::Portrait, kInch, QPageLayout::Point));
            PrintView view(document, nullptr, {stackVersion});
            ASSERT_TRUE(view.print(writer));
        }
        const QString text = pdf_peer::pdfPageText(path, 1);
        EXPECT_EQ(line(text, "duration"), seconds(c.duration)) << text.toStdString();
        EXPECT_EQ(line(text, "subframes"), c.subframes);
        EXPECT_EQ(line(text, "total"), c.total);

        // What the exported file carries.
        const auto file = exportMetadata(stackVersion, c.stackType).properties;
        const auto number = [&](const char* name) -> std::optional<double> {
            const auto property = file.value(QString::fromLatin1(name));
            return property ? std::optional(property->doubleValue()) : std::nullopt;
        };
        EXPECT_EQ(number("exposureDuration"), c.duration);
        const auto count = number("totalExposureCount");
        EXPECT_EQ(count ? QString::number(*count) : QStringLiteral("<none>"), c.subframes);
        const auto total = number("totalExposureDuration");
        EXPECT_EQ(total ? seconds(*total) : QStringLiteral("<none>"), c.total);
    }
}

// The print canvas is made like the on-screen one and uses its loaded catalog objects as they are.
TEST_F(PrintViewTest, PrintCanvasTakesTheOnScreenCanvasSettingsAndObjects) {
    canvas::CanvasViewController::Settings settings;
    settings.canvas.animationDisabled = true;
    canvas::CanvasViewController onScreen(app::PaneContext(document), settings);
    onScreen.setShowGrid(true);
    onScreen.setShowScale(true);
    onScreen.setShowOrientation(false);
    onScreen.setSymbolMask(0x5);
    onScreen.setStarMagnitudeLimit(11.5);
    onScreen.canvasView()->setInverted(true);
    auto objects = std::make_shared<canvas::FieldCatalogObjects>();
    onScreen.shareCatalogObjects(objects);

    PrintView view(document, &onScreen, {rendered("A")});
    const canvas::CanvasViewController* print = &view.printCanvas().controller();
    EXPECT_EQ(print->sharedCatalogObjects(), onScreen.sharedCatalogObjects()) << "shared, not copied";
    EXPECT_TRUE(print->showGrid());
    EXPECT_TRUE(print->showScale());
    EXPECT_FALSE(print->showOrientation());
    EXPECT_EQ(print->symbolMask(), 0x5u);
    EXPECT_EQ(print->starMagnitudeLimit(), 11.5);
    EXPECT_TRUE(print->canvasView()->inverted());
    EXPECT_FALSE(print->canvasView()->isDrawingToScreen());
    EXPECT_TRUE(print->settings().canvas.animationDisabled);
}

} // namespace
} // namespace nl::exporting
