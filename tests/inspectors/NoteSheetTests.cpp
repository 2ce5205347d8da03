// The note sheet of folders and versions, opened through the registry's factory as the browser's
// and the navigator's note commands do: what it shows per target, the untouched "Multiple Values…"
// Save, colours shown in the view's own while other formatting survives an edit (through the
// navigator's Edit Album Note too), and time stamps.

#include "InspectorsTestSupport.h"
#include "document/DocumentActions.h"
#include "inspectors/NoteController.h"
#include "model/MOMaster.h"
#include "model/MOSmartAlbum.h"
#include "model/NoteManager.h"
#include "navigators/Install.h"
#include "navigators/LibraryNavigatorViewController.h"
#include "navigators/SidebarViewController.h"
#include "render/previews/RenderPreviews.h"
#include "support/LibraryWindowScreenshots.h"

#include <QDateTime>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPixmap>
#include <QPushButton>
#include <QTextCursor>
#include <QTextEdit>

#include <gtest/gtest.h>

namespace nl::inspectors::test {
namespace {

// The fixture for the note sheet tests. It opens a sheet on the inherited library window through
// the registered factory and records in `ended` how that sheet finished. A test holds the returned
// controller for as long as it needs the sheet, drives it through its widgets and its save and
// cancel calls, then reads `ended`. One `ended` serves every sheet a test opens this way, so a
// test that opens several resets it between the endings it checks.
class NoteSheet : public InspectorsFixture {
protected:
    // Returns null when no factory is registered or when the sheet is not a NoteController, which
    // is why callers assert on the result before using it. The cast is tested before ownership
    // moves: `sheet` still deletes the object if the cast fails, and `release` followed by the new
    // unique_ptr hands the same object over without a double delete.
    std::unique_ptr<NoteController> open(const browser::NoteTarget& target) {
        const auto* factory = app::PaneRegistry::shared().service<browser::NoteSheetFactory>();
        if (!factory)
            return nullptr;
        auto sheet = (*factory)(document, target, window->mainWindow());
        auto* controller = dynamic_cast<NoteController*>(sheet.get());
        if (!controller)
            return nullptr;
        sheet.release();
        std::unique_ptr<NoteController> owned(controller);
        // The callback captures the fixture and overwrites `ended`, so the latest sheet to finish
        // decides its value.
        owned->open([this](bool saved) { ended = saved; });
        return owned;
    }
    // A null folder with a list of versions makes the target an image note; the folder cases pass
    // the folder and an empty list.
    std::unique_ptr<NoteController> open(const std::vector<std::shared_ptr<MOVersion>>& versions) {
        return open(browser::NoteTarget{nullptr, versions});
    }
    // ASSERT_TRUE needs a function returning void, and a failure leaves this helper but not the
    // calling test.
    void write(const std::shared_ptr<MOVersion>& v, const AttributedString& note) {
        ASSERT_TRUE(document->noteManager()->writeNote(note, v->uuid()));
    }
    AttributedString noteOf(const std::shared_ptr<MOVersion>& v) {
        auto read = document->noteManager()->readNote(v->uuid());
        return read ? *read : AttributedString();
    }
    // Three states: empty while no sheet has ended, false for an end without saving, true for a
    // saved end. Comparing with std::optional<bool>(false) therefore also fails if the callback
    // did not run.
    std::optional<bool> ended;
};

TEST_F(NoteSheet, TitleIconAndNamePerTarget) {
    auto light = version(QStringLiteral("Light 1"));
    auto other = version(QStringLiteral("Light 2"));
    // A second object with the name of the first, so the "one name" case depends on equal names
    // and not on one version being listed twice.
    auto same = version(QStringLiteral("Light 1"));
    auto stack = version(QStringLiteral("Stack"));
    // Having no master is what turns this version's title from "Image Note" into "Stack Note".
    stack->setMaster(nullptr);
    nl::test::LibraryBuilder build(context);
    auto album = build.album(QStringLiteral("Orion"));
    auto smart = build.make<MOSmartAlbum>();
    smart->setName(QStringLiteral("Bright"));
    smart->setFolderType(2);
    const struct {
        const char* what;
        browser::NoteTarget target;
        QString title;
        QString name;
        QString namePlaceholder;
    } cases[] = {
        {"album", {album, {}}, QStringLiteral("Album Note"), QStringLiteral("Orion"), QString()},
        {"smart album", {smart, {}}, QStringLiteral("Smart Album Note"), QStringLiteral("Bright"), QString()},
        {"one version",
         {nullptr, {light}},
         QStringLiteral("Image Note"),
         QStringLiteral("Light 1"),
         QString()},
        {"stack version",
         {nullptr, {stack}},
         QStringLiteral("Stack Note"),
         QStringLiteral("Stack"),
         QString()},
        {"several, one name",
         {nullptr, {light, same}},
         QStringLiteral("Images Note"),
         QStringLiteral("Light 1"),
         QString()},
        {"several names",
         {nullptr, {light, same, other}},
         QStringLiteral("Images Note"),
         QString(),
         QStringLiteral("Multiple Values…")},
    };
    for (const auto& c : cases) {
        auto sheet = open(c.target);
        ASSERT_TRUE(sheet) << c.what;
        EXPECT_EQ(sheet->titleTextField()->text(), c.title) << c.what;
        EXPECT_FALSE(sheet->typeImageView()->pixmap().isNull()) << c.what;
        EXPECT_EQ(sheet->nameTextField()->text(), c.name) << c.what;
        // The placeholder is compared in every case: where a single name is shown it has to be
        // empty, and where the names differ the text is empty and the placeholder carries the
        // message.
        EXPECT_EQ(sheet->nameTextField()->placeholderText(), c.namePlaceholder) << c.what;
        EXPECT_EQ(sheet->window()->windowModality(), Qt::WindowModal) << c.what;
        EXPECT_TRUE(sheet->window()->isVisible()) << c.what;
    }
}

TEST_F(NoteSheet, OneImageShowsItsOwnThumbnail) {
    // A library with its own render engine, which keeps the thumbnails.
    auto o = options();
    o.renderEngineFactory = nullptr;
    const auto library = makeDocument(QStringLiteral("Rendered.nllibrary"), o);
    ASSERT_TRUE(library);
    const auto engine = render::RenderPictures::engineOf(*library);
    ASSERT_TRUE(engine);
    nl::test::LibraryBuilder build(library->managedObjectContext());
    auto light = build.version();
    auto stack = build.version();
    stack->setMaster(nullptr);
    // Repeats the scaling expected of the sheet, so the pictures can be compared pixel by pixel: a
    // 200 x 100 thumbnail would become 40 x 20, keeping its proportions. Both sides go through a
    // QPixmap and end as ARGB32, because QImage's equality also requires equal formats.
    const auto asShown = [](const QImage& image) {
        return QPixmap::fromImage(image)
            .scaled(40, 40, Qt::KeepAspectRatio, Qt::SmoothTransformation)
            .toImage()
            .convertToFormat(QImage::Format_ARGB32);
    };
    // The cast is to a reference, so a sheet of another type throws std::bad_cast here instead of
    // giving a null pointer.
    const auto shown = [](const std::unique_ptr<browser::NoteSheet>& sheet) {
        return dynamic_cast<NoteController&>(*sheet).typeImageView()->pixmap().toImage().convertToFormat(
            QImage::Format_ARGB32);
    };
    const QImage thumbnail = asShown(render::RenderPictures::imageThumbnail(*engine, light));
    // Made directly, without a parent and without calling `open`: the thumbnail has to arrive from
    // the making of the sheet alone.
    const auto sheet = makeNoteSheet(library, {nullptr, {light}}, nullptr);
    ASSERT_TRUE(sheet);
    // Read off the main thread: it replaces the generic picture shortly after the sheet is made.
    EXPECT_TRUE(document::test::runUntil([&] { return shown(sheet) == thumbnail; }));
    // A stack version keeps its symbol.
    const auto stackSheet = makeNoteSheet(library, {nullptr, {stack}}, nullptr);
    ASSERT_TRUE(stackSheet);
    // Lets queued work run before the negative check; right after the making, the pictures could
    // differ merely because a replacement had not been delivered yet.
    drain();
    EXPECT_NE(shown(stackSheet), asShown(render::RenderPictures::imageThumbnail(*engine, stack)));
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
    // `textCursor` returns a copy, but inserting through it edits the shared document, so the
    // view's text changes without handing the cursor back.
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
    // `ended` was reset after the Cancel above, which had left the same false; without the reset
    // this check would pass even if Save did not call back.
    EXPECT_EQ(ended, std::optional<bool>(false));
    EXPECT_FALSE(multiple->window()->isVisible());

    // After an edit Save ends saved, with the typed text for all.
    ended.reset();
    auto edited = open({a, c});
    ASSERT_TRUE(edited);
    edited->noteTextView()->textCursor().insertText(QStringLiteral("both"));
    edited->save();
    EXPECT_EQ(ended, std::optional<bool>(true));
    // Read from the sheet after it ended: the edited text stays available to whoever opened it.
    // The stored notes are not read back here.
    EXPECT_EQ(edited->attributedString().string(), QStringLiteral("both"));

    // A version with a note and one without are multiple too; none at all is not.
    auto none = version(QStringLiteral("D"));
    // The version without a note comes first, so a missing note has to count as a differing value
    // and not be passed over in favour of the first note found.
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
    // Runs are given as start and length: 0, 4 covers "Bold", 5, 3 covers "red", and the space at
    // index 4 has no attributes.
    const AttributedString stored(
        QStringLiteral("Bold red"),
        {{0, 4, {{AttributedString::boldAttribute, true}}},
         {5, 3, {{AttributedString::foregroundColorAttribute, QStringLiteral("#ff0000")}}}});
    write(v, stored);
    auto sheet = open({v});
    ASSERT_TRUE(sheet);
    QTextCursor cursor(sheet->noteTextView()->document());
    // A cursor's charFormat is that of the character before it: position 7 reads the "e" of "red"
    // (index 6), and position 2 below reads the "o" of "Bold" (index 1).
    cursor.setPosition(7);
    // Tests for the absence of the property, not for a particular colour: without a foreground
    // brush the view paints the text in its palette's colour, whatever the theme.
    EXPECT_FALSE(cursor.charFormat().hasProperty(QTextFormat::ForegroundBrush))
        << "the stored colour is shown";
    cursor.setPosition(2);
    EXPECT_EQ(cursor.charFormat().fontWeight(), QFont::Bold);
    cursor.movePosition(QTextCursor::End);
    // Typed at position 8, outside the bold run, so the run 0, 4 must come back with its bounds
    // unchanged.
    cursor.insertText(QStringLiteral("!"));
    sheet->save();
    ASSERT_EQ(ended, std::optional<bool>(true));
    const AttributedString saved = sheet->attributedString();
    EXPECT_EQ(saved.string(), QStringLiteral("Bold red!"));
    bool bold = false;
    // Searches for the run instead of indexing it, so the check does not depend on how the rest of
    // the text is divided into runs.
    for (const auto& run : saved.runs())
        if (run.start == 0 && run.length == 4 &&
            run.attributes.value(AttributedString::boldAttribute).toBool())
            bold = true;
    EXPECT_TRUE(bold) << "the bold run is lost";
}

// Through the navigator's own command, in a window with the library's navigator: the album's bold
// note is shown, edited and written back bold.
TEST_F(NoteSheet, ABoldAlbumNoteSurvivesAnEditThroughEditAlbumNote) {
    navigators::installPanes();
    auto o = options();
    // Gives this second library a real window controller, which the cast below and the navigator
    // lookup depend on.
    o.windowControllerFactory = app::LibraryWindowController::factory();
    const auto albums = makeDocument(QStringLiteral("Albums.nllibrary"), o);
    ASSERT_TRUE(albums);
    auto* albumsWindow = dynamic_cast<app::LibraryWindowController*>(albums->mainWindowController().get());
    ASSERT_TRUE(albumsWindow);
    auto* sidebar = qobject_cast<navigators::SidebarViewController*>(albumsWindow->sidebarViewController());
    ASSERT_TRUE(sidebar);
    auto* navigator = qobject_cast<navigators::LibraryNavigatorViewController*>(
        sidebar->viewControllerWithNavigatorType(app::NavigatorType::Library));
    ASSERT_TRUE(navigator);
    navigator->viewWillAppear();
    auto album = nl::test::LibraryBuilder(albums->managedObjectContext()).album(QStringLiteral("Orion"));
    const auto notes = albums->noteManager();
    ASSERT_TRUE(notes->writeNote(
        AttributedString(QStringLiteral("Seeing 2\""), {{0, 6, {{AttributedString::boldAttribute, true}}}}),
        album->uuid()));
    // The album and its note were added after the navigator appeared, so the outline is rebuilt
    // before its row is looked up.
    navigator->reloadData();
    drain();
    auto* row = navigator->findFolder(album);
    ASSERT_TRUE(row);
    // The command is validated and run for the selected folder, so the album's row is made both
    // current and selected first.
    navigator->outlineView()->selectionModel()->setCurrentIndex(
        navigator->model()->indexOf(row), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    ASSERT_TRUE(navigator->validateAction("editFolderNote", nullptr));

    navigator->editFolderNote(QVariant());
    QDialog* sheet = nullptr;
    // The command returns no sheet, so it is found by object name among the window's children.
    // Hidden dialogs of that name are passed over.
    for (auto* dialog : albumsWindow->mainWindow()->findChildren<QDialog*>(QStringLiteral("noteSheet")))
        if (dialog->isVisible())
            sheet = dialog;
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("noteTitle"))->text(), QStringLiteral("Album Note"));
    auto* text = sheet->findChild<QTextEdit*>(QStringLiteral("noteText"));
    ASSERT_TRUE(text);
    ASSERT_EQ(text->toPlainText(), QStringLiteral("Seeing 2\""));
    QTextCursor cursor(text->document());
    // The last character, the quote mark, lies outside the bold run, so text inserted at the end
    // takes a plain format.
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QStringLiteral(", clouds later"));
    sheet->findChild<QPushButton*>(QStringLiteral("noteSaveButton"))->click();
    drain();

