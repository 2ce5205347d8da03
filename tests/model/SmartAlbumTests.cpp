/*
 * Tests smart albums from the text of a predicate to the versions it selects. The first tests
 * rewrite the editor's quoted tag and attribute terms without a store; the later ones build
 * versions in a document, save them and ask an album for its members, through the store and
 * through the in-memory filter, which must agree. Date variables depend on a clock that belongs to
 * the MOSmartAlbum class and on the local time zone, so tests fix these before querying. The clock
 * is shared by all albums and is cleared after each fixture test.
 */
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "model/NewLibrary.h"
#include "platform/DeveloperLog.h"
#include "support/QtPrinters.h"
#include "support/ScopedLocalTimeZone.h"
#include "support/TestLibraryDocument.h"

#include <optional>

#include <QTimeZone>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

using graph::Predicate;
using graph::PredicatePtr;

// Parses and prints the text, so that expected values can be written freely and still compare
// equal to printed predicates. Text that does not parse fails the test and gives an empty string,
// and the caller goes on.
QString canonical(const QString& format, const QVariantList& arguments = {}) {
    auto parsed = Predicate::parse(format, arguments);
    EXPECT_TRUE(parsed) << format.toStdString();
    return parsed ? (*parsed)->format() : QString();
}

// Sorted because the order of an album's versions is not under test. Duplicates stay in the list,
// so a version returned twice is noticed.
QStringList names(const MOFolder::Versions& versions) {
    QStringList out;
    for (const auto& v : versions)
        out << v->name();
    out.sort();
    return out;
}

QStringList sortedList(QStringList list) {
    list.sort();
    return list;
}

// Fixes the smart albums' clock while it lives.
class ScopedClock {
public:
    // The time is copied into the function, so the clock stands still however long the test takes.
    explicit ScopedClock(const QDateTime& now) {
        MOSmartAlbum::setClock([now] { return now; });
    }
    // Clears the clock instead of putting back an earlier one, so two of these must not overlap.
    ~ScopedClock() { MOSmartAlbum::setClock({}); }
};

// ---- Rewriting the editor's terms in the tree ----

enum class Rewrite { tags, attributes, both };

struct RewriteCase {
    const char* what;
    Rewrite rewrite;
    QString input;
    QString expected; // parsed and printed before comparing
};

