// The browser's shared pass over a selection answers as MOVersion's selection questions do, in
// each way it reads the master files: asked directly (a small set), from what the worker's check
// read while nothing changed since, and from the rows once something did (pending changes
// included); and the browser keeps a large selection's answers until the selection or the
// library changes.

#include "BrowserTestSupport.h"
#include "browser/MasterAvailability.h"
#include "browser/SelectionAnswers.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "support/ExpectedAssertions.h"

#include <QFile>

namespace nl::browser::test {
namespace {

using nl::test::setOf;
using nl::test::uuidSet;

class SelectionAnswersTest : public BrowserFixture {
public:
    QString write(const QString& name) {
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(name.toUtf8().leftJustified(2880, ' ')); // each its own content
        return file.fileName();
    }
    std::shared_ptr<MOMasterFile> fileAt(const QString& path) {
        return MOMasterFile::masterFileWithURL(QUrl::fromLocalFile(path), context);
    }
    // The worker's check of the versions' master files, its answers delivered.
    void check(MasterAvailability& availability, const VersionSet& versions) {
        availability.check(versions);
        availability.waitForPendingChecks();
        drain();
    }
};

// Every answer of the shared pass next to the class operation it stands for.
void expectAnswersOf(SelectionAnswers& answers, const VersionSet& v, const graph::ContextPtr& context,
                     bool mastersAvailable) {
    const VersionFacts& facts = answers.facts();
    EXPECT_EQ(facts.count, v.size());
    EXPECT_EQ(facts.triLocked(), MOVersion::triLockedVersions(v));
    EXPECT_EQ(facts.triEditable(), MOVersion::triEditableVersions(v));
    EXPECT_EQ(facts.triEditableLock(), MOVersion::triEditableVersionsLock(v));
    EXPECT_EQ(facts.triStack(), MOVersion::triStackVersions(v));
    EXPECT_EQ(facts.triExplicit(), MOVersion::triExplicitVersions(v));
    EXPECT_EQ(facts.triSub(), MOVersion::triSubVersions(v));
    EXPECT_EQ(facts.commonAlbum(), MOVersion::albumForVersions(v));
    EXPECT_EQ(facts.state, MOVersion::selectedVersionsState(v));
    EXPECT_EQ(facts.anyEditableMatched, MOVersion::canUnmatchVersions(v));
    EXPECT_EQ(answers.isComplete(), MOVersion::isCompleteVersions(v));
    EXPECT_EQ(uuidSet(answers.expanded()), uuidSet(MOVersion::expandVersions(v, context)));
    EXPECT_EQ(answers.allMastersAvailable(), mastersAvailable);
    EXPECT_FALSE(answers.waitsForMasterFiles());
}

// The master-file answers that have no class operation, as one way of reading them found them.
struct FileAnswers {
    bool canMatch, allStackOrAvailable, anyOutside, anyAtAll;
    std::vector<QUrl> outside, all;
    bool operator==(const FileAnswers&) const = default;
};

FileAnswers fileAnswersOf(SelectionAnswers& answers) {
    return {answers.canMatch(),
            answers.allStackVersionsOrAvailable(),
            answers.anyMasterAvailable(false),
            answers.anyMasterAvailable(true),
            answers.outsideMasterURLs(false),
            answers.outsideMasterURLs(true)};
}

// Beyond the direct limit, the types Open Master asks about are those of the listed files, each
// once, found without putting the files in order.
void expectTypeNamesOf(SelectionAnswers& answers) {
    if (answers.versions().empty()) // within any limit
        return;
    for (const bool managedToo : {false, true}) {
        const auto* names = answers.outsideMasterTypeNames(managedToo);
        ASSERT_TRUE(names);
        const auto& types = answers.outsideMasterTypes(managedToo);
        EXPECT_EQ(types.size(), answers.outsideMasterURLs(managedToo).size());
        EXPECT_EQ(QSet<QString>(names->begin(), names->end()), QSet<QString>(types.begin(), types.end()));
        EXPECT_EQ(names->size(), QSet<QString>(names->begin(), names->end()).size()) << "each once";
    }
}

TEST_F(SelectionAnswersTest, EveryWayOfReadingTheMasterFilesAnswersAsTheModel) {
    nl::test::LibraryBuilder build(context);
    auto a = build.album(QStringLiteral("A"));
    auto b = build.album(QStringLiteral("B"));
    auto lockedAlbum = build.album(QStringLiteral("Locked"));
    lockedAlbum->setLocked(true);
    auto trash = build.album(QStringLiteral("Trash"), 16);

    // Masters whose outside files are there, one whose file is gone, one without a file, and
    // two versions of one master.
    const auto withFile = [&](const std::shared_ptr<MOAlbum>& album, const QString& name) {
        auto version = build.loose(album);
        version->master()->setFile(fileAt(write(name)));
        return version;
    };
    auto a1 = withFile(a, QStringLiteral("a1.fits"));
    auto a2 = withFile(a, QStringLiteral("a2.fits"));
    auto second = build.version(a->implicitStack(), 2, a1->master());
    auto b1 = withFile(b, QStringLiteral("b1.fits"));
    auto gone = withFile(b, QStringLiteral("gone.fits"));
    auto noFile = build.loose(b);
    auto locked = withFile(a, QStringLiteral("locked.fits"));
    locked->setLocked(true);
    auto inLocked = withFile(lockedAlbum, QStringLiteral("inLocked.fits"));
    auto trashed = withFile(trash, QStringLiteral("trashed.fits"));
    auto solved = withFile(a, QStringLiteral("solved.fits"));
    solved->setWcs(QStringLiteral("wcs"));
    auto stack = build.explicitStack(b, 3);
    for (const auto& member : stack->versions())
        member->master()->setFile(fileAt(write(member->name() + QStringLiteral(".fits"))));
    const auto members = MOVersion::sortVersions(setOf(stack->versions()));
    auto stackVersion = stack->stackVersion();
    ASSERT_TRUE(stackVersion);
    // Removed once every file is written (a bookmark may find a new file in the old one's place).
    ASSERT_TRUE(QFile::remove(path(QStringLiteral("gone.fits"))));
    ASSERT_OK(context->save());

    struct Row {
        const char* name;
        VersionSet versions;
        bool mastersAvailable;
    };
    const std::vector<Row> rows = {
        {"empty", {}, false},
        {"two of one album", {a1, a2}, true},
        {"two versions of one master", {a1, second}, true},
        {"a file that is gone", {a1, gone}, false},
        {"a master without file", {b1, noFile}, false},
        {"a locked version and a locked album", {locked, inLocked}, true},
        {"the trash and a solved version", {trashed, solved}, true},
        {"two albums", {a1, b1}, true},
        {"a whole explicit stack", setOf(stack->versions()), true},
        {"part of an explicit stack and a loose one", {members[0], members[1], b1}, true},
        {"a stack version", {stackVersion}, false},
        {"a stack version and a member", {stackVersion, members[2]}, false},
    };

    MasterAvailability availability;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const VersionSet& v = row.versions;
        FileAnswers direct;
        {
            SCOPED_TRACE("asked directly");
            SelectionAnswers answers(v, context, &availability, v.size());
            expectAnswersOf(answers, v, context, MOVersion::isMasterAvailableForVersions(v));
            EXPECT_EQ(answers.allMastersAvailable(), row.mastersAvailable);
            EXPECT_EQ(answers.canMatch(), MOVersion::canMatchVersions(v));
            EXPECT_FALSE(answers.outsideMasterTypeNames(false)) << "asked when needed";
            direct = fileAnswersOf(answers);
        }
        check(availability, v);
        {
            SCOPED_TRACE("as the worker's check read them");
            SelectionAnswers answers(v, context, &availability, 0);
            expectAnswersOf(answers, v, context, row.mastersAvailable);
            EXPECT_EQ(fileAnswersOf(answers), direct);
            expectTypeNamesOf(answers);
        }
        // Any change: what the check read is not taken any more, the rows are.
        a->setName(a->name() + u'.');
        {
            SCOPED_TRACE("from the rows");
            SelectionAnswers answers(v, context, &availability, 0);
            expectAnswersOf(answers, v, context, row.mastersAvailable);
            EXPECT_EQ(fileAnswersOf(answers), direct);
            expectTypeNamesOf(answers);
        }
    }

