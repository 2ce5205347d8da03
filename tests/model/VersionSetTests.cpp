/*
 * Builds small libraries in a temporary document and puts MOVersion's static questions about a set
 * of selected versions to them. The first test creates its objects with LibraryBuilder, saves, and
 * then runs one table of selections through the questions, so a row is a complete picture of how
 * the answers relate. Its setup and table depend on each other: changing a lock, weight, state or
 * master above can change the expected values of several rows. The save separates setup from
 * questions, which lets the end of the test show that asking modified nothing. The second test
 * varies the mix of versions with and without an album.
 */
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "support/ExpectedAssertions.h"
#include "support/LibraryBuilder.h"
#include "support/QtPrinters.h"
#include "support/TestLibraryDocument.h"

#include <cmath>
#include <limits>

#include <QFile>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

// One library with versions in every situation the selection questions tell apart, and one row
// per selection with every answer.
TEST(VersionSets, EverySelectionQuestionAnswersAsExpected) {
    // Declared before the document so that it is destroyed after it: the folder must outlive the
    // library stored in it.
    QTemporaryDir dir;
    auto document = TestLibraryDocument::make(dir.path());
    ASSERT_TRUE(document);
    const auto& context = document->context();
    LibraryBuilder build(context);

    auto a = build.album(QStringLiteral("A"));
    auto b = build.album(QStringLiteral("B"));
    auto lockedAlbum = build.album(QStringLiteral("Locked"));
    // The album's lock counts for its versions: inLocked is never locked itself, yet the row
    // {inLocked, own} expects 1, all locked.
    lockedAlbum->setLocked(true);
    auto favorites = build.album(QStringLiteral("Favorites"), 4);
    auto trash = build.album(QStringLiteral("Trash"), 16);
    auto archive = build.album(QStringLiteral("Archive"), 8);

    const QString path = dir.filePath(QStringLiteral("light.fits"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // 2880 bytes is one FITS block. Blank content is enough here, as the rows ask whether the
        // master is available and not what it holds.
        f.write(QByteArray(2880, ' '));
    }
    auto m1 = build.master();
    m1->setFile(MOMasterFile::masterFileWithURL(QUrl::fromLocalFile(path), context));
    ASSERT_TRUE(m1->file());
    // mv and a1 share the master m1, which is how the row {own, a1} gets {mv} as its master
    // versions although mv is not selected. Only selections made up wholly of these two expect an
    // available master; adding own or b1 makes the answer false.
    auto mv = build.version(nullptr, 0, m1);
    auto a1 = build.version(a->implicitStack(), 1, m1);
    auto mv2 = build.version(nullptr, 0);
    auto a2 = build.loose(a);
    a2->setWeight(0.5);
    auto own = build.loose(a);
    own->setLocked(true);
    auto inLocked = build.loose(lockedAlbum);
    auto stack = build.explicitStack(a, 4);
    // The members come as a set, so they are sorted to give m[0] to m[3] a defined meaning in the
    // rows below.
    const auto m = MOVersion::sortVersions(setOf(stack->versions()));
    auto sv = stack->stackVersion();
    auto b1 = build.loose(b);
    auto favV = build.loose(a);
    // States combine as bits: favV with 4 and trV with 16 give 4 + 16 = 20, without bit 1, since a
    // state set here replaces the initial one.
    favV->setVersionState(4);
    auto trV = build.loose(a);
    trV->setVersionState(16);
    // These three keep their own state 1 and gain the number of their album: 1 + 16 + 4 + 8 = 29.
    auto inTrash = build.loose(trash);
    auto inFav = build.loose(favorites);
    auto inArch = build.loose(archive);
    auto solved = build.loose(a);
    solved->setWcs(QStringLiteral("wcs"));
    auto solvedLocked = build.loose(a);
    // Solved but locked, so it cannot be unmatched alone. Together with the unlocked solved
    // version the answer is true: one that qualifies is enough.
    solvedLocked->setWcs(QStringLiteral("wcs"));
    solvedLocked->setLocked(true);
    auto w15 = build.loose(b), w025 = build.loose(b), wneg = build.loose(b);
    w15->setWeight(1.5);
    w025->setWeight(0.25);
    wneg->setWeight(-1);
    // Clears the pending changes of the setup; without it the count of updated objects at the end
    // would include them.
    ASSERT_OK(context->save());

    struct Row {
        const char* name;
        VersionSet versions;
        // 0 means none, 1 all and 2 some of the versions, and an empty selection gives 0. This is
        // not the order of Qt::CheckState, where 1 is the partial state.
        std::int64_t locked, editable, editableLock, stackVersions, explicitMembers, subVersions;
        // The second answer passes over versions without an album: {mv, a1} is false for the first
        // and true for the second. Two versions that both lack an album are equal in both.
        bool equalAlbum, equalOrNilAlbum;
        // Null when the versions differ in album, and also for {mv, a1}, where only one has an
        // album.
        std::shared_ptr<MOAlbum> album;
        // False only when an explicit stack is selected in part; a selection without such members
        // is complete.
        bool complete;
        // The minimum starts from 1 and the maximum from 0, so they are not always weights in the
        // set: 1.5 alone gives 1 and 1.5, -1 alone gives -1 and 0, and an empty set gives 1 and 0.
        double minWeight, maxWeight;
        bool masterAvailable, canMatch, canUnmatch;
        std::uint64_t state;
        // Expanding replaces a stack version by its members, so {sv} becomes the four of them
        // without sv itself.
        VersionSet expanded, masters;
    };
    const VersionSet all4(m.begin(), m.end());
    // clang-format off
    const std::vector<Row> rows = {
        //  name                                  versions                    lk ed el st ex sb  eqA    eqN    album      compl  min   max   avail  match  unm   state  expanded  masters
        {"empty",                                 {},                         0, 0, 0, 0, 0, 0, true,  true,  nullptr,   true,  1,    0,    false, false, false, 0,  {}, {}},
        {"one locked, one not",                   {own, a1},                  2, 2, 1, 0, 0, 0, true,  true,  a,         true,  1,    1,    false, true,  false, 1,  {own, a1}, {mv}},
        {"a locked album and a locked version",   {inLocked, own},            1, 0, 2, 0, 0, 0, false, false, nullptr,   true,  1,    1,    false, false, false, 1,  {inLocked, own}, {}},
        {"a locked version in an unlocked album", {own},                      1, 0, 1, 0, 0, 0, true,  true,  a,         true,  1,    1,    false, false, false, 1,  {own}, {}},
        {"every member of an explicit stack",     all4,                       0, 1, 1, 0, 1, 1, true,  true,  a,         true,  1,    1,    false, false, false, 1,  all4, {}},
        {"three of four members",                 {m[0], m[1], m[2]},         0, 1, 1, 0, 1, 1, true,  true,  a,         false, 1,    1,    false, false, false, 1,  {m[0], m[1], m[2]}, {}},
        {"a member and a loose version",          {m[0], a2},                 0, 1, 1, 0, 2, 2, true,  true,  a,         false, 0.5,  1,    false, false, false, 1,  {m[0], a2}, {}},
        {"a stack version",                       {sv},                       0, 1, 1, 1, 0, 0, true,  true,  a,         true,  1,    1,    false, true,  false, 1,  all4, {}},
        {"a master version and an album's",       {mv, a1},                   0, 1, 1, 0, 0, 0, false, true,  nullptr,   true,  1,    1,    true,  true,  false, 1,  {mv, a1}, {mv}},
        {"two master versions",                   {mv, mv2},                  0, 1, 1, 0, 0, 0, true,  true,  nullptr,   true,  1,    1,    false, true,  false, 1,  {mv, mv2}, {mv, mv2}},
        {"two albums",                            {a1, b1},                   0, 1, 1, 0, 0, 0, false, false, nullptr,   true,  1,    1,    false, true,  false, 1,  {a1, b1}, {mv}},
        {"a favourite and a trashed version",     {favV, trV},                0, 1, 1, 0, 0, 0, true,  true,  a,         true,  1,    1,    false, false, false, 20, {favV, trV}, {}},
        {"in the trash, favourites and archive",  {inTrash, inFav, inArch},   0, 1, 1, 0, 0, 0, false, false, nullptr,   true,  1,    1,    false, false, false, 29, {inTrash, inFav, inArch}, {}},
        {"weights 1.5, 0.25 and -1",              {w15, w025, wneg},          0, 1, 1, 0, 0, 0, true,  true,  b,         true,  -1,   1.5,  false, false, false, 1,  {w15, w025, wneg}, {}},
        {"weight 1.5 alone",                      {w15},                      0, 1, 1, 0, 0, 0, true,  true,  b,         true,  1,    1.5,  false, false, false, 1,  {w15}, {}},
        {"weight 0.25 alone",                     {w025},                     0, 1, 1, 0, 0, 0, true,  true,  b,         true,  0.25, 0.25, false, false, false, 1,  {w025}, {}},
        {"weight -1 alone",                       {wneg},                     0, 1, 1, 0, 0, 0, true,  true,  b,         true,  -1,   0,    false, false, false, 1,  {wneg}, {}},
        {"solved, one of them locked",            {solved, solvedLocked},     2, 2, 1, 0, 0, 0, true,  true,  a,         true,  1,    1,    false, false, true,  1,  {solved, solvedLocked}, {}},
        {"solved and locked",                     {solvedLocked},             1, 0, 1, 0, 0, 0, true,  true,  a,         true,  1,    1,    false, false, false, 1,  {solvedLocked}, {}},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const VersionSet& v = r.versions;
        EXPECT_EQ(MOVersion::triLockedVersions(v), r.locked);
        EXPECT_EQ(MOVersion::triEditableVersions(v), r.editable);
        EXPECT_EQ(MOVersion::triEditableVersionsLock(v), r.editableLock);
        EXPECT_EQ(MOVersion::triStackVersions(v), r.stackVersions);
        EXPECT_EQ(MOVersion::triExplicitVersions(v), r.explicitMembers);
        EXPECT_EQ(MOVersion::triSubVersions(v), r.subVersions);
        EXPECT_EQ(MOVersion::isEqualAlbumForVersions(v), r.equalAlbum);
        EXPECT_EQ(MOVersion::isEqualOrNilAlbumForVersions(v), r.equalOrNilAlbum);
        EXPECT_EQ(MOVersion::albumForVersions(v), r.album);
        EXPECT_EQ(MOVersion::isCompleteVersions(v), r.complete);
        // Exact comparison is sound because the weights used are all exactly representable in
        // binary.
        EXPECT_EQ(MOVersion::minWeight(v), r.minWeight);
        EXPECT_EQ(MOVersion::maxWeight(v), r.maxWeight);
        EXPECT_EQ(MOVersion::isMasterAvailableForVersions(v), r.masterAvailable);
        // True in just the rows that hold mv, a1 or sv. It does not need an available master: {mv,
        // mv2} can be matched without one.
        EXPECT_EQ(MOVersion::canMatchVersions(v), r.canMatch);
        EXPECT_EQ(MOVersion::canUnmatchVersions(v), r.canUnmatch);
        EXPECT_EQ(MOVersion::selectedVersionsState(v), r.state);
        EXPECT_EQ(uuidSet(MOVersion::expandVersions(v, context)), uuidSet(r.expanded));
        EXPECT_EQ(uuidSet(MOVersion::masterVersions(v)), uuidSet(r.masters));
    }

    // Exact weights; NaN equals nothing.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(MOVersion::isEqualWeight(1.0, {a1, own}));
    EXPECT_FALSE(MOVersion::isEqualWeight(1.0, {a1, a2}));
    // With no version to disagree, the empty set is equal to whatever weight is asked about, even
    // NaN.
    EXPECT_TRUE(MOVersion::isEqualWeight(nan, {}));
    EXPECT_FALSE(MOVersion::isEqualWeight(nan, {a1}));
    // Made after the save on purpose: this becomes the one pending change that the checks below
    // expect.
    a1->setWeight(nan);
    EXPECT_FALSE(MOVersion::isEqualWeight(nan, {a1}));

    // Nothing was changed by asking.
    ASSERT_EQ(context->updatedObjects().size(), 1u);
    // A question that wrote to another object would have raised the count asserted above, which
    // also ensures that front() has an element to return.
    EXPECT_EQ(context->updatedObjects().front(), a1);
    EXPECT_TRUE(context->insertedObjects().empty());
}

// With versions without album met before and after one with an album, the answer is the same
// whatever order the set enumerates in.
TEST(VersionSets, EqualOrNilAlbumDoesNotDependOnTheEnumerationOrder) {
    QTemporaryDir dir;
    auto document = TestLibraryDocument::make(dir.path());
    ASSERT_TRUE(document);
    LibraryBuilder build(document->context());
    auto a = build.album(QStringLiteral("A"));
    std::vector<std::shared_ptr<MOVersion>> unfiled, inA;
    for (int i = 0; i < 20; ++i) {
        unfiled.push_back(build.version());
        inA.push_back(build.loose(a));
    }
    // Each set holds 20 versions, from 1 unfiled with 19 in A up to 19 unfiled with 1 in A. Both
    // kinds are always present, so the two expected answers hold for each n.
    for (int n = 1; n < 20; ++n) {
        VersionSet mixed(unfiled.begin(), unfiled.begin() + n);
        mixed.insert(inA.begin(), inA.begin() + (20 - n));
        EXPECT_TRUE(MOVersion::isEqualOrNilAlbumForVersions(mixed)) << n;
        EXPECT_FALSE(MOVersion::isEqualAlbumForVersions(mixed)) << n;
    }
}

} // namespace
} // namespace nl::test
