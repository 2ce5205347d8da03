/*
 * Checks how tags are found by name, named, arranged in a tree and counted, each test working on a
 * new library in its own temporary directory. The fixture opens the document and keeps its
 * context; small helpers insert tags, versions and albums into that context, and the tests then
 * query the tag classes through it. Changes stay pending until a test saves, and this matters for
 * the badge counts, which are worked out differently before and after a save. The later tests
 * cover trees built from descriptions, moves that would close a loop, and walks over a loop that
 * is already stored.
 */
#include "catalogs/CatalogObject.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "platform/DeveloperLog.h"
#include "support/QtPrinters.h"
#include "support/TestLibraryDocument.h"

#include <set>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

// Shared setup and helpers. Everything the helpers create goes unsaved into m_context, so a test
// that wants the store to answer has to save first.
class TagTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_document = TestLibraryDocument::make(m_dir.path());
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can
        // use m_context without checking it.
        ASSERT_TRUE(m_document);
        m_context = m_document->context();
    }
    template <typename T = MOVersionTag>
    std::shared_ptr<T> tag(const QString& name, const std::shared_ptr<MOTag>& parent = nullptr) {
        // T chooses the entity, a version tag unless the test says otherwise. Without a parent the
        // tag becomes a root; with one, setParent may refuse the move, so its result is checked.
        auto t = contextops::newObject<T>(m_context);
        t->setName(name);
        if (parent) {
            EXPECT_TRUE(t->setParent(parent));
        }
        return t;
    }
    // A visible version (number 1) in the state, in the album (none: no album).
    std::shared_ptr<MOVersion> version(int versionState, const std::shared_ptr<MOAlbum>& album,
                                       int versionNumber = 1) {
        auto v = contextops::newObject<MOVersion>(m_context);
        // A versionNumber of 0 makes a master version, which the badge does not count.
        v->setVersionNumber(versionNumber);
        v->setVersionState(versionState);
        // A version joins an album through the album's implicit stack; without an album it stays
        // without a stack.
        if (album)
            v->setStack(album->implicitStack());
        return v;
    }
    std::shared_ptr<MOAlbum> album(int folderState) {
        auto a = MOAlbum::albumWithManagedObjectContext(m_context);
        a->setFolderState(folderState);
        return a;
    }
    static std::set<QString> names(const std::vector<std::shared_ptr<MOTag>>& tags) {
        std::set<QString> out;
        for (const auto& t : tags)
            out.insert(t->name());
        return out;
    }
    // With the default entity this counts version tags and folder tags together, since a fetch for
    // MOTag covers both. Unsaved tags are counted too.
    std::size_t tagCount(const QString& entity = MOTag::entityName()) {
        return contextops::fetchObjectsForEntityName(m_context, entity).size();
    }

    // Members are destroyed in reverse order, so the context and the document are released before
    // the directory that holds their files is removed. Keep the directory first.
    QTemporaryDir m_dir;
    std::shared_ptr<TestLibraryDocument> m_document;
    graph::ContextPtr m_context;
};

