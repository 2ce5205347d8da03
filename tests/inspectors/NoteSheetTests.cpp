// The note sheet of versions, opened through the registry's factory as the browser's note command
// does: what it shows per target, the untouched "Multiple Values…" Save, colours shown in the
// view's own while other formatting survives an edit, and time stamps.

#include "InspectorsTestSupport.h"
#include "document/DocumentActions.h"
#include "inspectors/NoteController.h"
#include "model/MOMaster.h"
#include "model/NoteManager.h"
#include "support/LibraryWindowScreenshots.h"

#include <QDateTime>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QTextCursor>
#include <QTextEdit>

#include <gtest/gtest.h>

namespace nl::inspectors::test {
namespace {

class NoteSheet : public InspectorsFixture {
protected:
    std::unique_ptr<NoteController> open(const std::vector<std::shared_ptr<MOVersion>>& versions) {
        const auto* factory = app::PaneRegistry::shared().service<browser::NoteSheetFactory>();
        if (!factory)
            return nullptr;
        auto sheet = (*factory)(document, versions, window->mainWindow());
        auto* controller = dynamic_cast<NoteController*>(sheet.get());
        if (!controller)
            return nullptr;
        sheet.release();
        std::unique_ptr<NoteController> owned(controller);
        owned->open([this](bool saved) { ended = saved; });
        return owned;
    }
    void write(const std::shared_ptr<MOVersion>& v, const AttributedString& note) {
        ASSERT_TRUE(document->noteManager()->writeNote(note, v->uuid()));
    }
    AttributedString noteOf(const std::shared_ptr<MOVersion>& v) {
        auto read = document->noteManager()->readNote(v->uuid());
        return read ? *read : AttributedString();
    }
    std::optional<bool> ended;
};

TEST_F(NoteSheet, TitleIconAndNamePerTarget) {
    auto light = version(QStringLiteral("Light 1"));
    auto other = version(QStringLiteral("Light 2"));
    auto same = version(QStringLiteral("Light 1"));
    auto stack = version(QStringLiteral("Stack"));
    stack->setMaster(nullptr);
    const struct {
        const char* what;
        std::vector<std::shared_ptr<MOVersion>> versions;
        QString title;
        QString name;
        QString namePlaceholder;
    } cases[] = {
        {"one version", {light}, QStringLiteral("Image Note"), QStringLiteral("Light 1"), QString()},
        {"stack version", {stack}, QStringLiteral("Stack Note"), QStringLiteral("Stack"), QString()},
        {"several, one name",
         {light, same},
         QStringLiteral("Images Note"),
         QStringLiteral("Light 1"),
         QString()},
        {"several names",
         {light, same, other},
         QStringLiteral("Images Note"),
         QString(),
         QStringLiteral("Multiple Values…")},
    };
    for (const auto& c : cases) {
        auto sheet = open(c.versions);
        ASSERT_TRUE(sheet) << c.what;
        EXPECT_EQ(sheet->titleTextField()->text(), c.title) << c.what;
        EXPECT_FALSE(sheet->typeImageView()->pixmap().isNull()) << c.what;
        EXPECT_EQ(sheet->nameTextField()->text(), c.name) << c.what;
        EXPECT_EQ(sheet->nameTextField()->placeholderText(), c.namePlaceholder) << c.what;
        EXPECT_EQ(sheet->window()->windowModality(), Qt::WindowModal) << c.what;
        EXPECT_TRUE(sheet->window()->isVisible()) << c.what;
    }
}

TEST_F(NoteSheet, NotesShownAndTheUntouchedMultipleValuesSaveWritesNothing) {
    auto a = version(QStringLiteral("A"));
    auto b = version(QStringLiteral("B"));
    auto c = version(QStringLiteral("C"));
    write(a, AttributedString(QStringLiteral("seeing 2\"")));
    write(b, AttributedString(QStringLiteral("seeing 2\"")));
    write(c, AttributedString(QStringLiteral("clouds")));

    // A common note is the text; Cancel ends unsaved whatever was typed.
    auto common = open({a, b});
    ASSERT_TRUE(common);
    EXPECT_EQ(common->noteTextView()->toPlainText(), QStringLiteral("seeing 2\""));
    EXPECT_FALSE(common->hasMultipleNotes());
    common->noteTextView()->textCursor().insertText(QStringLiteral("typed "));
    common->cancel();
    EXPECT_EQ(ended, std::optional<bool>(false));

    // Differing notes: empty text with the placeholder; Save untouched ends unsaved.
    ended.reset();
    auto multiple = open({a, c});
    ASSERT_TRUE(multiple);
    EXPECT_TRUE(multiple->hasMultipleNotes());
    EXPECT_TRUE(multiple->noteTextView()->toPlainText().isEmpty());
    EXPECT_EQ(multiple->noteTextView()->placeholderText(), QStringLiteral("Multiple Values…"));
    multiple->save();
    EXPECT_EQ(ended, std::optional<bool>(false));
    EXPECT_FALSE(multiple->window()->isVisible());

    // After an edit Save ends saved, with the typed text for all.
    ended.reset();
    auto edited = open({a, c});
    ASSERT_TRUE(edited);
    edited->noteTextView()->textCursor().insertText(QStringLiteral("both"));
    edited->save();
    EXPECT_EQ(ended, std::optional<bool>(true));
    EXPECT_EQ(edited->attributedString().string(), QStringLiteral("both"));

    // A version with a note and one without are multiple too; none at all is not.
    auto none = version(QStringLiteral("D"));
    auto mixed = open({none, a});
    ASSERT_TRUE(mixed);
    EXPECT_TRUE(mixed->hasMultipleNotes());
    auto empty = open({none, version(QStringLiteral("E"))});
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->hasMultipleNotes());
    EXPECT_EQ(empty->noteTextView()->placeholderText(), QStringLiteral("Add a note…"));
}

TEST_F(NoteSheet, StoredColoursAreShownInTheViewsOwnAndBoldSurvivesAnEdit) {
    auto v = version();
    const AttributedString stored(
        QStringLiteral("Bold red"),
        {{0, 4, {{AttributedString::boldAttribute, true}}},
         {5, 3, {{AttributedString::foregroundColorAttribute, QStringLiteral("#ff0000")}}}});
    write(v, stored);
    auto sheet = open({v});
    ASSERT_TRUE(sheet);
    QTextCursor cursor(sheet->noteTextView()->document());
    cursor.setPosition(7);
    EXPECT_FALSE(cursor.charFormat().hasProperty(QTextFormat::ForegroundBrush))
        << "the stored colour is shown";
    cursor.setPosition(2);
    EXPECT_EQ(cursor.charFormat().fontWeight(), QFont::Bold);
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QStringLiteral("!"));
    sheet->save();
    ASSERT_EQ(ended, std::optional<bool>(true));
    const AttributedString saved = sheet->attributedString();
    EXPECT_EQ(saved.string(), QStringLiteral("Bold red!"));
    bool bold = false;
    for (const auto& run : saved.runs())
        if (run.start == 0 && run.length == 4 &&
            run.attributes.value(AttributedString::boldAttribute).toBool())
            bold = true;
    EXPECT_TRUE(bold) << "the bold run is lost";
}