TEST(SmartAlbumRewriteTest, TagAndAttributeTermsAreRewrittenInTheTree) {
    // The quoted "x.tags" on the left marks a tag term, in any case; on the right, or inside a
    // literal, the same text is a plain value. "x.tags" ==[c] "M31" becomes a subquery that counts
    // tags with that name and asks for more than 0. Its variable is $x, or $x_tag when the term
    // already uses $x. Attribute terms need a kind and a name after "x.attributes." and become
    // FALSEPREDICATE, so under NOT they turn true. Terms that were not asked for keep their form.
    const RewriteCase cases[] = {
        {"a tag term", Rewrite::tags, R"("x.tags" ==[c] "M31")",
         R"(SUBQUERY(tags, $x, $x.name ==[c] "M31").@count > 0)"},
        {"two tag terms in any case, the other term kept", Rewrite::tags,
         R"("X.Tags" == "NGC 7000" OR "x.TAGS" BEGINSWITH[cd] "Sh2" AND rating > 2)",
         R"(SUBQUERY(tags, $x, $x.name == "NGC 7000").@count > 0 OR )"
         R"(SUBQUERY(tags, $x, $x.name BEGINSWITH[cd] "Sh2").@count > 0 AND rating > 2)"},
        {"a tag name with quotes", Rewrite::tags, R"("x.tags" ==[c] 'The "Horse" O\'Neil')",
         R"(SUBQUERY(tags, $x, $x.name ==[c] "The \"Horse\" O'Neil").@count > 0)"},
        {"the same text inside a literal is a value", Rewrite::tags,
         R"(name == "\"x.tags\" == \"a\"" AND "a" == "x.tags")",
         R"(name == "\"x.tags\" == \"a\"" AND "a" == "x.tags")"},
        {"a list of names", Rewrite::tags, R"("x.tags" IN {"M31", "M33"})",
         R"(SUBQUERY(tags, $x, $x.name IN {"M31", "M33"}).@count > 0)"},
        {"under NOT", Rewrite::tags, R"(NOT ("x.tags" ==[c] "Trash"))",
         R"(NOT SUBQUERY(tags, $x, $x.name ==[c] "Trash").@count > 0)"},
        {"a variable stays a variable", Rewrite::tags, R"("x.tags" == $x)",
         R"(SUBQUERY(tags, $x_tag, $x_tag.name == $x).@count > 0)"},
        {"a key path on the right means nothing for a tag", Rewrite::tags,
         R"("x.tags" == objectName OR rating == 1)", R"(FALSEPREDICATE OR rating == 1)"},
        {"tags only: attribute terms stay", Rewrite::tags,
         R"("x.attributes.double.gain" > 100 AND "x.tags" == "a")",
         R"("x.attributes.double.gain" > 100 AND SUBQUERY(tags, $x, $x.name == "a").@count > 0)"},
        {"an attribute term is false, the terms after it are kept", Rewrite::attributes,
         R"("x.attributes.double.gain" > 100 AND "x.tags" == "a" AND rating == 2)",
         R"(FALSEPREDICATE AND "x.tags" == "a" AND rating == 2)"},
        {"kind and name are never spliced into a key path", Rewrite::attributes,
         R"(rating == 5 OR "x.attributes.name==\"a\")||TRUEPREDICATE||(x.N" == 1)",
         R"(rating == 5 OR FALSEPREDICATE)"},
        {"not the attribute form", Rewrite::attributes,
         R"("x.attributes.gain" == 1 OR "x.attributes.a b.c" == 1 OR "x.attributes.a." == 1)",
         R"("x.attributes.gain" == 1 OR "x.attributes.a b.c" == 1 OR "x.attributes.a." == 1)"},
        {"both at once", Rewrite::both,
         R"(NOT "X.ATTRIBUTES.String.Filter" ==[c] "Ha" AND "x.tags" CONTAINS[cd] "andromeda")",
         R"(NOT FALSEPREDICATE AND SUBQUERY(tags, $x, $x.name CONTAINS[cd] "andromeda").@count > 0)"},
    };
    for (const RewriteCase& c : cases) {
        SCOPED_TRACE(c.what);
        QString result;
        switch (c.rewrite) {
        case Rewrite::tags:
            result = MOSmartAlbum::stringByReplacingTagsExpression(c.input);
            break;
        case Rewrite::attributes:
            result = MOSmartAlbum::stringByReplacingAttributesExpression(c.input);
            break;
        case Rewrite::both:
            // This entry point takes a parsed tree, and the parse result is used unchecked, so
            // inputs for this kind must be readable. The printed form makes it comparable with the
            // two text functions.
            result = MOSmartAlbum::predicateByReplacingExpressions(*Predicate::parse(c.input))->format();
            break;
        }
        // Only the expected text goes through canonical; the result must already be in the printed
        // form.
        EXPECT_EQ(result, canonical(c.expected));
        EXPECT_TRUE(Predicate::parse(result)) << "the result reads back";
    }
}

TEST(SmartAlbumRewriteTest, UnreadableTextComesBackAsItIs) {
    // The last quote is missing, so the text cannot be parsed.
    const QString broken = QStringLiteral(R"("x.tags" ==[c] "unterminated)");
    devlog::ScopedCapture capture;
    EXPECT_EQ(MOSmartAlbum::stringByReplacingTagsExpression(broken), broken);
    EXPECT_EQ(MOSmartAlbum::stringByReplacingAttributesExpression(broken), broken);
    // One line for each of the two calls.
    EXPECT_EQ(capture.messages().size(), 2);
}

// ---- Versions on a real store ----

class SmartAlbumTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_document = TestLibraryDocument::make(m_dir.path());
        ASSERT_TRUE(m_document);
        m_context = m_document->context();
    }
    // Runs even when a test stops at a failed ASSERT, so no fixed time leaks into the next test.
    void TearDown() override { MOSmartAlbum::setClock({}); }

    // Each call makes a new tag, even for a name already used. Versions that are to share a tag
    // must be given the same object.
    std::shared_ptr<MOVersionTag> tag(const QString& name) {
        auto t = contextops::newObject<MOVersionTag>(m_context);
        t->setName(name);
        return t;
    }
    // A visible version of its own master, whose file was created at `created` (none: unknown).
    std::shared_ptr<MOVersion> version(const QString& name, const QDateTime& created = {}) {
        auto file = contextops::newObject<MOMasterFile>(m_context);
        // Without a date the file gets an invalid QDateTime, which stands for an unknown creation
        // time.
        file->setCreatedDate(created);
        auto master = contextops::newObject<MOMaster>(m_context);
        master->setFile(file);
        auto v = contextops::newObject<MOVersion>(m_context);
        v->setName(name);
        // Versions numbered 0 are never shown by an album. Tests that need a hidden version set
        // the number back to 0 afterwards.
        v->setVersionNumber(1);
        v->setMaster(master);
        return v;
    }
    // The album is left unsaved, so tests that want the store to run the query save after calling
    // this. A null predicate is allowed and means the album has none.
    std::shared_ptr<MOSmartAlbum> smartAlbum(const PredicatePtr& predicate) {
        auto smart = contextops::newObject<MOSmartAlbum>(m_context);
        smart->setFolderType(2);
        smart->setName(QStringLiteral("Smart"));
        smart->setEditorPredicate(predicate);
        return smart;
    }
    // Compiling a predicate to SQL needs the entity whose attributes and relations its keys refer
    // to.
    const graph::EntityDescription& versionEntity() const {
        return *m_context->model().entity(MOVersion::entityName());
    }

    // Stays first so that the folder is deleted only after the document and the context are gone.
    QTemporaryDir m_dir;
    std::shared_ptr<TestLibraryDocument> m_document;
    graph::ContextPtr m_context;
};

// The arguments fill the %@ places of the format in order. The expected names may stand in any
// order, as they are sorted before the comparison.
struct StoreCase {
    const char* format;
    QVariantList arguments;
    QStringList expected;
    bool compiles; // the evaluable predicate runs in SQL as it is
};

