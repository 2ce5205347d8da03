// The row view: which controls each kind builds and where, what they show, what edits write back,
// how rows follow their source, and rebuilds from inside a control's own signal.

#include "TestSource.h"
#include "attributes/AttributeView.h"
#include "attributes/MultiValue.h"
#include "attributes/RatingControl.h"
#include "foundation/text/AttributedString.h"
#include "widgets/LabelIndicator.h"

#include <limits>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTextEdit>
#include <QTimeZone>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace nl {
namespace {

using test::row;
using test::TestSource;

class AttributeViewTest : public ::testing::Test {
protected:
    void SetUp() override { QLocale::setDefault(QLocale::c()); }
    void TearDown() override {
        QLocale::setDefault(QLocale::system());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A row in a window of its own, laid out.
    std::unique_ptr<AttributeView> show(const RowDescriptor& descriptor,
                                        int state = AttributeView::EditingState) {
        source.rows = {descriptor};
        auto view = std::make_unique<AttributeView>(&source, descriptor, nullptr, state);
        view->resize(420, view->sizeHint().height());
        view->show();
        settle();
        return view;
    }
    static void settle() {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
    // Types into a field and ends the editing with Return.
    static void type(QLineEdit* field, const QString& text) {
        ASSERT_NE(field, nullptr);
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
    }
    // Where a click puts the caret at that position of the field's text.
    static QPoint caretPoint(QLineEdit* field, int position) {
        const int kept = field->cursorPosition();
        const int selected = field->selectionStart();
        const auto length = field->selectedText().size();
        field->setCursorPosition(position);
        const QRect caret = field->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        if (selected >= 0)
            field->setSelection(selected, int(length));
        else
            field->setCursorPosition(kept);
        return QPoint(caret.center().x(), field->height() / 2);
    }
    static int xInRow(const AttributeView& view, const QWidget* control) {
        return control->mapTo(&view, QPoint(0, 0)).x();
    }

    TestSource source;
};

TEST_F(AttributeViewTest, EachKindBuildsItsControlsAtTheirPlaces) {
    source.setDictionary({{"v", 1}});
    const struct {
        int type;
        const char* firstClass; // of firstKeyView; empty: the row has none
        int firstX;
    } cases[] = {
        {0, "QCheckBox", 92},
        {1, "QLineEdit", 92},
        {2, "QLineEdit", 92},
        {3, "", 0},
        {4, "QLineEdit", 92},
        {5, "QLineEdit", 92},
        {6, "QPushButton", 92},
        {7, "QLineEdit", 92},
        {8, "QLineEdit", 92},
        {9, "QLineEdit", 92},
        {10, "QComboBox", 92},
        {11, "QTextEdit", 4},
        {12, "", 0},
        {13, "nl::RatingControl", 92},
        {14, "nl::LabelIndicator", 92},
        {15, "", 0},
        {-1, "", 0},
    };
    for (const auto& c : cases) {
        RowDescriptor descriptor = row("v", RowKind::Number);
        descriptor.kind = static_cast<RowKind>(c.type);
        auto view = show(descriptor);
        SCOPED_TRACE(c.type);
        ASSERT_NE(view->labelControl(), nullptr);
        EXPECT_EQ(view->labelControl()->width(), c.type == 11 ? 0 : 88);
        EXPECT_EQ(xInRow(*view, view->labelControl()), 0);
        QWidget* first = view->firstKeyView();
        if (*c.firstClass == 0) {
            EXPECT_EQ(first, nullptr);
            continue;
        }
        ASSERT_NE(first, nullptr);
        EXPECT_STREQ(first->metaObject()->className(), c.firstClass);
        EXPECT_EQ(xInRow(*view, first), c.firstX);
    }
}

TEST_F(AttributeViewTest, LayoutOfCompoundRowsSlidersAndTheRichTextArea) {
    source.setDictionary({{"r", QVariantMap{{"origin", QVariantMap{{"x", 1}, {"y", 2}}},
                                            {"size", QVariantMap{{"width", 3}, {"height", 4}}}}},
                          {"p", QVariantMap{{"x", 1.5}, {"y", 2}}},
                          {"n", 0.5}});
    {
        RowDescriptor descriptor = row("r", RowKind::Rectangle);
        descriptor.labelWidth = 40; // the second line stays at 92 whatever the label's width
        auto view = show(descriptor);
        EXPECT_EQ(xInRow(*view, view->xControl()), 44);
        EXPECT_EQ(xInRow(*view, view->yControl()), 44 + 64 + 4 + 6 + 4);
        EXPECT_EQ(xInRow(*view, view->wControl()), 92);
        EXPECT_EQ(xInRow(*view, view->hControl()), 92 + 64 + 4 + 6 + 4);
        EXPECT_GT(view->wControl()->y(), view->xControl()->y());
        EXPECT_EQ(view->wControl()->text(), "3");
        EXPECT_EQ(view->xyLabelControl()->text(), ",");
        EXPECT_EQ(view->whLabelControl()->text(), "x");
        EXPECT_EQ(view->lastKeyView(), view->hControl());
    }
    {
        auto view = show(row("p", RowKind::Point));
        EXPECT_EQ(view->xControl()->width(), 64);
        EXPECT_EQ(view->xControl()->text(), "1.5");
        EXPECT_EQ(view->yControl()->text(), "2");
        EXPECT_EQ(view->xyLabelControl()->text(), ",");
        EXPECT_EQ(view->wControl(), nullptr);
    }
    {
        RowDescriptor descriptor = row("n", RowKind::Number);
        descriptor.minimum = 0;
        descriptor.maximum = 2;
        auto view = show(descriptor);
        ASSERT_NE(view->sliderControl(), nullptr);
        EXPECT_EQ(view->numberControl()->width(), 64);
        EXPECT_EQ(xInRow(*view, view->sliderControl()), 92 + 64 + 4);
        EXPECT_EQ(xInRow(*view, view->sliderControl()) + view->sliderControl()->width(), view->width());
        EXPECT_TRUE(view->sliderControl()->isVisible());
        EXPECT_DOUBLE_EQ(view->sliderValue(), 0.5);
        EXPECT_EQ(view->lastKeyView(), view->numberControl()); // the slider is never a key view end
        // Built in the display state, the slider stays hidden.
        auto shown = show(descriptor, AttributeView::DisplayState);
        EXPECT_FALSE(shown->sliderControl()->isVisible());
        descriptor.maximum.reset();
        EXPECT_EQ(show(descriptor)->sliderControl(), nullptr);
    }
    {
        auto view = show(row("note", RowKind::RichText));
        EXPECT_GE(view->richtextControl()->height(), 214);
        EXPECT_EQ(view->richtextControl()->placeholderText(), "Add a note…");
    }
}

TEST_F(AttributeViewTest, HiddenRowsTakeNoRoom) {
    QWidget section;
    auto* stack = new QVBoxLayout(&section);
    RowDescriptor hidden = row("a", RowKind::Number);
    hidden.hidden = true;
    source.rows = {hidden, row("b", RowKind::Number)};
    auto* first = new AttributeView(&source, hidden);
    auto* second = new AttributeView(&source, source.rows[1]);
    stack->addWidget(first);
    stack->addWidget(second);
    section.show();
    settle();
    EXPECT_TRUE(first->isHidden());
    EXPECT_NE(first->numberControl(), nullptr); // built all the same
    EXPECT_EQ(second->y(), stack->contentsMargins().top());
    // A rebuild from a descriptor that no longer hides it shows it again.
    source.rows[0].hidden = false;
    source.setNeedsDisplay(true);
    settle();
    EXPECT_FALSE(first->isHidden());
    EXPECT_GT(second->y(), first->y());
}

TEST_F(AttributeViewTest, LabelsWiderThanTheirColumnWrapOrKeepTheirBeginning) {
    const QString words = QStringLiteral("Annulus median of the selection");
    const QString word = QStringLiteral("Supercalifragilisticexpialidocious");
    enum Shown { Whole, Wrapped, Cut };
    const struct {
        QString label;
        QString tooltip;
        Shown shown;
        QString expectedTooltip;
    } cases[] = {
        {QStringLiteral("Value"), {}, Whole, {}},
        {words, {}, Wrapped, {}},
        {word, {}, Cut, word},
        {word, QStringLiteral("Given"), Cut, QStringLiteral("Given")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label.toStdString());
        RowDescriptor descriptor = row("v", RowKind::Text, c.label);
        descriptor.labelTooltip = c.tooltip;
        const auto view = show(descriptor);
        const QLabel* label = view->labelControl();
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->width(), RowDescriptor::defaultLabelWidth);
        const QFontMetrics metrics = label->fontMetrics();
        switch (c.shown) {
        case Whole:
            EXPECT_EQ(label->text(), c.label);
            EXPECT_FALSE(label->wordWrap());
            break;
        case Wrapped:
            // Every word shows, on as many lines as it takes, and the row is as tall as they are.
            EXPECT_EQ(label->text(), c.label);
            EXPECT_TRUE(label->wordWrap());
            EXPECT_GE(label->height(), 2 * metrics.lineSpacing());
            EXPECT_GE(view->height(), label->height());
            break;
        case Cut:
            EXPECT_LE(metrics.horizontalAdvance(label->text()), label->width());
            EXPECT_TRUE(label->text().startsWith(c.label.left(3))) << label->text().toStdString();
            EXPECT_TRUE(label->text().endsWith(QChar(0x2026)));
            break;
        }
        EXPECT_EQ(label->toolTip(), c.expectedTooltip);
    }
}

TEST_F(AttributeViewTest, LongTextShowsItsBeginning) {
    const QString longName = QStringLiteral("Light_M42_60s_-10.0C_gain100_20241103-213512_0001");
    source.setDictionary({{"t", longName}});
    auto view = show(row("t", RowKind::Text));
    QLineEdit* field = view->textControl();
    ASSERT_TRUE(field);
    EXPECT_EQ(field->text(), longName);
    EXPECT_EQ(field->cursorPosition(), 0);
}

// A read-only sentence (the reason a solution shows no sky) wraps onto as many lines as the
// column needs instead of being cut at its edge; a new value shows in the same label.
TEST_F(AttributeViewTest, AReadOnlySentenceThatWrapsShowsWhole) {
    const QString why = QStringLiteral("The plate solution's distortion terms cannot be carried through the "
                                       "binning, resize, mirror or turn of the version.");
    source.setDictionary({{"why", why}});
    RowDescriptor descriptor = row("why", RowKind::Text, "Sky position");
    descriptor.readonly = true;
    descriptor.wraps = true;
    EXPECT_EQ(RowDescriptor::fromDictionary(descriptor.toDictionary()), descriptor);
    auto view = show(descriptor, AttributeView::DisplayState);
    EXPECT_EQ(view->textControl(), nullptr);
    QLabel* label = view->wrappedTextControl();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), why);
    EXPECT_TRUE(label->wordWrap());
    // Laid out at the inspector's width, the row is as tall as the lines the sentence takes.
    const int height = view->heightForWidth(view->width());
    ASSERT_GT(height, 0) << "the row's height follows its width";
    view->resize(view->width(), height);
    settle();
    const QFontMetrics metrics = label->fontMetrics();
    EXPECT_GE(label->height(), 2 * metrics.lineSpacing());
    EXPECT_LE(label->geometry().right(), view->width());
    const QRect needed = metrics.boundingRect(QRect(0, 0, label->width(), 10000), Qt::TextWordWrap, why);
    EXPECT_LE(needed.height(), label->height()) << "no line is cut off";