TEST_F(TagTest, LookupsSearchTheEntityOfTheirClassAndCompareNamesAsDocumented) {
    auto m31 = tag(QStringLiteral("M 31"));
    auto orion = tag(QStringLiteral("Orión"));
    auto folderTag = tag<MOFolderTag>(QStringLiteral("Sky"));

    EXPECT_EQ(MOVersionTag::tagWithName(QStringLiteral("m 31"), m_context), m31);
    EXPECT_EQ(MOVersionTag::tagWithName(QStringLiteral("ORION"), m_context), orion)
        << "diacritics are ignored";
    EXPECT_EQ(MOVersionTag::tagWithUUID(m31->uuid(), m_context), m31);
    // The name exists, but on a folder tag, and a lookup through MOVersionTag does not see those.
    // MOTag below finds tags of either kind.
    EXPECT_FALSE(MOVersionTag::hasTagWithName(QStringLiteral("Sky"), m_context));
    EXPECT_FALSE(MOVersionTag::tagWithUUID(folderTag->uuid(), m_context));
    EXPECT_EQ(MOFolderTag::tagWithName(QStringLiteral("sky"), m_context), folderTag);
    EXPECT_FALSE(MOFolderTag::hasTagWithName(QStringLiteral("M 31"), m_context));
    EXPECT_EQ(MOTag::tagWithName(QStringLiteral("SKY"), m_context), folderTag);
    EXPECT_EQ(MOTag::tagWithName(QStringLiteral("m 31"), m_context), m31);

    // Making tags from names compares case only: the accented name is another tag.
    const auto made = MOVersionTag::tagWithNames(
        {QStringLiteral("m 31"), QStringLiteral("Orion"), QStringLiteral("M 31"), QStringLiteral("NGC 224")},
        m_context, 1);
    // Four names give three tags: "m 31" and "M 31" both match the existing tag, which is returned
    // once, at the place of its first mention. "Orion" does not match "Orión" here, so it becomes
    // a new tag with the type passed in.
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(made[0], m31);
    EXPECT_EQ(m31->type(), 0) << "an existing tag keeps its type";
    EXPECT_NE(made[1], orion);
    EXPECT_EQ(made[1]->name(), QStringLiteral("Orion"));
    EXPECT_EQ(made[1]->type(), 1);
    EXPECT_EQ(made[2]->name(), QStringLiteral("NGC 224"));
    // Folder tags are found and made among folder tags only.
    const auto folderTags =
        MOFolderTag::tagWithNames({QStringLiteral("M 31"), QStringLiteral("SKY")}, m_context, 0);
    // "M 31" exists as a version tag alone, so a new folder tag is made for it, while "SKY" finds
    // the existing "Sky".
    ASSERT_EQ(folderTags.size(), 2u);
    EXPECT_EQ(folderTags[1], folderTag);
    EXPECT_EQ(folderTags[0]->entity()->name(), MOFolderTag::entityName());
}

TEST_F(TagTest, UniqueNamesAppendANumberToThePrefixAsItIs) {
    struct Case {
        QStringList versionTags;
        QString prefix;
        QString expected;
    };
    // The prefix itself is the first choice, and numbers start at 2. With "Tag" and "Tag2" taken
    // the result is "Tag3"; with just "Tag2" taken, "Tag" is still free. The rows with percent
    // signs require the prefix to be copied literally and not treated as a format string.
    const Case cases[] = {
        {{}, "Tag", "Tag"},
        {{"Tag", "Tag2"}, "Tag", "Tag3"},
        {{"TAG", "tåg2"}, "Tag", "Tag3"}, // as the lookup by name compares: case and diacritics
        {{"Tag2"}, "Tag", "Tag"},
        {{"50% Ha"}, "50% Ha", "50% Ha2"},
        {{"%1 %@ %d", "%1 %@ %d2"}, "%1 %@ %d", "%1 %@ %d3"},
    };
    int library = 0;
    for (const Case& c : cases) {
        // Each case gets a library of its own in a numbered subdirectory, so names from earlier
        // cases cannot count as taken.
        auto document = TestLibraryDocument::make(m_dir.filePath(QString::number(++library)));
        ASSERT_TRUE(document);
        const auto& context = document->context();
        for (const QString& name : c.versionTags)
            contextops::newObject<MOVersionTag>(context)->setName(name);
        contextops::newObject<MOFolderTag>(context)->setName(c.prefix); // not counted for version tags
        EXPECT_EQ(MOVersionTag::uniqueNameWithPrefix(c.prefix, context), c.expected)
            << c.prefix.toStdString();
        // MOTag looks at both kinds of tag, so the folder tag just made always occupies the
        // prefix, even in the first case, which has no version tags.
        EXPECT_NE(MOTag::uniqueNameWithPrefix(c.prefix, context), c.prefix) << c.prefix.toStdString();
    }
}

TEST_F(TagTest, AllNamesAreSortedPerEntity) {
    for (const char* name : {"m 42", "m 45", "c 14", "m 31"})
        tag(QString::fromLatin1(name));
    // This name would sort between "m 31" and "m 42", so it shows both that the version tag list
    // leaves it out and that the MOTag list merges the two kinds in order.
    tag<MOFolderTag>(QStringLiteral("m 40"));
    EXPECT_EQ(MOVersionTag::allNames(m_context), (QStringList{"c 14", "m 31", "m 42", "m 45"}));
    EXPECT_EQ(MOFolderTag::allNames(m_context), QStringList{"m 40"});
    EXPECT_EQ(MOTag::allNames(m_context), (QStringList{"c 14", "m 31", "m 40", "m 42", "m 45"}));
}

