// The browser's edit commands: image type, lock, note, attachments, canvas size and sharing, the
// reset sheet's rules and its undo, and the browser's menu validation.

#include "../BrowserTestSupport.h"
#include "../ScriptedNoteSheet.h"
#include "browser/BrowserActionValidator.h"
#include "browser/EditSheets.h"
#include "browser/ResetRules.h"
#include "browser/ResetWindowController.h"
#include "browser/ResizeSheet.h"
#include "browser/ShareItems.h"
#include "browser/commands/EditCommands.h"
#include "image/MOImage.h"
#include "model/MOMaster.h"
#include "model/NoteManager.h"
#include "platform/UndoManager.h"
#include "platform/graph/Context.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QSlider>

namespace nl::browser::test {
namespace {

namespace n = document::notifications;
using document::test::sortedUuids;
using nl::test::setOf;
using nl::test::uuidSet;

// Plays the canvas size sheet without a window. The resize command gets it from the fixture's
// factory and the test decides when it closes: open() only stores the callback, the test then sets
// `changes`, and end() reports accept or cancel.
class ScriptedResizeSheet final : public ResizeSheet {
public:
    explicit ScriptedResizeSheet(std::vector<std::shared_ptr<MOVersion>> versions)
        : versions(std::move(versions)) {}
    // Returns at once with the sheet still "open", which gives the test room to set `changes`
    // before it calls end().
    void open(std::function<void(bool)> ended) override { m_ended = std::move(ended); }
    bool hasChanges() const override { return changes; }
    // Writes 640, a width no test starts from, so the versions themselves show whether apply()
    // ran.
    void apply() override {
        for (const auto& version : versions)
            version->setCanvasWidth(640);
    }
    // The callback is moved to a local first, so it stays alive even if running it destroys this
    // sheet. Call end() once per open(): m_ended is not to be relied on after the move, and
    // calling an empty std::function throws.
    void end(bool accepted) {
        auto ended = std::move(m_ended);
        ended(accepted);
    }
    std::vector<std::shared_ptr<MOVersion>> versions;
    bool changes = false;

private:
    std::function<void(bool)> m_ended;
};

// Drives the browser's edit commands with scripted sheets. SetUp() registers factories that hand
// each sheet over to the caller and keep a bare pointer to it, so `noteSheet` and `resizeSheet`
// name the sheet opened last and are valid only while the command side keeps it alive.
class EditCommandsTest : public BrowserFixture {
public:
    void SetUp() override {
        BrowserFixture::SetUp();
        album = build().album(QStringLiteral("Lights"));
        app::PaneRegistry::shared().installService<NoteSheetFactory>(
            [this](const auto&, const NoteTarget& target, QWidget*) {
                auto sheet = std::make_unique<ScriptedNoteSheet>();
                noteSheet = sheet.get();
                // Taken when the sheet opens, so a test can still compare the UUIDs after the
                // selection has moved on.
                noteSheetVersions = MOVersion::uuidsFromVersions(setOf(target.versions));
                return sheet;
            });
        app::PaneRegistry::shared().installService<ResizeSheetFactory>(
            [this](const auto&, const auto& versions, QWidget*) {
                auto sheet = std::make_unique<ScriptedResizeSheet>(versions);
                resizeSheet = sheet.get();
                return sheet;
            });
    }
    void TearDown() override { BrowserFixture::TearDown(); }
    // Puts the version in the album's implicit stack, so that versions made by one test share an
    // album.
    std::shared_ptr<MOVersion> light(const QString& name, const QString& type = QStringLiteral("Light")) {
        return named(name, album->implicitStack(), type);
    }
    // Selects by posting the event, not by calling the browser, then drains so that the next
    // command meets the new selection. An empty set clears it.
    void select(const VersionSet& versions) {
        document->post(document::events::WillSelectVersions{document::versionUUIDs(versions)}, nullptr);
        drain();
    }
    UndoManager& undoManager() { return *context->undoManager(); }
    void undo() {
        undoManager().undo();
        drain();
    }
    void redo() {
        undoManager().redo();
        drain();
    }
    NoteManager& notes() { return *document->noteManager(); }
    // A version without a note gives a null QString, which compares equal to an empty one. Tests
    // that must tell a missing note from an empty text ask hasNote() instead.
    QString noteOf(const std::shared_ptr<MOVersion>& version) {
        auto note = notes().readNote(version->uuid());
        return note ? note->string() : QString();
    }
    // Keeps only what the browser itself posted; a notification of the same name from another
    // sender would otherwise upset the counts.
    std::vector<document::Notification> fromBrowser(const BusRecorder& bus, const QString& name) {
        auto all = bus.named(name);
        std::erase_if(all, [this](const auto& x) { return x.object != browser; });
        return all;
    }