    source.load({{"why", QStringLiteral("The version has no plate solution.")}});
    settle();
    EXPECT_EQ(view->wrappedTextControl(), label);
    EXPECT_EQ(label->text(), QStringLiteral("The version has no plate solution."));

    // Editable text rows keep their field.
    descriptor.readonly = false;
    const auto editable = show(descriptor);
    EXPECT_EQ(editable->wrappedTextControl(), nullptr);
    EXPECT_NE(editable->textControl(), nullptr);
}

TEST_F(AttributeViewTest, MultipleValuesShowAsPlaceholdersMixedStatesAndOther) {
    const QVariant multi = MultiValue::variant("v");
    source.setDictionary({{"v", multi}});
    const QString placeholder = QStringLiteral("Multiple Values…");
    for (RowKind kind : {RowKind::Number, RowKind::Text, RowKind::Tokens, RowKind::Date}) {
        auto view = show(row("v", kind));
        QLineEdit* field = view->numberControl() ? view->numberControl()
                           : view->textControl() ? view->textControl()
                                                 : view->tokenControl();
        ASSERT_NE(field, nullptr) << int(kind);
        EXPECT_TRUE(field->text().isEmpty()) << int(kind);
        EXPECT_EQ(field->placeholderText(), placeholder) << int(kind);
    }
    for (RowKind kind : {RowKind::Point, RowKind::Size, RowKind::Rectangle}) {
        auto view = show(row("v", kind));
        for (QLineEdit* field : {view->xControl(), view->yControl(), view->wControl(), view->hControl()}) {
            if (field) {
                EXPECT_TRUE(field->text().isEmpty()) << int(kind);
                EXPECT_EQ(field->placeholderText(), placeholder) << int(kind);
            }
        }
    }
    // Any non-dictionary value is such a marker for compound rows.
    source.setDictionary({{"v", "nonsense"}});
    EXPECT_EQ(show(row("v", RowKind::Point))->yControl()->placeholderText(), placeholder);
    source.setDictionary({{"v", multi}});
    EXPECT_EQ(show(row("v", RowKind::RichText))->richtextControl()->placeholderText(), placeholder);
    EXPECT_EQ(show(row("v", RowKind::CheckBox))->booleanControl()->checkState(), Qt::PartiallyChecked);

    RowDescriptor list = row("v", RowKind::List);
    list.titles = {"A", "B"};
    list.values = QVariantList{10, 20};
    auto view = show(list);
    EXPECT_EQ(view->listControl()->count(), 3);
    EXPECT_EQ(view->listControl()->currentText(), "Other");
}