// Every predicate answers the expected versions, the same through the store's query as through
// the in-memory filter; the tag terms find names with quotes and names that read like predicates.
TEST_F(SmartAlbumTest, TheStoreAndTheMemoryFilterAgree) {
    const QString quotedName = QStringLiteral(R"(Andromeda "Great" Nebula)");
    // A tag whose name is itself the text of a tag term. It must be matched as a value and never
    // be parsed, which the case finding "odd" checks.
    const QString predicateLikeName = QStringLiteral(R"("x.tags" ==[c] "M31")");
    // One tag object for three versions: andromeda, trashed and the hidden master.
    auto m31 = tag(QStringLiteral("M31"));
    auto deep = MOAlbum::albumWithManagedObjectContext(m_context);
    deep->setName(QStringLiteral("Deep"));

    auto andromeda = version(QStringLiteral("andromeda"));
    andromeda->addToTags(m31);
    andromeda->addToTags(tag(quotedName));
    andromeda->setRating(5);
    andromeda->setImageType(QStringLiteral("Light"));
    // The version joins the album through its stack, so the album conditions below have to follow
    // a relation from version to stack to album.
    andromeda->setStack(deep->implicitStack());
    andromeda->setExposureDate(QDateTime(QDate(2024, 5, 1), QTime(22, 0), QTimeZone::utc()));
    auto triangulum = version(QStringLiteral("triangulum"));
    triangulum->addToTags(tag(QStringLiteral("M33")));
    triangulum->setRating(3);
    triangulum->setVersionState(4);
    triangulum->setImageType(QStringLiteral("Light"));
    triangulum->setExposureDate(QDateTime(QDate(2024, 7, 1), QTime(22, 0), QTimeZone::utc()));
    auto flat = version(QStringLiteral("flat"));
    flat->setImageType(QStringLiteral("MasterFlat"));
    flat->setStack(deep->implicitStack());
    auto trashed = version(QStringLiteral("trashed"));
    trashed->addToTags(m31);
    trashed->setVersionState(16);
    auto odd = version(QStringLiteral("odd"));
    odd->addToTags(tag(predicateLikeName));
    auto stack = contextops::newObject<MOStack>(m_context);
    stack->setAlbum(deep);
    // A stack version is made without a master, which the case "master == nil" relies on.
    auto stackVersion = contextops::newObject<MOStackVersion>(m_context);
    stackVersion->setName(QStringLiteral("stack"));
    stack->setStackVersion(stackVersion);
    auto masterVersion = version(QStringLiteral("master"));
    // With the tag M31 and a rating of 5 this version would match several cases. It appears in
    // none of the expected lists, so a query that forgets to leave out number 0 fails.
    masterVersion->setVersionNumber(0);
    masterVersion->addToTags(m31);
    masterVersion->setRating(5);
    // Lies between the exposure dates of andromeda (1 May) and triangulum (1 July), so
    // "exposureDate <= $now" finds only the first. Versions without an exposure date do not match.
    ScopedClock clock(QDateTime(QDate(2024, 6, 15), QTime(12, 0), QTimeZone::utc()));

    const QStringList all{"andromeda", "flat", "odd", "stack", "trashed", "triangulum"};
    // Examples: "m31" with [c] finds andromeda and trashed, since being in the trash does not
    // exclude a version by itself; adding versionState == 1 leaves andromeda. In the gain case the
    // attribute term is false, so only rating == 3 decides and triangulum remains. In the filter
    // case NOT turns the false term into true, and the tag alone decides.
    const StoreCase cases[] = {
        {"TRUEPREDICATE", {}, all, true},
        {R"("x.tags" ==[c] "m31")", {}, {"andromeda", "trashed"}, true},
        {R"("x.tags" ==[c] %@)", {quotedName}, {"andromeda"}, true},
        {R"("x.tags" == %@)", {predicateLikeName}, {"odd"}, true},
        {R"("x.tags" == "M31" AND versionState == 1)", {}, {"andromeda"}, true},
        {R"("x.tags" BEGINSWITH "M3" OR rating >= 5)", {}, {"andromeda", "trashed", "triangulum"}, true},
        {R"(NOT "x.tags" ==[c] "M31")", {}, {"flat", "odd", "stack", "triangulum"}, true},
        {R"("x.tags" IN {"M33", "nothing"})", {}, {"triangulum"}, true},
        {R"("x.attributes.double.gain" > 100 OR rating == 3)", {}, {"triangulum"}, true},
        {R"(NOT "x.attributes.string.filter" ==[c] "Ha" AND "x.tags" == "M31")",
         {},
         {"andromeda", "trashed"},
         true},
        {"album == nil AND (versionState == %@ OR versionState == %@)", {1, 4}, {"odd", "triangulum"}, true},
        {"album.name == %@", {QStringLiteral("Deep")}, {"andromeda", "flat", "stack"}, true},
        {"imageType CONTAINS[cd] %@", {QStringLiteral("masterflat")}, {"flat"}, true},
        {"exposureDate <= $now", {}, {"andromeda"}, true},
        {"master == nil", {}, {"stack"}, true},
        // A key only stack versions have: the store cannot run this one alone.
        {"versionStack != nil OR rating == 3", {}, {"stack", "triangulum"}, false},
    };
    // All albums are created before the single save below; an album added later would be a pending
    // change again.
    std::vector<std::shared_ptr<MOSmartAlbum>> albums;
    for (const StoreCase& c : cases)
        albums.push_back(smartAlbum(*Predicate::parse(QString::fromUtf8(c.format), c.arguments)));
    // Saved, so that nothing pending keeps the store from running the queries.
    ASSERT_TRUE(m_context->save());
    ASSERT_FALSE(m_context->hasChanges());
    for (std::size_t i = 0; i < albums.size(); ++i) {
        const StoreCase& c = cases[i];
        SCOPED_TRACE(c.format);
        // This is the predicate in the form that can be evaluated, with the editor's terms
        // rewritten and variables filled in, unlike the stored editorPredicate.
        const PredicatePtr evaluable = albums[i]->predicate();
        ASSERT_TRUE(evaluable);
        const auto filter = evaluable->sqlFilter(versionEntity());
        // No filter at all and an inexact filter both count as not compiling. The album must still
        // give the right versions then, so the two checks below run for every case.
        EXPECT_EQ(filter && filter->exact, c.compiles) << evaluable->format().toStdString();
        EXPECT_EQ(names(albums[i]->versions()), sortedList(c.expected));
        EXPECT_EQ(names(albums[i]->versionsFilteredInMemory()), sortedList(c.expected));
    }
}

