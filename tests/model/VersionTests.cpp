/*
 * Exercises the version objects of a library: the values they derive from stack, album and master,
 * their setters, lookups, numbering, sorting, copies, and transient state. Tests build a small
 * object graph with LibraryBuilder in the fixture's m_context, then compare getters or fetches
 * with answers written out by hand. Several run before and again after m_context->save(), because
 * pending objects are judged in memory while saved ones can be answered by SQL, and both must
 * agree. The pending half has to come first, as the save ends that state. Fetched results are
 * compared as sets, so no test depends on fetch order.
 */
#include "image/ImageDocument.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "model/MOVersion.h"
#include "model/NoteManager.h"
#include "platform/DeveloperLog.h"
#include "platform/Progress.h"
#include "support/EventLoop.h"
#include "support/LibraryBuilder.h"
#include "support/LibraryTest.h"
#include "support/QtPrinters.h"
#include "support/TestLibraryDocument.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include <QFile>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

class VersionTest : public LibraryTest {
protected:
    // Runs a predicate format through the same fetch the program uses and drops the order of the
    // result. Stack versions come back too, since the fetch for MOVersion includes its subentity.
    VersionSet fetched(const QString& format, const QVariantList& arguments = {}) {
        return setOf(contextops::fetchObjectsForEntity<MOVersion>(m_context, format, arguments));
    }
};

// Every kind of version and place in the library, with what the derived values answer.
TEST_F(VersionTest, DerivedValuesFollowTheStackAndTheAlbum) {
    // The albums differ in one respect each, so a wrong answer points at its cause: "Below" is
    // unlocked under a locked parent, "Calibration" has folderState 2 and no parent, and "Deep
    // Sky" is plain but holds a version that is locked itself.
    LibraryBuilder build(m_context);
    auto lockedParent = build.album(QStringLiteral("Locked"));
    lockedParent->setLocked(true);
    auto favorites = build.album(QStringLiteral("Favorites"), 4);
    auto below = build.album(QStringLiteral("Below"), 1, lockedParent);
    auto system = build.album(QStringLiteral("Calibration"), 2);
    auto deepSky = build.album(QStringLiteral("Deep Sky"));
    auto master = build.master();
    auto masterVersion = build.version(nullptr, 0, master);
    auto loose = build.loose(favorites);
    auto stack = build.explicitStack(favorites, 2);
    auto member = stack->pickVersion();
    auto stackVersion = stack->stackVersion();
    auto underLock = build.loose(below);
    auto inSystem = build.loose(system);
    auto lockedItself = build.loose(deepSky);
    // The lock sits on the version, not on an album. It must end editability without making
    // hasLockedAncestor() true, which tells the two sources of a lock apart.
    lockedItself->setLocked(true);

    // One version with its expected answers. A null album also stands for an empty album name, and
    // the version without an album still expects folderState 1, the same value as an ordinary
    // album.
    struct Row {
        const char* name;
        std::shared_ptr<MOVersion> version;
        std::shared_ptr<MOAlbum> album;
        int folderState;
        bool lockedAncestor, editable, subVersion, stackMaster, displayable;
    };
    // Two rows are easy to misread. The system album counts as a locked ancestor through its
    // folderState of 2 alone, though nobody called setLocked on it. The stack version is
    // displayable and editable but no sub-version, while the member of the same stack is a
    // sub-version.
    const std::vector<Row> rows = {
        {"master version", masterVersion, nullptr, 1, false, true, false, false, false},
        {"loose in favourites", loose, favorites, 4, false, true, false, false, true},
        {"explicit member", member, favorites, 4, false, true, true, false, true},
        {"stack version", stackVersion, favorites, 4, false, true, false, true, true},
        {"below a locked album", underLock, below, 1, true, false, false, false, true},
        {"in a system album", inSystem, system, 2, true, false, false, false, true},
        {"locked itself", lockedItself, deepSky, 1, false, false, false, false, true},
    };
    // Fetches the displayable set anew on every call, because the predicate has to give the same
    // selection for unsaved objects as for stored rows. The trace carries the phase and the row
    // name, so a failure shows which of the two paths disagreed.
    auto check = [&](const char* when) {
        const VersionSet displayable =
            setOf(contextops::fetchObjectsForEntity<MOVersion>(m_context, MOVersion::versionsPredicate()));
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(when) + ": " + row.name);
            EXPECT_EQ(row.version->album(), row.album);
            EXPECT_EQ(row.version->albumName(), row.album ? row.album->name() : QString());
            EXPECT_EQ(row.version->folderState(), row.folderState);
            EXPECT_EQ(row.version->hasLockedAncestor(), row.lockedAncestor);
            EXPECT_EQ(row.version->isEditableVersion(), row.editable);
            EXPECT_EQ(row.version->isSubVersion(), row.subVersion);
            EXPECT_EQ(row.version->isStackMasterVersion(), row.stackMaster);
            EXPECT_EQ(displayable.contains(row.version), row.displayable);
            EXPECT_FALSE(row.version->isMasterAvailable()); // no version here has a master file
        }
    };
    check("pending");
    ASSERT_TRUE(m_context->save().has_value());
    check("saved");
    EXPECT_EQ(stackVersion->stackUUID(), stack->uuid());
    EXPECT_EQ(member->stackUUID(), stack->uuid());
    EXPECT_TRUE(masterVersion->stackUUID().isEmpty());

    // Moved into an explicit stack, a loose version becomes a sub-version.
    loose->setStack(stack);
    EXPECT_TRUE(loose->isSubVersion());

    // The album is read on the version's queue, so another thread may ask.
    std::shared_ptr<MOAlbum> fromThread;
    QSize sizeFromThread;
    // Set before the thread starts, so the reader is sure to see it. The getter returns whole
    // numbers, hence the comparison with a QSize below.
    member->setCanvasSize(QSizeF(640, 480));
    std::atomic<bool> done = false;
    std::thread reader([&] {
        fromThread = member->album();
        sizeFromThread = member->canvasSize();
        done = true;
    });
    // Joining straight away would block the main thread while the reader waits for an answer from
    // its queue, and neither could go on. The flag is set last in the thread, so once it is true
    // both results have been written.
    EXPECT_TRUE(spinUntil([&] { return done.load(); })); // the main queue answers meanwhile
    reader.join();
    EXPECT_EQ(fromThread, favorites);
    EXPECT_EQ(sizeFromThread, QSize(640, 480));
}