// A list whose items stand for their indexes (a stack's type) over versions that differ chooses no
// item, whether built, refilled or following its source: its first item would pass for their
// common value. Choosing an item writes it to them; a common value shows again.
TEST_F(AttributeViewTest, AListOfIndexesOverDifferingValuesChoosesNoItem) {
    RowDescriptor indexed = row("i", RowKind::List);
    indexed.titles = {"Pick", "Sum", "Mean", "Median"};
    const QString placeholder = QStringLiteral("Multiple Values…");
    source.setDictionary({{"i", MultiValue::variant("i")}});
    auto view = show(indexed);
    QComboBox* list = view->listControl();
    EXPECT_EQ(list->currentIndex(), -1);
    EXPECT_EQ(list->placeholderText(), placeholder);
    EXPECT_TRUE(list->isEnabled());
    // The placeholder is drawn.
    const QImage shown = list->grab().toImage();
    list->setPlaceholderText(QString());
    EXPECT_NE(list->grab().toImage(), shown);
    list->setPlaceholderText(placeholder);
    emit list->activated(2);
    ASSERT_EQ(source.writes.size(), 1);
    EXPECT_EQ(source.writes[0].newValue, 2);

    source.setValue("i", 3);
    EXPECT_EQ(list->currentText(), "Median");
    EXPECT_TRUE(list->placeholderText().isEmpty());
    source.setValue("i", MultiValue::variant("i"));
    EXPECT_EQ(list->currentIndex(), -1);
    EXPECT_EQ(list->placeholderText(), placeholder);

    // A refill (the owner's needsDisplay) of the same rows.
    source.setDictionary({{"i", 1}});
    source.setNeedsDisplay(true);
    EXPECT_EQ(view->listControl()->currentText(), "Sum");
    source.setDictionary({{"i", MultiValue::variant("i")}});
    source.setNeedsDisplay(true);
    EXPECT_EQ(view->listControl()->currentIndex(), -1);
    EXPECT_EQ(view->listControl()->placeholderText(), placeholder);
}

// A list of long titles (masters named with their details) asks for no more room than one of
// short titles, so that the column keeps its width; the whole title is the tooltip.
TEST_F(AttributeViewTest, ListsOfLongTitlesKeepTheRowsWidth) {
    const auto widths = [&](const QStringList& titles) {
        RowDescriptor list = row("v", RowKind::List);
        list.titles = titles;
        list.values = QVariantList{QString(), QStringLiteral("a")};
        source.setDictionary({{"v", QStringLiteral("a")}});
        auto view = show(list);
        return std::tuple{view->sizeHint().width(), view->minimumSizeHint().width(),
                          view->listControl()->toolTip()};
    };
    const QString longTitle = QStringLiteral("Master Dark 300 s from the night of 3 November, camera at -10 "
                                             "degrees (300 s; -10.0 ℃; L)");
    const auto [shortHint, shortMinimum, shortTip] = widths({"None", "Dark"});
    const auto [longHint, longMinimum, longTip] = widths({"None", longTitle});
    EXPECT_EQ(longHint, shortHint);
    EXPECT_EQ(longMinimum, shortMinimum);
    EXPECT_LT(longHint, 420);
    EXPECT_EQ(longTip, longTitle);
    EXPECT_EQ(shortTip, QStringLiteral("Dark"));
}

TEST_F(AttributeViewTest, ListItemsSelectionOtherAndNone) {
    RowDescriptor list = row("v", RowKind::List);
    list.titles = {"A", "B"};
    list.values = QVariantList{10, 20};
    source.setDictionary({{"v", 30}});
    auto view = show(list);
    QComboBox* combo = view->listControl();
    ASSERT_EQ(combo->count(), 3);
    EXPECT_EQ(combo->itemText(0), "Other");
    EXPECT_EQ(combo->currentIndex(), 0);
    EXPECT_TRUE(combo->isEnabled());
    // "Other" stands for the value the row was built with: choosing it writes nothing.
    emit combo->activated(0);
    EXPECT_TRUE(source.writes.isEmpty());
    emit combo->activated(2);
    ASSERT_EQ(source.writes.size(), 1);
    EXPECT_EQ(source.writes[0].newValue, 20);

    source.setDictionary({{"v", 20.0}}); // equal as a number
    view = show(list);
    EXPECT_EQ(view->listControl()->count(), 2);
    EXPECT_EQ(view->listControl()->currentText(), "B");

    RowDescriptor bare = row("v", RowKind::List);
    view = show(bare);
    EXPECT_EQ(view->listControl()->count(), 1);
    EXPECT_EQ(view->listControl()->itemText(0), "None");
    EXPECT_FALSE(view->listControl()->isEnabled());

    // Without values the index is stored, and no value counts as index 0.
    RowDescriptor indexed = row("i", RowKind::List);
    indexed.titles = {"Zero", "One", "Two"};
    source.writes.clear();
    view = show(indexed);
    emit view->listControl()->activated(0);
    EXPECT_TRUE(source.writes.isEmpty());
    emit view->listControl()->activated(2);
    ASSERT_EQ(source.writes.size(), 1);
    EXPECT_EQ(source.writes[0].newValue, 2);
    view = show(indexed);
    EXPECT_EQ(view->listControl()->currentIndex(), 2);
}

