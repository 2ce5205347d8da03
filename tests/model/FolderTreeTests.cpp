/*
 * Exercises the folder tree of a library: the system folders a new library gets, naming, locks,
 * symbols and icons, walks, paths, and the version sets and predicates behind the nodes. The
 * fixture opens a fresh library document in a temporary directory, and its helpers place folders
 * and versions directly in the main context. Folder types are numbers here, with 0 for a plain
 * folder, 1 for an album and 2 for a smart album, and a node's class has to match its type.
 * Relations and fetches are compared as sets or after sorting by sequence. Tests that need stored
 * data save the context before they query it or open a second one.
 */
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "model/NewLibrary.h"
#include "platform/DeveloperLog.h"
#include "platform/UndoManager.h"
#include "support/QtPrinters.h"
#include "support/TestLibraryDocument.h"

#include <set>

#include <QImage>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

using graph::Predicate;

// Each test gets its own directory and document, so nothing that is made or saved in one library
// can be seen by another test.
class FolderTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_document = TestLibraryDocument::make(m_dir.path());
        ASSERT_TRUE(m_document);
        m_context = m_document->context();
    }
    // The image provider is set on the class and not on a library, so it would outlive the test.
    // The one installed below refers to local variables of its test and must not be called after
    // that.
    void TearDown() override { MOFolder::setSymbolImageProvider({}); }

    // An album is made through its own factory because it needs its implicit stack, which
    // versionIn() relies on. The type is set for all three classes, and a null parent makes the
    // node a root.
    std::shared_ptr<MOFolder> node(int type, const QString& name,
                                   const std::shared_ptr<MOFolder>& parent = nullptr) {
        std::shared_ptr<MOFolder> f;
        if (type == 1)
            f = MOAlbum::albumWithManagedObjectContext(m_context);
        else if (type == 2)
            f = contextops::newObject<MOSmartAlbum>(m_context);
        else
            f = contextops::newObject<MOFolder>(m_context);
        f->setFolderType(type);
        f->setName(name);
        f->setParent(parent);
        return f;
    }
    // A version reaches an album through the album's implicit stack. With a null album it has no
    // stack and so belongs to no album, which some tests need.
    std::shared_ptr<MOVersion> versionIn(const std::shared_ptr<MOAlbum>& album, int state = 1) {
        auto v = contextops::newObject<MOVersion>(m_context);
        v->setVersionNumber(1);
        v->setVersionState(state);
        if (album)
            v->setStack(album->implicitStack());
        return v;
    }
    static std::set<QString> uuids(const MOFolder::Versions& versions) {
        std::set<QString> out;
        for (const auto& v : versions)
            out.insert(v->uuid());
        return out;
    }
    // Children and fetched folders are put in the order of their sequence numbers before they are
    // compared by position. The vector is taken by value, so the caller's own is left alone.
    static std::vector<std::shared_ptr<MOFolder>> sorted(std::vector<std::shared_ptr<MOFolder>> folders) {
        std::sort(folders.begin(), folders.end(),
                  [](const auto& a, const auto& b) { return a->sequence() < b->sequence(); });
        return folders;
    }
    std::vector<std::shared_ptr<MOFolder>> roots() {
        return sorted(contextops::fetchObjectsForEntity<MOFolder>(m_context, QStringLiteral("parent == nil")));
    }
    // A folder that is no smart album and a smart album without a predicate both give an empty
    // string.
    static QString text(const std::shared_ptr<MOFolder>& folder) {
        auto smart = std::dynamic_pointer_cast<MOSmartAlbum>(folder);
        auto p = smart ? smart->editorPredicate() : nullptr;
        return p ? p->format() : QString();
    }
    // Expected predicates are parsed and printed again, so both sides of a comparison have the
    // same canonical spelling. The result is dereferenced unchecked; the text passed in has to be
    // a valid predicate.
    static QString format(const QString& predicate, const QVariantList& arguments = {}) {
        return (*Predicate::parse(predicate, arguments))->format();
    }

    // Members are destroyed in reverse order, so the context and the document are released before
    // the directory with their files is removed. The declarations have to stay in this order.
    QTemporaryDir m_dir;
    std::shared_ptr<TestLibraryDocument> m_document;
    graph::ContextPtr m_context;
};