// "album", "folderState" and "isMatch" select the same versions in SQL as in memory; the keys
// share their joins.
TEST_F(VersionTest, DerivedKeysCompileToSqlWithTheSameAnswerAsInMemory) {
    LibraryBuilder build(m_context);
    auto favorites = build.album(QStringLiteral("Favorites"), 4);
    auto trash = build.album(QStringLiteral("Trash"), 16);
    auto nullState = build.album(QStringLiteral("No state"));
    // Overwrites the state with null through the generic setter. The cases below expect such an
    // album to count as folderState 1, so the SQL must supply that default for a null column as
    // well as for a missing album.
    nullState->setValue(QStringLiteral("folderState"), QVariant());
    auto unfiled = build.version();
    // Gives the two unfiled versions different states, so that the OR case with 1 and 4 needs both
    // of its branches to find them.
    unfiled->setVersionState(4);
    auto inFavorites = build.loose(favorites);
    inFavorites->setWcs(QStringLiteral("SIMPLE  = T"));
    auto stack = build.explicitStack(trash, 2);
    auto stackVersion = stack->stackVersion();
    auto withNullState = build.loose(nullState);
    auto solvedUnfiled = build.version();
    solvedUnfiled->setWcs(QString(""));

    // The expected set holds for the pending and the saved pass alike. The join number pins the
    // shape of the SQL, so a key that repeats a join fails here even when its answer is right.
    struct Case {
        QString format;
        QVariantList arguments;
        VersionSet expected;
        int joins;
    };
    const VersionSet trashMembers = setOf(stack->versions());
    // The stack version lies in the trash album as well, so a plain folderState 16 finds it along
    // with the members. Cases that ask for versionNumber > 0 leave it out, which is why it is
    // missing from unsolvedInAlbums.
    VersionSet trashAll = trashMembers;
    trashAll.insert(stackVersion);
    VersionSet unsolvedInAlbums = trashMembers;
    unsolvedInAlbums.insert(withNullState);
    // Reaching the album takes 2 joins and reading folderState takes 3. A condition that uses both
    // still expects 3, not 5, because the second key reuses the joins of the first. The isMatch
    // key reads the version's own row and therefore needs 0.
    const std::vector<Case> cases = {
        {"album == nil AND versionNumber > 0", {}, {unfiled, solvedUnfiled}, 2},
        {"album == nil AND (versionState == %@ OR versionState == %@)", {1, 4}, {unfiled, solvedUnfiled}, 2},
        {"folderState == %@", {16}, trashAll, 3},
        {"folderState == %@ AND versionNumber > 0", {1}, {unfiled, solvedUnfiled, withNullState}, 3},
        {"album == nil AND folderState == 1 AND versionNumber > 0", {}, {unfiled, solvedUnfiled}, 3},
        {"album.folderState == %@", {4}, {inFavorites}, 3},
        // The path through "stack" reads the row that "folderState" joins already.
        {"folderState == %@ AND stack.stackVersion != nil", {16}, trashMembers, 3},
        {"isMatch == YES", {}, {inFavorites, solvedUnfiled}, 0},
        {"isMatch == NO AND album != nil AND versionNumber > 0", {}, unsolvedInAlbums, 2},
    };
    const auto* entity = schema::libraryModel()->entity(QStringLiteral("MOVersion"));
    for (bool saved : {false, true}) {
        if (saved) {
            ASSERT_TRUE(m_context->save().has_value());
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(c.format.toStdString() + (saved ? " (saved)" : " (pending)"));
            auto predicate = graph::Predicate::parse(c.format, c.arguments);
            ASSERT_TRUE(predicate.has_value());
            // Passing on the fetched result alone would not show that SQL did the work. The filter
            // must exist and call itself exact, and the ASSERT ends the whole test otherwise,
            // since the lines below dereference it.
            auto filter = (*predicate)->sqlFilter(*entity);
            ASSERT_TRUE(filter && filter->exact);
            EXPECT_EQ(filter->joins.count(QStringLiteral("LEFT JOIN")), c.joins)
                << filter->joins.toStdString();
            EXPECT_EQ(uuidSet(fetched(c.format, c.arguments)), uuidSet(c.expected));
            // The count runs the same condition in SQL once nothing is pending.
            EXPECT_EQ(contextops::countObjectsForEntityName(m_context, QStringLiteral("MOVersion"), *predicate) +
                          contextops::countObjectsForEntityName(m_context, QStringLiteral("MOStackVersion"),
                                                             *predicate),
                      c.expected.size());
        }
    }
}