// Unsaved changes count: a query that joins other rows falls back to memory while they are
// pending.
TEST_F(SmartAlbumTest, UnsavedChangesCount) {
    auto andromeda = version(QStringLiteral("andromeda"));
    auto other = version(QStringLiteral("other"));
    auto smart = smartAlbum(*Predicate::parse(QStringLiteral(R"("x.tags" ==[c] "m31" OR rating == 5)")));
    ASSERT_TRUE(m_context->save());
    // Neither version matches yet, so whatever is found below comes from the unsaved changes.
    EXPECT_TRUE(smart->versions().empty());

    // One change reaches the version through a related row and the other is an attribute of its
    // own, so both halves of the OR are tested while pending.
    andromeda->addToTags(tag(QStringLiteral("M31")));
    other->setRating(5);
    EXPECT_EQ(names(smart->versions()), (QStringList{"andromeda", "other"}));
    EXPECT_EQ(names(smart->versionsFilteredInMemory()), (QStringList{"andromeda", "other"}));
    // The deletion is not saved either, yet the version has to disappear from the result at once.
    m_context->deleteObject(other);
    EXPECT_EQ(names(smart->versions()), QStringList{"andromeda"});
}

// The imports albums of the system tree at 00:30 of the local day, in a zone with summer time.
struct DateCase {
    // Also becomes the name of the version and is looked up in the results, so it must be unique
    // within one clock case.
    const char* name;
    QDateTime created; // local
    bool today, yesterday;
    std::optional<bool> thisWeek; // none where the locale's first weekday decides
    bool thisMonth;
};

struct ClockCase {
    const char* what;
    QDateTime now; // local
    std::vector<DateCase> files;
};