TEST_F(FolderTreeTest, ANewLibraryHasTheSystemTreeAndTheTagTreeWithoutUndoSteps) {
    initializeNewLibrary(m_context);
    // Building the tree must not leave anything to undo, or the user's first undo in a new library
    // would take system folders away.
    EXPECT_FALSE(m_context->undoManager()->canUndo());
    ASSERT_TRUE(m_context->save());

    struct Expected {
        QString name;
        int type, subtype, state;
        QStringList children;
        QString predicate;
    };
    const QString inArea = QStringLiteral("album == nil AND versionState == %@");
    // The rows stand in sequence order, and the loop compares row i with the root whose sequence
    // is i. Albums have an empty predicate here, since only smart albums carry one.
    const Expected expected[] = {
        {"Inbox", 2, 5, 3, {}, format("album == nil AND (versionState == 1 OR versionState == 4)")},
        {"Calibration", 1, 14, 2, {"Master Bias", "Master Dark", "Master Flat"}, {}},
        {"Imports", 1, 9, 2, {"Today", "Yesterday", "This Week", "This Month"}, {}},
        {"Favorites", 1, 1, 2, {"Inbox"}, {}},
        {"Archive", 1, 2, 2, {"Inbox"}, {}},
        {"Trash", 1, 3, 2, {"Inbox"}, {}},
    };
    const auto top = roots();
    // Fatal on purpose: the loop takes its bound from top and would read past the end of the table
    // if there were more than six roots.
    ASSERT_EQ(top.size(), 6u);
    for (std::size_t i = 0; i < top.size(); ++i) {
        const auto& f = top[i];
        const Expected& e = expected[i];
        SCOPED_TRACE(e.name.toStdString());
        EXPECT_EQ(f->sequence(), static_cast<int>(i));
        EXPECT_EQ(f->name(), e.name);
        EXPECT_EQ(f->folderType(), e.type);
        EXPECT_EQ(f->entity()->name(), e.type == 1 ? MOAlbum::entityName() : MOSmartAlbum::entityName());
        EXPECT_EQ(f->folderSubtype(), e.subtype);
        EXPECT_EQ(f->folderState(), e.state);
        EXPECT_TRUE(f->isSystemFolder());
        EXPECT_FALSE(f->isEditableFolder());
        QStringList children;
        for (const auto& child : sorted(f->children())) {
            children << child->name();
            EXPECT_EQ(child->folderType(), 2);
            EXPECT_TRUE(child->isSystemFolder());
        }
        EXPECT_EQ(children, e.children);
        // The three area albums and the others without a predicate of their own are passed over.
        if (!e.predicate.isEmpty()) {
            EXPECT_EQ(text(f), e.predicate);
        }
        if (auto album = std::dynamic_pointer_cast<MOAlbum>(f)) {
            EXPECT_TRUE(album->implicitStack());
        }
    }
    // The areas' inboxes and the smart albums below the albums.
    const struct {
        // For the three inboxes of the areas the folder state is 2 plus the version state in the
        // predicate: 6 goes with 4, 10 with 8 and 18 with 16.
        int subtype, state;
        QString predicate;
    } smart[] = {
        {6, 6, format(inArea, {4})},
        {7, 10, format(inArea, {8})},
        {8, 18, format(inArea, {16})},
        {15, 2, format("imageType CONTAINS[cd] 'MasterBias'")},
        {21, 2, format("imageType CONTAINS[cd] 'MasterFlat'")},
        {11, 2,
         format("master != nil AND master.file.createdDate >= $beginningOfYesterday AND "
                "master.file.createdDate < "
                "$beginningOfToday")},
        {13, 2, format("master != nil AND master.file.createdDate >= $beginningOfMonth")},
    };
    // These folders are found by type and subtype. The name would not do, as four folders are
    // called "Inbox".
    for (const auto& s : smart) {
        auto f = MOFolder::folderWithType(2, s.subtype, m_context);
        ASSERT_TRUE(f) << s.subtype;
        EXPECT_EQ(f->folderState(), s.state) << s.subtype;
        EXPECT_EQ(text(f), s.predicate) << s.subtype;
        EXPECT_TRUE(f->parent()) << s.subtype;
    }
    // The top inbox, never the inboxes of the areas.
    auto inbox = MOFolder::inboxFolder(m_context);
    ASSERT_TRUE(inbox);
    EXPECT_FALSE(inbox->parent());
    EXPECT_TRUE(inbox->isInboxFolder());
    EXPECT_EQ(MOFolder::folderWithUUID(inbox->uuid(), m_context), inbox);
    // Zero leads to the Calibration album, the second root. The numbers 1 and 2 are answered with
    // null, although folders with those subtypes exist, so the argument is not a subtype.
    EXPECT_EQ(MOFolder::systemFolder(0, m_context), top[1]);
    EXPECT_FALSE(MOFolder::systemFolder(1, m_context));
    EXPECT_FALSE(MOFolder::systemFolder(2, m_context));
    // The first folder is passed twice and its uuid appears once, because the result is a set.
    EXPECT_EQ(MOFolder::uuidsFromFolders({top[0], top[1], top[0]}),
              (QSet<QString>{top[0]->uuid(), top[1]->uuid()}));

    // The tag trees came in the same block.
    EXPECT_TRUE(MOVersionTag::tagWithName(QStringLiteral("Constellation"), m_context));
    EXPECT_TRUE(contextops::fetchObjectsForEntity<MOFolderTag>(m_context).empty());
}

