// One section with a row of every kind in the editing state, on a real window on a virtual X
// display (run by the attributes_screenshots test under xvfb-run), grabbed from the screen.

#include "TestSource.h"
#include "attributes/AttributeView.h"
#include "attributes/MultiValue.h"
#include "foundation/text/AttributedString.h"
#include "support/Screenshots.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QLocale>
#include <QScreen>
#include <QTest>
#include <QTimeZone>
#include <QUrl>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace nl {
namespace {

using test::row;

// Fills a source, stacks one view per row in a window, grabs it from the screen and looks in the
// picture for each row's control at its expected place. Pixel checks catch a control that has the
// right geometry but is not painted.
TEST(Screenshot, SectionWithEveryKindOfRow) {
    // Other platform plugins, such as offscreen, put no window on an X display, so there would be
    // nothing to grab.
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the attributes_screenshots test)";
    }
    QLocale::setDefault(QLocale::c());
    test::TestSource source;
    RowDescriptor gain = row("gain", RowKind::Number, "Gain");
    gain.suffix = " e⁻";
    RowDescriptor offset = row("offset", RowKind::Number, "Offset");
    // Two bounds on a number row bring a slider. With the multiplier, the stored 0.5 appears as
    // 50, and the range 0 to 2 as 0 to 200.
    offset.minimum = 0;
    offset.maximum = 2;
    offset.multiplier = 100;
    RowDescriptor link = row("link", RowKind::Hyperlink, "Archive");
    RowDescriptor filter = row("filter", RowKind::List, "Filter");
    filter.titles = {"L", "R", "G", "B", "Ha"};
    // Values and titles belong together by position, so both lists must keep the same length and
    // order.
    filter.values = QVariantList{"L", "R", "G", "B", "Ha"};
    // The order matters: the checks below take the first row for the background and index 12 for
    // the note. A row inserted before the note shifts that index.
    source.rows = {row("enabled", RowKind::CheckBox, "Enabled"),
                   gain,
                   offset,
                   row("objectName", RowKind::Text, "Object"),
                   link,
                   row("tags", RowKind::Tokens, "Tags"),
                   row("date", RowKind::Date, "Date"),
                   row("colour", RowKind::Colour, "Colour"),
                   row("centre", RowKind::Point, "Centre"),
                   row("size", RowKind::Size, "Size"),
                   row("crop", RowKind::Rectangle, "Crop"),
                   filter,
                   row("note", RowKind::RichText, "Note"),
                   row("files", RowKind::Files, "Files"),
                   row("rating", RowKind::Rating, "Rating"),
                   row("label", RowKind::ColorLabel, "Label")};
    // Loaded before the views are made, because setDictionary notifies nobody. The colour and
    // files rows get no value and so are drawn empty, and the size row shows the state for several
    // differing values.
    source.setDictionary({{"enabled", true},
                          {"gain", 1.5},
                          {"offset", 0.5},
                          {"objectName", "M 31"},
                          {"link", QUrl("https://example.org/m31")},
                          {"tags", QStringList{"Galaxy", "Andromeda"}},
                          {"date", QDateTime(QDate(2024, 10, 2), QTime(22, 14, 5), QTimeZone::utc())},
                          {"centre", QVariantMap{{"x", 1024.5}, {"y", 768}}},
                          {"size", MultiValue::variant("size")},
                          {"crop", QVariantMap{{"origin", QVariantMap{{"x", 10}, {"y", 20}}},
                                               {"size", QVariantMap{{"width", 3000}, {"height", 2000}}}}},
                          {"filter", "Ha"},
                          {"note", QVariant::fromValue(AttributedString("Seeing 2″, transparency good."))},
                          {"rating", 4},
                          {"label", 2}});

    // Declared after the source, so the window and the views it owns are destroyed first and no
    // view outlives the source it points to.
    QWidget section;
    section.setWindowTitle(QStringLiteral("Attributes"));
    auto* stack = new QVBoxLayout(&section);
    // Without margins or spacing a row starts at the window's left edge, so the x positions
    // checked below are the rows' own offsets.
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    QList<AttributeView*> rows;
    for (const RowDescriptor& descriptor : source.rows) {
        auto* view = new AttributeView(&source, descriptor, &section, AttributeView::EditingState);
        stack->addWidget(view);
        rows.append(view);
    }
    section.resize(420, section.sizeHint().height());
    section.show();
    // The window must be on the screen and finished with its layout and painting before the grab;
    // otherwise the picture could show a half-drawn state.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&section));
    ASSERT_TRUE(nl::test::waitUntilSettled(section));
    const QImage shot = nl::test::screenshot(section);
    EXPECT_TRUE(nl::test::keepScreenshot(shot, QStringLiteral("attributes.png")));
    const double ratio = section.screen()->devicePixelRatio();
    // The picture is in device pixels and widget geometry in logical ones, so every lookup
    // multiplies by the ratio. At a ratio of 2, the point (92, 10) is pixel (184, 20). A picture
    // of another size would make those lookups meaningless.
    ASSERT_EQ(shot.size(), section.size() * ratio);

    // Every row but the rich-text one starts its first control 92 points in, and something is
    // drawn there: a field's frame, a box, the swatch or the first label dot.
    const QColor background =
        shot.pixelColor(int(2 * ratio), int(rows[0]->mapTo(&section, QPoint(0, 4)).y() * ratio));
    for (AttributeView* view : rows) {
        // Rows without a key view have no control to look for and are passed over. The rich-text
        // row is checked on its own after the loop.
        QWidget* first = view->firstKeyView();
        if (!first || view->kind() == RowKind::RichText)
            continue;
        SCOPED_TRACE(view->key().toStdString());
        const QPoint origin = first->mapTo(&section, QPoint(0, 0));
        // 92 is the default label width of 88 plus the 4 points at which the note starts.
        EXPECT_EQ(origin.x(), 92);
        bool drawn = false;
        // Searches a strip eight points wide over the control's full height and stops at the first
        // pixel that differs from the background, so a thin frame line is enough.
        for (int y = origin.y(); y < origin.y() + first->height() && !drawn; ++y) {
            for (int x = origin.x(); x < origin.x() + 8 && !drawn; ++x)
                drawn = shot.pixelColor(int(x * ratio), int(y * ratio)) != background;
        }
        EXPECT_TRUE(drawn);
    }
    QTextEdit* note = rows[12]->richtextControl();
    ASSERT_NE(note, nullptr);
    EXPECT_GE(note->height(), 214);
    // The note takes no room for a label and starts at the row's own left inset.
    EXPECT_EQ(note->mapTo(&section, QPoint(0, 0)).x(), 4);
    // The note's text area is drawn over its whole height: its base colour at the top and bottom.
    const QPoint top = note->mapTo(&section, QPoint(note->width() / 2, 3));
    // The last line of the widget is height - 1, so this point lies three above it, matching the
    // one three below the top. Both keep clear of the frame, and the short text does not reach
    // them.
    const QPoint bottom = note->mapTo(&section, QPoint(note->width() / 2, note->height() - 4));
    const QColor base = note->palette().color(QPalette::Base);
    EXPECT_EQ(shot.pixelColor(int(top.x() * ratio), int(top.y() * ratio)), base);
    EXPECT_EQ(shot.pixelColor(int(bottom.x() * ratio), int(bottom.y() * ratio)), base);
    QLocale::setDefault(QLocale::system());
}

} // namespace
} // namespace nl