TEST_F(SmartAlbumTest, ImportAlbumsMoveWithTheCalendar) {
    // Central European time: UTC+1, and UTC+2 from the last Sunday of March to the last Sunday of
    // October. In 2024 the change fell on 31 March. The zone is set before the table, whose
    // entries are local times.
    ScopedLocalTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    auto local = [](int y, int mo, int d, int h, int mi, int s = 0) {
        return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime);
    };
    // The first case catches day arithmetic in fixed hours. Midnight of 1 April minus 24 hours is
    // 23:00 on 30 March, because 31 March had only 23 hours; a file from 23:30 on 30 March would
    // then count as yesterday's. The second does the same for the leap day, and midnight itself
    // belongs to the day it begins. In the third, "last year" has the same day and month and must
    // not match.
    const ClockCase clocks[] = {
        {"Monday 1 April 2024, 00:30, the day after summer time began (a 23-hour yesterday)",
         local(2024, 4, 1, 0, 30),
         {
             {"since midnight", local(2024, 4, 1, 0, 10), true, false, true, true},
             {"midnight", local(2024, 4, 1, 0, 0), true, false, true, true},
             {"last evening", local(2024, 3, 31, 23, 50), false, true, std::nullopt, false},
             {"yesterday's midnight", local(2024, 3, 31, 0, 0), false, true, std::nullopt, false},
             {"24 hours before midnight", local(2024, 3, 30, 23, 30), false, false, std::nullopt, false},
         }},
        {"Friday 1 March 2024, 00:30, after a leap day",
         local(2024, 3, 1, 0, 30),
         {
             {"since midnight", local(2024, 3, 1, 0, 0, 1), true, false, std::nullopt, true},
             {"leap day evening", local(2024, 2, 29, 23, 59, 59), false, true, std::nullopt, false},
             {"the day before", local(2024, 2, 28, 23, 59, 59), false, false, std::nullopt, false},
         }},
        {"Wednesday 3 April 2024, 00:30",
         local(2024, 4, 3, 0, 30),
         {
             {"just now", local(2024, 4, 3, 0, 29), true, false, true, true},
             {"yesterday noon", local(2024, 4, 2, 12, 0), false, true, true, true},
             {"the first of the month", local(2024, 4, 1, 0, 0), false, false, true, true},
             {"last Friday", local(2024, 3, 29, 12, 0), false, false, false, false},
             {"last year", local(2023, 4, 3, 0, 30), false, false, false, false},
         }},
    };
    for (const ClockCase& clock : clocks) {
        SCOPED_TRACE(clock.what);
        QTemporaryDir dir;
        auto document = TestLibraryDocument::make(dir.path());
        ASSERT_TRUE(document);
        // The helper version() creates its objects in m_context, so it is pointed at this round's
        // library before any file is added.
        m_context = document->context();
        // Creates the system folders, among them the four imports albums that are looked up by
        // type and subtype below.
        initializeNewLibrary(m_context);
        for (const DateCase& file : clock.files)
            version(QString::fromUtf8(file.name), file.created);
        version(QStringLiteral("no creation date"));
        auto stack = contextops::newObject<MOStack>(m_context);
        // This version has no master and so no file date; the date conditions have to cope with
        // the broken chain.
        stack->setStackVersion(contextops::newObject<MOStackVersion>(m_context));
        ASSERT_TRUE(m_context->save());

        // Has to be in place before versions() is called, because the album takes its dates from
        // the clock.
        ScopedClock fixed(clock.now);
        // The position in this list selects the expected column below: 10 today, 11 yesterday, 12
        // this week, 13 this month.
        const int subtypes[] = {10, 11, 12, 13};
        for (int album = 0; album < 4; ++album) {
            auto smart = std::dynamic_pointer_cast<MOSmartAlbum>(
                MOFolder::folderWithType(2, subtypes[album], m_context));
            ASSERT_TRUE(smart);
            SCOPED_TRACE(smart->name().toStdString());
            const QStringList found = names(smart->versions());
            // Compares the full results, so both ways must also agree on files whose week the
            // table leaves open.
            EXPECT_EQ(found, names(smart->versionsFilteredInMemory()));
            for (const DateCase& file : clock.files) {
                const std::optional<bool> expected = album == 0   ? std::optional(file.today)
                                                     : album == 1 ? std::optional(file.yesterday)
                                                     : album == 2 ? file.thisWeek
                                                                  : std::optional(file.thisMonth);
                // Without an expected value the file may be in the week album or not, depending on
                // the locale. For example, Sunday 31 March shares a week with Monday 1 April only
                // where weeks do not begin on Monday.
                if (expected) {
                    EXPECT_EQ(found.contains(QString::fromUtf8(file.name)), *expected) << file.name;
                }
            }
            EXPECT_FALSE(found.contains(QStringLiteral("no creation date")));
            EXPECT_FALSE(found.contains(QString())) << "the stack version has no master";
        }
    }
}

TEST_F(SmartAlbumTest, DateVariablesFollowTheLocalCalendar) {
    ScopedLocalTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const QDateTime now(QDate(2024, 4, 1), QTime(0, 30), Qt::LocalTime);
    const QVariantMap v = MOSmartAlbum::dateVariables(now);
    // Printed in UTC, so that the offsets before and after the change to summer time become
    // visible.
    auto at = [&](const char* name) {
        return v.value(QString::fromLatin1(name)).toDateTime().toUTC().toString(Qt::ISODate);
    };
    EXPECT_EQ(v.value(QStringLiteral("now")).toDateTime(), now);
    // Midnight of 1 April is at UTC+2, thus 22:00 on 31 March in UTC.
    EXPECT_EQ(at("beginningOfToday"), QStringLiteral("2024-03-31T22:00:00Z"));
    // Midnight of 31 March is still at UTC+1, thus 23:00 on 30 March in UTC, only 23 hours before
    // the start of today.
    EXPECT_EQ(at("beginningOfYesterday"), QStringLiteral("2024-03-30T23:00:00Z"));
    // The day is the first of its month, so the month begins together with today.
    EXPECT_EQ(at("beginningOfMonth"), QStringLiteral("2024-03-31T22:00:00Z"));
    // Only its presence is checked, since the first weekday depends on the locale.
    EXPECT_TRUE(v.contains(QStringLiteral("beginningOfWeek")));
    // An invalid time gives no variables at all instead of meaningless dates.
    EXPECT_TRUE(MOSmartAlbum::dateVariables(QDateTime()).isEmpty());

    ScopedClock clock(now);
    EXPECT_EQ(MOSmartAlbum::now(), now);
    auto smart = smartAlbum(*Predicate::parse(QStringLiteral("createdDate >= $beginningOfYesterday")));
    // The variable is replaced by a literal date in UTC, the same moment as in the check above.
    EXPECT_EQ(smart->predicate()->format(),
              canonical(QStringLiteral(R"(createdDate >= DATE("2024-03-30T23:00:00.000Z"))")));
}