    // Pending changes of the files are read from the rows as the objects hold them: a file moved
    // to another bookmark has no answer for it yet, a master whose file went has none.
    const VersionSet pair{a1, b1};
    check(availability, pair);
    b1->master()->file()->setBookmarkData(a2->master()->file()->bookmarkData());
    {
        SelectionAnswers answers(pair, context, &availability, 0);
        EXPECT_TRUE(answers.waitsForMasterFiles());
        EXPECT_FALSE(answers.allMastersAvailable());
        EXPECT_TRUE(answers.anyMasterAvailable(false));
    }
    context->rollback();
    check(availability, pair);
    b1->master()->setFile(nullptr);
    {
        SelectionAnswers answers(pair, context, &availability, 0);
        EXPECT_FALSE(answers.waitsForMasterFiles()) << "no file is not an unknown file";
        EXPECT_FALSE(answers.allMastersAvailable());
        EXPECT_EQ(answers.outsideMasterURLs(false).size(), 1u);
    }
    context->rollback();
    {
        SelectionAnswers answers(pair, context, &availability, 0);
        EXPECT_TRUE(answers.allMastersAvailable());
        EXPECT_EQ(answers.outsideMasterURLs(false).size(), 2u);
    }
}

// The worker's table of masters grows as checks add them and finds each one with its file's
// answer, while the library is as the check read it; a change or forgetAll() leaves none.
TEST_F(SelectionAnswersTest, TheWorkersTableFindsEveryMasterItChecked) {
    nl::test::LibraryBuilder build(context);
    auto album = build.album(QStringLiteral("Many"));
    std::vector<std::shared_ptr<MOVersion>> versions;
    for (int i = 0; i < 150; ++i) {
        auto version = build.loose(album);
        if (i % 3 != 0) // every third master without a file
            version->master()->setFile(fileAt(write(QStringLiteral("m%1.fits").arg(i))));
        versions.push_back(version);
    }
    ASSERT_OK(context->save());
    ASSERT_TRUE(QFile::remove(path(QStringLiteral("m1.fits"))));
    MasterAvailability availability;
    // In two checks, the second one's masters added to the table the first made.
    check(availability, VersionSet(versions.begin(), versions.begin() + 40));
    check(availability, VersionSet(versions.begin() + 30, versions.end()));
    for (const auto& version : versions) {
        const auto master = version->master();
        const auto file = master->file();
        const auto* facts = availability.masterFacts(master->objectID(), *context);
        ASSERT_TRUE(facts) << version->name().toStdString();
        EXPECT_EQ(facts->hasFile, bool(file));
        EXPECT_FALSE(facts->managed);
        if (!file)
            continue;
        const auto* answer = availability.answer(*file);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(facts->answered);
        EXPECT_EQ(facts->available, answer->available);
        EXPECT_EQ(facts->available, QFile::exists(file->resolveURL().toLocalFile()));
        EXPECT_EQ(facts->hasPath, !answer->path.isEmpty());
        EXPECT_EQ(availability.typeName(facts->typeIndex), answer->type);
    }
    EXPECT_FALSE(availability.masterFacts(versions[0]->master()->objectID(), *context) == nullptr);
    album->setName(QStringLiteral("Changed"));
    EXPECT_FALSE(availability.masterFacts(versions[0]->master()->objectID(), *context)) << "changed since";
    ASSERT_OK(context->save());
    check(availability, {versions[0]});
    EXPECT_TRUE(availability.masterFacts(versions[0]->master()->objectID(), *context));
    availability.forgetAll();
    EXPECT_FALSE(availability.masterFacts(versions[0]->master()->objectID(), *context));
}

TEST_F(SelectionAnswersTest, ALargeSelectionsAnswersAreKeptUntilTheSelectionOrTheLibraryChanges) {
    browser->setDirectMasterFileLimit(0);
    auto album = build().album(QStringLiteral("Orion"));
    auto first = named(QStringLiteral("first"), album->implicitStack());
    auto second = named(QStringLiteral("second"), album->implicitStack());
    ASSERT_OK(context->save());
    document->setSelectedVersions({first, second});
    const auto kept = browser->selectionAnswers();
    drain();
    EXPECT_EQ(browser->selectionAnswers(), kept) << "a later turn";
    EXPECT_EQ(kept->facts().triLocked(), 0);

    first->setLocked(true);
    const auto afterEdit = browser->selectionAnswers();
    EXPECT_NE(afterEdit, kept) << "the library changed";
    EXPECT_EQ(afterEdit->facts().triLocked(), 2);

    document->setSelectedVersions({first, second});
    EXPECT_NE(browser->selectionAnswers(), afterEdit) << "selected anew, even the same versions";

    document->setSelectedVersions({second});
    EXPECT_EQ(browser->selectionAnswers()->facts().count, 1u);

    // Answers replaced by another selection's go, with the selection they hold, after that turn.
    const std::weak_ptr<SelectionAnswers> former = browser->selectionAnswers();
    const std::weak_ptr<const VersionSet> formerSelection = former.lock()->sharedVersions();
    document->setSelectedVersions({first});
    EXPECT_EQ(browser->selectionAnswers()->facts().count, 1u);
    drain();
    EXPECT_TRUE(former.expired());
    EXPECT_TRUE(formerSelection.expired());

    // A small selection asks its files itself: its answers last one turn.
    browser->setDirectMasterFileLimit(BrowserController::DirectMasterFileLimit);
    const auto small = browser->selectionAnswers();
    EXPECT_EQ(browser->selectionAnswers(), small);
    drain();
    EXPECT_NE(browser->selectionAnswers(), small);
}

} // namespace
} // namespace nl::browser::test