TEST_F(FolderTreeTest, DescriptionsNameTheCurrentYearAndDayAndMayLock) {
    FolderDescription d;
    d.name = QStringLiteral("@year");
    d.locked = true;
    FolderDescription day;
    day.name = QStringLiteral("@today");
    day.type = 2;
    day.folderState = 1;
    FolderDescription plain;
    plain.name = QStringLiteral("Plain");
    // There is no maker for type 0 below. The description is skipped with one log line, and the
    // sibling before it is still created.
    plain.type = 0;
    d.children = {day, plain};
    // The capture has to exist before the folders are made, since the message is counted at the
    // end of the test.
    devlog::ScopedCapture capture;
    auto year = MOFolder::newFolder(m_context, d, nullptr, 7);
    ASSERT_TRUE(year);
    EXPECT_EQ(year->name(), QDate::currentDate().toString(QStringLiteral("yyyy")));
    EXPECT_TRUE(year->locked());
    EXPECT_EQ(year->sequence(), 7);
    ASSERT_EQ(year->children().size(), 1u) << "no operation makes plain folders";
    EXPECT_EQ(year->children()[0]->name(), QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")));
    // The lock of the description applies to the year folder alone. The child is not marked
    // itself, though it lies below a locked folder.
    EXPECT_FALSE(year->children()[0]->locked());
    EXPECT_EQ(capture.messages().size(), 1);
}

TEST_F(FolderTreeTest, UniqueNamesCountOnlySiblingsOfTheSameType) {
    struct Case {
        std::vector<std::pair<int, QString>> siblings;
        int type;
        QString prefix, expected;
    };
    // The plain prefix is used when it is free, even if "Album 2" is taken. Otherwise a number is
    // added: with "Album" and "Album 2" present the answer is "Album 3". A smart album does not
    // block an album's name, and neither does "album", as case counts. Names with percent signs
    // have to be treated as plain text.
    const Case cases[] = {
        {{{1, "Album"}, {1, "Album 2"}}, 1, "Album", "Album 3"},
        {{{2, "Album"}}, 1, "Album", "Album"},
        {{{1, "Album 2"}}, 1, "Album", "Album"},
        {{{1, "album"}}, 1, "Album", "Album"},
        {{{1, "50% Ha"}, {1, "50% Ha 2"}}, 1, "50% Ha", "50% Ha 3"},
        {{{2, "%1 %@ %d"}}, 2, "%1 %@ %d", "%1 %@ %d 2"},
    };
    for (const Case& c : cases) {
        // Below a parent, and at the root level.
        auto parent = node(1, QStringLiteral("Parent"));
        for (const auto& [type, name] : c.siblings) {
            node(type, name, parent);
        }
        // The new folder has no name yet, so it cannot collide with the prefix it is asking about.
        auto fresh = node(c.type, QString(), parent);
        EXPECT_EQ(fresh->uniqueNameWithPrefix(c.prefix), c.expected) << c.prefix.toStdString();
        for (const auto& [type, name] : c.siblings)
            node(type, name);
        auto root = node(c.type, QString());
        EXPECT_EQ(root->uniqueNameWithPrefix(c.prefix), c.expected)
            << c.prefix.toStdString() << " at the root";
        // Nothing in this test is saved, so the rollback throws away all nodes of the case.
        // Without it the root folders of one row would still be siblings in the next.
        m_context->rollback();
    }
}

TEST_F(FolderTreeTest, RenamingRefusesBlankNamesAndNamesOfSameTypeSiblings) {
    auto parent = node(1, QStringLiteral("Deep Sky"));
    auto album = node(1, QStringLiteral("M31"), parent);
    node(1, QStringLiteral("M33"), parent);
    node(2, QStringLiteral("Galaxies"), parent);
    struct Case {
        QString name;
        bool renamed;
        QString nameAfter;
    };
    // One album goes through all rows, so a refusal must leave the name from before. "M33" belongs
    // to another album and "M31" is the album's own current name; both are refused. "Galaxies" is
    // accepted because the sibling with that name is a smart album. Blank means nothing but white
    // space, yet a name with spaces at its ends is stored unchanged.
    const Case cases[] = {
        {" \t\n", false, "M31"},
        {"", false, "M31"},
        {"M33", false, "M31"},
        {"M31", false, "M31"},
        {"Galaxies", true, "Galaxies"},
        {" M 31 ", true, " M 31 "}, // kept as given
        {"100% %@ %d", true, "100% %@ %d"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(album->renameTo(c.name), c.renamed) << c.name.toStdString();
        EXPECT_EQ(album->name(), c.nameAfter) << c.name.toStdString();
    }
}

TEST_F(FolderTreeTest, LocksReachEverythingBelowAndShowOverUserFoldersOnly) {
    initializeNewLibrary(m_context);
    auto locked = node(1, QStringLiteral("Locked"));
    locked->setLocked(true);
    // The smart album in the middle has no lock, so the lock has to be found two levels up.
    auto below = node(1, QStringLiteral("Below"), node(2, QStringLiteral("Middle"), locked));
    auto free = node(1, QStringLiteral("Free"));
    auto calibration = MOFolder::systemFolder(0, m_context);
    auto bias = MOFolder::folderWithType(2, 15, m_context);
    struct Case {
        std::shared_ptr<MOFolder> folder;
        bool ancestorLocked, editable, overlay;
    };
    // System folders count as locked from above even at the root, as Calibration shows, and cannot
    // be edited. They still get no overlay, which is drawn for user folders that are locked or lie
    // below a locked one.
    const Case cases[] = {
        {locked, false, false, true},      {below, true, false, true}, {free, false, true, false},
        {calibration, true, false, false}, {bias, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder->name().toStdString());
        EXPECT_EQ(c.folder->hasLockedAncestor(), c.ancestorLocked);
        EXPECT_EQ(c.folder->isLockedOrHasLockedAncestor(), !c.editable);
        EXPECT_EQ(c.folder->isEditableFolder(), c.editable);
        EXPECT_EQ(c.folder->symbol().lockOverlay, c.overlay);
    }
    // Types are looked for along the whole chain: Below has the smart album above it, and Locked
    // finds Below although Middle lies between them. A child, by contrast, must match directly in
    // both name and type.
    EXPECT_TRUE(below->hasAncestorWithType(2));
    EXPECT_FALSE(below->hasAncestorWithType(0));
    EXPECT_TRUE(locked->hasDescendantWithType(1));
    EXPECT_FALSE(free->hasDescendantWithType(1));
    EXPECT_TRUE(locked->hasChildWithName(QStringLiteral("Middle"), 2));
    EXPECT_FALSE(locked->hasChildWithName(QStringLiteral("Middle"), 1));
}

TEST_F(FolderTreeTest, SymbolsFollowTheSubtypeWhereItHasOneElseTheType) {
    struct Case {
        int type, subtype;
        QString symbol, description;
    };
    // A subtype with a symbol of its own decides, whatever the type: 9 and 13 both give the clock,
    // once for an album and once for a smart album. Subtypes 0, 4, 16, 17 and 20 fall back to the
    // type, and so do 22 and -3, which must not be taken as an index or raise an error.
    const Case cases[] = {
        {0, 0, "folder", "Folder"},
        {1, 0, "rectangle.stack", "Album"},
        {2, 0, "gearshape", "Smart Album"},
        {1, 1, "heart", "Favorites"},
        {1, 2, "archivebox", "Archive"},
        {1, 3, "trash", "Trash"},
        {2, 4, "gearshape", "Smart Album"},
        {2, 5, "tray", "Inbox"},
        {2, 8, "tray", "Inbox"},
        {1, 9, "clock", "Recents"},
        {2, 13, "clock", "Recents"},
        {1, 14, "star", "Calibration"},
        {2, 15, "star", "Calibration"},
        {2, 16, "gearshape", "Smart Album"},
        {2, 17, "gearshape", "Smart Album"},
        {2, 18, "star", "Calibration"},
        {2, 20, "gearshape", "Smart Album"},
        {2, 21, "star", "Calibration"},
        {1, 22, "rectangle.stack", "Album"},
        {1, -3, "rectangle.stack", "Album"},
    };
    for (const Case& c : cases) {
        auto f = node(c.type, QStringLiteral("F"));
        f->setFolderSubtype(c.subtype);
        const FolderSymbol s = f->symbol();
        EXPECT_EQ(s.name, c.symbol) << c.type << "/" << c.subtype;
        EXPECT_EQ(s.accessibilityDescription, c.description) << c.type << "/" << c.subtype;
    }
}

TEST_F(FolderTreeTest, TheLockIsDrawnInTheLowerMiddleOfTheIcon) {
    // Plain opaque squares, so one pixel is enough to tell which of the two images was drawn
    // there.
    auto filled = [](QRgb colour) {
        QImage image(100, 100, QImage::Format_ARGB32_Premultiplied);
        image.fill(colour);
        return image;
    };
    const QRgb icon = qRgb(0, 0, 255), lock = qRgb(255, 0, 0);
    // The lambda holds references to the local colours and to filled(), so it may be used only
    // while this test runs.
    MOFolder::setSymbolImageProvider([&](const QString& name) {
        return name == QLatin1String("lock.fill") ? filled(lock) : filled(icon);
    });
    auto parent = node(1, QStringLiteral("Locked"));
    parent->setLocked(true);
    const QImage image = node(1, QStringLiteral("Below"), parent)->image();
    ASSERT_EQ(image.size(), QSize(100, 100));
    // The lock is 40 x 40, 30 from the left and 15 above the lower edge: rows 45 to 84.
    const struct {
        // The lock covers columns 30 to 69, and its first row is 100 - 15 - 40 = 45. The points
        // (31, 46) and (68, 83) lie just inside two opposite corners, and 29, 71, 43 and 86 lie
        // just outside the four sides.
        int x, y;
        QRgb colour;
    } samples[] = {
        {50, 65, lock}, {31, 46, lock}, {68, 83, lock}, {29, 65, icon}, {71, 65, icon},
        {50, 43, icon}, {50, 86, icon}, {50, 10, icon}, {50, 99, icon},
    };
    for (const auto& s : samples)
        EXPECT_EQ(image.pixel(s.x, s.y), s.colour) << s.x << "," << s.y;
    // A folder that is locked itself shows the lock as well, not just one that lies below it.
    EXPECT_EQ(parent->image().pixel(50, 65), lock);
    EXPECT_EQ(node(1, QStringLiteral("Free"))->image().pixel(50, 65), icon);

    // With no provider there is nothing to draw, and even a locked folder answers with a null
    // image.
    MOFolder::setSymbolImageProvider({});
    EXPECT_TRUE(parent->image().isNull());
}

TEST_F(FolderTreeTest, WalksVisitSubtreesAndStopsPruneOnlyTheirNode) {
    auto a = node(1, QStringLiteral("A"));
    auto b = node(1, QStringLiteral("B"), a);
    node(1, QStringLiteral("C"), b);
    node(2, QStringLiteral("D"), a);
    node(1, QStringLiteral("E"));
    auto visit = [&](const std::shared_ptr<MOFolder>& start, const QString& stopAt) {
        std::set<QString> seen;
        // A walk from null begins with the library as a whole, which the block sees as a null
        // folder. Code in such a block has to allow for that, as the next line does.
        MOFolder::enumerateFolder(start, m_context, [&](const std::shared_ptr<MOFolder>& f, bool& stop) {
            const QString name = f ? f->name() : QStringLiteral("(library)");
            seen.insert(name);
            // Setting stop leaves out what lies below the current node, not the rest of the walk.
            // With an empty stopAt it stays false, because all nodes here have a name.
            stop = name == stopAt;
        });
        return seen;
    };
    EXPECT_EQ(visit(nullptr, {}), (std::set<QString>{"(library)", "A", "B", "C", "D", "E"}));
    EXPECT_EQ(visit(nullptr, QStringLiteral("(library)")), std::set<QString>{"(library)"});
    // Stopping at B hides C alone; its sibling D and the other root E are still visited. Stopping
    // at the library, as above, leaves nothing else to visit.
    EXPECT_EQ(visit(nullptr, QStringLiteral("B")), (std::set<QString>{"(library)", "A", "B", "D", "E"}));
    EXPECT_EQ(visit(a, QStringLiteral("A")), std::set<QString>{"A"});
    EXPECT_EQ(visit(b, {}), (std::set<QString>{"B", "C"}));
    std::vector<QString> order;
    a->enumerateFolderUsingBlock(
        [&](const std::shared_ptr<MOFolder>& f, bool&) { order.push_back(f->name()); });
    // A, B, C and D are visited, with the start first. The order of the others is left open.
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order.front(), QStringLiteral("A"));
}

TEST_F(FolderTreeTest, PathsAndSiblings) {
    auto deepSky = node(1, QStringLiteral("Deep Sky"));
    auto m31 = node(1, QStringLiteral("M31"), deepSky);
    auto other = node(2, QStringLiteral("Galaxies"), deepSky);
    auto unnamed = node(1, QString());
    EXPECT_EQ(m31->path(), QStringLiteral("Deep Sky/M31"));
    EXPECT_EQ(deepSky->path(), QStringLiteral("Deep Sky"));
    EXPECT_EQ(unnamed->path(), QString());
    // A parent without a name adds neither a component nor a slash.
    EXPECT_EQ(node(1, QStringLiteral("X"), unnamed)->path(), QStringLiteral("X"));
    // A folder counts among its own siblings: M31 and Galaxies make two. For a root, the other
    // roots take that place, here Deep Sky and the unnamed album.
    EXPECT_EQ(m31->siblings().size(), 2u);
    EXPECT_EQ(deepSky->siblings().size(), 2u) << "the roots";
    // As the folder itself is included, its own name is found. Galaxies is not found from M31,
    // because only siblings of the same type are looked at.
    EXPECT_TRUE(m31->hasSiblingWithName(QStringLiteral("M31")));
    EXPECT_FALSE(m31->hasSiblingWithName(QStringLiteral("Galaxies")));
    EXPECT_TRUE(other->hasSiblingWithName(QStringLiteral("Galaxies")));
    EXPECT_EQ(MOFolder::folderTypeName(0), QStringLiteral("Folder"));
    EXPECT_EQ(other->folderTypeName(), QStringLiteral("Smart Album"));
}

TEST_F(FolderTreeTest, AnAlbumIsBornWithItsImplicitStack) {
    auto album = MOAlbum::albumWithManagedObjectContext(m_context);
    ASSERT_TRUE(album);
    EXPECT_EQ(album->folderType(), 1);
    ASSERT_EQ(album->stacks().size(), 1u);
    EXPECT_EQ(album->implicitStack(), album->stacks()[0]);
    EXPECT_EQ(album->folderState(), 1);
    // The text form of a uuid without braces: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(album->uuid().size(), 36);
    EXPECT_TRUE(album->createdDate().isValid());
}

TEST_F(FolderTreeTest, VersionSetsDispatchToTheKindOfEachNode) {
    // A plain folder holds an album and a smart album, and the album holds another album. Each
    // kind collects its versions differently, and the plain folder joins the results of its
    // children.
    auto plain = node(0, QStringLiteral("Old folder"));
    auto album = std::static_pointer_cast<MOAlbum>(node(1, QStringLiteral("Album"), plain));
    auto inner = std::static_pointer_cast<MOAlbum>(node(1, QStringLiteral("Inner"), album));
    auto smart = std::static_pointer_cast<MOSmartAlbum>(node(2, QStringLiteral("Favorites"), plain));
    smart->setEditorPredicate(*Predicate::parse(QStringLiteral("versionState == 4")));
    auto loose = versionIn(album);
    auto favorite = versionIn(inner, 4);
    // In no album, so it can be reached only through a smart album, which searches the whole
    // library.
    auto elsewhere = versionIn(nullptr, 4);
    auto stack = contextops::newObject<MOStack>(m_context);
    stack->setAlbum(album);
    auto stackVersion = contextops::newObject<MOStackVersion>(m_context);
    stack->setStackVersion(stackVersion);
    auto member = contextops::newObject<MOVersion>(m_context);
    member->setStack(stack);
    ASSERT_TRUE(m_context->save());

    EXPECT_EQ(uuids(inner->versions()), std::set<QString>{favorite->uuid()});
    // The album's own loose version, the stack member, the stack version and the inner album's
    // version belong together here.
    EXPECT_EQ(uuids(album->versions()),
              (std::set<QString>{loose->uuid(), favorite->uuid(), stackVersion->uuid(), member->uuid()}));
    EXPECT_EQ(uuids(smart->versions()), (std::set<QString>{favorite->uuid(), elsewhere->uuid()}));
    EXPECT_EQ(uuids(plain->versions()),
              (std::set<QString>{loose->uuid(), favorite->uuid(), stackVersion->uuid(), member->uuid(),
                                 elsewhere->uuid()}));
    // An album ignores the candidates and gives its own versions. A smart album picks from them:
    // of the two, only "elsewhere" has state 4. The plain folder therefore gets the album's four
    // versions plus that one, five in all.
    const MOFolder::Versions candidates{loose, elsewhere};
    EXPECT_EQ(uuids(album->filteredVersions(candidates)), uuids(album->versions()))
        << "albums show their own";
    EXPECT_EQ(uuids(smart->filteredVersions(candidates)), std::set<QString>{elsewhere->uuid()});
    EXPECT_EQ(uuids(plain->filteredVersions(candidates)),
              (std::set<QString>{loose->uuid(), favorite->uuid(), stackVersion->uuid(), member->uuid(),
                                 elsewhere->uuid()}));
    // With this folder context the smart album gives nothing, though its predicate still matches
    // two versions.
    smart->setFolderContext(1);
    EXPECT_TRUE(smart->versions().empty());
    auto unfiltered = std::static_pointer_cast<MOSmartAlbum>(node(2, QStringLiteral("All")));
    EXPECT_EQ(unfiltered->filteredVersions(candidates).size(), 2u) << "no predicate: every candidate";
}

// Editor predicates are stored as versioned canonical text and read back equal, also after the
// library is opened again; other data is refused with a log line.
TEST_F(FolderTreeTest, SmartAlbumPredicatesSurviveTheStore) {
    // Chosen for what can be lost in text form: quotation marks and placeholders inside a value, a
    // variable that is filled in later, a list of numbers and letters outside ASCII.
    const graph::PredicatePtr predicates[] = {
        MOFolder::tagPredicate(QStringLiteral("50% \"Ha\" %@ %d")),
        MOFolder::tagPredicateForCatalogObjectType(4),
        MOFolder::imageTypePredicate(QStringLiteral("Flat"), 14),
        *Predicate::parse(QStringLiteral("master != nil AND master.file.createdDate >= $beginningOfWeek")),
        *Predicate::parse(QStringLiteral("name BEGINSWITH[cd] %@ OR rating IN {3, 4, 5}"),
                          {QStringLiteral("Ωμέγα")}),
    };
    std::vector<QString> ids;
    for (const auto& p : predicates) {
        ASSERT_TRUE(p);
        auto smart = std::static_pointer_cast<MOSmartAlbum>(node(2, QStringLiteral("S")));
        smart->setEditorPredicate(p);
        EXPECT_TRUE(smart->predicateData().startsWith("1:"));
        // Setting null does not erase the stored text. The predicate returned afterwards still has
        // to equal the original, which is what shows that the text can be read back.
        smart->setEditorPredicate(nullptr);
        ASSERT_TRUE(smart->editorPredicate());
        EXPECT_EQ(*smart->editorPredicate(), *p);
        ids.push_back(smart->uuid());
    }
    EXPECT_EQ(MOFolder::tagPredicateForCatalogObjectType(4)->format(),
              format("\"x.tags\" ==[c] \"Galaxy\" AND imageType CONTAINS[cd] \"Light\""));
    EXPECT_FALSE(std::static_pointer_cast<MOSmartAlbum>(node(2, QStringLiteral("Empty")))->editorPredicate());
    ASSERT_TRUE(m_context->save());

    // A second context on the same store starts without the objects of the first, so its
    // predicates come from the saved data.
    auto reopened = graph::Context::makePrivate(m_context->store());
    // The private context's objects are used on its own queue. The call waits, so the references
    // to local variables stay valid. A fatal assertion inside leaves the lambda only.
    reopened->performAndWait([&] {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto smart = std::dynamic_pointer_cast<MOSmartAlbum>(MOFolder::folderWithUUID(ids[i], reopened));
            ASSERT_TRUE(smart && smart->editorPredicate());
            EXPECT_EQ(*smart->editorPredicate(), *predicates[i]);
        }
        auto smart = std::dynamic_pointer_cast<MOSmartAlbum>(MOFolder::folderWithUUID(ids[0], reopened));
        // Three ways to be refused: data without the version prefix, a version other than 1, and
        // the right version followed by an incomplete predicate. The first has an explicit length
        // of 10, eight letters and digits plus two control bytes.
        for (const QByteArray& data :
             {QByteArray("bplist00\x01\x02", 10), QByteArray("2:TRUEPREDICATE"), QByteArray("1:name == ")}) {
            smart->setPredicateData(data);
            // A new capture for each item, so the expected count is one message each time and does
            // not add up over the loop.
            devlog::ScopedCapture capture;
            EXPECT_FALSE(smart->editorPredicate()) << data.toStdString();
            EXPECT_EQ(capture.messages().size(), 1);
        }
    });
}