TEST_F(SmartAlbumTest, WithoutPredicateEveryDisplayableVersion) {
    auto shown = version(QStringLiteral("shown"));
    auto hidden = version(QStringLiteral("master"));
    hidden->setVersionNumber(0);
    auto stack = contextops::newObject<MOStack>(m_context);
    auto stackVersion = contextops::newObject<MOStackVersion>(m_context);
    stackVersion->setName(QStringLiteral("stack"));
    stack->setStackVersion(stackVersion);
    // A null predicate, unlike one that matches nothing: the album then shows every version that
    // may be displayed.
    auto smart = smartAlbum(nullptr);
    ASSERT_TRUE(m_context->save());

    EXPECT_FALSE(smart->editorPredicate());
    EXPECT_FALSE(smart->predicate());
    EXPECT_EQ(names(smart->versions()), (QStringList{"shown", "stack"}));
    // filteredVersions applies just the predicate to the given candidates, so the version numbered
    // 0 stays in. Leaving it out is the task of versions() and containsVersions().
    EXPECT_EQ(names(smart->filteredVersions({shown, hidden})), (QStringList{"master", "shown"}))
        << "no predicate: every candidate";
    EXPECT_TRUE(smart->containsVersions({shown, stackVersion}));
    EXPECT_FALSE(smart->containsVersions({shown, hidden})) << "master versions are never shown";
    // An empty list is answered with false, not with the true that "all of none" would suggest.
    EXPECT_FALSE(smart->containsVersions({}));
}

TEST_F(SmartAlbumTest, ContainsVersionsWhenEveryOneMatches) {
    auto a = version(QStringLiteral("a"));
    a->setRating(5);
    auto b = version(QStringLiteral("b"));
    b->setRating(5);
    auto c = version(QStringLiteral("c"));
    auto smart = smartAlbum(*Predicate::parse(QStringLiteral("rating == 5")));
    ASSERT_TRUE(m_context->save());

    EXPECT_TRUE(smart->containsVersions({a}));
    EXPECT_TRUE(smart->containsVersions({a, b}));
    // One version that does not match is enough for a false answer.
    EXPECT_FALSE(smart->containsVersions({a, c}));
    EXPECT_FALSE(smart->containsVersions({}));
    // Rating 5 still fits the predicate; the deletion alone changes the answer, before anything is
    // saved.
    m_context->deleteObject(b);
    EXPECT_FALSE(smart->containsVersions({a, b})) << "a deleted version is no longer shown";
    // The predicate still fits version a, but with this folder context the album contains nothing.
    smart->setFolderContext(1);
    EXPECT_FALSE(smart->containsVersions({a}));
    EXPECT_TRUE(smart->versions().empty());
}

// A stored predicate that versions cannot answer (a variable no one sets, a key versions lack)
// matches nothing, with a log line, rather than everything or a failed fetch.
TEST_F(SmartAlbumTest, PredicatesVersionsCannotAnswerMatchNothing) {
    auto a = version(QStringLiteral("a"));
    ASSERT_TRUE(m_context->save());
    // Both texts parse without an error; the unset variable and the unknown key show only when the
    // predicate is put to versions.
    for (const char* format : {"createdDate >= $beginningOfCentury", "noSuchKey == 1"}) {
        SCOPED_TRACE(format);
        auto smart = smartAlbum(*Predicate::parse(QString::fromUtf8(format)));
        // Opened after the album is built and renewed for each format, so the four lines expected
        // below are one for each of the four queries.
        devlog::ScopedCapture capture;
        EXPECT_TRUE(smart->versions().empty());
        EXPECT_TRUE(smart->versionsFilteredInMemory().empty());
        EXPECT_TRUE(smart->filteredVersions({a}).empty());
        EXPECT_FALSE(smart->containsVersions({a}));
        EXPECT_EQ(capture.messages().size(), 4);
    }
}

} // namespace
} // namespace nl::test
