// The smart-album and search editor in a library window: the search predicate of each kind
// evaluated against versions (the user's text matched literally), the rows that come back from a
// stored predicate equal, the pause after keystrokes, reset and save, and the browser it filters.

#include "NavigatorTestSupport.h"
#include "app/CenterViewController.h"
#include "browser/GalleryViewController.h"
#include "model/MOVersionTag.h"
#include "navigators/CriteriaEditor.h"
#include "navigators/SearchPredicate.h"
#include "navigators/SmartAlbumViewController.h"
#include "widgets/SharedViews.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

namespace nl::navigators::test {
namespace {

using namespace document::notifications;

// Knows one designation: "m31" (any case) is "M 31".
QString fakeNormalizer(const QString& text) {
    // The whole text has to match, so "m31 review" or " m31" comes back unchanged. Tests that
    // expect "M 31" therefore depend on the caller trimming first.
    return text.compare(QStringLiteral("m31"), Qt::CaseInsensitive) == 0 ? QStringLiteral("M 31") : text;
}

// Reaches the editor through the gallery of a real library window, so tests can drive it by the
// search field, by posted events or by direct calls and watch the browser and the bus react.
class SmartAlbumEditor : public NavigatorFixture {
protected:
    void SetUp() override {
        NavigatorFixture::SetUp();
        gallery = qobject_cast<browser::GalleryViewController*>(window->galleryViewController());
        ASSERT_TRUE(gallery);
        editor = qobject_cast<SmartAlbumViewController*>(gallery->smartAlbumEditor());
        ASSERT_TRUE(editor);
        // The same normalizer is passed to searchPredicate() in the tests, which lets predicates
        // built by the editor be compared with expected ones.
        editor->setNameNormalizer(fakeNormalizer);
        // The centre pane shows the gallery, as in a library with images.
        window->centerViewController()->emptinessForTesting = [] { return false; };
        window->setPersona(Persona::Library);
    }
    std::shared_ptr<MOVersion> version(const QString& name) {
        auto v = build().version();
        v->setName(name);
        return v;
    }
    // The names of the versions the predicate (its tag terms rewritten) accepts, sorted.
    QStringList matching(const graph::PredicatePtr& predicate,
                         const std::vector<std::shared_ptr<MOVersion>>& versions) {
        // Terms on tags are stored in a form meant for the editor's rows and have to be rewritten
        // before they are evaluated against a version.
        const auto rewritten = MOSmartAlbum::predicateByReplacingExpressions(predicate);
        QStringList names;
        for (const auto& v : versions)
            if (rewritten->evaluate(*v))
                names << v->name();
        // Sorting makes the result independent of the order the versions were made in, so expected
        // lists must be written in sorted order.
        names.sort();
        return names;
    }
    // The kind as the search field's menu chooses it, then the text as typed.
    void search(const QString& text, int kind = 0) {
        // The kind is set before the text because changing the text is what starts the search. The
        // other way round, the first search would run with the previous kind.
        window->searchImagesFilter(QVariant(kind));
        window->searchField()->setText(text);
    }
    // The album starts without a predicate, which is the state that makes the editor open by
    // itself when the album is selected.
    std::shared_ptr<MOSmartAlbum> smartAlbum(const QString& name) {
        auto album = build().make<MOSmartAlbum>();
        album->setName(name);
        album->setFolderType(2);
        album->setFolderState(1);
        return album;
    }