TEST_F(TagTest, DescendentsHoldEveryTagBelowButNotTheTagItself) {
    auto top = tag(QStringLiteral("Deep Sky"));
    auto middle = tag(QStringLiteral("Galaxy"), top);
    auto leaf = tag(QStringLiteral("M 31"), middle);
    auto other = tag(QStringLiteral("Nebula"), top);
    EXPECT_TRUE(leaf->descendents().empty());
    EXPECT_EQ(names(middle->descendents()), std::set<QString>{"M 31"});
    EXPECT_EQ(names(top->descendents()), (std::set<QString>{"Galaxy", "M 31", "Nebula"}));
    EXPECT_TRUE(leaf->hasAncestor(*top));
    EXPECT_FALSE(top->hasAncestor(*leaf));
    // Nebula and Galaxy are siblings below Deep Sky; sharing a parent does not make one the
    // ancestor of the other.
    EXPECT_FALSE(other->hasAncestor(*middle));
}

// The badge counts leaves with a shown version. Each step is checked with changes pending (the
// leaves' versions are read) and after saving (the store answers), which must agree.
TEST_F(TagTest, BadgeCountsLeavesThatLabelAShownVersion) {
    // Deep Sky holds Galaxy and the leaf M 42, and Galaxy holds the leaves M 31 and M 33. A leaf
    // directly below the top lets the two expected counts differ.
    auto top = tag(QStringLiteral("Deep Sky"));
    auto galaxies = tag(QStringLiteral("Galaxy"), top);
    auto m31 = tag(QStringLiteral("M 31"), galaxies);
    auto m33 = tag(QStringLiteral("M 33"), galaxies);
    auto m42 = tag(QStringLiteral("M 42"), top);
    auto library = album(1);
    auto archived = album(8);
    auto favorites = album(4);

    struct Step {
        const char* what;
        std::function<void()> change;
        std::uint64_t top, galaxies;
    };
    // The steps build on each other. M 31 counts from its first normal version, M 33 makes it 2,
    // and M 42 raises the top alone to 3. Archiving the favorites album hides the one version of M
    // 42, so the top falls back to 2. The last step adds another shown version to M 31 and changes
    // nothing, because leaves are counted, not versions.
    const Step steps[] = {
        {"nothing tagged", [] {}, 0, 0},
        {"a trashed version", [&] { m31->addToVersions(version(16, library)); }, 0, 0},
        {"a master version", [&] { m31->addToVersions(version(1, library, 0)); }, 0, 0},
        {"a version in an archived album", [&] { m31->addToVersions(version(1, archived)); }, 0, 0},
        {"a normal version on the same leaf", [&] { m31->addToVersions(version(1, library)); }, 1, 1},
        {"a favorite version without album", [&] { m33->addToVersions(version(4, nullptr)); }, 2, 2},
        {"a version in a favorites album", [&] { m42->addToVersions(version(1, favorites)); }, 3, 2},
        {"its album archived", [&] { favorites->setFolderState(8); }, 2, 2},
        {"a second leaf version", [&] { m31->addToVersions(version(4, library)); }, 2, 2},
    };
    for (const Step& step : steps) {
        // The versions are created inside the lambdas, so each one enters the context when its
        // step runs and is still pending for the first pair of checks.
        step.change();
        EXPECT_EQ(top->count(), step.top) << step.what << ", pending";
        EXPECT_EQ(galaxies->count(), step.galaxies) << step.what << ", pending";
        EXPECT_EQ(m31->count(), 0u) << "a leaf has no children to count";
        ASSERT_TRUE(m_context->save());
        EXPECT_EQ(top->count(), step.top) << step.what << ", saved";
        EXPECT_EQ(galaxies->count(), step.galaxies) << step.what << ", saved";
    }
}

TEST_F(TagTest, SavedBadgesAskTheStoreOneExistsQueryPerLeaf) {
    auto top = tag(QStringLiteral("Stars"));
    auto leaf = tag(QStringLiteral("Vega"), top);
    leaf->addToVersions(version(1, album(1)));
    // Without this save the count would read the leaves' versions from the context and the query
    // looked for below would not be issued.
    ASSERT_TRUE(m_context->save());
    QStringList statements;
    m_context->store()->setPrepareHookForTesting([&](const QString& sql) { statements << sql; });
    EXPECT_EQ(top->count(), 1u);
    // The hook refers to the local list of statements, so it is taken off the store before the
    // list is used and goes out of scope.
    m_context->store()->setPrepareHookForTesting({});
    const QStringList exists =
        statements.filter(QStringLiteral("EXISTS (SELECT 1 FROM \"nl_join_MOVersion_tags\""));
    // There is one leaf, hence one query. EXISTS can stop at the first shown version, whereas a
    // COUNT over the join table, ruled out below, would visit them all.
    EXPECT_EQ(exists.size(), 1) << statements.join(u'\n').toStdString();
    EXPECT_TRUE(statements.filter(QStringLiteral("COUNT(*) FROM \"nl_join")).isEmpty());
}