TEST_F(AttributeViewTest, TextEditsWriteOnlyWhatWasTypedAndRefuseWhatDoesNotRead) {
    source.setDictionary({{"n", 1.5}, {"t", "M31"}, {"p", QVariantMap{{"x", 3}, {"y", 4}}}});
    RowDescriptor number = row("n", RowKind::Number);
    number.minimum = 0;
    auto numberRow = show(number);
    QLineEdit* field = numberRow->numberControl();

    // Ending the editing of a field without typing writes nothing.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(source.writes.isEmpty());
    // Typing and restoring the same text writes that value.
    type(field, "1.5");
    ASSERT_EQ(source.writes.size(), 1);
    EXPECT_EQ(source.writes[0].newValue, 1.5);
    // Below the bound: refused, the field shows the value again, nothing is written, and the row
    // says why.
    type(field, "-2");
    EXPECT_EQ(source.writes.size(), 1);
    EXPECT_EQ(field->text(), "1.5");
    ASSERT_TRUE(numberRow->noteControl());
    EXPECT_EQ(numberRow->noteControl()->text(),
              "\u201C-2\u201D is out of range (at least 0), so the value stays.");
    type(field, "x2");
    EXPECT_EQ(source.writes.size(), 1);
    EXPECT_EQ(field->text(), "1.5");
    EXPECT_EQ(numberRow->noteControl()->text(),
              "\u201Cx2\u201D does not read as a number, so the value stays.");
    EXPECT_TRUE(numberRow->noteControl()->isVisible());
    // Blank text is no value.
    type(field, "   ");
    ASSERT_EQ(source.writes.size(), 2);
    EXPECT_FALSE(source.writes[1].newValue.isValid());

    source.writes.clear();
    auto textRow = show(row("t", RowKind::Text));
    type(textRow->textControl(), "  ");
    ASSERT_EQ(source.writes.size(), 1);
    EXPECT_FALSE(source.writes[0].newValue.isValid()); // nil, not an empty string
    type(textRow->textControl(), "NGC 7000");
    EXPECT_EQ(source.value("t"), "NGC 7000");

    // A point row merges the edited coordinate into the current value...
    source.writes.clear();
    auto pointRow = show(row("p", RowKind::Point));
    type(pointRow->yControl(), "5");
    ASSERT_EQ(source.writes.size(), 1);
    EXPECT_EQ(source.value("p"), (QVariantMap{{"x", 3.0}, {"y", 5.0}}));
    // ...starts from the zero point when there is no value...
    source.setDictionary({});
    pointRow = show(row("p", RowKind::Point));
    type(pointRow->yControl(), "5");
    EXPECT_EQ(source.value("p"), (QVariantMap{{"x", 0.0}, {"y", 5.0}}));
    // ...and over a selection that disagrees leaves the field not typed a marker, so that the
    // owner keeps each object's own x; that field still shows the placeholder.
    source.setDictionary({{"p", MultiValue::variant("p")}});
    pointRow = show(row("p", RowKind::Point));
    type(pointRow->yControl(), "5");
    EXPECT_EQ(source.value("p"), (QVariantMap{{"x", MultiValue::variant("p.x")}, {"y", 5.0}}));
    EXPECT_TRUE(pointRow->xControl()->text().isEmpty());
    EXPECT_EQ(pointRow->xControl()->placeholderText(), "Multiple Values…");
    EXPECT_EQ(pointRow->yControl()->text(), "5");
    EXPECT_TRUE(pointRow->yControl()->placeholderText().isEmpty());
    // A rectangle whose width alone differs shows the other fields' numbers.
    source.setDictionary(
        {{"q", QVariantMap{
                   {"origin", QVariantMap{{"x", 1.0}, {"y", 2.0}}},
                   {"size", QVariantMap{{"width", MultiValue::variant("q.size.width")}, {"height", 4.0}}}}}});
    auto partRow = show(row("q", RowKind::Rectangle));
    EXPECT_EQ(partRow->xControl()->text(), "1");
    EXPECT_EQ(partRow->hControl()->text(), "4");
    EXPECT_EQ(partRow->wControl()->placeholderText(), "Multiple Values…");
    type(partRow->hControl(), "6");
    EXPECT_EQ(source.value("q"),
              (QVariantMap{
                  {"origin", QVariantMap{{"x", 1.0}, {"y", 2.0}}},
                  {"size", QVariantMap{{"width", MultiValue::variant("q.size.width")}, {"height", 6.0}}}}));

    source.setDictionary({});
    auto rectRow = show(row("r", RowKind::Rectangle));
    type(rectRow->hControl(), "7");
    EXPECT_EQ(source.value("r"), (QVariantMap{{"origin", QVariantMap{{"x", 0.0}, {"y", 0.0}}},
                                              {"size", QVariantMap{{"width", 0.0}, {"height", 7.0}}}}));
    auto sizeRow = show(row("s", RowKind::Size));
    type(sizeRow->wControl(), "640");
    EXPECT_EQ(source.value("s"), (QVariantMap{{"width", 640.0}, {"height", 0.0}}));
    // Both sides typed at once into either field set both; a half that does not read sets nothing.
    const struct {
        const char* typed;
        bool intoWidth;
        QVariantMap size;
    } both[] = {
        {"512 x 384", true, {{"width", 512.0}, {"height", 384.0}}},
        {"800x600", false, {{"width", 800.0}, {"height", 600.0}}},
        {"1024 px \u00D7 768 px", true, {{"width", 1024.0}, {"height", 768.0}}},
        {"12 x abc", true, {{"width", 1024.0}, {"height", 768.0}}},
        {"x 5", false, {{"width", 1024.0}, {"height", 768.0}}},
        {"0 px384", false, {{"width", 1024.0}, {"height", 768.0}}}, // the x of "px" parts nothing
    };
    for (const auto& c : both) {
        type(c.intoWidth ? sizeRow->wControl() : sizeRow->hControl(), QString::fromUtf8(c.typed));
        EXPECT_EQ(source.value("s"), c.size) << c.typed;
    }
    EXPECT_EQ(sizeRow->wControl()->text(), "1024");
    EXPECT_EQ(sizeRow->hControl()->text(), "768");
}