// A setter that wrote an unchanged component would mark the object as changed for nothing. Integer
// sizes are therefore compared after conversion, and width and height are judged separately.
TEST_F(VersionTest, SizeSettersWriteOnlyComponentsThatDiffer) {
    LibraryBuilder build(m_context);
    auto version = build.version();
    ASSERT_TRUE(m_context->save().has_value());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // One setter call, the keys it may mark as changed, and a check of the stored value that runs
    // right after it.
    struct Case {
        const char* name;
        std::function<void()> set;
        QStringList changed;
        std::function<bool()> holds;
    };
    // The order matters, because each case starts from the values the previous one saved. 1024.7 x
    // 768.2 is stored as 1024 x 768; then 1024.2 x 768.9 truncates to the same pair and changes
    // nothing, where rounding would have given 769. In the integer sizes NaN becomes 0 and 1e12 is
    // clamped to the largest int, whereas the pixel scale is kept as a double and holds the NaN
    // itself.
    const std::vector<Case> cases = {
        {"canvas truncated",
         [&] { version->setCanvasSize(QSizeF(1024.7, 768.2)); },
         {"canvasWidth", "canvasHeight"},
         [&] { return version->canvasSize() == QSize(1024, 768); }},
        {"same canvas again",
         [&] { version->setCanvasSize(QSizeF(1024.2, 768.9)); },
         {},
         [] { return true; }},
        {"one canvas component",
         [&] { version->setCanvasSize(QSizeF(1024, 769)); },
         {"canvasHeight"},
         [&] { return version->canvasSize() == QSize(1024, 769); }},
        {"negative binning truncated towards zero",
         [&] { version->setBinningSize(QSizeF(-2.7, 2.0)); },
         {"binningWidth", "binningHeight"},
         [&] { return version->binningSize() == QSize(-2, 2); }},
        {"a NaN canvas is no crash",
         [&] { version->setCanvasSize(QSizeF(nan, 1e12)); },
         {"canvasWidth", "canvasHeight"},
         [&] { return version->canvasSize() == QSize(0, std::numeric_limits<int>::max()); }},
        {"pixel size",
         [&] { version->setPixelSize(QSizeF(3.76, 3.76)); },
         {"pixelWidth", "pixelHeight"},
         [&] { return version->pixelSize() == QSizeF(3.76, 3.76); }},
        {"same pixel size", [&] { version->setPixelSize(QSizeF(3.76, 3.76)); }, {}, [] { return true; }},
        {"pixel scale with a NaN",
         [&] { version->setPixelScaleSize(QSizeF(nan, 0.0003)); },
         {"pixelScaleWidth", "pixelScaleHeight"},
         [&] { return std::isnan(version->pixelScaleWidth()) && version->pixelScaleHeight() == 0.0003; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        QStringList changed = version->changedKeys();
        // Both lists are sorted, so the order in which keys are reported does not matter.
        changed.sort();
        QStringList expected = c.changed;
        expected.sort();
        EXPECT_EQ(changed, expected);
        EXPECT_TRUE(c.holds());
        // Saving empties the list of changed keys. Without it the next case would also report the
        // keys of this one.
        ASSERT_TRUE(m_context->save().has_value());
    }
}

TEST_F(VersionTest, ConstellationNamesOnlyForCodesOneTo88) {
    LibraryBuilder build(m_context);
    auto version = build.version();
    // Tries both edges from either side: 0 and 89 lie just outside the range and give empty texts,
    // 1 and 88 are the first and last codes that have a name. A negative code must not be used as
    // an index.
    for (auto [code, abbreviation, name] : std::vector<std::tuple<int, QString, QString>>{
             {0, {}, {}}, {-1, {}, {}}, {89, {}, {}}, {1, "And", "Andromeda"}, {88, "Vul", "Vulpecula"}}) {
        SCOPED_TRACE(code);
        version->setConstellation(code);
        EXPECT_EQ(version->constellationAbbreviation(), abbreviation);
        EXPECT_EQ(version->constellationName(), name);
    }
}

TEST_F(VersionTest, LookupsByUUIDAndTheirEmptyCase) {
    LibraryBuilder build(m_context);
    auto album = build.album(QStringLiteral("A"));
    auto stack = build.explicitStack(album, 2);
    auto version = build.version();
    ASSERT_TRUE(m_context->save().has_value());
    QStringList prepared;
    // Records the text of each statement the store prepares, which lets the empty lookup below
    // prove that it never reached the database.
    m_context->store()->setPrepareHookForTesting([&](const QString& sql) { prepared << sql; });

    EXPECT_EQ(MOVersion::versionWithUUID(version->uuid(), m_context), version);
    // A stack version is found through the lookup of its base entity, so callers need not know
    // which kind a uuid belongs to.
    EXPECT_EQ(MOVersion::versionWithUUID(stack->stackVersion()->uuid(), m_context), stack->stackVersion());
    EXPECT_FALSE(MOVersion::versionWithUUID(QStringLiteral("nothing"), m_context));
    // An unknown uuid is left out of the result. It neither fails the lookup nor adds a null
    // entry.
    EXPECT_EQ(
        MOVersion::versionsWithUUIDs({version->uuid(), stack->stackVersion()->uuid(), "nothing"}, m_context),
        (VersionSet{version, stack->stackVersion()}));
    EXPECT_EQ(MOVersion::uuidsFromVersions({version, stack->stackVersion()}),
              (QSet<QString>{version->uuid(), stack->stackVersion()->uuid()}));

    // Forgets the statements of the lookups above. After that, an empty input must prepare no SQL
    // and leave the row cache at the same size.
    prepared.clear();
    const int before = static_cast<int>(m_context->store()->rowCacheSize());
    EXPECT_TRUE(MOVersion::versionsWithUUIDs({}, m_context).empty());
    EXPECT_TRUE(prepared.isEmpty());
    EXPECT_EQ(static_cast<int>(m_context->store()->rowCacheSize()), before);
    EXPECT_TRUE(MOVersion::uuidsFromVersions({}).isEmpty());
    // A closed document's views may still ask: without a context nothing is found.
    EXPECT_FALSE(MOVersion::versionWithUUID(version->uuid(), nullptr));
    EXPECT_TRUE(MOVersion::versionsWithUUIDs({version->uuid()}, nullptr).empty());
}

TEST_F(VersionTest, NextVersionNumberIsOneMoreThanTheLargestOfTheMaster) {
    LibraryBuilder build(m_context);
    auto master = build.master();
    // The numbers 0, 1 and 4 leave a gap on purpose: the next one is 5, while counting the three
    // versions would give 4 and collide with an existing number.
    auto first = build.version(nullptr, 0, master);
    build.version(nullptr, 1, master);
    build.version(nullptr, 4, master);
    // Made without naming a master, so there are no siblings to look at and the answer falls back
    // to 1. A master whose only version is number 0 gives 1 as well.
    auto lone = build.make<MOVersion>();
    auto other = build.version(nullptr, 9);
    EXPECT_EQ(first->nextVersionNumber(), 5); // pending: read in memory
    EXPECT_EQ(lone->nextVersionNumber(), 1);
    EXPECT_EQ(build.version(nullptr, 0)->nextVersionNumber(), 1);
    ASSERT_TRUE(m_context->save().has_value());

    // Saved: one SELECT MAX, however many versions the master has.
    int maxQueries = 0, otherQueries = 0;
    // A second context on the same store has none of these versions in memory yet, so the largest
    // number has to come from the database. The hook splits statements by whether they contain
    // MAX.
    auto reader = graph::Context::makeMain(m_context->store());
    reader->store()->setPrepareHookForTesting(
        [&](const QString& sql) { (sql.contains(QStringLiteral("MAX(")) ? maxQueries : otherQueries)++; });
    auto again = std::dynamic_pointer_cast<MOVersion>(*reader->existingObjectWithID(first->objectID()));
    EXPECT_EQ(again->nextVersionNumber(), 5);
    EXPECT_EQ(maxQueries, 1);
    // Asked only after the query count was checked, because the hook is still installed on the
    // shared store. Version 9 belongs to another master, so its answer of 10 shows that masters
    // are numbered independently.
    EXPECT_EQ(other->nextVersionNumber(), 10);

    // Copies made one after another without a save count each other.
    auto a = first->duplicateVersion();
    auto b = first->duplicateVersion();
    EXPECT_EQ(a->versionNumber(), 5);
    EXPECT_EQ(b->versionNumber(), 6);
}

TEST_F(VersionTest, SortVersionsPutsUndatedFirstThenByDate) {
    LibraryBuilder build(m_context);
    // A fixed date in 2023. Sixty years earlier falls in 1963 and has a negative epoch value, so
    // treating a missing date as second 0 would wrongly place the undated versions after it.
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    std::vector<std::shared_ptr<MOVersion>> expected;
    auto undatedA = build.version();
    auto undatedB = build.version();
    auto early = build.version();
    early->setExposureDate(t0.addYears(-60)); // before 1970: still after the undated ones
    auto late = build.version();
    late->setExposureDate(t0.addSecs(60));
    auto tieA = build.version();
    tieA->setExposureDate(t0);
    auto tieB = build.version();
    tieB->setExposureDate(t0);
    const auto sorted = MOVersion::sortVersions({late, tieB, early, undatedB, tieA, undatedA});
    ASSERT_EQ(sorted.size(), 6u);
    // The order among undated versions, and among equal dates below, is left open. Those pairs are
    // compared as sets, and only the groups have fixed places.
    EXPECT_EQ((VersionSet{sorted[0], sorted[1]}), (VersionSet{undatedA, undatedB}));
    EXPECT_EQ(sorted[2], early);
    EXPECT_EQ((VersionSet{sorted[3], sorted[4]}), (VersionSet{tieA, tieB}));
    EXPECT_EQ(sorted[5], late);
    EXPECT_TRUE(MOVersion::sortVersions({}).empty());
}

TEST_F(VersionTest, TransientStateIsSharedAcrossThreadsAndTheErrorGoesWithTheFault) {
    LibraryBuilder build(m_context);
    auto version = build.version();
    ASSERT_TRUE(m_context->save().has_value());
    auto progress = Progress::makeDiscrete(10);
    // The main thread is blocked in join() while the setters run, so they must finish without
    // waiting for the main queue. This differs from reading the album, where the main queue has to
    // keep running.
    std::thread([&] {
        version->setImageDocumentError(std::make_shared<Error>(Error::cancelled()));
        version->setImageDocumentProgress(progress);
    }).join();
    ASSERT_TRUE(version->imageDocumentError());
    EXPECT_TRUE(version->imageDocumentError()->isCancelled());
    // Turning the version back into a fault drops the error but keeps the progress. Code that
    // refreshes a version can rely on a running progress surviving, but has to read the error
    // beforehand.
    m_context->refreshObject(version, false);
    EXPECT_TRUE(version->isFault());
    EXPECT_FALSE(version->imageDocumentError());
    EXPECT_EQ(version->imageDocumentProgress(), progress);
}

TEST_F(VersionTest, AttachmentsOfTheVersionOrItsAlbumCount) {
    LibraryBuilder build(m_context);
    auto album = build.album(QStringLiteral("A"));
    auto inAlbum = build.loose(album);
    auto unfiled = build.version();
    EXPECT_FALSE(inAlbum->hasAttachments());
    auto file = build.make<MOAttachmentFile>();
    // Attached to the album alone, the file counts for the version inside it and not for the
    // unfiled one. The second link, made directly to the unfiled version, covers the other route.
    file->addToFolders(album);
    EXPECT_TRUE(inAlbum->hasAttachments());
    EXPECT_FALSE(unfiled->hasAttachments());
    file->addToVersions(unfiled);
    EXPECT_TRUE(unfiled->hasAttachments());
    EXPECT_FALSE(unfiled->isMatch());
    // Match state is derived from the wcs text at the time of asking, so setting and clearing it
    // takes effect at once, without a save.
    unfiled->setWcs(QStringLiteral("CTYPE1  = 'RA---TAN'"));
    EXPECT_TRUE(unfiled->isMatch());
    unfiled->setWcs(QString());
    EXPECT_FALSE(unfiled->isMatch());
}

TEST_F(VersionTest, MasterFileAvailabilityAndModification) {
    LibraryBuilder build(m_context);
    const QString path = m_dir.filePath(QStringLiteral("light.fits"));
    {
        // The inner scope closes the file, and so flushes it, before the master file object is
        // made from its path.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(2880, ' '));
    }
    auto master = build.master();
    master->setFile(MOMasterFile::masterFileWithURL(QUrl::fromLocalFile(path), m_context));
    ASSERT_TRUE(master->file());
    auto version = build.version(nullptr, 1, master);
    EXPECT_TRUE(version->isMasterAvailable());
    EXPECT_FALSE(version->isMasterModified());
    {
        QFile f(path);
        // Appending changes the size as well as the modification time, so the change is visible
        // even if both writes fall within one tick of the file system's clock.
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("more");
    }
    EXPECT_TRUE(version->isMasterModified());
    QFile::remove(path);
    devlog::ScopedCapture log;
    EXPECT_FALSE(version->isMasterAvailable());
    // A version whose master has no file answers false to both questions, so "not modified" does
    // not imply that a file is there.
    EXPECT_FALSE(build.version()->isMasterAvailable());
    EXPECT_FALSE(build.version()->isMasterModified());
}

TEST_F(VersionTest, DuplicatesCarryAttributesTagsAndRenderOptions) {
    LibraryBuilder build(m_context);
    auto album = build.album(QStringLiteral("A"));
    auto stack = build.explicitStack(album, 2);
    auto source = stack->pickVersion();
    // A date well in the past, so that a copy stamped with the current time would not pass for one
    // that took over the date of its source.
    source->setCreatedDate(QDateTime::fromSecsSinceEpoch(1'600'000'000, Qt::UTC));
    source->setName(QStringLiteral("M31"));
    source->setWeight(0.5);
    source->setVersionState(4);
    source->setWcs(QStringLiteral("wcs"));
    source->setMasterMedian(123.5);
    auto tag = build.make<MOVersionTag>();
    tag->setName(QStringLiteral("Andromeda"));
    source->addToTags(tag);
    // Render options are kept by the engine under the version's uuid, outside the object graph.
    // Copying attributes alone would lose them, as the copy has a uuid of its own.
    m_engine->options[source->uuid()] = {{QStringLiteral("Debayer.enable"), true}};

    auto copy = source->duplicateVersion();
    EXPECT_NE(copy->uuid(), source->uuid());
    EXPECT_EQ(copy->createdDate(), source->createdDate());
    // The source is number 1 and the largest of its master, so the copy gets 2. It joins the same
    // stack, but the pick stays with the source; otherwise duplicating would silently change what
    // the stack shows.
    EXPECT_EQ(copy->versionNumber(), 2);
    EXPECT_EQ(copy->stack(), stack);
    EXPECT_EQ(copy->master(), source->master());
    EXPECT_FALSE(copy->pickStack());
    EXPECT_EQ(stack->pickVersion(), source);
    for (const char* key : {"name", "weight", "versionState", "wcs", "masterMedian", "exposureDate"})
        EXPECT_EQ(copy->value(QString::fromLatin1(key)), source->value(QString::fromLatin1(key))) << key;
    EXPECT_EQ(copy->tags().size(), 1u);
    EXPECT_EQ(m_engine->options[copy->uuid()], m_engine->options[source->uuid()]);

    // Duplicating a stack version yields another stack version, and it stays at number 0 instead
    // of taking the next free number.
    auto stackCopy = stack->stackVersion()->duplicateVersion();
    EXPECT_TRUE(stackCopy->isStackMasterVersion());
    EXPECT_EQ(stackCopy->versionNumber(), 0);
}

// A damaged store may link folders in a circle: the lock questions of its versions still end.
TEST_F(VersionTest, LockQuestionsEndInACircleOfFolders) {
    LibraryBuilder build(m_context);
    auto a = build.album(QStringLiteral("A"));
    auto b = build.album(QStringLiteral("B"), 1, a);
    // Closes the circle: B was created under A, and now A lies under B. With nothing locked, the
    // walk upwards finds no reason to stop early, so it must notice an album it has already
    // visited.
    a->setParent(b);
    auto version = build.loose(a);
    EXPECT_FALSE(version->hasLockedAncestor());
    EXPECT_TRUE(version->isEditableVersion());
    // B is the parent of the version's album A, so the lock must still be found on the way round,
    // before the walk gives up.
    b->setLocked(true);
    EXPECT_TRUE(version->hasLockedAncestor());
    EXPECT_FALSE(version->isEditableVersion());
}

// The note travels with the attributes: a copy gets the source's note file, a version without a
// note gives none, and a target that has a note of its own keeps it.
TEST_F(VersionTest, CopiesCarryTheNote) {
    LibraryBuilder build(m_context);
    auto notes = std::make_shared<NoteManager>(m_document);
    // The manager has to be on the document before the first copy, since duplicating finds the
    // notes through it. Notes are filed under the version's uuid and need no save of the context.
    m_document->m_noteManager = notes;
    auto source = build.version();
    auto without = build.version();
    auto ownNote = build.version();
    // Contains a character outside ASCII, so the comparison also covers the encoding on the way to
    // the note file and back.
    const AttributedString seeing(QStringLiteral("Seeing 2\u2033, guided"));
    ASSERT_TRUE(notes->writeNote(seeing, source->uuid()));
    ASSERT_TRUE(notes->writeNote(AttributedString(QStringLiteral("mine")), ownNote->uuid()));

    auto copy = source->duplicateVersion();
    auto read = notes->readNote(copy->uuid());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->string(), seeing.string());
    EXPECT_FALSE(notes->hasNote(without->duplicateVersion()->uuid()));
    // Here the target exists already, unlike in duplicateVersion(), and can therefore have a note
    // that must not be overwritten.
    source->copyAttributesToVersion(ownNote);
    read = notes->readNote(ownNote->uuid());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->string(), QStringLiteral("mine"));
    // The source can still read its note afterwards, which shows that it was copied and not moved.
    ASSERT_TRUE(notes->readNote(source->uuid()).has_value());
}

// The lookup goes from layer to image, to image document, to version. The links are added one at a
// time, and each missing one must give null, including the first, for a layer that belongs to no
// image.
TEST_F(VersionTest, ALayerFindsTheVersionOfItsImageDocument) {
    LibraryBuilder build(m_context);
    auto version = build.version();
    auto image = MOImage::initWithLayerType(1, 1, 4, 4);
    auto layer = image->layers().front();
    EXPECT_FALSE(layer::version(*layer)); // no document
    auto document = ImageDocument::initWithImage(image);
    image->setImageDocument(document);
    EXPECT_FALSE(layer::version(*layer)); // no version
    document->setVersion(version);
    EXPECT_EQ(layer::version(*layer), version);
    MOLayer orphan;
    EXPECT_FALSE(layer::version(orphan));
}

} // namespace
} // namespace nl::test
