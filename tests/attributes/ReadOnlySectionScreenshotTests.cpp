// The WCS and Object sections of the WCS inspector for a picked galaxy, on a real window on a
// virtual X display (run by the attributes_screenshots test under xvfb-run), grabbed from the
// screen.

#include "attributes/AttributesViewController.h"
#include "support/ReadOnlyOwners.h"
#include "support/Screenshots.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace nl {
namespace {

// Whether some pixel of the widget's area in the shot lies within `tolerance` of the colour.
bool drawsColour(const QImage& shot, double ratio, const QWidget& root, const QWidget& widget,
                 const QColor& colour, int tolerance = 60) {
    // The rectangle is in logical coordinates of the root window, while the shot is addressed in
    // device pixels; the ratio converts between them below.
    const QRect area(widget.mapTo(&root, QPoint(0, 0)), widget.size());
    // QRect::bottom() and right() name the last row and column inside the rectangle, hence <= in
    // both loops.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            // With a ratio of 2, the logical point (10, 20) reads device pixel (20, 40). One
            // device pixel is sampled for each logical one.
            const QColor pixel = shot.pixelColor(int(x * ratio), int(y * ratio));
            // The tolerance covers the sum of the three channel differences: 20 off in each of
            // red, green and blue makes 60 and still matches.
            if (std::abs(pixel.red() - colour.red()) + std::abs(pixel.green() - colour.green()) +
                    std::abs(pixel.blue() - colour.blue()) <=
                tolerance)
                return true;
        }
    return false;
}

// Returns null for a key without a row, so a caller that is not sure of the key must check before
// using the pointer.
AttributeView* rowFor(const AttributesViewController& section, const QString& key) {
    for (AttributeView* row : section.rows())
        if (row->key() == key)
            return row;
    return nullptr;
}

// The shown rows follow each other at one spacing: hidden rows leave no gap.
void expectPacked(const AttributesViewController& section) {
    SCOPED_TRACE(section.titleLabel()->text().toStdString());
    std::vector<QRect> shown;
    for (AttributeView* row : section.rows()) {
        // A widget also counts as not visible while its window is not shown. The isHidden() check
        // makes sure that a missing row was hidden itself, and so takes no room in the layout.
        if (row->isVisible())
            shown.push_back(row->geometry());
        else
            EXPECT_TRUE(row->isHidden()) << row->key().toStdString();
    }
    // The reference spacing comes from the first two shown rows.
    ASSERT_GE(shown.size(), 2u);
    // bottom() is the last pixel line inside a row, so rows that touch give 1 here. The same
    // measure is used for every pair, so only equality matters.
    const int spacing = shown[1].top() - shown[0].bottom();
    for (std::size_t i = 1; i < shown.size(); ++i)
        EXPECT_EQ(shown[i].top() - shown[i - 1].bottom(), spacing) << i;
    EXPECT_LE(shown.back().bottom() + spacing, section.stackView()->height() + spacing);
}

TEST(Screenshot, ObjectSectionOfAGalaxyWithItsLinks) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the attributes_screenshots test)";
    }
    // The default locale holds for the whole process; the C locale fixes how numbers are written,
    // and the end of the test sets the system locale again.
    QLocale::setDefault(QLocale::c());
    AttributesViewController::setAnimationsEnabled(false);
    // No red magnitude is set, which is why rmag is among the hidden rows below.
    CatalogObject galaxy;
    galaxy.setIdentifiers({CatalogObjectIdentifier(CatalogObjectIdentifier::Messier, 31),
                           CatalogObjectIdentifier(CatalogObjectIdentifier::NGC, 224),
                           CatalogObjectIdentifier(CatalogObjectIdentifier::PGC, 2557)});
    galaxy.setType(5);
    galaxy.setRa(10.6847);
    galaxy.setDec(41.2687);
    galaxy.setVmag(3.44);
    galaxy.setBmag(4.36);
    galaxy.setConstellation(1);
    galaxy.setAsize(3.17);
    galaxy.setBsize(1.0);
    galaxy.setPa(35);
    test::WCSInspectorOwner owner;
    owner.setCatalogObject(galaxy);
    // A field centre and its constellation without a plate scale: those WCS rows hide.
    test::fillQuietly(owner.wcs, {{"rightAscension", 10.7}, {"declination", 41.3}, {"constellation", "And"}});

    QWidget inspector;
    inspector.setWindowTitle(QStringLiteral("WCS"));
    auto* stack = new QVBoxLayout(&inspector);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    // Declared after the owner, so the sections are destroyed while the sources they point to
    // still exist.
    AttributesViewController wcsSection, objectSection;
    // The order of the pairs is the order on screen: WCS above Object.
    for (auto [section, source] :
         {std::pair<AttributesViewController*, AttributesDataSource*>{&wcsSection, &owner.wcs},
          {&objectSection, &owner.object}}) {
        section->setDataSource(source);
        section->setViewState(AttributeView::DisplayState);
        stack->addWidget(section->view());
    }
    // The stretch takes up spare height, so that the sections keep their own heights.
    stack->addStretch(1);
    inspector.resize(340, inspector.sizeHint().height());
    inspector.show();
    // The order matters: exposed first, then settled, then grabbed. Both waits stop the test on
    // failure, because pixels of an unfinished window would prove nothing.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&inspector));
    ASSERT_TRUE(test::waitUntilSettled(inspector));
    const QImage shot = test::screenshot(inspector);
    EXPECT_TRUE(test::keepScreenshot(shot, QStringLiteral("wcs-object-sections.png")));
    const double ratio = inspector.screen()->devicePixelRatio();

    expectPacked(wcsSection);
    expectPacked(objectSection);
    // The galaxy's position angle of 35 belongs to the Object section; the WCS fill has none, so
    // that row hides here.
    for (const char* hidden : {"pixelScaleSize", "fov", "positionAngle", "azimuth", "altitude", "airmass"})
        EXPECT_TRUE(rowFor(wcsSection, hidden)->isHidden()) << hidden;
    for (const char* hidden : {"azimuth", "altitude", "airmass", "rmag", "linkMPC", "linkSkyChart"})
        EXPECT_TRUE(rowFor(objectSection, hidden)->isHidden()) << hidden;

    // Taken from the window's palette, so the pixel check follows the theme in use.
    const QColor link = inspector.palette().color(QPalette::Link);
    for (const auto& [key, text] :
         {std::pair{"linkCDS", "Search on CDS"}, std::pair{"linkSIMBAD", "Search on SIMBAD"},
          std::pair{"linkNED", "Search on NED"}, std::pair{"linkStellarium", "Search on Stellarium Web"}}) {
        SCOPED_TRACE(key);
        AttributeView* row = rowFor(objectSection, key);
        ASSERT_TRUE(row && row->isVisible());
        QLabel* label = row->hyperlinkControl();
        ASSERT_TRUE(label);
        EXPECT_TRUE(label->text().contains(QLatin1String(text)));
        EXPECT_TRUE(label->text().contains(QLatin1String("href=\"https://")));
        // The text checks above see only the markup; this one looks in the shot for the link
        // colour actually painted within the label.
        EXPECT_TRUE(drawsColour(shot, ratio, inspector, *label, link));
    }
    QLocale::setDefault(QLocale::system());
}

} // namespace
} // namespace nl