TEST_F(FolderTreeTest, PredicateBuildersSelectVersionsInTheStore) {
    initializeNewLibrary(m_context);
    auto calibration = std::static_pointer_cast<MOAlbum>(MOFolder::systemFolder(0, m_context));
    auto lights = std::static_pointer_cast<MOAlbum>(node(1, QStringLiteral("Lights")));
    // One version sits in the Calibration album, two in a user album and one in no album. Their
    // image types all differ, so a type is enough to say which version was found.
    auto bias = versionIn(calibration);
    bias->setImageType(QStringLiteral("MasterBias"));
    auto otherBias = versionIn(lights);
    otherBias->setImageType(QStringLiteral("masterbias"));
    auto loose = versionIn(nullptr);
    loose->setImageType(QStringLiteral("Máster Bias frame"));
    versionIn(lights)->setImageType(QStringLiteral("Light"));
    ASSERT_TRUE(m_context->save());

    auto names = [&](const graph::PredicatePtr& p) {
        std::set<QString> types;
        for (const auto& v : contextops::fetchObjectsForEntity<MOVersion>(m_context, p))
            types.insert(v->imageType());
        return types;
    };
    // Case is ignored, but the text has to appear in one piece: "Máster Bias frame" has a space in
    // the middle and is left out.
    EXPECT_EQ(names(MOFolder::imageTypePredicate(QStringLiteral("masterBIAS"))),
              (std::set<QString>{"MasterBias", "masterbias"}));
    // The second argument excludes versions in the album with that subtype. "MasterBias" lies in
    // Calibration, subtype 14, and drops out, while the version in no album is kept. Accents are
    // ignored too, so "master" finds "Máster".
    EXPECT_EQ(names(MOFolder::imageTypePredicate(QStringLiteral("master"), 14)),
              (std::set<QString>{"masterbias", "Máster Bias frame"}));
    EXPECT_EQ(names(MOFolder::imageTypePredicate(QStringLiteral("bias"))),
              (std::set<QString>{"MasterBias", "masterbias", "Máster Bias frame"}));
}

} // namespace
} // namespace nl::test