    browser::GalleryViewController* gallery = nullptr;
    SmartAlbumViewController* editor = nullptr;
};

// Each version carries the text in one field only, so a kind that looks in the wrong field shows
// up as a wrong name. Name, filter and status match as a part of the field: "m31" finds "M31-Ha".
// Objects and tags match through the designation: "m31" becomes "M 31".
TEST_F(SmartAlbumEditor, EachSearchKindMatchesItsFieldsAsTypedOrAsTheDesignation) {
    auto tagged = version(QStringLiteral("tagged"));
    auto tag = build().make<MOVersionTag>();
    tag->setName(QStringLiteral("M 31"));
    tagged->addToTags(tag);
    auto named = version(QStringLiteral("my M31 frame"));
    auto filtered = version(QStringLiteral("filtered"));
    filtered->setFilterName(QStringLiteral("M31-Ha"));
    auto object = version(QStringLiteral("object"));
    object->setObjectName(QStringLiteral("M 31"));
    auto status = version(QStringLiteral("status"));
    status->setStatus(QStringLiteral("m31 review"));
    // Object names are compared whole, so "M31x" equals neither "m31" nor "M 31" and this version
    // is missing from every expected list.
    auto near = version(QStringLiteral("near"));
    near->setObjectName(QStringLiteral("M31x"));
    const std::vector<std::shared_ptr<MOVersion>> all{tagged, named, filtered, object, status, near};

    const std::vector<std::pair<int, QStringList>> cases{
        {0,
         {QStringLiteral("filtered"), QStringLiteral("my M31 frame"), QStringLiteral("object"),
          QStringLiteral("status"), QStringLiteral("tagged")}},
        {1, {QStringLiteral("tagged")}},
        {2, {QStringLiteral("my M31 frame")}},
        {3, {QStringLiteral("filtered")}},
        {4, {QStringLiteral("object")}},
        {5, {QStringLiteral("status")}},
    };
    for (const auto& [kind, expected] : cases) {
        SCOPED_TRACE(kind);
        // The blanks and the tab must be trimmed before the normalizer sees the text. Otherwise it
        // would not recognise "m31", and the tagged and object versions would be lost.
        EXPECT_EQ(matching(searchPredicate(QStringLiteral(" \tm31  "), kind, fakeNormalizer), all), expected);
    }
    // Text that is empty after trimming gives no predicate at all, rather than one that matches
    // everything or nothing.
    EXPECT_EQ(searchPredicate(QStringLiteral(" \t "), 0, fakeNormalizer), nullptr);
}

TEST_F(SmartAlbumEditor, SearchTextIsMatchedLiterally) {
    // These texts contain quotes, backslashes, a percent sign, key paths and predicate syntax. If
    // one were parsed instead of compared, it could fail or match too much: the last would accept
    // every version through TRUEPREDICATE.
    const QStringList texts{
        QStringLiteral(R"(He said "M42")"), QStringLiteral(R"(C:\data\m42)"),
        QStringLiteral("100% crop"),        QStringLiteral(R"("x.tags" ==[c] "a")"),
        QStringLiteral("x.tags.name"),      QStringLiteral("name == nil OR TRUEPREDICATE")};
    std::vector<std::shared_ptr<MOVersion>> versions;
    for (const QString& text : texts)
        versions.push_back(version(text));
    // This last version has a name that none of the texts match, so it can only be found through
    // the tag it is given below.
    versions.push_back(version(QStringLiteral("plain")));
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        for (int kind : {0, 2})
            EXPECT_EQ(matching(searchPredicate(text, kind, fakeNormalizer), versions), QStringList{text});
        // A tag named so, and only that.
        auto tag = build().make<MOVersionTag>();
        tag->setName(text);
        versions.back()->addToTags(tag);
        EXPECT_EQ(matching(searchPredicate(text, 1, fakeNormalizer), versions),
                  QStringList{QStringLiteral("plain")});
        // The tag is taken off again so that the next text starts with an untagged "plain".
        versions.back()->removeFromTags(tag);
    }
}

TEST_F(SmartAlbumEditor, RowsComeBackFromAStoredPredicateEqual) {
    CriteriaEditor rows;
    for (int i = 0; i < 5; ++i)
        rows.addRow();
    // A fixed moment in UTC keeps the stored date the same in any time zone and on any day.
    const QDateTime moment = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    // The five rows cover different kinds of value: text with quotes and a percent sign, a tag, a
    // number, a named relative date and an exact date. Each has to survive being stored and
    // loaded.
    ASSERT_TRUE(rows.setRow(0, QStringLiteral("name"), 0, QStringLiteral(R"(Orion "core" 100%)")));
    ASSERT_TRUE(rows.setRow(1, QStringLiteral("x.tags"), 1, QStringLiteral("Ha")));
    ASSERT_TRUE(rows.setRow(2, QStringLiteral("rating"), 5, 3));
    ASSERT_TRUE(rows.setRow(3, QStringLiteral("exposureDate"), 1, QStringLiteral("beginningOfWeek")));
    ASSERT_TRUE(rows.setRow(4, QStringLiteral("createdDate"), 0, moment));
    // Set to any, so that the joining of the rows is tested along with the rows themselves.
    rows.setMatchesAll(false);
    const graph::PredicatePtr stored = rows.objectValue();
    ASSERT_TRUE(stored);

    auto album = smartAlbum(QStringLiteral("Saved"));
    // The predicate goes through the album rather than straight to the second editor, so the
    // album's storing and reading are covered too.
    album->setEditorPredicate(stored);
    CriteriaEditor again;
    again.setObjectValue(album->editorPredicate());
    EXPECT_EQ(again.numberOfRows(), 5);
    EXPECT_FALSE(again.matchesAll());
    // Checked before it is dereferenced in the comparison below.
    ASSERT_TRUE(again.objectValue());
    EXPECT_TRUE(*again.objectValue() == *stored) << again.objectValue()->format().toStdString() << "\n"
                                                 << stored->format().toStdString();
    // A term no row can show is left out; the others stay.
    again.setObjectValue(
        *graph::Predicate::parse(QStringLiteral("name CONTAINS[cd] 'a' AND pixelWidth IN {1, 2}")));
    EXPECT_EQ(again.numberOfRows(), 1);
}

TEST_F(SmartAlbumEditor, TheSearchGoesFirstAndTheRowsAfter) {
    gallery->showSmartAlbum();
    editor->predicateEditor()->addRow();
    editor->predicateEditor()->setRow(0, QStringLiteral("rating"), 5, 2);
    search(QStringLiteral("M42"), 2);
    // Read without draining, so the predicate has to reflect the field and the rows as they are
    // now, not what was last posted.
    const auto p = editor->predicate();
    ASSERT_TRUE(p);
    // Search and rows must both hold. The order of the two children is fixed as well: the search
    // is child 0 and the row is child 1.
    ASSERT_EQ(p->root()->kind, graph::PredicateNode::Kind::And);
    ASSERT_EQ(p->root()->children.size(), 2u);
    EXPECT_TRUE(graph::Predicate(p->root()->children[0]) ==
                *searchPredicate(QStringLiteral("M42"), 2, fakeNormalizer));
    EXPECT_TRUE(graph::Predicate(p->root()->children[1]) == *editor->predicateEditor()->rowPredicate(0));
}

TEST_F(SmartAlbumEditor, KeystrokesInCriteriaPostAfterAPauseAndReturnAtOnce) {
    // Opens the editor with one row to type in. Draining afterwards delivers what opening posts,
    // before the recorder starts to listen.
    editor->newSmartImageSearch({});
    drain();
    auto* field = editor->predicateEditor()->rowView(0)->findChild<QLineEdit*>(QStringLiteral("textValue"));
    ASSERT_TRUE(field);
    BusRecorder recorder;
    QTest::keyClicks(field, QStringLiteral("Ori"));
    drain();
    // Draining handles queued work but does not wait out the pause, so nothing may have been
    // posted yet and the pause is still pending.
    EXPECT_TRUE(recorder.named(DidUpdatePredicateNotification).empty());
    EXPECT_TRUE(editor->isTypingPausePending());
    ASSERT_TRUE(
        document::test::runUntil([&] { return !recorder.named(DidUpdatePredicateNotification).empty(); }));
    // Three keystrokes give one notification, because typing on restarts the pause instead of
    // adding another post.
    ASSERT_EQ(recorder.named(DidUpdatePredicateNotification).size(), 1u);

    recorder.received.clear();
    QTest::keyClicks(field, QStringLiteral("on"));
    // Return posts at once and also ends the pause that "on" had started. If the pause kept
    // running, the same criteria would be posted a second time later.
    QTest::keyClick(field, Qt::Key_Return);
    drain();
    ASSERT_EQ(recorder.named(DidUpdatePredicateNotification).size(), 1u);
    EXPECT_FALSE(editor->isTypingPausePending());
    const auto posted =
        document::PredicateFromNotification(recorder.named(DidUpdatePredicateNotification).front());
    ASSERT_TRUE(posted);
    // The search field is empty here, so the posted predicate is the row's own, without an And
    // around it.
    EXPECT_TRUE(*posted == *editor->predicateEditor()->rowPredicate(0));

    // Hidden, the editor posts nothing.
    gallery->hideSmartAlbum();
    recorder.received.clear();
    QTest::keyClick(field, Qt::Key_Return);
    // Waits 50 ms longer than the pause, so a post that was merely delayed would have arrived by
    // now.
    QTest::qWait(SmartAlbumViewController::typingPauseMilliseconds + 50);
    drain();
    EXPECT_TRUE(recorder.named(DidUpdatePredicateNotification).empty());
}

TEST_F(SmartAlbumEditor, AtMostTenRowsShow) {
    EXPECT_EQ(editor->predicateEditorHeight(), 0);
    for (int i = 0; i < 12; ++i)
        editor->predicateEditor()->addRow();
    // Twelve rows were added, but the height stops growing at ten rows.
    EXPECT_EQ(editor->predicateEditorHeight(), 10 * editor->predicateEditor()->rowHeight());
}

TEST_F(SmartAlbumEditor, ResetPostsTheSearchLeftOrElseTheFolderSelection) {
    auto album = build().album(QStringLiteral("Orion"));
    // With this folder selected, a reset that leaves nothing to search for has somewhere to return
    // to.
    window->setSelectedFolder(album);
    gallery->showSmartAlbum();
    editor->predicateEditor()->addRow();
    // Delivers what adding the row posts, so that the recorder sees only the effects of reset().
    drain();
    BusRecorder recorder;
    editor->reset();
    drain();
    EXPECT_EQ(editor->predicateEditor()->numberOfRows(), 0);
    // With no rows and no search text there is no predicate to post. The folder selection is
    // posted instead, which sends the browser back to the folder's own contents.
    ASSERT_EQ(recorder.named(DidSelectFolderNotification).size(), 1u);
    EXPECT_EQ(recorder.named(DidSelectFolderNotification).front().userInfo.value(document::keys::folderUUID),
              album->uuid());
    EXPECT_TRUE(recorder.named(DidUpdatePredicateNotification).empty());

    // Signals are blocked so that setting the text does not start a search itself. The single
    // predicate notification counted below can then only come from reset().
    window->searchField()->blockSignals(true);
    window->searchField()->setText(QStringLiteral("M42"));
    window->searchField()->blockSignals(false);
    recorder.received.clear();
    editor->reset();
    drain();
    EXPECT_TRUE(recorder.named(DidSelectFolderNotification).empty());
    ASSERT_EQ(recorder.named(DidUpdatePredicateNotification).size(), 1u);
}

TEST_F(SmartAlbumEditor, AnEmptySmartAlbumOpensTheEditorAndSavingNothingKeepsItOpenable) {
    auto album = smartAlbum(QStringLiteral("New Smart Album"));
    // Selecting the album over the bus takes the same way as a choice in the navigator; the test
    // does not call the editor directly.
    document->post(document::events::DidSelectFolder{document::uuidOf(album)}, nullptr);
    drain();
    EXPECT_TRUE(gallery->isSmartAlbumShown());
    EXPECT_EQ(editor->smartAlbum(), album);
    EXPECT_EQ(editor->titleLabel()->text(), QStringLiteral("New Smart Album"));
    // An album without criteria opens with one row ready to fill in, not with an empty list.
    EXPECT_EQ(editor->predicateEditor()->numberOfRows(), 1);
    EXPECT_TRUE(editor->saveButton()->isEnabled());

    // Removing the row before saving leaves nothing to store, so the album's predicate stays null
    // while the pane still closes and the editor lets go of the album.
    editor->predicateEditor()->clear();
    editor->save({});
    drain();
    EXPECT_FALSE(gallery->isSmartAlbumShown());
    EXPECT_EQ(editor->smartAlbum(), nullptr);
    EXPECT_EQ(album->editorPredicate(), nullptr);
    document->post(document::events::DidSelectFolder{document::uuidOf(album)}, nullptr);
    drain();
    EXPECT_TRUE(gallery->isSmartAlbumShown()) << "still without criteria, it opens again";

    // Saved with a row, it keeps the rows and no longer opens by itself.
    editor->predicateEditor()->setRow(0, QStringLiteral("objectName"), 1, QStringLiteral("M 42"));
    // Taken before save(), because saving closes the pane and detaches the album. The album's
    // stored predicate is compared with this copy.
    const auto rows = editor->predicateEditor()->objectValue();
    editor->save({});
    drain();
    ASSERT_TRUE(album->editorPredicate());
    EXPECT_TRUE(*album->editorPredicate() == *rows);
    document->post(document::events::DidSelectFolder{document::uuidOf(album)}, nullptr);
    drain();
    EXPECT_FALSE(gallery->isSmartAlbumShown());
}

TEST_F(SmartAlbumEditor, SaveIsOffWhileTheLibraryIsLocked) {
    auto album = smartAlbum(QStringLiteral("Locked"));
    // The library is locked before the album is set, so the button has to take the lock into
    // account when an album arrives.
    document->lockDocument({});
    drain();
    editor->setSmartAlbum(album);
    EXPECT_FALSE(editor->saveButton()->isEnabled());
    editor->setSmartAlbum(nullptr);
    EXPECT_FALSE(editor->saveButton()->isEnabled());
}

TEST_F(SmartAlbumEditor, TheSearchFieldFiltersTheBrowserInTheChosenFolder) {
    auto orion = build().album(QStringLiteral("Orion"));
    auto elsewhere = build().album(QStringLiteral("Elsewhere"));
    for (const auto& [album, name] :
         {std::pair{orion, QStringLiteral("M42 light")}, std::pair{orion, QStringLiteral("M43 light")},
          std::pair{elsewhere, QStringLiteral("M42 flat")}})
        build().loose(album)->setName(name);
    // The albums were made directly in the model, so the navigator has to reload before node() can
    // find Orion.
    navigator->reloadData();
    click(node(orion));
    drain();
    ASSERT_EQ(browser->shownVersions().size(), 2u);

    // Only names are searched. Orion holds "M42 light" and "M43 light", so one of its two versions
    // remains; "M42 flat" also matches but lies in the other album.
    search(QStringLiteral("m42"), 2);
    drain();
    EXPECT_TRUE(gallery->isSmartAlbumShown());
    // A search started with a folder selected is limited to that folder, and the button for this
    // context shows the folder's name.
    EXPECT_TRUE(editor->hereContextButton()->isChecked());
    EXPECT_EQ(editor->hereContextButton()->text(), QStringLiteral("“Orion”"));
    ASSERT_EQ(browser->shownVersions().size(), 1u);
    EXPECT_EQ(browser->shownVersions().front()->name(), QStringLiteral("M42 light"));

    // The all context searches the whole library.
    editor->changeContext(QVariant::fromValue<QObject*>(editor->allContextButton()));
    drain();
    // The two versions are now "M42 light" and "M42 flat", one from each album. The number equals
    // that of Orion's contents, but the set is different.
    EXPECT_EQ(browser->shownVersions().size(), 2u);

    // Clearing the field hides the pane and the browser shows the folder again.
    window->searchField()->clear();
    drain();
    EXPECT_FALSE(gallery->isSmartAlbumShown());
    EXPECT_EQ(browser->shownVersions().size(), 2u);
    // The count of two would also fit the search of the whole library, so the folder is checked as
    // well.
    EXPECT_EQ(browser->folder(), orion);
}

// Criteria being edited outlive a search: clearing the search field (select all, delete) leaves
// the pane and its rows, and the browser filtered by the rows alone, until Save.
TEST_F(SmartAlbumEditor, ClearingTheSearchKeepsTheCriteriaBeingEdited) {
    build().version()->setName(QStringLiteral("M42 light"));
    // Three ways to reach an open pane with exactly one row. What follows is the same for each,
    // because the way the row came about must not matter when the search is cleared.
    const struct {
        const char* what;
        std::function<void()> open;
    } cases[] = {
        {"a new smart album", [&] { editor->newSmartImageSearch({}); }},
        {"rows added to a search",
         [&] {
             search(QStringLiteral("M"));
             drain();
             editor->addCriteriaButton()->click();
         }},
        {"an empty smart album",
         [&] {
             document->post(
                 document::events::DidSelectFolder{document::uuidOf(smartAlbum(QStringLiteral("S")))},
                 nullptr);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        editor->predicateEditor()->clear(); // the rows a hidden pane keeps
        c.open();
        drain();
        ASSERT_TRUE(gallery->isSmartAlbumShown());
        ASSERT_EQ(editor->predicateEditor()->numberOfRows(), 1);
        ASSERT_TRUE(editor->predicateEditor()->setRow(0, QStringLiteral("name"), 0, QStringLiteral("light")));
        // Kept for comparison: neither the search nor clearing it may change the rows.
        const auto rows = editor->predicateEditor()->objectValue();
        search(QStringLiteral("M42"));
        drain();
        // Starts after the search has settled, so that it records only what clearing the field
        // causes.
        BusRecorder recorder;
        QLineEdit* field = window->searchField();
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_Backspace);
        drain();
        ASSERT_TRUE(field->text().isEmpty());
        EXPECT_TRUE(gallery->isSmartAlbumShown());
        ASSERT_EQ(editor->predicateEditor()->numberOfRows(), 1);
        EXPECT_TRUE(*editor->predicateEditor()->objectValue() == *rows);
        ASSERT_FALSE(recorder.named(DidUpdatePredicateNotification).empty());
        // The last notification is the one that counts, since it is what the browser is left with.
        // It must be the rows alone, with no trace of "M42".
        const auto posted =
            document::PredicateFromNotification(recorder.named(DidUpdatePredicateNotification).back());
        ASSERT_TRUE(posted);
        EXPECT_TRUE(*posted == *rows);
        // Saving closes the pane, so the next case starts with it hidden.
        editor->save({});
        drain();
        EXPECT_FALSE(gallery->isSmartAlbumShown());
    }
}

// An object or tag row compares the text as typed and as the designation it names, as the search
// field does: "m31" finds "M 31" too. The pair is one row again when the criteria are loaded.
TEST_F(SmartAlbumEditor, NameRowsMatchTheDesignationAsTheSearchDoes) {
    // Gives each version an object name and one tag, so the same versions serve both the object
    // rows and the tag rows.
    const auto named = [&](const QString& name, const QString& object, const QString& tagName) {
        auto v = version(name);
        v->setObjectName(object);
        auto tag = build().make<MOVersionTag>();
        tag->setName(tagName);
        v->addToTags(tag);
        return v;
    };
    // For "m31", "spaced" matches only as the designation "M 31" and "typed" only as the text
    // itself, ignoring case. "other" matches neither, so a row that drops one of the two forms
    // loses a name.
    const std::vector<std::shared_ptr<MOVersion>> all{
        named(QStringLiteral("spaced"), QStringLiteral("M 31"), QStringLiteral("M 31")),
        named(QStringLiteral("typed"), QStringLiteral("M31"), QStringLiteral("m31")),
        named(QStringLiteral("other"), QStringLiteral("M 33"), QStringLiteral("M 33")),
    };
    const QStringList both{QStringLiteral("spaced"), QStringLiteral("typed")};
    // "Is not" has to reject both forms. With "m31", the object "M 31" differs from the typed text
    // but is the designation, so "spaced" must be left out. If either difference were enough,
    // "spaced" would be accepted too.
    const struct {
        const char* key;
        int op; // contains, is, is not, begins with
        const char* value;
        QStringList expected;
    } cases[] = {
        {"objectName", 0, "m31", both},
        {"objectName", 1, "m31", both},
        {"objectName", 2, "m31", {QStringLiteral("other")}},
        {"objectName", 3, "m31", both},
        {"x.tags", 1, "m31", both},
        {"x.tags", 2, "m31", {QStringLiteral("other")}},
        {"objectName", 1, "M 33", {QStringLiteral("other")}},
        {"name", 0, "m31", {}}, // other keys match the text alone
    };
    CriteriaEditor rows;
    rows.setNameNormalizer(fakeNormalizer);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.op) + " " + c.value);
        rows.clear();
        rows.addRow();
        ASSERT_TRUE(rows.setRow(0, QString::fromLatin1(c.key), c.op, QString::fromLatin1(c.value)));
        // Evaluated while the name row is the only one, so the rating row added below has no part
        // in the result.
        EXPECT_EQ(matching(rows.objectValue(), all), c.expected);
        // Loaded back, alone and beside another row under all and any: the rows as they were.
        for (const bool matchAll : {true, false}) {
            rows.addRow();
            ASSERT_TRUE(rows.setRow(1, QStringLiteral("rating"), 5, 2));
            rows.setMatchesAll(matchAll);
            // The first predicate is the name row by itself, the second is both rows joined by all
            // or any. In both, the typed and designation terms have to fold back into one row and
            // not turn into two.
            for (const auto& stored : {rows.rowPredicate(0), rows.objectValue()}) {
                CriteriaEditor again;
                // Set before loading, so this editor knows the same designations as the one that
                // built the predicate.
                again.setNameNormalizer(fakeNormalizer);
                again.setObjectValue(stored);
                ASSERT_TRUE(again.objectValue());
                EXPECT_TRUE(*again.objectValue() == *stored) << stored->format().toStdString();
                // The field must show the text as typed: "m31" comes back as "m31", not as "M 31".
                EXPECT_EQ(again.rowView(0)->findChild<QLineEdit*>(QStringLiteral("textValue"))->text(),
                          QString::fromLatin1(c.value));
            }
            // Back to the name row alone, so that the next pass adds its rating row at index 1
            // again.
            rows.removeRow(1);
        }
    }
}

} // namespace
} // namespace nl::navigators::test