    // Read from the note store and not from the text view, so this also proves that Save wrote the
    // note.
    const auto saved = notes->readNote(album->uuid());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->string(), QStringLiteral("Seeing 2\", clouds later"));
    // The two flags cover different failures. Bold spreading over the whole text would give one
    // run 0, 23, which starts before 6 and so leaves `plainAfter` true, but its length is not 6
    // and `bold` stays false. A separate bold run starting at 6 or later clears `plainAfter`.
    bool bold = false, plainAfter = true;
    for (const auto& run : saved->runs()) {
        const bool isBold = run.attributes.value(AttributedString::boldAttribute).toBool();
        if (run.start == 0 && run.length == 6 && isBold)
            bold = true;
        if (run.start >= 6 && isBold)
            plainAfter = false;
    }
    EXPECT_TRUE(bold) << "the album note lost its bold run";
    EXPECT_TRUE(plainAfter);
}

TEST_F(NoteSheet, TimeStampsReplaceTheSelectionInTheTagsStyle) {
    // The expected texts below are formatted with the C locale, so the process default is set to
    // match before the sheet formats its own.
    QLocale::setDefault(QLocale::c());
    auto sheet = open({version()});
    ASSERT_TRUE(sheet);
    const struct { int tag; } cases[] = {{2}, {4}};
    for (const auto& c : cases) {
        sheet->noteTextView()->setPlainText(QStringLiteral("at X."));
        QTextCursor cursor(sheet->noteTextView()->document());
        // In "at X." the X is the character between positions 3 and 4; KeepAnchor leaves the
        // anchor at 3 and so selects just that character.
        cursor.setPosition(3);
        cursor.setPosition(4, QTextCursor::KeepAnchor);
        // A selection belongs to the cursor copy, not to the document, so unlike an insertion it
        // takes effect in the view only once the cursor is set back.
        sheet->noteTextView()->setTextCursor(cursor);
        const QDateTime before = QDateTime::currentDateTime();
        sheet->insertTimeStamp(c.tag);
        const QDateTime after = QDateTime::currentDateTime();
        const QString text = sheet->noteTextView()->toPlainText();
        // The clock may tick over between the two readings, for instance from 10:00:59 to
        // 10:01:00, so the text for either moment is accepted. The surrounding "at " and "." show
        // that nothing but the selection was replaced.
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

// The library closing under an open sheet (a quit, a termination signal) ends the sheet as its
// Save would, before anything of the library closes: typed text ends saved, an untouched
// "Multiple Values…" text does not, and a sheet that ended before the close is not ended again.
TEST_F(NoteSheet, ClosingTheLibraryEndsAnOpenSheetAsItsSaveWould) {
    // `ends` lists every callback in order, so a sheet ended twice gives two entries and fails
    // against the single expected one.
    const struct {
        const char* what;
        bool multiple;
        bool typed;
        bool cancelled;
        std::vector<bool> ends;
    } cases[] = {
        {"typed", false, true, false, {true}},
        {"typed over differing notes", true, true, false, {true}},
        {"untouched differing notes", true, false, false, {false}},
        {"cancelled before", false, true, true, {false}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case closes its library, so each gets a new one, with a counter keeping the file
        // names apart.
        const auto library = makeDocument(QStringLiteral("Closing%1.nllibrary").arg(++n), options());
        ASSERT_TRUE(library);
        nl::test::LibraryBuilder build(library->managedObjectContext());
        const auto notes = library->noteManager();
        auto a = build.version(), b = build.version();
        ASSERT_TRUE(notes->writeNote(AttributedString(QStringLiteral("one")), a->uuid()));
        if (c.multiple)
            ASSERT_TRUE(notes->writeNote(AttributedString(QStringLiteral("two")), b->uuid()));
        auto sheet =
            makeNoteSheet(library, {nullptr, c.multiple ? std::vector{a, b} : std::vector{a}}, nullptr);
        ASSERT_TRUE(sheet);
        auto* controller = dynamic_cast<NoteController*>(sheet.get());
        ASSERT_TRUE(controller);
        std::vector<bool> ends;
        bool libraryOpenAtTheEnd = false;
        // Samples the library at the moment the sheet ends: it must still be open and able to
        // locate the note, which shows that the ending comes before the closing. In the cancelled
        // case the sample is taken at the cancel.
        sheet->open([&](bool saved) {
            ends.push_back(saved);
            libraryOpenAtTheEnd = library->isOpen() && library->noteManager()->noteURL(a->uuid()).isValid();
        });
        if (c.typed)
            controller->noteTextView()->textCursor().insertText(QStringLiteral("typed before the end"));
        if (c.cancelled)
            controller->cancel();
        // The results are read straight after this returns, so the sheet's ending has to be
        // complete within the call and not left queued.
        library->closeAndWait();
        EXPECT_EQ(ends, c.ends);
        EXPECT_TRUE(libraryOpenAtTheEnd);
        // Holds for the cancelled case too: cancelling ends the sheet unsaved but leaves the typed
        // text in it.
        if (c.typed)
            EXPECT_TRUE(sheet->attributedString().string().contains(QStringLiteral("typed before the end")));
    }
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
    // A capture taken before the window has settled could miss text that is not painted yet.
    ASSERT_TRUE(nl::test::waitUntilSettled(*sheet->window()));
    const QImage shot = nl::test::screenshot(*sheet->window());
    nl::test::keepScreenshot(shot, QStringLiteral("inspectors-note-sheet.png"));
    // Ink is what differs from the background, so each area needs its own: Base for the text view
    // here, Window for the title below.
    const QColor background = sheet->noteTextView()->palette().color(QPalette::Base);
    // Measures the viewport and not the whole text view, which keeps the frame from counting as
    // ink. The limits are low floors that tell drawn text from an empty area, not expected
    // amounts.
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