TEST_F(TagTest, TheBuiltInTreeIsMadeOnceWithAParentForEveryObjectType) {
    MOFolderTag::initLibrary(m_context);
    EXPECT_EQ(tagCount(), 0u) << "no built-in folder tags";

    MOVersionTag::initLibrary(m_context);
    const std::size_t made = tagCount(MOVersionTag::entityName());
    ASSERT_GT(made, 1u);
    auto constellation = MOVersionTag::tagWithName(QStringLiteral("Constellation"), m_context);
    ASSERT_TRUE(constellation);
    EXPECT_FALSE(constellation->parent());
    EXPECT_EQ(constellation->type(), 2);
    // The automatic tags look their parents up by the catalogs' type names.
    for (int type = 0; type <= 30; ++type) {
        // Type numbers without a name give a null string and are skipped. For the others a tag of
        // exactly that name must be in the built-in tree, or the automatic tags would have no
        // parent to go under.
        const QString name = CatalogObject::tagNameForType(type);
        if (name.isNull())
            continue;
        auto parent = MOVersionTag::tagWithName(name, m_context);
        ASSERT_TRUE(parent) << name.toStdString();
        EXPECT_TRUE(parent->parent()) << name.toStdString() << " sits below a group";
    }

    // A second run must find every tag by name and add none, so that it can be repeated on a
    // library that already has the tree.
    MOVersionTag::initLibrary(m_context);
    EXPECT_EQ(tagCount(MOVersionTag::entityName()), made);
    ASSERT_TRUE(m_context->save());
    std::size_t roots = 0;
    for (const auto& t : contextops::fetchObjectsForEntity<MOVersionTag>(m_context)) {
        roots += t->parent() ? 0 : 1;
        EXPECT_EQ(t->type(), 2);
    }
    // Tags without a parent must be as many as the top-level entries of the description, so no tag
    // was left loose and no group was put below another.
    EXPECT_EQ(roots, static_cast<std::size_t>(MOVersionTag::initialTagTree()->size()));
}

TEST_F(TagTest, ATreeFromADescriptionReusesTagsByName) {
    auto user = tag(QStringLiteral("galaxy"));
    // QVariantMap iterates in key order, so "Deep Sky" is built before "Featured". Nebula is first
    // placed below Deep Sky and then moved below Featured.
    const QVariantMap tree{
        {"Deep Sky", QVariantMap{{"Galaxy", QVariantMap{}}, {"Nebula", QVariantMap{}}}},
        {"Featured", QVariantMap{{"Nebula", QVariantMap{}}}},
    };
    MOVersionTag::initLibrary(m_context, tree);
    // Deep Sky, Galaxy, Nebula and Featured: the user's "galaxy" is taken over, and the second
    // mention of Nebula makes no new tag.
    EXPECT_EQ(tagCount(), 4u);
    EXPECT_EQ(user->name(), QStringLiteral("Galaxy")) << "named as the description writes it";
    EXPECT_EQ(user->type(), 2);
    EXPECT_EQ(user->parent()->name(), QStringLiteral("Deep Sky"));
    EXPECT_EQ(MOVersionTag::tagWithName(QStringLiteral("Nebula"), m_context)->parent()->name(),
              QStringLiteral("Featured"))
        << "a name met twice ends below the parent built last";

    // Folder tag descriptions always make new tags.
    auto folderTag = MOFolderTag::newTag(
        m_context,
        {{"name", "Projects"},
         {"children", QVariantList{QVariantMap{{"name", "2024"}}, QVariantMap{{"name", "2025"}}}}},
        2);
    // A child entry needs no "children" key of its own; the two years become leaves below
    // Projects.
    EXPECT_EQ(names(folderTag->descendents()), (std::set<QString>{"2024", "2025"}));
    EXPECT_EQ(tagCount(MOFolderTag::entityName()), 3u);
}