// A click that gives a field showing a number and its unit the focus selects the number, wherever
// the click falls, so that what is typed replaces it. A click into the focused field places the
// caret: a number typed in or after the unit there is the new number, a second side typed after it
// goes with it, and digits typed into the number edit it where they go. Free text that holds a
// number is edited as typed.
TEST_F(AttributeViewTest, AClickIntoANumberAndItsUnitSelectsTheNumberSoThatTypingReplacesIt) {
    RowDescriptor pixels = row("n", RowKind::Number);
    pixels.suffix = QStringLiteral(" px");
    RowDescriptor size = row("s", RowKind::Size);
    size.suffix = QStringLiteral(" px");
    RowDescriptor angle = row("angle", RowKind::Text);
    angle.minimum = -180;
    angle.maximum = 180;
    const RowDescriptor name = row("objectName", RowKind::Text);
    const QVariantMap crop{{"width", 512.0}, {"height", 384.0}};
    const auto sized = [](double width, double height) {
        return QVariantMap{{"width", width}, {"height", height}};
    };
    constexpr int end = -1; // a click after the last character
    const struct {
        const char* name;
        RowDescriptor row;
        QVariant stored;
        int field; // 0 the row's value field, 1 the width, 2 the height
        std::vector<int> clicks; // the caret positions clicked, in turn
        const char* selected;    // by the clicks
        const char* typed;
        QVariant written;
    } cases[] = {
        {"height, a click at the end", size, crop, 2, {end}, "384", "300", sized(512, 300)},
        {"height, a click inside the digits", size, crop, 2, {2}, "384", "300", sized(512, 300)},
        {"width, a click just before the unit", size, crop, 1, {4}, "512", "400", sized(400, 384)},
        {"both sides into the width", size, crop, 1, {end}, "512", "640 x 480", sized(640, 480)},
        {"a number", pixels, 512.0, 0, {end}, "512", "0", 0.0},
        {"an angle", angle, 1.0, 0, {end}, "1.0", "5", 5.0},
        // The field has the focus already: the second click places the caret.
        {"a second click at the end", size, crop, 2, {end, end}, "", "300", sized(512, 300)},
        {"a second click before the unit", size, crop, 1, {end, 4}, "", "400", sized(400, 384)},
        {"a second click after the unit, the angle", angle, 1.0, 0, {end, end}, "", "5", 5.0},
        {"a second side after the unit", size, sized(512, 0), 1, {end, end}, "", " x 384", sized(512, 384)},
        {"a digit into the number", size, crop, 2, {end, 2}, "", "0", sized(512, 3804)},
        // Free text that holds a number has no unit: nothing is selected, and it goes on as typed.
        {"a name with a number", name, "NGC 7000 nebula", 0, {end}, "", " x", "NGC 7000 nebula x"},
        {"a number and words", name, "2 nights", 0, {end}, "", "!", "2 nights!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        source.setDictionary({{c.row.key, c.stored}});
        auto view = show(c.row);
        QLineEdit* field = c.field == 1                  ? view->wControl()
                           : c.field == 2                ? view->hControl()
                           : c.row.isKind(RowKind::Text) ? view->textControl()
                                                         : view->numberControl();
        ASSERT_NE(field, nullptr);
        ASSERT_FALSE(field->text().back().isDigit()) << field->text().toStdString(); // a unit shows
        for (const int click : c.clicks) {
            const int position = click == end ? int(field->text().size()) : click;
            QTest::mouseClick(field, Qt::LeftButton, {}, caretPoint(field, position));
            ASSERT_TRUE(field->hasFocus());
        }
        EXPECT_EQ(field->selectedText(), QString::fromUtf8(c.selected));
        if (field->selectedText().isEmpty()) {
            const int last = c.clicks.back();
            ASSERT_EQ(field->cursorPosition(), last == end ? field->text().size() : last);
        }
        source.writes.clear();
        QTest::keyClicks(field, QString::fromUtf8(c.typed));
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_EQ(source.writes.size(), 1);
        EXPECT_EQ(source.writes[0].newValue, c.written);
    }
}

// A size row with a largest size writes a side typed beyond it as its side, shows what was
// written and says why under the row; typing again takes the note away. Without a largest size
// any size is written as typed.
TEST_F(AttributeViewTest, ASizeBeyondTheRowsLargestIsCutToItAndTheRowSaysSo) {
    RowDescriptor size = row("s", RowKind::Size);
    size.suffix = QStringLiteral(" px");
    size.minimum = 0;
    size.maximumSize = Size{1024, 768};
    const auto sized = [](double width, double height) {
        return QVariantMap{{"width", width}, {"height", height}};
    };
    const struct {
        const char* name;
        bool intoWidth;
        const char* typed;
        QVariantMap written;
        const char* note; // empty: none shows
    } cases[] = {
        {"a height within", false, "700", sized(512, 700), ""},
        {"the whole height", false, "768", sized(512, 768), ""},
        {"a height beyond", false, "384300", sized(512, 768),
         "The picture is 1024 \u00D7 768 px, so a height of 384300 px is cut to 768 px."},
        {"a width beyond", true, "2000", sized(1024, 384),
         "The picture is 1024 \u00D7 768 px, so a width of 2000 px is cut to 1024 px."},
        {"both sides, one beyond", true, "5000 x 300", sized(1024, 300),
         "The picture is 1024 \u00D7 768 px, so 5000 \u00D7 300 px is cut to 1024 \u00D7 300 px."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        source.setDictionary({{"s", sized(512, 384)}});
        auto view = show(size);
        QLineEdit* field = c.intoWidth ? view->wControl() : view->hControl();
        type(field, QString::fromUtf8(c.typed));
        EXPECT_EQ(source.value("s"), c.written);
        EXPECT_EQ(view->wControl()->text(), QStringLiteral("%1 px").arg(c.written["width"].toInt()));
        EXPECT_EQ(view->hControl()->text(), QStringLiteral("%1 px").arg(c.written["height"].toInt()));
        QLabel* note = view->noteControl();
        EXPECT_EQ(note && note->isVisible() ? note->text() : QString(), QString::fromUtf8(c.note));
    }

    // The largest size already written, typed beyond again: the field shows it all the same.
    source.setDictionary({{"s", sized(512, 768)}});
    auto view = show(size);
    type(view->hControl(), QStringLiteral("9000"));
    EXPECT_EQ(source.value("s"), sized(512, 768));
    EXPECT_EQ(view->hControl()->text(), QStringLiteral("768 px"));
    ASSERT_TRUE(view->noteControl());
    EXPECT_TRUE(view->noteControl()->isVisible());
    // Typing again takes the note away.
    view->hControl()->setFocus();
    QTest::keyClick(view->hControl(), Qt::Key_Backspace);
    EXPECT_FALSE(view->noteControl()->isVisible());

    size.maximumSize.reset();
    source.setDictionary({{"s", sized(512, 384)}});
    view = show(size);
    type(view->hControl(), QStringLiteral("384300"));
    EXPECT_EQ(source.value("s"), sized(512, 384300));
    EXPECT_FALSE(view->noteControl() && view->noteControl()->isVisible());
}

TEST_F(AttributeViewTest, ARefillShowingTheSameNumberKeepsTheUsersSelection) {
    RowDescriptor size = row("z", RowKind::Size);
    size.suffix = QStringLiteral(" px");
    const QVariantMap shown{{"z", QVariantMap{{"width", 512.0}, {"height", 0.0}}}};
    source.load(shown);
    auto view = show(size);
    QLineEdit* height = view->hControl();
    ASSERT_TRUE(height);
    // Tabbed into: the whole text is selected. The owner's reload that follows shows the same.
    height->setFocus();
    height->selectAll();
    source.load(shown);
    EXPECT_TRUE(height->hasSelectedText());
    QTest::keyClicks(height, QStringLiteral("384"));
    QTest::keyClick(height, Qt::Key_Return);
    EXPECT_EQ(source.value("z"), (QVariantMap{{"width", 512.0}, {"height", 384.0}}));
}

TEST_F(AttributeViewTest, TextRowsUseThePropertyFormatterOfTheirKey) {
    source.setDictionary(
        {{"exposureDuration", 300.0}, {"adjustment.temperature", -10.0}, {"objectName", "M42"}});
    auto duration = show(row("exposureDuration", RowKind::Text));
    ASSERT_NE(duration->propertyFormatter(), nullptr);
    EXPECT_EQ(duration->textControl()->text(), duration->propertyFormatter()->stringForObjectValue(300.0));
    // The "adjustment." prefix is looked up without it.
    auto temperature = show(row("adjustment.temperature", RowKind::Text));
    ASSERT_NE(temperature->propertyFormatter(), nullptr);
    EXPECT_EQ(temperature->textControl()->text(),
              temperature->propertyFormatter()->stringForObjectValue(-10.0));
    // Without a formatter the text is written as typed.
    auto name = show(row("objectName", RowKind::Text));
    EXPECT_EQ(name->propertyFormatter(), nullptr);
    EXPECT_EQ(name->textControl()->text(), "M42");
    type(name->textControl(), "M 42");
    EXPECT_EQ(source.value("objectName"), "M 42");
    // A typed duration reads back through the formatter as a number.
    type(duration->textControl(), "60");
    EXPECT_EQ(source.value("exposureDuration").typeId(), QMetaType::Double);
}

TEST_F(AttributeViewTest, ControlsWriteOnlyChanges) {
    // Slider of a 0..2 row with multiplier 100: the field shows 150, the source gets 1.5.
    RowDescriptor scaled = row("n", RowKind::Number);
    scaled.minimum = 0;
    scaled.maximum = 2;
    scaled.multiplier = 100;
    source.setDictionary({{"n", 0.5}, {"c", MultiValue::variant("c")}, {"stars", 3}, {"label", 2}});
    auto slider = show(scaled);
    EXPECT_EQ(slider->numberControl()->text(), "50");
    slider->sliderControl()->setValue(AttributeView::sliderSteps * 3 / 4);
    EXPECT_EQ(slider->numberControl()->text(), "150");
    ASSERT_EQ(source.writes.size(), 1);
    EXPECT_EQ(source.writes[0].newValue, 1.5);
    // A typed number moves the slider.
    type(slider->numberControl(), "25");
    EXPECT_DOUBLE_EQ(slider->sliderValue(), 0.25);

    // A mixed check box turns on with a click.
    source.writes.clear();
    auto box = show(row("c", RowKind::CheckBox));
    QTest::mouseClick(box->booleanControl(), Qt::LeftButton);
    ASSERT_EQ(source.writes.size(), 1);
    EXPECT_EQ(source.writes[0].newValue, true);
    QTest::mouseClick(box->booleanControl(), Qt::LeftButton);
    EXPECT_EQ(source.value("c"), false);

    // Ratings and labels write only a different number.
    source.writes.clear();
    auto rating = show(row("stars", RowKind::Rating));
    emit rating->ratingControl()->ratingSelected(3);
    EXPECT_TRUE(source.writes.isEmpty());
    QTest::mouseClick(rating->ratingControl(), Qt::LeftButton, {},
                      QPoint(RatingControl::starWidth * 4 + 3, 5));
    ASSERT_EQ(source.writes.size(), 1);
    EXPECT_EQ(source.value("stars"), 5);
    source.writes.clear();
    auto label = show(row("label", RowKind::ColorLabel));
    QTest::mouseClick(label->colorLabelControl()->buttonForLabel(2), Qt::LeftButton); // shown: clears it
    ASSERT_EQ(source.writes.size(), 1);
    EXPECT_EQ(source.value("label"), 0);
    // Nothing held counts as 0.
    source.writes.clear();
    auto unset = show(row("none", RowKind::Rating));
    emit unset->ratingControl()->ratingSelected(0);
    EXPECT_TRUE(source.writes.isEmpty());
}

TEST_F(AttributeViewTest, DateTokenAndRichTextEdits) {
    const QDateTime date(QDate(2024, 3, 9), QTime(21, 5, 7), QTimeZone::utc());
    source.setDictionary(
        {{"d", date}, {"tags", QStringList{"Galaxy"}}, {"note", MultiValue::variant("note")}});
    auto dateRow = show(row("d", RowKind::Date));
    EXPECT_EQ(dateRow->textControl()->text(), "2024-03-09 21:05:07");
    type(dateRow->textControl(), "2024-03-10 01:00:00");
    EXPECT_EQ(source.value("d").toDateTime(), QDateTime(QDate(2024, 3, 10), QTime(1, 0), QTimeZone::utc()));
    type(dateRow->textControl(), "yesterday");
    EXPECT_EQ(dateRow->textControl()->text(), "2024-03-10 01:00:00");

    auto tokens = show(row("tags", RowKind::Tokens));
    EXPECT_EQ(tokens->tokenControl()->text(), "Galaxy");
    type(tokens->tokenControl(), "Galaxy, Nebula ,, Orion");
    EXPECT_EQ(source.value("tags").toStringList(), (QStringList{"Galaxy", "Nebula", "Orion"}));

    // Rich text is written when its editing ends; over multiple values only when not empty.
    source.writes.clear();
    QWidget other;
    auto note = show(row("note", RowKind::RichText));
    QTextEdit* edit = note->richtextControl();
    edit->setFocus();
    edit->document()->setModified(true);
    QFocusEvent out(QEvent::FocusOut);
    QApplication::sendEvent(edit, &out);
    EXPECT_TRUE(source.writes.isEmpty());
    QTest::keyClicks(edit, "Seeing 2\"");
    QApplication::sendEvent(edit, &out);
    ASSERT_EQ(source.writes.size(), 1);
    EXPECT_EQ(source.value("note").value<AttributedString>().string(), "Seeing 2\"");
    // The same text again writes nothing.
    edit->document()->setModified(true);
    QApplication::sendEvent(edit, &out);
    EXPECT_EQ(source.writes.size(), 1);
}

TEST_F(AttributeViewTest, RowsFollowTheirSourcePerKind) {
    source.setDictionary({});
    RowDescriptor list = row("l", RowKind::List);
    list.titles = {"A", "B", "C"};
    list.values = QVariantList{"a", "b", "c"};
    RowDescriptor slider = row("n", RowKind::Number);
    slider.minimum = 0;
    slider.maximum = 10;
    auto check = show(row("c", RowKind::CheckBox));
    auto number = show(slider);
    auto point = show(row("p", RowKind::Point));
    auto listRow = show(list);
    auto link = show(row("u", RowKind::Hyperlink));
    auto rating = show(row("r", RowKind::Rating));
    auto tokens = show(row("t", RowKind::Tokens));

    source.setValue("c", true);
    EXPECT_EQ(check->booleanControl()->checkState(), Qt::Checked);
    source.setValue("c", MultiValue::variant("c"));
    EXPECT_EQ(check->booleanControl()->checkState(), Qt::PartiallyChecked);
    source.setValue("c", QVariant());
    EXPECT_EQ(check->booleanControl()->checkState(), Qt::Unchecked);

    source.setValue("n", 4);
    EXPECT_EQ(number->numberControl()->text(), "4");
    EXPECT_DOUBLE_EQ(number->sliderValue(), 4);
    source.setValue("n", MultiValue::variant("n"));
    EXPECT_TRUE(number->numberControl()->text().isEmpty());
    EXPECT_EQ(number->numberControl()->placeholderText(), "Multiple Values…");
    source.setValue("n", QVariant());
    EXPECT_TRUE(number->numberControl()->placeholderText().isEmpty());

    source.setValue("p", QVariantMap{{"x", 2}, {"y", 3.25}});
    EXPECT_EQ(point->yControl()->text(), "3.25");
    source.setValue("p", MultiValue::variant("p"));
    EXPECT_EQ(point->xControl()->placeholderText(), "Multiple Values…");

    source.setValue("t", QStringList{"a", "b"});
    EXPECT_EQ(tokens->tokenControl()->text(), "a, b");

    source.setValue("l", "c");
    EXPECT_EQ(listRow->listControl()->currentText(), "C");
    source.setValue("l", 1); // no item holds 1: the item at index 1
    EXPECT_EQ(listRow->listControl()->currentText(), "B");
    source.setValue("l", "zzz"); // neither: the selection stays
    EXPECT_EQ(listRow->listControl()->currentText(), "B");
    source.setValue("l", QVariant());
    EXPECT_EQ(listRow->listControl()->currentIndex(), -1);

    // Links and ratings show a new value only after needsDisplay.
    source.setValue("u", QUrl("https://example.org/m31"));
    source.setValue("r", 4);
    EXPECT_TRUE(link->hyperlinkControl()->text().isEmpty());
    EXPECT_EQ(rating->ratingControl()->rating(), 0);
    source.rows = {link->descriptor(), rating->descriptor()};
    source.setNeedsDisplay(false);
    EXPECT_EQ(rating->ratingControl()->rating(), 0);
    source.setNeedsDisplay(true);
    EXPECT_TRUE(link->hyperlinkControl()->text().contains(">Link</a>"));
    EXPECT_EQ(rating->ratingControl()->rating(), 4);
}

TEST_F(AttributeViewTest, SeparatorsHideWhenEmptyOutsideEditing) {
    source.setDictionary({});
    auto display = show(row("p", RowKind::Point), AttributeView::DisplayState);
    EXPECT_FALSE(display->xyLabelControl()->isVisible());
    display->setViewState(AttributeView::EditingState);
    EXPECT_TRUE(display->xyLabelControl()->isVisible());
    display->setViewState(AttributeView::DisplayState);
    source.setValue("p", QVariantMap{{"x", 1}, {"y", 2}});
    EXPECT_TRUE(display->xyLabelControl()->isVisible());

    auto size = show(row("s", RowKind::Size), AttributeView::DisplayState);
    EXPECT_FALSE(size->whLabelControl()->isVisible());
    EXPECT_EQ(size->whLabelControl()->text(), "x");
}

TEST_F(AttributeViewTest, ViewStatesAndReadOnlyRows) {
    source.setDictionary({{"c", true}, {"n", 1}});
    auto box = show(row("c", RowKind::CheckBox));
    box->activateWindow();
    box->booleanControl()->setFocus();
    settle();
    ASSERT_TRUE(box->booleanControl()->hasFocus());
    box->setViewState(AttributeView::DisplayState);
    EXPECT_FALSE(box->booleanControl()->hasFocus());
    EXPECT_EQ(QApplication::focusWidget(), nullptr);
    EXPECT_FALSE(box->booleanControl()->isEnabled());

    RowDescriptor locked = row("n", RowKind::Number);
    locked.readonly = true;
    auto number = show(locked, AttributeView::EditingState);
    EXPECT_FALSE(number->isEditable());
    EXPECT_TRUE(number->numberControl()->isReadOnly());
    type(number->numberControl(), "5");
    EXPECT_TRUE(source.writes.isEmpty());
    // State 1 makes fields editable at the build but not active.
    auto editable = show(row("n", RowKind::Number), AttributeView::EditableState);
    EXPECT_TRUE(editable->isEditable());
    EXPECT_FALSE(editable->isEditing());
    EXPECT_TRUE(editable->numberControl()->isReadOnly());
}

TEST_F(AttributeViewTest, TokenCompletion) {
    source.setDictionary({{"tags", QStringList{"GALAXY"}}});
    auto view = show(row("tags", RowKind::Tokens));
    // No candidates offered: nothing to complete.
    EXPECT_TRUE(view->completionsForSubstring("ga", {}).isEmpty());
    source.candidates = {"Galaxy", "galaxy cluster", "Nebula"};
    EXPECT_EQ(view->completionsForSubstring("ga", {"GALAXY"}), QStringList{"galaxy cluster"});
    EXPECT_EQ(view->completionsForSubstring("", {}), source.candidates);

    // Typing offers the completions of the token being typed, and choosing one replaces it.
    QLineEdit* field = view->tokenControl();
    field->setFocus();
    field->end(false);
    QTest::keyClicks(field, ", ga");
    QAbstractItemModel* model = view->tokenCompleter()->model();
    ASSERT_EQ(model->rowCount(), 1);
    EXPECT_EQ(model->index(0, 0).data().toString(), "galaxy cluster");
    emit view->tokenCompleter()->activated(QStringLiteral("galaxy cluster"));
    EXPECT_EQ(field->text(), "GALAXY, galaxy cluster");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(source.value("tags").toStringList(), (QStringList{"GALAXY", "galaxy cluster"}));
}

TEST_F(AttributeViewTest, OddDescriptorsAndValuesBuildSafely) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    source.setDictionary({{"n", 3.0}, {"big", 4294967297.0}, {"r", 1e12}, {"t", QVariantList{1, 2}}});
    RowDescriptor zero = row("n", RowKind::Number);
    zero.multiplier = 0; // read as 1: no division by zero
    zero.labelWidth = -20;
    auto view = show(zero);
    EXPECT_EQ(view->numberControl()->text(), "3");
    EXPECT_EQ(view->labelControl()->width(), 0);
    type(view->numberControl(), "4");
    EXPECT_EQ(source.value("n"), 4.0);

    RowDescriptor inverted = row("n", RowKind::Number);
    inverted.minimum = 5;
    inverted.maximum = 1;
    view = show(inverted);
    type(view->numberControl(), "3"); // below the minimum
    EXPECT_EQ(source.value("n"), 4.0);
    RowDescriptor unbounded = row("n", RowKind::Text);
    unbounded.minimum = nan;
    unbounded.maximum = nan;
    view = show(unbounded);
    EXPECT_EQ(view->sliderControl(), nullptr); // bounds that are no numbers give no slider
    type(view->textControl(), "2");
    EXPECT_EQ(source.value("n"), "2");

    // A list index far outside int is no index, not the one it wraps to.
    RowDescriptor list = row("big", RowKind::List);
    list.titles = {"A", "B", "C"};
    EXPECT_EQ(show(list)->listControl()->currentIndex(), -1);
    // Values shorter than the titles: the rest stand for their index.
    list.values = QVariantList{"a"};
    source.writes.clear();
    view = show(list);
    emit view->listControl()->activated(view->listControl()->count() - 1);
    ASSERT_EQ(source.writes.size(), 1);
    EXPECT_EQ(source.writes[0].newValue, view->listControl()->count() - 1);

    EXPECT_EQ(show(row("r", RowKind::Rating))->ratingControl()->rating(), 5);
    // Tokens that are not all texts, and a rich-text row holding a plain string.
    EXPECT_EQ(show(row("t", RowKind::Tokens))->tokenControl()->text(), "1, 2");
    source.setValue("t", "plain");
    EXPECT_TRUE(show(row("t", RowKind::RichText))->richtextControl()->toPlainText().isEmpty());
}

// Dropping a row while one of its fields is being edited: the field's end of editing, which comes
// while the row is being destroyed, must not reach the row (run under ASan).
TEST_F(AttributeViewTest, DroppingARowWhileItsFieldIsEditedWritesNothing) {
    source.setDictionary({{"n", 1}});
    auto view = show(row("n", RowKind::Number));
    view->activateWindow();
    settle();
    view->numberControl()->setFocus();
    QTest::keyClicks(view->numberControl(), "7");
    ASSERT_EQ(view->lastEditedControl(), view->numberControl());
    view.reset();
    EXPECT_TRUE(source.writes.isEmpty());
}

// The owner reloads the section in answer to a write: the row rebuilds inside the control's own
// signal. The old controls must live until that signal has returned (run under ASan).
TEST_F(AttributeViewTest, RebuildInsideAControlsOwnSignal) {
    RowDescriptor list = row("l", RowKind::List);
    list.titles = {"A", "B"};
    RowDescriptor number = row("n", RowKind::Number);
    source.setDictionary(
        {{"l", 0}, {"n", 1}, {"c", false}, {"note", QVariant::fromValue(AttributedString("x"))}});
    // The owner's reload comes with new descriptors (a label counting the writes), so the rows
    // rebuild rather than keep their controls.
    QObject::connect(&source, &AttributesDataSource::valueChanged, &source, [this](const QString& key) {
        if (key == AttributesDataSource::needsDisplayKey)
            return;
        for (RowDescriptor& descriptor : source.rows)
            descriptor.label += QLatin1Char('+');
        source.setNeedsDisplay(true);
    });

    auto listRow = show(list);
    QPointer<QComboBox> oldList = listRow->listControl();
    QTest::keyClick(oldList, Qt::Key_Down); // a key choice sends activated from inside the box
    EXPECT_EQ(source.value("l"), 1);
    EXPECT_NE(listRow->listControl(), oldList.data());
    ASSERT_TRUE(oldList); // still alive, hidden, deleted later
    EXPECT_FALSE(oldList->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(oldList);

    auto numberRow = show(number);
    numberRow->activateWindow();
    numberRow->numberControl()->setFocus();
    type(numberRow->numberControl(), "2");
    EXPECT_EQ(source.value("n"), 2.0);
    EXPECT_EQ(numberRow->numberControl()->text(), "2");

    auto box = show(row("c", RowKind::CheckBox));
    QTest::mouseClick(box->booleanControl(), Qt::LeftButton);
    EXPECT_EQ(source.value("c"), true);
    EXPECT_TRUE(box->booleanControl()->isChecked());

    // After a reset the rich-text field reads as nothing once its control is gone.
    auto note = show(row("note", RowKind::RichText));
    note->reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(note->richtextControl(), nullptr);
    EXPECT_EQ(note->firstKeyView(), nullptr);
    source.setNeedsDisplay(true); // no longer followed
    EXPECT_EQ(note->richtextControl(), nullptr);
}

// What a row's controls show, for comparing a row against a new build of it.
QStringList shownState(const AttributeView& view) {
    QStringList state;
    for (QLineEdit* field : {view.numberControl(), view.textControl(), view.tokenControl(), view.xControl(),
                             view.yControl(), view.wControl(), view.hControl()})
        if (field)
            state << field->text() + QLatin1Char('|') + field->placeholderText();
    if (QCheckBox* box = view.booleanControl())
        state << QString::number(box->checkState()) + (box->isTristate() ? "t" : "");
    if (view.sliderControl())
        state << QString::number(view.sliderControl()->value());
    if (QComboBox* list = view.listControl())
        state << QString::number(list->count()) + QLatin1Char(':') + QString::number(list->currentIndex());
    if (view.hyperlinkControl())
        state << view.hyperlinkControl()->text();
    if (view.ratingControl())
        state << QString::number(view.ratingControl()->rating());
    if (view.colorLabelControl())
        state << QString::number(view.colorLabelControl()->intValue());
    for (QLabel* separator : {view.xyLabelControl(), view.whLabelControl()})
        if (separator)
            state << (separator->isHidden() ? "hidden" : "shown");
    return state;
}

// A refill whose descriptors are unchanged keeps every control and shows the new values exactly as
// a new build of the row would, without writing anything.
TEST_F(AttributeViewTest, RefillWithTheSameDescriptorsKeepsTheControls) {
    RowDescriptor slider = row("n", RowKind::Number);
    slider.minimum = 0;
    slider.maximum = 100;
    RowDescriptor text = row("s", RowKind::Text);
    text.sublabel = "mm";
    RowDescriptor list = row("l", RowKind::List);
    list.titles = {"A", "B", "C"};
    list.values = QVariantList{"a", "b", "c"};
    RowDescriptor indexed = row("i", RowKind::List);
    indexed.titles = {"Zero", "One"};
    const QList<RowDescriptor> rows = {row("c", RowKind::CheckBox),
                                       slider,
                                       text,
                                       row("d", RowKind::Date),
                                       row("t", RowKind::Tokens),
                                       row("p", RowKind::Point),
                                       row("z", RowKind::Size),
                                       row("r", RowKind::Rectangle),
                                       list,
                                       indexed,
                                       row("u", RowKind::Hyperlink),
                                       row("g", RowKind::Rating),
                                       row("k", RowKind::ColorLabel),
                                       row("f", RowKind::Files)};
    const QVariantMap first = {{"c", true},
                               {"n", 25},
                               {"s", "first"},
                               {"d", QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), QTimeZone::utc())},
                               {"t", QStringList{"a"}},
                               {"p", QVariantMap{{"x", 1}, {"y", 2}}},
                               {"z", QVariantMap{{"width", 3}, {"height", 4}}},
                               {"r", QVariantMap{{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}},
                               {"l", "a"},
                               {"i", 1},
                               {"u", QUrl("https://example.org/a")},
                               {"g", 2},
                               {"k", 3}};
    const QVariantMap second = {{"c", false},
                                {"n", 75},
                                {"s", "second"},
                                {"d", QDateTime(QDate(2025, 6, 7), QTime(8, 9, 10), QTimeZone::utc())},
                                {"t", QStringList{"b", "c"}},
                                {"p", QVariantMap{{"x", 5}, {"y", 6}}},
                                {"z", MultiValue::variant("z")},
                                {"r", QVariantMap{{"x", 5}, {"y", 6}, {"width", 7}, {"height", 8}}},
                                {"l", "c"},
                                {"i", 0},
                                {"u", QUrl("https://example.org/b")},
                                {"g", 5},
                                {"k", 1}};
    // Nothing at all, and markers of differing values (a list keeps its items for a value of its own).
    QVariantMap third = {{"k", 0}};
    QVariantMap fourth;
    for (const RowDescriptor& descriptor : rows)
        fourth.insert(descriptor.key, MultiValue::variant(descriptor.key));
    fourth.insert("k", 2);
    fourth.insert("l", "b");

    source.load(first);
    std::vector<std::unique_ptr<AttributeView>> views;
    for (const RowDescriptor& descriptor : rows)
        views.push_back(show(descriptor, AttributeView::DisplayState));
    source.rows = rows;
    for (const QVariantMap& values : {second, third, fourth}) {
        std::vector<std::vector<QObject*>> before;
        for (const auto& view : views) {
            before.push_back({view->labelControl(), view->sublabelControl(), view->firstKeyView(),
                              view->lastKeyView(), view->sliderControl()});
        }
        source.writes.clear();
        source.load(values);
        EXPECT_TRUE(source.writes.isEmpty());
        for (std::size_t i = 0; i < views.size(); ++i) {
            const AttributeView& view = *views[i];
            const std::vector<QObject*> now = {view.labelControl(), view.sublabelControl(),
                                               view.firstKeyView(), view.lastKeyView(), view.sliderControl()};
            EXPECT_EQ(now, before[i]) << view.key().toStdString();
            AttributeView fresh(&source, view.descriptor(), nullptr, AttributeView::DisplayState);
            EXPECT_EQ(shownState(view), shownState(fresh)) << view.key().toStdString();
        }
    }
    EXPECT_EQ(views[1]->numberControl()->placeholderText(), "Multiple Values…");
    EXPECT_EQ(views[2]->sublabelControl()->text(), "mm");
}

// A changed descriptor, or controls that cannot show the value as a build would, build the row
// again: the new one forgets a sublabel or slider it no longer has.
TEST_F(AttributeViewTest, RefillWithAChangedDescriptorRebuilds) {
    RowDescriptor number = row("n", RowKind::Number);
    number.sublabel = "s";
    auto view = show(number);
    QPointer<QLineEdit> field = view->numberControl();
    ASSERT_NE(view->sublabelControl(), nullptr);
    number.sublabel.clear();
    number.minimum = 0;
    number.maximum = 10;
    source.rows = {number};
    source.load({{"n", 5}});
    EXPECT_NE(view->numberControl(), field.data());
    EXPECT_EQ(view->sublabelControl(), nullptr);
    ASSERT_NE(view->sliderControl(), nullptr);
    EXPECT_DOUBLE_EQ(view->sliderValue(), 5);

    field = view->numberControl();
    number.minimum.reset();
    number.maximum.reset();
    number.label = "Renamed";
    source.rows = {number};
    source.load({{"n", 6}});
    EXPECT_NE(view->numberControl(), field.data());
    EXPECT_EQ(view->sliderControl(), nullptr);
    EXPECT_EQ(view->labelControl()->text(), "Renamed");
    EXPECT_EQ(view->numberControl()->text(), "6");

    // A slider is shown only when the row is editable at its build.
    RowDescriptor slider = row("n", RowKind::Number);
    slider.minimum = 0;
    slider.maximum = 10;
    view = show(slider, AttributeView::DisplayState);
    EXPECT_TRUE(view->sliderControl()->isHidden());
    view->setViewState(AttributeView::EditingState);
    source.load({{"n", 7}});
    EXPECT_FALSE(view->sliderControl()->isHidden());

    // A list needs an item of its own for a value outside its values, and drops it again.
    RowDescriptor list = row("l", RowKind::List);
    list.titles = {"A", "B"};
    list.values = QVariantList{10, 20};
    source.setDictionary({{"l", 10}});
    view = show(list);
    QPointer<QComboBox> combo = view->listControl();
    source.load({{"l", 30}});
    EXPECT_NE(view->listControl(), combo.data());
    EXPECT_EQ(view->listControl()->currentText(), "Other");
    combo = view->listControl();
    source.load({{"l", 20}});
    EXPECT_NE(view->listControl(), combo.data());
    EXPECT_EQ(view->listControl()->count(), 2);
    EXPECT_EQ(view->listControl()->currentText(), "B");
}

} // namespace
} // namespace nl
