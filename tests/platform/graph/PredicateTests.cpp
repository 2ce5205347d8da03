/*
 * Exercises predicates from text to result. The first tests check text comparison, parsing to a
 * canonical form, refusal of malformed input and replacement of variables, with no store involved.
 * The later ones fill stores with objects and check that a predicate picks the same objects as an
 * SQL condition, in memory, and over unsaved changes, and that bad predicates and damaged files
 * come back as errors. The large comparison relies on filling two stores from one seed, so that
 * objects can be matched by their size. The last test needs only a model, since it looks at the
 * SQL joins generated for derived keys.
 */
#include "GraphFixture.h"
#include "platform/DeveloperLog.h"
#include "platform/graph/Predicate.h"
#include "platform/graph/PredicateEvaluator.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"

#include <algorithm>
#include <random>

#include <QDateTime>
#include <QFile>

namespace nl::graph::test {
namespace {

// Records a failure with the format and the parser's message, then returns null instead of
// stopping the test. Callers that go on to use the predicate check it first, or they would
// dereference null.
PredicatePtr parsed(const QString& format, const QVariantList& arguments = {}) {
    auto p = Predicate::parse(format, arguments);
    EXPECT_OK(p) << format.toStdString() << ": " << (p ? "" : p.error().localizedDescription().toStdString());
    return p ? *p : nullptr;
}

// Texts compare by code point: a surrogate pair (above U+FFFF) after every other unit, a prefix
// first; equal texts (shared, copied or made apart) are equal.
TEST(PredicateText, ComparesTextsByCodePoint) {
    // Passing the same string twice gives two arguments over one buffer, while building it again
    // from its characters gives a second buffer, so equality is checked with and without shared
    // storage. A null string must equal an empty one.
    const QString shared = QStringLiteral("M31 light");
    // U+1F600 is stored as the units D83D DE00. Comparing unit by unit would put it before U+FFFD,
    // because D83D is smaller than FFFD; by code point it comes after. The two cases that set it
    // against 0xFFFD catch that difference.
    const QString high = QString::fromUcs4(U"\U0001F600");
    const struct {
        QString a, b;
        int expected;
    } cases[] = {
        {shared, shared, 0},
        {shared, QString(shared.constData(), shared.size()), 0},
        {QString(), QStringLiteral(""), 0},
        {QString(), QStringLiteral("a"), -1},
        {QStringLiteral("M31"), QStringLiteral("M31 light"), -1},
        {QStringLiteral("M31 light"), QStringLiteral("M31 dark!"), 1},
        {QStringLiteral("Zeta"), QStringLiteral("eta"), -1},
        {QStringLiteral("a") + high, QStringLiteral("a") + QChar(0xFFFD), 1},
        {QStringLiteral("a") + QChar(0xFFFD), QStringLiteral("a") + high, -1},
        {high, high + QStringLiteral("x"), -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compareCodePoints(c.a, c.b), c.expected) << c.a.toStdString() << " " << c.b.toStdString();
        // Swapping the arguments must flip the sign exactly. The result is therefore compared with
        // -1, 0 and 1, not merely tested for being negative or positive.
        EXPECT_EQ(compareCodePoints(c.b, c.a), -c.expected) << c.a.toStdString() << " " << c.b.toStdString();
    }
}

// Takes each format through parse, print, parse and print again. The second predicate must equal
// the first and print the same text, so the canonical form is a fixed point and loses nothing of
// the meaning.
TEST(PredicateText, ParsesToCanonicalTextThatParsesToTheSamePredicate) {
    // The 123 ms at the end show that printing keeps milliseconds: the value must come out as
    // 2023-11-14T22:13:20.123Z.
    const QDateTime date = QDateTime::fromMSecsSinceEpoch(1'700'000'000'123, Qt::UTC);
    struct Case {
        QString format;
        QVariantList arguments;
        QString canonical;
    };
    // Alternative spellings collapse to one: && becomes AND, <> becomes !=, =< becomes <=.
    // Parentheses stay only where they change the grouping, so an AND inside an AND is flattened
    // while an OR inside an AND keeps its pair. An integer passed for %f prints as 3.0, which
    // keeps it a real number on the second parse. The smallest 64-bit integer is written as a
    // subtraction because its positive part does not fit the literal's type.
    const std::vector<Case> cases = {
        {"versionNumber > 0 OR master == nil", {}, "versionNumber > 0 OR master == nil"},
        {"a = 1 && b <> 'x' || !c =< 2.5", {}, "a == 1 AND b != \"x\" OR NOT c <= 2.5"},
        {"(a == 1 OR b == 2) AND NOT (c == 3 AND d == 4)",
         {},
         "(a == 1 OR b == 2) AND NOT (c == 3 AND d == 4)"},
        {"a == 1 AND (b == 2 AND c == 3)", {}, "a == 1 AND b == 2 AND c == 3"},
        {"name ==[cd] 'Étoile' AND name beginswith[c] \"M\" AND name contains[d] 'x'",
         {},
         "name ==[cd] \"Étoile\" AND name BEGINSWITH[c] \"M\" AND name CONTAINS[d] \"x\""},
        {"%K == %@ AND %K IN %@",
         {"uuid", "a\"b\\c\n", "n", QVariantList{1, 2.5, "z", QVariant()}},
         "uuid == \"a\\\"b\\\\c\\n\" AND n IN {1, 2.5, \"z\", nil}"},
        {"x == %d AND y == %f AND z == %@ AND w == %@",
         {qint64(-9'223'372'036'854'775'807LL - 1), 3, date, true},
         "x == -9223372036854775808 AND y == 3.0 AND z == DATE(\"2023-11-14T22:13:20.123Z\") AND w == YES"},
        {"master.file.createdDate >= $beginningOfToday", {}, "master.file.createdDate >= $beginningOfToday"},
        {"SUBQUERY(tags, $t, $t.name ==[c] 'm31' OR $t.children.@count > 0).@count > 0",
         {},
         "SUBQUERY(tags, $t, $t.name ==[c] \"m31\" OR $t.children.@count > 0).@count > 0"},
        {"versions.@count <= 1 AND SELF IN {$a, $b}", {}, "versions.@count <= 1 AND SELF IN {$a, $b}"},
        {"#in == 1 AND #Self.#contains == nil", {}, "#in == 1 AND #Self.#contains == nil"},
        {"TRUEPREDICATE AND NOT FALSEPREDICATE", {}, "TRUEPREDICATE AND NOT FALSEPREDICATE"},
        {"a == 1e3 AND b == -0.5 AND c == 'tab\\tquote\\'' AND d == '\\u0001'",
         {},
         "a == 1000.0 AND b == -0.5 AND c == \"tab\\tquote'\" AND d == \"\\u0001\""},
        {"NOT NOT a == 1", {}, "NOT NOT a == 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format.toStdString());
        auto p = parsed(c.format, c.arguments);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->format(), c.canonical);
        auto again = parsed(p->format());
        ASSERT_TRUE(again);
        // Equality is checked apart from the text, since two different trees could still print
        // alike.
        EXPECT_TRUE(*again == *p);
        EXPECT_EQ(again->format(), c.canonical);
    }
}

// Covers mistakes in the text and in the arguments, and expects one error code for both, so a
// caller need not tell them apart.
TEST(PredicateText, RefusesMalformedFormatsAndArguments) {
    struct Case {
        QString format;
        QVariantList arguments;
    };
    // Numbers out of range are refused rather than clamped: twenty nines exceed a 64-bit integer,
    // and 1e999 exceeds the largest double, about 1.8e308. Arguments are not converted to suit the
    // placeholder either, so the text "12" is no integer for %d. Infinity is refused for %f.
    const std::vector<Case> cases = {
        {"", {}},
        {"a ==", {}},
        {"a == 1 AND", {}},
        {"(a == 1", {}},
        {"a == 'open", {}},
        {"a ENDSWITH 'x'", {}},
        {"a LIKE 'x'", {}},
        {"a ==[x] 1", {}},
        {"a ==[cc] 1", {}},
        {"a IN 3", {}},
        {"a IN b", {}},
        {"a == 99999999999999999999", {}},
        {"a == 1e999", {}},
        {"a == %@", {}},      // missing argument
        {"a == 1", {2}},      // extra argument
        {"%K == 1", {3}},     // %K needs text
        {"%K == 1", {"a b"}}, // and a key path
        {"a == %f", {std::numeric_limits<double>::infinity()}},
        {"a == %@", {QByteArray("bytes")}},
        {"a == %d", {"12"}},
        {"SUBQUERY(tags, $t, $t.name == 1) > 0", {}}, // needs .@count
        {"a == DATE('yesterday')", {}},
        {"a == '\\q'", {}},
        {"a == {1, {2}}", {}},
    };
    for (const Case& c : cases) {
        auto p = Predicate::parse(c.format, c.arguments);
        // This has to stop the test on failure, because the next line reads the error, which
        // exists only when parsing failed.
        ASSERT_FALSE(p.has_value()) << c.format.toStdString();
        EXPECT_EQ(p.error().code(), GraphError::invalidPredicate);
    }
    // Deep nesting is an error, not a stack overflow.
    QString deep = QString(5000, u'(') + QStringLiteral("a == 1") + QString(5000, u')');
    EXPECT_FALSE(Predicate::parse(deep).has_value());
    // A chain of negations nests without any parentheses, so it needs the depth limit as well.
    // Short chains are legal, as NOT NOT a == 1 shows above; here only the depth of 5000 is at
    // fault.
    EXPECT_FALSE(Predicate::parse(QString(5000, u'!') + QStringLiteral("a == 1")).has_value());
}

TEST(PredicateText, SubstitutesVariablesButNotSubqueryElements) {
    auto p =
        parsed("taken >= $start AND number IN $numbers AND SUBQUERY(tags, $t, $t.name == $name).@count > 0");
    ASSERT_TRUE(p);
    // The names come without the dollar sign and in order of appearance. $t is left out because
    // the SUBQUERY binds it itself, so a caller is never asked to supply it.
    EXPECT_EQ(p->variables(), (QStringList{"start", "numbers", "name"}));
    // 86,400,000 ms is one day after the epoch, hence 1970-01-02 in the expected text.
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(86'400'000, Qt::UTC);
    auto bound =
        p->withSubstitutionVariables({{"start", start}, {"numbers", QVariantList{1, 2}}, {"name", "M31"}});
    ASSERT_OK(bound);
    EXPECT_TRUE((*bound)->variables().isEmpty());
    // The values stand in the printed form as literals, the one inside the SUBQUERY included,
    // while $t is left in place.
    EXPECT_EQ((*bound)->format(), "taken >= DATE(\"1970-01-02T00:00:00.000Z\") AND number IN {1, 2} AND "
                                  "SUBQUERY(tags, $t, $t.name == \"M31\").@count > 0");
    // A list variable must hold a list.
    EXPECT_FALSE(p->withSubstitutionVariables({{"numbers", 3}}).has_value());
}

// ---------------------------------------------------------------------------------------------
// SQL against memory

struct Library {
    // What a test needs to refer to the objects after the filling block has ended. The entries of
    // versions and sizes run in parallel: versions[i] has the size sizes[i], which is 1,000,000 +
    // 7 * i. The IDs are taken before any save and used afterwards from another context.
    std::vector<ObjectID> versions, albums, tags, masters;
    std::vector<qint64> sizes;
};

// Random versions over a small vocabulary of awkward texts; the same seed gives the same objects.
Library fill(const ContextPtr& context, unsigned seed) {
    // The generator's raw output is fixed by the C++ standard, whereas the library's distributions
    // may differ between implementations. The number of draws depends on earlier results, so
    // adding, removing or reordering a draw changes all objects made after it.
    std::mt19937 random(seed);
    // Gives a value from 0 to n - 1. n must be positive, as zero would divide by zero.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const QStringList titles = {"M31",  "m31",  "Étoile",     "etoile",   "ÉTOILE", "100%",
                                "a_b",  "it's", "say \"hi\"", "Ångström", "",       "Rosette",
                                "rosé", "ab%_", "\\back",     "x"};
    Library library;
    std::vector<ManagedObjectPtr> albums, tags, masters;
    auto root = context->insertNewObject("Album");
    root->setValue("name", "Root");
    albums.push_back(root);
    const QStringList albumNames = {"Deep Sky", "deep sky", "Planets", "Róot"};
    // The first four albums get names and the last two stay nameless, so paths ending in
    // album.name also meet nil at their end and not only along the way.
    for (int i = 0; i < 6; ++i) {
        auto album = context->insertNewObject("Album");
        album->setValue("name", i < 4 ? QVariant(albumNames[i]) : QVariant());
        if (pick(3) > 0)
            album->setObject("parent", albums[pick(static_cast<int>(albums.size()))]);
        // The album joins the list only after its parent was drawn from it. A parent is thus older
        // than its child, and the parent links cannot form a cycle.
        albums.push_back(album);
    }
    for (const char* name : {"a1", "A2", "b", "Ägypten", "c"}) {
        auto tag = context->insertNewObject("Tag");
        tag->setValue("name", QString::fromUtf8(name));
        tags.push_back(tag);
    }
    tags.push_back(context->insertNewObject("Tag")); // without a name
    for (int i = 0; i < 8; ++i) {
        auto master = context->insertNewObject("Master");
        // About a quarter of the masters have no path. Together with the versions that have no
        // master, this gives master.path two different ways of being nil.
        if (pick(4) > 0)
            master->setValue("path", QStringLiteral("/data/%1.fits").arg(i));
        masters.push_back(master);
    }
    for (int i = 0; i < 300; ++i) {
        auto v = context->insertNewObject<TestVersion>("Version");
        v->setValue("title",
                    pick(8) == 0 ? QVariant() : QVariant(titles[pick(static_cast<int>(titles.size()))]));
        v->setValue("number", pick(7) == 0 ? QVariant() : QVariant(pick(10)));
        // Unique for each version and the same in both fills. Results are compared by this number,
        // so it must stay free of random draws and duplicates.
        const qint64 size = 1'000'000 + i * 7;
        v->setValue("size", size);
        library.sizes.push_back(size);
        v->setValue("weight", pick(5) == 0 ? QVariant() : QVariant(pick(100) / 100.0));
        // Dates fall on whole days over a span of 1000 days. The table compares them with day 500,
        // so a date can equal the limit exactly and tell > from >=.
        v->setValue("taken", pick(6) == 0 ? QVariant()
                                          : QVariant(QDateTime::fromMSecsSinceEpoch(
                                                1'600'000'000'000LL + pick(1000) * 86'400'000LL, Qt::UTC)));
        v->setValue("flag", pick(3) == 0 ? QVariant() : QVariant(pick(2) == 1));
        // Transient: it is lost on saving, and the table uses it for the predicates that SQL
        // cannot answer completely.
        v->setValue("scratch", pick(2) ? QVariant("s") : QVariant());
        if (pick(5) > 0)
            v->setObject("album", albums[pick(static_cast<int>(albums.size()))]);
        if (pick(4) > 0)
            v->setObject("master", masters[pick(static_cast<int>(masters.size()))]);
        // With six tags at one chance in four each, roughly 18 percent of the versions have none,
        // since 0.75 to the sixth power is about 0.178. Conditions on an empty relationship thus
        // find something to select.
        for (const auto& tag : tags)
            if (pick(4) == 0)
                v->addObject("tags", tag);
        library.versions.push_back(v->objectID());
    }
    for (auto& a : albums)
        library.albums.push_back(a->objectID());
    for (auto& t : tags)
        library.tags.push_back(t->objectID());
    for (auto& m : masters)
        library.masters.push_back(m->objectID());
    return library;
}

// One predicate to be answered in several ways. The arguments are a function because object IDs
// and sizes exist only after filling, and each of the two libraries has to supply its own.
struct TableCase {
    QString format;
    std::function<QVariantList(const Library&)> arguments;
    bool exact = true; // compiles to SQL entirely
};

// Lists predicates without expected results: the test demands only that the different ways of
// answering agree. A new row needs no numbers, but exact must tell whether SQL alone can answer
// it.
std::vector<TableCase> predicateTable() {
    const QDateTime mid = QDateTime::fromMSecsSinceEpoch(1'600'000'000'000LL + 500 * 86'400'000LL, Qt::UTC);
    auto none = [](const Library&) { return QVariantList{}; };
    auto with = [](QVariantList values) { return [values](const Library&) { return values; }; };
    // Many rows aim at places where SQL and memory could easily part. If % acted as a wildcard,
    // title CONTAINS '%' would select every title that is not nil, instead of just "100%" and
    // "ab%_". Other rows compare nil through !=, NOT and missing relationships, where SQL's
    // three-valued logic would drop rows, or mix integers, reals and texts in one list.
    return {
        {"number == 3", none},
        {"number != 3", none},
        {"number < 5", none},
        {"number <= 5 AND number >= 2", none},
        {"number > 5", none},
        {"weight > 0.5", none},
        {"number == weight", none},
        {"title == nil", none},
        {"title != nil", none},
        {"title == 'Étoile'", none},
        {"title ==[c] 'étoile'", none},
        {"title ==[d] 'Etoile'", none},
        {"title ==[cd] 'etoile'", none},
        {"title != 'M31'", none},
        {"title !=[c] 'm31'", none},
        {"title < 'M'", none},
        {"title >[c] 'm'", none},
        {"title CONTAINS '%'", none},
        {"title CONTAINS '_'", none},
        {"title CONTAINS \"'\"", none},
        {"title CONTAINS '\"'", none},
        {"title CONTAINS '\\\\'", none},
        {"title CONTAINS[c] 'ÉT'", none},
        {"title BEGINSWITH 'M'", none},
        {"title BEGINSWITH[cd] 'e'", none},
        {"title BEGINSWITH ''", none},
        {"taken > %@", with({mid})},
        {"taken == nil OR taken <= %@", with({mid})},
        {"flag == YES", none},
        {"flag != NO", none},
        {"album == nil", none},
        {"album.name == 'Deep Sky'", none},
        {"album.name != 'Deep Sky'", none},
        {"album.name ==[cd] 'deep sky' AND NOT album.parent.name BEGINSWITH 'R'", none},
        {"album.parent.parent.name != nil", none},
        {"master.path == nil", none},
        {"title ==[cd] album.name OR master.path == album.name", none},
        {"album == %@", [](const Library& l) { return QVariantList{QVariant::fromValue(l.albums[1])}; }},
        {"album IN %@",
         [](const Library& l) {
             // The list holds a tag's ID among the album IDs. Both sides must treat an ID of
             // another entity alike, even should its key number equal that of an album.
             return QVariantList{QVariantList{QVariant::fromValue(l.albums[1]),
                                              QVariant::fromValue(l.albums[2]),
                                              QVariant::fromValue(l.tags[0])}};
         }},
        {"SELF IN %@ OR SELF == %@",
         [](const Library& l) {
             return QVariantList{
                 QVariantList{QVariant::fromValue(l.versions[3]), QVariant::fromValue(l.versions[9])},
                 QVariant::fromValue(l.versions[20])};
         }},
        {"number IN {1, 2.0, 3.5, 'x'}", none},
        {"title IN[cd] {'etoile', 'M31', nil}", none},
        {"NOT title IN {'M31'}", none},
        {"size IN %@",
         [](const Library& l) {
             // The regular values run from 5 to 300,002, below the smallest size of 1,000,000, so
             // only the two sizes appended at the end can match: 1,000,028 and 1,001,750. The
             // whole list is wrapped in one QVariant because it fills a single %@.
             QVariantList values; // 100,000 values, a few of which match
             for (qint64 i = 0; i < 100'000; ++i)
                 values << QVariant(i * 3 + 5);
             values << QVariant(l.sizes[4]) << QVariant(l.sizes[250]);
             return QVariantList{QVariant(values)};
         }},
        {"tags.@count == 0", none},
        {"tags.@count >= 2", none},
        {"master.versions.@count > 40 OR album.versions.@count < 30", none},
        {"SUBQUERY(tags, $t, $t.name BEGINSWITH[cd] 'a').@count > 0", none},
        {"SUBQUERY(tags, $t, name == 'b' OR $t.name == nil).@count == 0", none},
        // Existence tests, which run as EXISTS.
        {"tags.@count > 0", none},
        {"tags.@count >= 1 AND number > 2", none},
        {"NOT SUBQUERY(tags, $t, $t.name BEGINSWITH[cd] 'a').@count != 0", none},
        {"album.versions.@count > 0.5 OR master.versions.@count > 0", none},
        {"tags CONTAINS %@", [](const Library& l) { return QVariantList{QVariant::fromValue(l.tags[3])}; }},
        {"NOT (number > 3 AND title == nil)", none},
        {"number > 3 OR title CONTAINS 'o'", none},
        {"NOT album.name == 'Deep Sky'", none},
        // Clauses whose reads cost more than a later one's, and keys compared more than once: the
        // evaluator takes the cheaper first and reads a key once per object.
        {"(album.name == 'Deep Sky' OR master.path == nil) AND (number == 3 OR number == 5)", none},
        {"number == 1 OR number == 4 OR number == 6 OR number == weight", none},
        {"NOT (tags.@count > 0 OR number == 2) AND (title == nil OR title == 'M31' OR number != 2)", none},
        {"(album == nil OR NOT album.name BEGINSWITH 'D') AND NOT (flag == YES AND number >= 4)", none},
        // Paths of to-ones only, walked by IDs.
        {"album.parent == nil AND album != nil", none},
        {"album.parent.parent != nil OR album.parent == %@",
         [](const Library& l) { return QVariantList{QVariant::fromValue(l.albums[2])}; }},
        {"TRUEPREDICATE", none},
        {"FALSEPREDICATE", none},
        {"1 == 1 AND title == 5", none},
        {"scratch == nil", none, false},
        {"scratch != nil AND number > 2", none, false},
        {"scratch != nil OR number > 2", none, false},
    };
}

// Answers each predicate of the table by a fetch with an SQL condition, by evaluating it on every
// object, by the evaluator, and by a fetch over unsaved objects. A disagreement points at one of
// them, and the trace names the predicate.
TEST_F(GraphTest, PredicatesSelectTheSameObjectsInSqlAndInMemorySavedOrNot) {
    auto store = openStore();
    QStringList prepared;
    // Set before any context works on this store, so the SQL prepared for the save and the fetches
    // is collected for the check at the end.
    store->setPrepareHookForTesting([&](const QString& sql) { prepared << sql; });

    // Unsaved: the objects exist only in this context (over a store of its own), every predicate
    // runs in memory.
    auto pending = Context::makePrivate(openStore("pending"));
    // Saved: the same objects from the file through a fresh context, with the SQL condition.
    auto writer = Context::makePrivate(store);
    // Kept apart because the IDs of one fill mean nothing to the other store. Predicates with ID
    // arguments are therefore parsed once for each library.
    Library library, pendingLibrary;
    writer->performAndWait([&] {
        library = fill(writer, 7);
        ASSERT_OK(writer->save());
    });
    // Keys differ between the two fills, so compare by the size, which is unique per version.
    pending->performAndWait([&] { pendingLibrary = fill(pending, 7); });

    // A context that has not seen the writer's objects, so the values it evaluates come from the
    // store.
    auto reader = Context::makePrivate(store);
    for (const TableCase& c : predicateTable()) {
        SCOPED_TRACE(c.format.toStdString());
        auto savedPredicate = parsed(c.format, c.arguments(library));
        auto pendingPredicate = parsed(c.format, c.arguments(pendingLibrary));
        ASSERT_TRUE(savedPredicate && pendingPredicate);
        std::vector<qint64> fromSql, fromMemory, fromPending;
        // A failing ASSERT in this block leaves only the block. The comparisons further down still
        // run, on whatever the lists hold by then.
        reader->performAndWait([&] {
            auto filter = savedPredicate->sqlFilter(*store->model()->entity("Version"));
            // Equal results alone would not show that SQL did the work, since a fetch that quietly
            // filtered in memory would give them too. The flag is therefore checked by itself;
            // having no filter at all counts as not exact.
            EXPECT_EQ(filter.has_value() && filter->exact, c.exact);
            auto request = FetchRequest::forEntity("Version");
            request.predicate = savedPredicate;
            auto found = reader->fetch(request);
            ASSERT_OK(found) << found.error().localizedDescription().toStdString();
            for (const auto& o : *found)
                fromSql.push_back(o->value("size").toLongLong());
            // Without a predicate the fetch returns all versions, which are then tested one by one
            // with no help from SQL.
            auto all = reader->fetch(FetchRequest::forEntity("Version"));
            ASSERT_OK(all);
            // The evaluator that looks keys up once answers as the predicate does, object by object.
            const PredicateEvaluator evaluator(savedPredicate);
            for (const auto& o : *all) {
                if (savedPredicate->evaluate(*o))
                    fromMemory.push_back(o->value("size").toLongLong());
                EXPECT_EQ(evaluator.evaluate(*o), savedPredicate->evaluate(*o))
                    << o->value("size").toLongLong();
            }
            // Counting need not load objects as fetching does, so it has to be checked against the
            // number of objects found.
            auto counted = reader->count(request);
            ASSERT_OK(counted);
            EXPECT_EQ(*counted, static_cast<std::int64_t>(found->size()));
        });
        pending->performAndWait([&] {
            auto request = FetchRequest::forEntity("Version");
            request.predicate = pendingPredicate;
            auto found = pending->fetch(request);
            ASSERT_OK(found);
            for (const auto& o : *found)
                fromPending.push_back(o->value("size").toLongLong());
        });
        // The requests name no sort order, so the lists are sorted before comparing; only the
        // selection matters.
        std::sort(fromSql.begin(), fromSql.end());
        std::sort(fromMemory.begin(), fromMemory.end());
        std::sort(fromPending.begin(), fromPending.end());
        EXPECT_EQ(fromSql, fromMemory);
        if (c.exact) { // transient values do not survive the save
            EXPECT_EQ(fromPending, fromMemory);
        }
    }

    // No value reached the SQL text: the texts of the table and the 100,000 numbers are parameters.
    for (const QString& sql : prepared) {
        // Fragments of values that would show up if a literal were pasted into the SQL. "Ã" is
        // what the first UTF-8 byte of "É" looks like when read as Latin-1, so a wrongly encoded
        // copy is noticed too.
        for (const char* value : {"Deep Sky", "tienne", "M31", "etoile", "100005", "Ã", "'b'", "%'"})
            EXPECT_FALSE(sql.contains(QString::fromUtf8(value))) << sql.toStdString();
        // With fewer than 20 placeholders in a statement, the long list for size cannot have been
        // bound value by value; it has to travel in a few parameters.
        EXPECT_LT(sql.count(u'?'), 20) << sql.toStdString();
    }
}

// A stored row can start or stop matching through a change that is not saved yet, either in the
// object itself or in one its path leads to. Asking the store alone would miss both.
TEST_F(GraphTest, PendingChangesOfRelatedObjectsAreSeenByPathPredicates) {
    auto store = openStore();
    auto context = Context::makePrivate(store);
    context->performAndWait([&] {
        auto album = context->insertNewObject("Album");
        album->setValue("name", "old");
        auto version = context->insertNewObject("Version");
        version->setObject("album", album);
        ASSERT_OK(context->save());
        auto byName = FetchRequest::forEntity("Version");
        byName.predicate = parsed("album.name == 'new'");
        EXPECT_TRUE(context->fetch(byName)->empty());
        // Only the album changes; the version's row is unchanged but now matches.
        album->setValue("name", "new");
        EXPECT_EQ(context->fetch(byName)->size(), 1u);
        EXPECT_EQ(*context->count(byName), 1);
        // Mixed with a condition on the version's own row, which the store still applies to the
        // stored rows: a version whose own pending change makes it pass is found as well.
        auto shelf = context->insertNewObject("Album");
        shelf->setValue("name", "shelf");
        auto other = context->insertNewObject("Version");
        auto third = context->insertNewObject("Version");
        for (const auto& v : {other, third}) {
            v->setValue("title", "stored");
            v->setObject("album", shelf);
        }
        // This also stores the first album's new name. From here the pending changes are just the
        // ones made next, the shelf's name and a title.
        ASSERT_OK(context->save());
        shelf->setValue("name", "renamed");
        other->setValue("title", "kept");
        auto mixed = FetchRequest::forEntity("Version");
        mixed.predicate = parsed("title == 'kept' AND album.name == 'renamed'");
        // No stored row has the title "kept" yet, so the store's own condition finds nothing. The
        // version called other must come in through its pending title, and its album must be read
        // with the pending name.
        auto found = context->fetch(mixed);
        ASSERT_OK(found);
        // The comparison is by pointer: the fetch must hand back the very object this context
        // already holds, not a second one for the same row.
        EXPECT_EQ(*found, std::vector<ManagedObjectPtr>{other});
        // The roles are swapped without a save. A version that matched a moment ago must drop out,
        // and the other one must take its place.
        other->setValue("title", "stored");
        third->setValue("title", "kept");
        found = context->fetch(mixed);
        ASSERT_OK(found);
        EXPECT_EQ(*found, std::vector<ManagedObjectPtr>{third});
        // A child sees its parent's pending change too, and its own.
        auto child = context->newPrivateChild();
        child->performAndWait([&] {
            EXPECT_EQ(child->fetch(byName)->size(), 1u);
            auto local = FetchRequest::forEntity("Version");
            local.predicate = parsed("title == 'renamed'");
            // The change is made on the child's object for this ID. No version in the parent has
            // this title, as "renamed" is there only the name of an album, so the single hit comes
            // from the child's own unsaved change.
            child->objectWithID(version->objectID())->setValue("title", "renamed");
            EXPECT_EQ(child->fetch(local)->size(), 1u);
        });
    });
}

// All these formats parse, since the parser knows no model; they fail only when checked against
// the entity. They cover unknown keys, also behind a relationship, a to-many compared with nil, a
// path continued past an attribute, a variable left without a value, and SUBQUERY or @count on an
// attribute. Fetching and counting must both refuse them.
TEST_F(GraphTest, InvalidPredicatesFailTheFetchWithAnError) {
    auto store = openStore();
    auto context = Context::makePrivate(store);
    context->performAndWait([&] {
        for (const char* format :
             {"nothing == 1", "album.nothing == 1", "tags == nil", "title.name == 1", "taken > $since",
              "SUBQUERY(title, $t, $t == 1).@count > 0", "number.@count > 1"}) {
            auto request = FetchRequest::forEntity("Version");
            request.predicate = parsed(format);
            auto found = context->fetch(request);
            ASSERT_FALSE(found.has_value()) << format;
            EXPECT_EQ(found.error().code(), GraphError::invalidPredicate) << format;
            EXPECT_FALSE(context->count(request).has_value()) << format;
        }
    });
}

TEST_F(GraphTest, SortsNilFirstAndTextsByCollation) {
    // Remembers the process-wide default locale, which is replaced next because the expected order
    // of the titles depends on it.
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    auto store = openStore();
    auto context = Context::makePrivate(store);
    context->performAndWait([&] {
        // Inserted out of order, so returning the rows as stored would fail. The titles with
        // number 1 would sort by code point as a10, a9, b, á, which differs from the expected á,
        // a9, a10, b.
        for (auto [title, number] : std::vector<std::pair<QVariant, int>>{
                 {"b", 1}, {QVariant(), 2}, {"a10", 1}, {"a9", 1}, {"Z", 3}, {"á", 1}, {"x", 2}}) {
            auto v = context->insertNewObject("Version");
            v->setValue("title", title);
            v->setValue("number", number);
        }
        ASSERT_OK(context->save());
        auto request = FetchRequest::forEntity("Version");
        request.sortDescriptors = {{"number", false}, {"title", true}};
        QStringList titles;
        auto found = context->fetch(request);
        ASSERT_OK(found);
        // A nil title is spelled out because its text would be empty and look like an empty title.
        for (const auto& o : *found)
            titles << (o->value("title").isNull() ? QStringLiteral("nil") : o->value("title").toString());
        // Numbers descending; within a number nil first, then texts as people read them (accents
        // beside their letter, digits by value), not by code point.
        EXPECT_EQ(titles, (QStringList{"Z", "nil", "x", "á", "a9", "a10", "b"}));
    });
    // Reached even if an ASSERT above fails, since that returns only from the block given to
    // performAndWait. Without this line later tests would run under the changed locale.
    QLocale::setDefault(saved);
}

// Reading damaged data must end in an error the caller can handle, neither in a crash nor in a
// shorter result that looks complete.
TEST_F(GraphTest, AStoreWithOverwrittenPagesFailsFetchesWithAnError) {
    {
        auto store = openStore();
        auto context = Context::makePrivate(store);
        context->performAndWait([&] {
            for (int i = 0; i < 2000; ++i)
                context->insertNewObject("Version")->setValue("title", QStringLiteral("title %1").arg(i));
            ASSERT_OK(context->save());
        });
        store->close();
    }
    // Opening reads the schema and the last key of each table; the damage lies in the pages a
    // fetch reads later.
    auto store = Store::open(storePath(), testModel());
    ASSERT_OK(store);
    QFile file(storePath());
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const qint64 size = file.size();
    // Makes sure that there is something to damage. The loop spares the first four and the last
    // four blocks of 4096 bytes, so a file above this limit still has at least nine overwritten.
    ASSERT_GT(size, 16 * 4096);
    for (qint64 offset = 4 * 4096; offset < size - 4 * 4096; offset += 4096) {
        // In each block the first 8 and the last 88 bytes stay as they were, and the 4000 between
        // are overwritten.
        file.seek(offset + 8);
        file.write(QByteArray(4000, '\xA5'));
    }
    // QFile buffers its writes; closing it brings the damage into the file before the fetch reads
    // it.
    file.close();
    auto context = Context::makePrivate(*store);
    context->performAndWait([&] {
        auto request = FetchRequest::forEntity("Version");
        request.predicate = parsed("title CONTAINS '1'");
        auto found = context->fetch(request);
        // An empty list would be the dangerous answer here, as it would read as "no title contains
        // a 1".
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error().code(), GraphError::fetchFailed);
    });
}

// Derived keys of one row share the joins they name; two keys that give one name different
// meanings are refused when the model is finalized.
TEST(DerivedKeyJoins, KeysShareTheirJoinsAndANameMeansOneJoin) {
    // Builds the same model each time except for the condition under which parentRating joins
    // "parent". The model is returned before finalizing, because one of the variants is meant to
    // be refused at that step.
    auto makeModel = [](const QString& parentCondition) {
        auto model = std::make_shared<Model>(1);
        model->addEntity(QStringLiteral("Shelf"))
            .addAttribute(QStringLiteral("rating"), AttributeType::Integer16)
            .addRelationship(QStringLiteral("parent"), QStringLiteral("Shelf"), QStringLiteral("children"))
            .addRelationship(QStringLiteral("children"), QStringLiteral("Shelf"), QStringLiteral("parent"),
                             {.toMany = true})
            .addRelationship(QStringLiteral("books"), QStringLiteral("Book"), QStringLiteral("shelf"),
                             {.toMany = true});
        // Only the SQL side is looked at here.
        auto rating = [](const char*) { return [](const ManagedObject&) { return QVariant(); }; };
        // In these texts $t stands for the row of the entity that owns the key, and $ with a
        // join's name for the row joined under that name. A join may build on an earlier one, as
        // "parent" does on "shelf".
        const DerivedKeyJoin shelf{QStringLiteral("shelf"), QStringLiteral("Shelf"),
                                   QStringLiteral("$shelf.\"pk\" = $t.\"shelf\"")};
        model->addEntity(QStringLiteral("Book"))
            .addRelationship(QStringLiteral("shelf"), QStringLiteral("Shelf"), QStringLiteral("books"))
            .addDerivedKey({.name = QStringLiteral("shelfRating"),
                            .evaluate = rating("shelf"),
                            .sqlExpression = QStringLiteral("$shelf.\"rating\""),
                            .sqlJoins = {shelf},
                            .type = AttributeType::Integer16,
                            .destinationName = {}})
            .addDerivedKey(
                {.name = QStringLiteral("parentRating"),
                 .evaluate = rating("parent"),
                 .sqlExpression = QStringLiteral("$parent.\"rating\""),
                 .sqlJoins = {shelf, {QStringLiteral("parent"), QStringLiteral("Shelf"), parentCondition}},
                 .type = AttributeType::Integer16,
                 .destinationName = {}})
            .addDerivedKey({.name = QStringLiteral("grandRating"),
                            .evaluate = rating("grand"),
                            .sqlExpression = QStringLiteral("$parent.\"rating\" + 1"),
                            .sqlJoins = {shelf,
                                         {QStringLiteral("parent"), QStringLiteral("Shelf"),
                                          QStringLiteral("$parent.\"pk\" = $shelf.\"parent\"")}},
                            .type = AttributeType::Integer16,
                            .destinationName = {}});
        return model;
    };
    auto model = makeModel(QStringLiteral("$parent.\"pk\" = $shelf.\"parent\""));
    ASSERT_OK(model->finalize());
    // The three keys list five joins between them: one, two and two. Since they use only the names
    // "shelf" and "parent", the SQL must contain two.
    auto predicate = parsed("shelfRating == 2 AND parentRating == 3 AND grandRating > 1");
    auto filter = predicate->sqlFilter(*model->entity("Book"));
    ASSERT_TRUE(filter && filter->exact);
    EXPECT_FALSE(filter->local);
    EXPECT_EQ(filter->joins.count(QStringLiteral("LEFT JOIN")), 2) << filter->joins.toStdString();
    // Each $ name must have been replaced by a real alias; one left over would reach the database
    // as part of the SQL.
    EXPECT_FALSE(filter->joins.contains(u'$'));
    EXPECT_FALSE(filter->condition.contains(u'$'));

    // Paths through the rows those keys join read the same joins.
    predicate = parsed("shelfRating == 2 AND shelf.parent.rating == 3 AND parentRating > shelf.rating");
    filter = predicate->sqlFilter(*model->entity("Book"));
    ASSERT_TRUE(filter && filter->exact);
    EXPECT_EQ(filter->joins.count(QStringLiteral("LEFT JOIN")), 2) << filter->joins.toStdString();

    // Here parentRating joins "parent" through the book's own shelf column, while grandRating
    // joins it through the shelf's parent. One alias cannot stand for both rows, so finalizing has
    // to fail instead of letting one meaning win.
    EXPECT_FALSE(makeModel(QStringLiteral("$parent.\"pk\" = $t.\"shelf\""))->finalize().has_value());
}

} // namespace
} // namespace nl::graph::test