TEST_F(NoteSheet, TimeStampsReplaceTheSelectionInTheTagsStyle) {
    QLocale::setDefault(QLocale::c());
    auto sheet = open({version()});
    ASSERT_TRUE(sheet);
    const struct { int tag; } cases[] = {{2}, {4}};
    for (const auto& c : cases) {
        sheet->noteTextView()->setPlainText(QStringLiteral("at X."));
        QTextCursor cursor(sheet->noteTextView()->document());
        cursor.setPosition(3);
        cursor.setPosition(4, QTextCursor::KeepAnchor);
        sheet->noteTextView()->setTextCursor(cursor);
        const QDateTime before = QDateTime::currentDateTime();
        sheet->insertTimeStamp(c.tag);
        const QDateTime after = QDateTime::currentDateTime();
        const QString text = sheet->noteTextView()->toPlainText();
        const QStringList expected = {
            QStringLiteral("at ") + document::actions::timeStampText(c.tag, before, QLocale::c()) +
                QLatin1Char('.'),
            QStringLiteral("at ") + document::actions::timeStampText(c.tag, after, QLocale::c()) +
                QLatin1Char('.')};
        EXPECT_TRUE(expected.contains(text)) << c.tag << " " << text.toStdString();
    }
    sheet->noteTextView()->setPlainText(QStringLiteral("same"));
    sheet->insertTimeStamp(5);
    EXPECT_EQ(sheet->noteTextView()->toPlainText(), QStringLiteral("same")) << "other tags insert nothing";
}

// On a real display: the sheet over the window, with the note's text drawn.
TEST_F(NoteSheet, ScreenshotNoteSheetOverTheWindow) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the inspectors_screenshots test)";
    }
    QMainWindow* main = nl::test::showLibraryWindow(*window, {1200, 800});
    ASSERT_TRUE(main);
    auto v = version(QStringLiteral("M 42"));
    write(v, AttributedString(QStringLiteral("Seeing was good until the clouds came at midnight.")));
    auto sheet = open({v});
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(nl::test::waitUntilSettled(*sheet->window()));
    const QImage shot = nl::test::screenshot(*sheet->window());
    nl::test::keepScreenshot(shot, QStringLiteral("inspectors-note-sheet.png"));
    const QColor background = sheet->noteTextView()->palette().color(QPalette::Base);
    EXPECT_GT(nl::test::inkIn(shot,
                              nl::test::rectInShot(*sheet->window(), *sheet->noteTextView()->viewport()),
                              background),
              100)
        << "the note is not drawn";
    EXPECT_GT(nl::test::inkIn(shot, nl::test::rectInShot(*sheet->window(), *sheet->titleTextField()),
                              sheet->window()->palette().color(QPalette::Window)),
              20)
        << "the title is not drawn";
}

} // namespace
} // namespace nl::inspectors::test