// A tag never becomes its own ancestor: such moves are refused with a log line, so walks of the
// tree end. Descriptions that name a tag inside itself and automatic tags that share their parent's
// name ask for exactly such moves.
TEST_F(TagTest, MovesThatWouldMakeALoopAreRefused) {
    auto a = tag(QStringLiteral("A"));
    auto b = tag(QStringLiteral("B"), a);
    auto c = tag(QStringLiteral("C"), b);
    struct Move {
        const char* what;
        std::function<bool()> move;
    };
    // The rule is tested from both ends of the link, as setParent on the tag that moves and as
    // addToChildren on the tag that would receive it. The chain at this point is A, B, C from the
    // top down.
    const Move moves[] = {
        {"below itself", [&] { return a->setParent(a); }},
        {"below its grandchild", [&] { return a->setParent(c); }},
        {"its grandparent as its child", [&] { return c->addToChildren(a); }},
        {"itself as its child", [&] { return b->addToChildren(b); }},
    };
    for (const Move& m : moves) {
        // A new capture in each pass lets the message count stand for one move. The parent checks
        // after it show that a refused move leaves the tree as it was.
        devlog::ScopedCapture capture;
        EXPECT_FALSE(m.move()) << m.what;
        EXPECT_EQ(capture.messages().size(), 1) << m.what;
        EXPECT_FALSE(a->parent()) << m.what;
        EXPECT_EQ(c->parent(), b) << m.what;
    }
    // Once C is detached from B it is a root, so A may go below it, giving C, A, B. Before this
    // step the same move was refused.
    EXPECT_TRUE(c->setParent(nullptr));
    EXPECT_TRUE(a->setParent(c)) << "a move that makes no loop";
    EXPECT_TRUE(a->setParent(nullptr));

    // An automatic tag whose name is its parent's: the lookup by name answers the parent itself.
    auto solarSystem = tag(QStringLiteral("Solar System"));
    auto moon = tag(QStringLiteral("Moon"), solarSystem);
    auto found = MOVersionTag::tagWithNames({QStringLiteral("Moon")}, m_context, 1);
    ASSERT_EQ(found.size(), 1u);
    {
        devlog::ScopedCapture capture;
        EXPECT_FALSE(found[0]->setParent(moon));
        EXPECT_TRUE(capture.contains(
            QStringLiteral("Refusing to move tag 'Moon' below 'Moon': it would become its own ancestor")));
    }
    moon->addToVersions(version(1, nullptr));
    // Moon is still a leaf below Solar System after the refused move, so its version, shown
    // although it has no album, counts once.
    EXPECT_EQ(solarSystem->count(), 1u);

    // A description that names a tag inside itself.
    const QVariantMap tree{{"X", QVariantMap{{"Y", QVariantMap{{"X", QVariantMap{}}}}}}};
    {
        devlog::ScopedCapture capture;
        MOVersionTag::initLibrary(m_context, tree);
        EXPECT_EQ(capture.messages().size(), 1);
    }
    auto x = MOVersionTag::tagWithName(QStringLiteral("X"), m_context);
    auto y = MOVersionTag::tagWithName(QStringLiteral("Y"), m_context);
    EXPECT_FALSE(x->parent());
    EXPECT_FALSE(x->hasAncestor(*x));
    EXPECT_FALSE(y->hasAncestor(*y));
    // No versions are attached, so the sum is 0; the point is that both counts come to an end.
    EXPECT_EQ(x->count() + y->count(), 0u);
    ASSERT_TRUE(m_context->save());
}

// A loop stored by an older version of the program: walks still end, each tag counted once.
TEST_F(TagTest, WalksEndInALoopTheStoreAlreadyHolds) {
    auto a = tag(QStringLiteral("A"));
    auto b = tag(QStringLiteral("B"), a);
    auto leaf = tag(QStringLiteral("Leaf"), b);
    leaf->addToVersions(version(1, nullptr));
    // Setting the relationship by name through the base class goes around the refusal in
    // setParent. Now A is the parent of B and B is the parent of A, with Leaf still below B.
    static_cast<graph::ManagedObject&>(*a).setObject(QStringLiteral("parent"), b);
    ASSERT_TRUE(m_context->save());
    // The walk from A reaches A again through B, yet the starting tag is not listed among its own
    // descendents.
    EXPECT_EQ(names(a->descendents()), (std::set<QString>{"B", "Leaf"}));
    EXPECT_EQ(a->count(), 1u);
    // From B the walk passes through A and back to B, but Leaf is the one tag without children, so
    // the count is 1 from either side.
    EXPECT_EQ(b->count(), 1u);
    EXPECT_TRUE(a->hasAncestor(*b));
}

} // namespace
} // namespace nl::test