    std::shared_ptr<MOAlbum> album;
    ScriptedNoteSheet* noteSheet = nullptr;
    QSet<QString> noteSheetVersions;
    ScriptedResizeSheet* resizeSheet = nullptr;
};

// ---- Image type ----

TEST_F(EditCommandsTest, ImageTypeTakesTheIndexFromItsSenderAndUndoesPerVersion) {
    // The menu item carries its index as the action's data: 4 gives "Dark" below. The QVariant in
    // the table holds only a bare pointer, so the action has to outlive the loop.
    auto action = std::make_unique<QAction>();
    action->setData(4);
    const struct {
        const char* name;
        QVariant sender;
        QString expected; // empty: nothing changes
    } cases[] = {
        {"number", QVariant(6), QStringLiteral("Light")},
        {"menu item", QVariant::fromValue(static_cast<QObject*>(action.get())), QStringLiteral("Dark")},
        {"first", QVariant(0), QStringLiteral("MasterBias")},
        {"past the table", QVariant(7), QString()},
        {"negative", QVariant(-1), QString()},
        {"no index", QVariant(), QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two versions start with different types on purpose: an undo that put one common type
        // back on both would fail here.
        auto flat = light(QStringLiteral("flat"), QStringLiteral("Flat"));
        auto bias = light(QStringLiteral("bias"), QStringLiteral("Bias"));
        select({flat, bias});
        // Creating and selecting versions must not count: after this, canUndo() speaks of the
        // command alone.
        undoManager().removeAllActions();
        BusRecorder bus;
        browser->editCommands().selectImageType(c.sender);
        drain();
        // Indexes outside 0 to 6, and a sender with no index, must leave no trace at all: types
        // kept, no undo step and no notification.
        if (c.expected.isEmpty()) {
            EXPECT_EQ(flat->imageType(), QStringLiteral("Flat"));
            EXPECT_EQ(bias->imageType(), QStringLiteral("Bias"));
            EXPECT_FALSE(undoManager().canUndo());
            EXPECT_TRUE(fromBrowser(bus, n::WillUpdateVersionsNotification).empty());
            continue;
        }
        EXPECT_EQ(flat->imageType(), c.expected);
        EXPECT_EQ(bias->imageType(), c.expected);
        const auto posted = fromBrowser(bus, n::WillUpdateVersionsNotification);
        // Two versions changed, yet one notification covers both, and it names imageType as the
        // only property.
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].userInfo.value(document::keys::propertyKeys).toStringList(),
                  QStringList{QStringLiteral("imageType")});
        EXPECT_EQ(undoManager().undoActionName(), QStringLiteral("Image Type"));
        // Undo puts each version's own type back, whatever is selected then.
        select({});
        // The selection is empty by now, so the step has to remember its versions and their old
        // types itself.
        undo();
        EXPECT_EQ(flat->imageType(), QStringLiteral("Flat"));
        EXPECT_EQ(bias->imageType(), QStringLiteral("Bias"));
        redo();
        EXPECT_EQ(flat->imageType(), c.expected);
    }
}

// ---- Lock ----

TEST_F(EditCommandsTest, LockNamesItsStepAndUnlocksAMixedSelection) {
    // One locked version is enough to turn the command into an unlock for the whole selection:
    // {true, false, false} ends with all three unlocked. The step's name follows the direction and
    // the count, singular for one version and plural for more.
    const struct {
        const char* name;
        std::vector<bool> locked;
        QString step;
        bool after;
    } cases[] = {
        {"one unlocked", {false}, QStringLiteral("Lock Version"), true},
        {"two unlocked", {false, false}, QStringLiteral("Lock Versions"), true},
        {"mixed", {true, false, false}, QStringLiteral("Unlock Versions"), false},
        {"one locked", {true}, QStringLiteral("Unlock Version"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VersionSet versions;
        std::map<QString, bool> before;
        for (bool locked : c.locked) {
            auto version = light(QStringLiteral("v"));
            version->setLocked(locked);
            versions.insert(version);
            // Keyed by UUID because undo must bring back each version's own state. The mixed row
            // has to return to one locked and two unlocked, not to a common value, and the lookup
            // does not depend on the set's order.
            before[version->uuid()] = locked;
        }
        select(versions);
        undoManager().removeAllActions();
        browser->editCommands().toggleVersionLock({});
        drain();
        EXPECT_EQ(undoManager().undoActionName(), c.step);
        for (const auto& version : versions)
            EXPECT_EQ(version->locked(), c.after);
        undo();
        for (const auto& version : versions)
            EXPECT_EQ(version->locked(), before[version->uuid()]);
    }
}

// ---- Note ----

TEST_F(EditCommandsTest, NoteSaveWritesOnlyTheVersionsTheSheetWasOpenedFor) {
    auto a = light(QStringLiteral("a"));
    auto b = light(QStringLiteral("b"));
    auto c = light(QStringLiteral("c"));
    select({a, b});
    undoManager().removeAllActions();
    browser->editCommands().editNote({});
    ASSERT_TRUE(noteSheet);
    // The sheet is opened for the whole selection, not just for one of its versions.
    EXPECT_EQ(noteSheetVersions, uuidSet({a, b}));
    select({c}); // the selection moves on while the sheet is open
    BusRecorder bus;
    // Only c is selected at this point, so a command that read the selection now, instead of the
    // versions it opened the sheet for, would write to c and miss a and b.
    noteSheet->end(true);
    drain();
    EXPECT_EQ(noteOf(a), QStringLiteral("edited"));
    EXPECT_EQ(noteOf(b), QStringLiteral("edited"));
    EXPECT_FALSE(notes().hasNote(c->uuid()));
    const auto posted = fromBrowser(bus, n::WillUpdateVersionsNotification);
    ASSERT_EQ(posted.size(), 1u);
    // Both sides are sorted, since the order of the UUIDs within the notification is not part of
    // what is tested.
    EXPECT_EQ(sortedUuids({a, b}), [&] {
        QStringList uuids = document::test::uuidsIn(posted[0]);
        uuids.sort();
        return uuids;
    }());
    EXPECT_FALSE(undoManager().canUndo()); // notes are not undoable

    // Cancel writes nothing.
    select({c});
    browser->editCommands().editNote({});
    noteSheet->end(false);
    drain();
    EXPECT_FALSE(notes().hasNote(c->uuid()));
    EXPECT_TRUE(alerts->alerts.empty());
}

TEST_F(EditCommandsTest, AFailedNoteWriteIsShown) {
    auto good = light(QStringLiteral("good"));
    auto bad = light(QStringLiteral("bad"));
    // A file where the note's folder would be: the write cannot succeed, whoever runs it.
    const QString blocked = QFileInfo(notes().noteURL(bad->uuid()).toLocalFile()).path();
    // Creates only the parent of the note's folder. The folder itself must not exist, or the plain
    // file could not take its name.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(blocked).path()));
    // With a shared folder the good note would be blocked too, and the test could no longer tell a
    // partial failure from a total one.
    if (QFileInfo(notes().noteURL(good->uuid()).toLocalFile()).path() == blocked)
        GTEST_SKIP() << "both UUIDs share a note folder";
    QFile file(blocked);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    select({good, bad});
    browser->editCommands().editNote({});
    noteSheet->end(true);
    drain();
    // One failing write does not hold back the others: the good version gets its note, and a
    // single alert reports the failure.
    EXPECT_EQ(noteOf(good), QStringLiteral("edited"));
    EXPECT_FALSE(notes().hasNote(bad->uuid()));
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts[0].messageText, QStringLiteral("The note could not be saved."));
}

// ---- Attachments ----

TEST_F(EditCommandsTest, LinkedAttachmentsMakeAStepEmbeddedOnesNone) {
    auto version = light(QStringLiteral("v"));
    // The runner below captures this by reference, so flipping it changes the next answer without
    // installing another runner.
    bool embed = false;
    std::vector<bool> preferFolder;
    app::PaneRegistry::shared().installService<AttachmentSheetRunner>(
        [&](const AttachmentRequest& request, std::function<void(bool)> attached) {
            preferFolder.push_back(request.preferFolder);
            EXPECT_EQ(request.versions.size(), 1u);
            // Answers straight away, as if the user had already chosen. True stands for an
            // embedded file, which leaves no undo step; false stands for a linked one, which makes
            // the "Attach File" step.
            attached(embed);
        });
    select({version});
    undoManager().removeAllActions();
    embed = true;
    browser->editCommands().attachFile({});
    drain();
    EXPECT_FALSE(undoManager().canUndo());
    embed = false;
    browser->editCommands().attachFile({});
    drain();
    EXPECT_EQ(undoManager().undoActionName(), QStringLiteral("Attach File"));
    undo(); // reloads, and can be redone
    EXPECT_TRUE(undoManager().canRedo());
    // One entry for each run of the sheet. Having just two also shows that undo did not open it a
    // third time, and attachFile() asks for files rather than folders both times.
    EXPECT_EQ(preferFolder, (std::vector<bool>{false, false}));
}

// ---- Canvas size ----

TEST_F(EditCommandsTest, ResizePostsOnlyWhenTheSheetChangesSomething) {
    auto version = light(QStringLiteral("v"));
    version->setCanvasWidth(100);
    select({version});
    undoManager().removeAllActions();
    // All rows share one version and nothing is undone between them, so the row that changes the
    // width has to stay last: the two before it expect the initial 100.
    const struct {
        const char* name;
        bool accepted;
        bool changes;
        int width;
    } cases[] = {
        {"cancel", false, true, 100},
        {"unchanged", true, false, 100},
        {"changed", true, true, 640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BusRecorder bus;
        browser->editCommands().resizeCanvas({});
        ASSERT_TRUE(resizeSheet);
        // Set only after the command has opened the sheet, so the command has to ask hasChanges()
        // when the sheet ends. In the "cancel" row there are changes, but they must not be
        // applied.
        resizeSheet->changes = c.changes;
        resizeSheet->end(c.accepted);
        drain();
        EXPECT_EQ(version->canvasWidth(), c.width);
        const bool posted = !fromBrowser(bus, n::WillUpdateVersionsNotification).empty();
        // A width other than 100 stands for "something was applied", which is true for the last
        // row only. Both the version and the image notifications must follow it.
        EXPECT_EQ(posted, c.width != 100);
        EXPECT_EQ(!fromBrowser(bus, n::WillUpdateImagesNotification).empty(), c.width != 100);
        EXPECT_FALSE(undoManager().canUndo()); // attributes only, outside undo
    }
}

// ---- Sharing ----

TEST_F(EditCommandsTest, SharingSavesDisplayImagesWithoutReplacingFiles) {
    // The slash in the names cannot stand in a file name; the files checked below have "_" in its
    // place.
    auto a = light(QStringLiteral("M 31/a"));
    auto b = light(QStringLiteral("M 31/b"));
    for (const auto& version : {a, b}) {
        auto plane = std::make_shared<PixelBuffer>(Rect::make(0, 0, 16, 12));
        // A diagonal ramp that stays within 0 to 1: the far corner is (15 + 11) / 30, about 0.87.
        plane->mutableDataUsingBlock(
            [](std::int64_t x, std::int64_t y, float* p) { *p = float(x + y) / 30; });
        engine->rendered[version->uuid()] = MOImage::initGrayImage(plane);
    }
    QTemporaryDir folder;
    // Occupies the name the first image would get. The save has to leave this file alone and go on
    // to "M 31_a-2.png".
    QFile existing(folder.filePath(QStringLiteral("M 31_a.png")));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("keep");
    existing.close();
    // The optional tells "not finished yet" from "finished without failures", which an empty list
    // alone could not.
    std::optional<QStringList> failures;
    browser->saveVersionImages({a, b}, folder.path(), [&](QStringList f) { failures = f; });
    ASSERT_TRUE(document::test::runUntil([&] { return failures.has_value(); }));
    EXPECT_TRUE(failures->isEmpty());
    QFile kept(folder.filePath(QStringLiteral("M 31_a.png")));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("keep"));
    for (const char* file : {"M 31_a-2.png", "M 31_b.png"}) {
        // QImage gives a null image of size 0 x 0 for a file that is missing or unreadable, so the
        // size check covers those cases as well.
        const QImage image(folder.filePath(QString::fromLatin1(file)));
        EXPECT_EQ(image.size(), QSize(16, 12)) << file;
    }

    // The clipboard gets the texts in browser order and the first display image.
    a->setFilterName(QStringLiteral("Ha"));
    // Emptied first, so that an image already on the clipboard cannot end the wait below too
    // early.
    QGuiApplication::clipboard()->clear();
    browser->copyVersionsToClipboard({a, b});
    ASSERT_TRUE(document::test::runUntil([] {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        return data && data->hasImage();
    }));
    const QString text = QGuiApplication::clipboard()->text();
    EXPECT_TRUE(text.contains(QStringLiteral("M 31/a\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("filter\tHa"))) << "the labels of the printed blocks";
    EXPECT_TRUE(text.contains(QStringLiteral("M 31/b")));
}

// ---- Reset rules ----

class ResetTest : public EditCommandsTest {
public:
    // A version of a master whose master version holds `masterNote` (none when empty).
    std::shared_ptr<MOVersion> withMaster(const QString& masterNote = {}) {
        auto version = light(QStringLiteral("v"));
        // A second version on the same master; the metadata test gets at it through
        // masterVersion().
        auto masterVersion = build().version(nullptr, 0, version->master());
        masterVersion->setName(QStringLiteral("master"));
        if (!masterNote.isEmpty())
            EXPECT_TRUE(notes().writeNote(AttributedString(masterNote), masterVersion->uuid()));
        return version;
    }
    std::shared_ptr<MOVersionTag> tag(const QString& name, int type) {
        auto made = build().make<MOVersionTag>();
        made->setName(name);
        made->setType(type);
        return made;
    }
    // Opens the sheet on the selection, sets the choices and confirms.
    void reset(const VersionSet& versions, ResetChoices choices) {
        select(versions);
        browser->editCommands().resetVersions({});
        auto* sheet = browser->editCommands().resetSheet();
        // ASSERT_TRUE returns from this helper only, so the calling test carries on after a
        // failure here.
        ASSERT_TRUE(sheet);
        // Every pop-up is set, including those the caller left at their defaults.
        // `choices.magnitudeLimit` is not passed on; a test that needs it has to move the slider
        // itself.
        sheet->tagPopupButton()->setCurrentIndex(choices.tags);
        sheet->notesPopupButton()->setCurrentIndex(choices.notes);
        sheet->metadataPopupButton()->setCurrentIndex(choices.metadata);
        sheet->syncMasterButton()->setChecked(choices.syncMaster);
        sheet->ok();
        drain();
    }
};

TEST_F(ResetTest, TagRulesRemoveByKindAndDeleteOnlyOrphans) {
    // Being taken off the version and being deleted are separate outcomes. Rules 1 and 2 take off
    // both "auto" and "initial" but delete only "auto". Rule 3 takes off all four, yet "shared"
    // survives because another version has it, and "initial" survives without one.
    const struct {
        int rule;
        QStringList left;    // on the version
        QStringList deleted; // gone from the library
    } cases[] = {
        {0, {"auto", "initial", "shared", "user"}, {}},
        {1, {"shared", "user"}, {"auto"}}, // no plate solution: nothing tagged afresh
        {2, {"shared", "user"}, {"auto"}},
        {3, {}, {"auto", "user"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // Made anew for each row, because a rule may delete the tags it takes off.
        auto version = withMaster();
        auto other = light(QStringLiteral("other"));
        std::map<QString, std::shared_ptr<MOVersionTag>> tags{{"user", tag(QStringLiteral("user"), 0)},
                                                              {"shared", tag(QStringLiteral("shared"), 0)},
                                                              {"auto", tag(QStringLiteral("auto"), 1)},
                                                              {"initial", tag(QStringLiteral("initial"), 2)}};
        for (const auto& [name, t] : tags)
            version->addToTags(t);
        other->addToTags(tags["shared"]);
        reset::applyTags(*version, c.rule, 17);
        QStringList left;
        for (const auto& t : version->tags())
            left << t->name();
        // Sorted to match the expected lists, which are written in alphabetical order.
        left.sort();
        EXPECT_EQ(left, c.left);
        // Checks every tag and not just the deleted ones, so a tag that should have survived also
        // fails the row when it is gone.
        for (const auto& [name, t] : tags)
            EXPECT_EQ(objectops::wasDeleted(*t), c.deleted.contains(name)) << name.toStdString();
    }
}

TEST_F(ResetTest, NoteRules) {
    using Note = std::optional<AttributedString>;
    const Note none;
    const Note mine{AttributedString(QStringLiteral("mine"))};
    const Note master{AttributedString(QStringLiteral("master"))};
    const Note both{AttributedString(QStringLiteral("minemaster"))};
    // The result has three outcomes: no value leaves the note alone, an empty text clears it, and
    // any other text replaces it. Appending does not repeat itself: "minemaster" with the master's
    // "master" stays as it is instead of becoming "minemastermaster".
    const struct {
        const char* name;
        int rule;
        Note version, masterNote;
        std::optional<QString> written; // none: nothing written
    } cases[] = {
        {"keep", 0, mine, master, std::nullopt},
        {"append", 1, mine, master, QStringLiteral("minemaster")},
        {"append once", 1, both, master, QStringLiteral("minemaster")},
        {"append same", 1, master, master, QStringLiteral("master")},
        {"append to none", 1, none, master, QStringLiteral("master")},
        {"append nothing", 1, mine, none, QStringLiteral("mine")},
        {"replace", 2, mine, master, QStringLiteral("master")},
        {"replace by none", 2, mine, none, QString()},
        {"clear", 3, mine, master, QString()},
    };
    for (const auto& c : cases) {
        const auto written = reset::note(c.rule, c.version, c.masterNote);
        EXPECT_EQ(written.has_value(), c.written.has_value()) << c.name;
        // Texts are compared only when both exist; a mismatch in presence has already failed
        // above, and reading an empty optional is undefined.
        if (written && c.written)
            EXPECT_EQ(written->string(), *c.written) << c.name;
    }
}

TEST_F(ResetTest, MetadataRulesFillOrReplaceByTheMissingTests) {
    auto version = withMaster();
    auto masterVersion = version->master()->masterVersion();
    ASSERT_TRUE(masterVersion);
    // Fill takes the master's value only where the version's own counts as missing, and that test
    // differs by key: 0 for the rating, -999 for the temperature, an empty text for the filter
    // name. A temperature of 0.0 is a real reading and stays. masterMedian is the exception,
    // replaced even by fill: 0.1 becomes 0.5.
    const struct {
        const char* key;
        QVariant own, masters;
        QVariant fill, replace; // the version's value after rule 1 and after rule 2
    } cases[] = {
        {"rating", 3, 5, 3, 5},
        {"rating", 0, 5, 5, 5},
        {"temperature", -999.0, -10.0, -10.0, -10.0},
        {"temperature", 0.0, -10.0, 0.0, -10.0},
        {"filterName", QString(), QStringLiteral("Ha"), QStringLiteral("Ha"), QStringLiteral("Ha")},
        {"filterName", QStringLiteral("OIII"), QStringLiteral("Ha"), QStringLiteral("OIII"),
         QStringLiteral("Ha")},
        {"binningWidth", 0, 2, 2, 2},
        {"binningWidth", 1, 2, 1, 2},
        {"pixelWidth", -999.0, 3.8, 3.8, 3.8},
        {"constellation", 0, 12, 12, 12},
        {"masterMedian", 0.1, 0.5, 0.5, 0.5},
    };
    for (int rule : {0, 1, 2})
        for (const auto& c : cases) {
            const QString key = QString::fromLatin1(c.key);
            // Both sides are written again before each call, so nothing left by an earlier rule or
            // row on these shared versions affects the result.
            version->setValue(key, c.own);
            masterVersion->setValue(key, c.masters);
            reset::applyMetadata(*version, *masterVersion, rule);
            const QVariant expected = rule == 0 ? c.own : rule == 1 ? c.fill : c.replace;
            // Compared as text, so that a number held in another numeric type, or a null string
            // against an empty one, still matches.
            EXPECT_EQ(version->value(key).toString(), expected.toString()) << c.key << " rule " << rule;
        }
}

TEST_F(ResetTest, ResettingTwiceGivesWhatOnceGivesAndUndoBringsTheNotesBack) {
    auto appended = withMaster(QStringLiteral(" from master"));
    ASSERT_TRUE(notes().writeNote(AttributedString(QStringLiteral("mine")), appended->uuid()));
    undoManager().removeAllActions();
    // The first reset joins "mine" and " from master"; the second must notice that the master's
    // text is already there and add nothing.
    reset({appended}, {.notes = 1});
    reset({appended}, {.notes = 1});
    EXPECT_EQ(noteOf(appended), QStringLiteral("mine from master"));

    for (int rule : {2, 3}) {
        SCOPED_TRACE(rule);
        auto version = withMaster(QStringLiteral("master note"));
        ASSERT_TRUE(notes().writeNote(AttributedString(QStringLiteral("own note")), version->uuid()));
        version->setRating(2);
        undoManager().removeAllActions();
        // Metadata rule 2 replaces the rating of 2 with the master version's, which this test
        // never set; hence the 0 expected below.
        reset({version}, {.notes = rule, .metadata = 2});
        EXPECT_EQ(noteOf(version), rule == 2 ? QStringLiteral("master note") : QString());
        EXPECT_EQ(version->rating(), 0);
        EXPECT_EQ(undoManager().undoActionName(), QStringLiteral("Reset"));
        select({});
        undo();
        // A note saved from the note sheet cannot be undone, but the reset's own step has to
        // restore the old text along with the rating.
        EXPECT_EQ(noteOf(version), QStringLiteral("own note"));
        EXPECT_EQ(version->rating(), 2);
        // Redo has to write the note again as well: the master's text for rule 2, nothing for rule
        // 3.
        redo();
        EXPECT_EQ(noteOf(version), rule == 2 ? QStringLiteral("master note") : QString());
        EXPECT_EQ(version->rating(), 0);
    }
}

TEST_F(ResetTest, MasterSyncLeavesNoUndoStepAndOrphansAreSkippedAndCounted) {
    auto synced = withMaster();
    auto orphan = light(QStringLiteral("orphan")); // its master has no master version
    orphan->setRating(4);
    synced->setRating(4);
    undoManager().removeAllActions();
    BusRecorder bus;
    reset({synced, orphan}, {.metadata = 2, .syncMaster = true});
    // The images arrive turns later, behind the progress sheet; the reset still runs then.
    drain();
    // Still the old rating: with master sync chosen, nothing is applied until the images have come
    // in.
    EXPECT_EQ(synced->rating(), 4);
    // Each master image is asked for with a request of its own, one after the other: every
    // request is answered as it comes.
    auto plane = std::make_shared<PixelBuffer>(Rect::make(0, 0, 8, 8));
    engine->masterImageValue = MOImage::initGrayImage(plane);
    ASSERT_TRUE(document::test::runUntil([&] {
        // Answering one request can bring the next, so the queue is looked at afresh each time.
        // The loop ends only because finish() takes the answered request off the front.
        while (!engine->requests.empty())
            engine->finish(engine->requests.front().first, engine->masterImageValue);
        // The test's clock moves only when told to, so without this step the progress sheet would
        // not look again and the wait would run out.
        clock->advance(std::chrono::seconds(1)); // the sheet's next look
        return !fromBrowser(bus, n::WillUpdateVersionsNotification).empty();
    }));
    drain();
    // The version with a master version is reset although the other in the same selection cannot
    // be; that one keeps its 4 and is counted in the alert.
    EXPECT_EQ(synced->rating(), 0);
    EXPECT_EQ(orphan->rating(), 4);
    EXPECT_FALSE(undoManager().canUndo());
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts[0].messageText, QStringLiteral("1 version(s) could not be reset."));
}

TEST_F(ResetTest, TheSheetShowsTheSliderToATenthAndEnablesItForTagRuleOne) {
    select({withMaster()});
    browser->editCommands().resetVersions({});
    auto* sheet = browser->editCommands().resetSheet();
    ASSERT_TRUE(sheet);
    EXPECT_FALSE(sheet->tagMagnitudeLimitSlider()->isEnabled());
    sheet->tagPopupButton()->setCurrentIndex(1);
    EXPECT_TRUE(sheet->tagMagnitudeLimitSlider()->isEnabled());
    // The slider counts in tenths because QSlider holds whole numbers: 125 reads as 12.5, both in
    // the text field and in choices().
    sheet->tagMagnitudeLimitSlider()->setValue(125);
    EXPECT_EQ(sheet->tagMagnitudeLimitTextField()->text(), QStringLiteral("12.5"));
    EXPECT_DOUBLE_EQ(sheet->choices().magnitudeLimit, 12.5);
    // The slider has to be disabled again on leaving rule 1, not only enabled on reaching it.
    sheet->tagPopupButton()->setCurrentIndex(2);
    EXPECT_FALSE(sheet->tagMagnitudeLimitSlider()->isEnabled());
    // Cancel changes nothing and leaves no step.
    undoManager().removeAllActions();
    sheet->cancel();
    drain();
    EXPECT_FALSE(undoManager().canUndo());
}

} // namespace
} // namespace nl::browser::test
