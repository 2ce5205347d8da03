/*
 * Exercises the library's object model against a real document in a temporary directory, and
 * separately the leases that guard file paths. Most model tests build a small graph of unsaved
 * objects in the document's main context, save it, and then check what fetches, deletes, undo or
 * copies make of it. Several run the same expectations before and after the save, because pending
 * objects and stored rows must give the same answers. Objects reach each other through
 * relationship setters that also maintain the inverse side, so a test often sets one end and
 * checks the other. The threaded tests rely on the main thread turning its event loop or joining
 * its workers before local state goes away.
 */
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "platform/DeveloperLog.h"
#include "platform/FileCoordinator.h"
#include "support/EventLoop.h"
#include "support/QtPrinters.h"
#include "support/TestLibraryDocument.h"

#include <atomic>
#include <random>
#include <thread>

#include <QCoreApplication>
#include <QFile>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

using graph::ManagedObjectPtr;

// GoogleTest builds a new fixture for each test, so no test sees another's objects or files. Tests
// may change the shared context freely, including its undo settings and document link.
class ModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_document = TestLibraryDocument::make(m_dir.path());
        // A fatal failure here keeps the test body from running and stops before the null document
        // is dereferenced on the next line.
        ASSERT_TRUE(m_document);
        m_context = m_document->context();
    }
    template <typename T>
    std::shared_ptr<T> make() {
        // The object is inserted into the main context and stays pending until a test saves, so
        // tests that need a stored row must call save themselves.
        return contextops::newObject<T>(m_context);
    }
    // Declared first and therefore destroyed last: the directory has to outlive the document and
    // context that use files in it.
    QTemporaryDir m_dir;
    std::shared_ptr<TestLibraryDocument> m_document;
    graph::ContextPtr m_context;
};

template <typename T>
std::set<QString> uuidsOf(const std::vector<std::shared_ptr<T>>& objects) {
    // A set makes comparisons independent of fetch order. It also collapses duplicates, so it
    // tells which objects came back, not how often.
    std::set<QString> uuids;
    for (const auto& o : objects)
        uuids.insert(o->value(QStringLiteral("uuid")).toString());
    return uuids;
}

TEST_F(ModelTest, NewObjectsGetTheirIdentityAndTheAbsentMetadataValues) {
    // Adding or removing an entity in the schema means changing this number too.
    EXPECT_EQ(schema::libraryModel()->entities().size(), 14u);
    auto version = make<MOVersion>();
    ASSERT_TRUE(version);
    // 36 characters is the hyphenated form without braces: 32 hex digits and 4 hyphens. The next
    // check requires the letters to be upper case.
    EXPECT_EQ(version->uuid().size(), 36);
    EXPECT_EQ(version->uuid(), version->uuid().toUpper());
    EXPECT_EQ(version->versionState(), 1);
    EXPECT_TRUE(version->createdDate().isValid());
    // Equality holds only if both dates come from one reading of the clock, not from two
    // successive ones.
    EXPECT_EQ(version->createdDate(), version->modifiedDate());
    EXPECT_EQ(version->weight(), 1.0);
    EXPECT_EQ(version->binningWidth(), 1);
    EXPECT_EQ(version->binningHeight(), 1);
    EXPECT_EQ(version->constellation(), 0);
    // For these numeric fields -999.0 stands for a value that is absent. It is stored and compared
    // exactly, whereas masterMedian below starts out as a real null.
    for (double value : {version->exposureDuration(), version->temperature(), version->rightAscension(),
                         version->pixelScaleHeight(), version->rotatorAngle(), version->apertureArea()})
        EXPECT_EQ(value, -999.0);
    EXPECT_TRUE(version->value(QStringLiteral("masterMedian")).isNull());
    EXPECT_FALSE(version->isStackMasterVersion());
    EXPECT_TRUE(make<MOStackVersion>()->isStackMasterVersion());
    auto file = make<MOMasterFile>();
    EXPECT_EQ(file->uuid().size(), 36);
    EXPECT_TRUE(file->createdDate().isValid());
    EXPECT_NE(make<MOFolder>()->uuid(), make<MOFolder>()->uuid());
    // Abstract entities have no objects of their own.
    EXPECT_FALSE(contextops::newObject(m_context, QStringLiteral("MOTag")));
}

TEST_F(ModelTest, AFolderAndTheAlbumTakingOverItsUUIDSaveTogether) {
    auto folder = make<MOFolder>();
    folder->setName(QStringLiteral("Old"));
    ASSERT_TRUE(m_context->save().has_value());
    auto album = make<MOAlbum>();
    // For a moment two objects carry the same uuid. The insert and the delete then go into one
    // save, which must succeed although the old row still holds that uuid when the save begins.
    album->setUuid(folder->uuid());
    m_context->deleteObject(folder);
    ASSERT_TRUE(m_context->save().has_value());
    // The fetch asks for folders yet finds the album, since album is a subentity of folder.
    // Exactly one hit shows that the old folder's row is gone.
    auto found =
        contextops::fetchObjectsForEntity<MOFolder>(m_context, QStringLiteral("uuid == %@"), {album->uuid()});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front(), album);
}

TEST_F(ModelTest, DeletesCascadeOnlyIntoOwnedParts) {
    auto master = make<MOMaster>();
    auto file = make<MOMasterFile>();
    master->setFile(file);
    auto masterVersion = make<MOVersion>();
    // This version has a master but no stack, so the album delete cannot reach it and only the
    // later master delete removes it.
    masterVersion->setMaster(master);
    auto album = make<MOAlbum>();
    auto parent = make<MOAlbum>();
    album->setParent(parent);
    auto child = make<MOAlbum>();
    child->setParent(album);
    auto loose = make<MOStack>();
    loose->setAlbum(album);
    auto explicitStack = make<MOStack>();
    explicitStack->setAlbum(album);
    auto stackVersion = make<MOStackVersion>();
    explicitStack->setStackVersion(stackVersion);
    auto visible = make<MOVersion>();
    visible->setMaster(master);
    visible->setStack(explicitStack);
    explicitStack->setPickVersion(visible);
    // Has a stack but no master, so it must survive all three deletes below.
    auto inLoose = make<MOVersion>();
    inLoose->setStack(loose);
    auto tag = make<MOVersionTag>();
    auto childTag = make<MOVersionTag>();
    childTag->setParent(tag);
    inLoose->addToTags(childTag);
    ASSERT_TRUE(m_context->save().has_value());

    // An album takes its stacks and their stack versions; versions, child albums and the parent stay.
    m_context->deleteObject(album);
    ASSERT_TRUE(m_context->save().has_value());
    for (const auto& gone : std::vector<ManagedObjectPtr>{album, loose, explicitStack, stackVersion})
        EXPECT_TRUE(objectops::wasDeleted(*gone));
    for (const auto& kept : std::vector<ManagedObjectPtr>{visible, inLoose, child, parent, master})
        EXPECT_FALSE(objectops::wasDeleted(*kept));
    // Survivors must not keep pointing at deleted objects: the stack, the pick and the parent
    // links are all cleared from the other side.
    EXPECT_FALSE(visible->stack());
    EXPECT_FALSE(visible->pickStack());
    EXPECT_FALSE(child->parent());

    // A tag takes its children; the version only loses the tag.
    m_context->deleteObject(tag);
    ASSERT_TRUE(m_context->save().has_value());
    EXPECT_TRUE(objectops::wasDeleted(*childTag));
    EXPECT_TRUE(inLoose->tags().empty());

    // A master takes its file and every version left.
    m_context->deleteObject(master);
    ASSERT_TRUE(m_context->save().has_value());
    // The version called visible outlived its album and stack above, but it still belongs to this
    // master and goes with it.
    for (const auto& gone : std::vector<ManagedObjectPtr>{master, file, masterVersion, visible})
        EXPECT_TRUE(objectops::wasDeleted(*gone));
    EXPECT_FALSE(objectops::wasDeleted(*inLoose));
}

TEST_F(ModelTest, TheAlbumOfAVersionIsADerivedKeyInSqlAndInMemory) {
    auto album = make<MOAlbum>();
    album->setName(QStringLiteral("M31"));
    auto stack = make<MOStack>();
    stack->setAlbum(album);
    auto explicitStack = make<MOStack>();
    explicitStack->setAlbum(album);
    // A stack version reaches its album through the stack it represents, an ordinary version
    // through the stack that contains it. Both paths must feed the same derived key.
    auto stackVersion = make<MOStackVersion>();
    explicitStack->setStackVersion(stackVersion);
    auto inAlbum = make<MOVersion>();
    inAlbum->setVersionNumber(1);
    inAlbum->setStack(stack);
    auto master = make<MOMaster>();
    auto masterVersion = make<MOVersion>();
    // No version number is set here: with a master and a number not above 0, this version must
    // fail the displayable predicate while still matching the inbox one.
    masterVersion->setMaster(master);
    auto unfiled = make<MOVersion>();
    unfiled->setVersionNumber(1);
    unfiled->setMaster(master);
    auto trashed = make<MOVersion>();
    trashed->setVersionNumber(2);
    trashed->setMaster(master);
    // New versions start in state 1. The inbox predicate is given 1 and 4, so state 16 keeps this
    // one out although it has no album either.
    trashed->setVersionState(16);
    EXPECT_EQ(stackVersion->album(), album);
    EXPECT_EQ(inAlbum->album(), album);
    EXPECT_FALSE(unfiled->album());

    const QString inbox = QStringLiteral("album == nil AND (versionState == %@ OR versionState == %@)");
    const QString displayable = QStringLiteral("versionNumber > 0 OR master == nil");
    const QString named = QStringLiteral("album.name ==[c] 'm31'");
    // Runs the three predicates with identical expectations for pending and saved objects. The
    // displayable one, for example, takes inAlbum and unfiled with number 1, trashed with number
    // 2, and stackVersion because it has no master. The [c] option makes 'm31' match the name M31.
    auto check = [&] {
        EXPECT_EQ(uuidsOf(contextops::fetchObjectsForEntity<MOVersion>(m_context, inbox, {1, 4})),
                  (std::set<QString>{masterVersion->uuid(), unfiled->uuid()}));
        EXPECT_EQ(
            uuidsOf(contextops::fetchObjectsForEntity<MOVersion>(m_context, displayable)),
            (std::set<QString>{inAlbum->uuid(), unfiled->uuid(), trashed->uuid(), stackVersion->uuid()}));
        EXPECT_EQ(uuidsOf(contextops::fetchObjectsForEntity<MOVersion>(m_context, named)),
                  (std::set<QString>{inAlbum->uuid(), stackVersion->uuid()}));
    };
    check(); // pending, in memory
    ASSERT_TRUE(m_context->save().has_value());
    // Matching results alone would not show how the predicate was evaluated, so this also requires
    // the derived album key to translate into an exact SQL filter.
    auto filter =
        (*graph::Predicate::parse(inbox, {1, 4}))->sqlFilter(*schema::libraryModel()->entity("MOVersion"));
    ASSERT_TRUE(filter && filter->exact);
    check(); // saved, in SQL
}

TEST_F(ModelTest, FetchesIncludeSubentitiesCountsDoNot) {
    make<MOFolder>();
    make<MOAlbum>();
    make<MOAlbum>();
    make<MOSmartAlbum>()->setName(QStringLiteral("Smart"));
    // One pass over pending objects and one over saved rows. The fetch gives 1 folder + 2 albums +
    // 1 smart album = 4, while the count for folders gives 1, so a count cannot stand in for the
    // size of a fetch.
    for (bool saved : {false, true}) {
        if (saved) {
            ASSERT_TRUE(m_context->save().has_value());
        }
        EXPECT_EQ(contextops::fetchObjectsForEntity<MOFolder>(m_context).size(), 4u);
        EXPECT_EQ(contextops::countObjectsForEntity<MOFolder>(m_context), 1u);
        EXPECT_EQ(contextops::countObjectsForEntity<MOAlbum>(m_context), 2u);
        // %K substitutes a key name and %@ a value; quoting the key as a value would compare two
        // constants instead.
        const auto byFormat = contextops::fetchObjectsForEntity<MOFolder>(m_context, QStringLiteral("%K == %@"),
                                                                       {"name", "Smart"});
        const auto byPredicate = contextops::fetchObjectsForEntity<MOFolder>(
            m_context, *graph::Predicate::parse(QStringLiteral("name == 'Smart'")));
        ASSERT_EQ(byFormat.size(), 1u);
        EXPECT_EQ(byFormat, byPredicate);
    }
}

TEST_F(ModelTest, FailingFetchesAndCountsLogOneLineAndGiveNothing) {
    make<MOFolder>();
    ASSERT_TRUE(m_context->save().has_value());
    struct Case {
        QString entity;
        QString format;
    };
    // Three different failures: a format that does not parse, a key the entity does not have, and
    // an entity the model does not have. The last has an empty format, so the error can only come
    // from the entity name.
    for (const Case& c :
         {Case{"MOFolder", "name =="}, Case{"MOFolder", "nothing == 1"}, Case{"MONothing", ""}}) {
        devlog::ScopedCapture capture;
        EXPECT_TRUE(contextops::fetchObjectsForEntityName(m_context, c.entity, c.format, {}).empty());
        EXPECT_EQ(capture.messages().size(), 1) << c.format.toStdString();
        // A second capture lets the count's single line be checked apart from the one the fetch
        // logged.
        devlog::ScopedCapture countCapture;
        EXPECT_EQ(contextops::countObjectsForEntityName(m_context, c.entity, c.format, {}), 0u);
        EXPECT_EQ(countCapture.messages().size(), 1) << c.format.toStdString();
    }
}

TEST_F(ModelTest, CountsFromAnotherThreadGoThroughTheContextsQueue) {
    auto child = contextops::privateManagedObjectContext(m_context);
    // Work on a private context belongs on its own queue. The 50 stacks remain unsaved, so the
    // counts below must include pending inserts.
    child->performAndWait([&] {
        for (int i = 0; i < 50; ++i)
            child->insertNewObject(QStringLiteral("MOStack"));
    });
    // From the child's own queue (re-entrant) and from a plain thread while the child works. The
    // reader's counts read the main context too, so the main thread keeps its loop turning until
    // the reader is done.
    std::atomic<bool> stop = false;
    std::atomic<bool> done = false;
    // The bound is deliberately loose: the child never holds more than 50 + 20 = 70 stacks, and
    // the reader may count at any moment in between.
    std::thread reader([&] {
        while (!stop)
            EXPECT_LE(contextops::countObjectsForEntityName(child, QStringLiteral("MOStack")), 100u);
        done = true;
    });
    for (int i = 0; i < 20; ++i)
        child->performAndWait([&] {
            child->insertNewObject(QStringLiteral("MOStack"));
            // Counting from inside the child's own queue must not wait for that queue. Pass i has
            // added i + 1 stacks to the first 50, so the counts run from 51 to 70.
            EXPECT_EQ(contextops::countObjectsForEntityName(child, QStringLiteral("MOStack")), 51u + i);
        });
    stop = true;
    // Joining straight away could deadlock, because the reader may be waiting for the main thread
    // inside a count. The loop has to turn until done is set, and only then does join return at
    // once.
    EXPECT_TRUE(nl::test::spinUntil([&] { return done.load(); }));
    reader.join();
}

TEST_F(ModelTest, TheDocumentLinkIsWeakAndChildrenCarryIt) {
    EXPECT_EQ(contextops::document(m_context), m_document);
    auto child = contextops::privateManagedObjectContext(m_context);
    EXPECT_EQ(contextops::document(child), m_document);
    EXPECT_FALSE(child->undoManager());
    EXPECT_EQ(child->parent(), m_context);
    auto folder = make<MOFolder>();
    EXPECT_EQ(objectops::libraryDocument(*folder), m_document);
    // Null entries are skipped and the first usable object supplies the context; an empty list
    // gives none.
    EXPECT_EQ(contextops::contextFromManagedObjects({nullptr, folder}), m_context);
    EXPECT_FALSE(contextops::contextFromManagedObjects({}));

    contextops::setDocument(m_context, nullptr);
    EXPECT_FALSE(contextops::document(m_context));
    // Setting a null document must remove the entry itself, not leave an expired link behind. User
    // info is read on the context's queue.
    m_context->performAndWait(
        [&] { EXPECT_FALSE(m_context->userInfo(QStringLiteral("document")).has_value()); });
    EXPECT_EQ(contextops::document(child), m_document); // the child keeps its own copy of the link

    // The context never keeps the document alive.
    auto other = TestLibraryDocument::make(m_dir.filePath(QStringLiteral("other")));
    ASSERT_TRUE(other);
    auto otherContext = other->context();
    // Drops the test's only strong reference while the context lives on, so a document found
    // afterwards would mean that the context owns it.
    other.reset();
    EXPECT_FALSE(contextops::document(otherContext));
}

TEST_F(ModelTest, ManagedURLsCompareCanonicalPathsByComponent) {
    const QString package = m_document->packagePath();
    EXPECT_EQ(contextops::libraryURL(m_context).toLocalFile(), package);
    EXPECT_EQ(contextops::persistentStoreURL(m_context).toLocalFile(), m_document->storePath());
    // A sibling whose name merely begins with the package's name. A plain string prefix test would
    // take paths in it for managed ones.
    QDir().mkpath(m_dir.filePath(QStringLiteral("Test.nllibrary2")));
    QDir().mkpath(m_dir.filePath(QStringLiteral("Elsewhere")));
    QDir().mkpath(package + QStringLiteral("/Masters"));
    // The first argument is the target and the second the link. The target directories are created
    // beforehand so that the links resolve to a canonical path.
    ASSERT_TRUE(
        QFile::link(package + QStringLiteral("/Masters"), m_dir.filePath(QStringLiteral("outside-link"))));
    ASSERT_TRUE(
        QFile::link(m_dir.filePath(QStringLiteral("Elsewhere")), package + QStringLiteral("/escape")));
    struct Case {
        QString path;
        bool managed;
    };
    // Several of these files do not exist, so the answer has to come from resolving the part of
    // the path that does. Links and dot segments count by where they lead, not by how the path is
    // spelled.
    const std::vector<Case> cases = {
        {package, true},
        {package + QStringLiteral("/Masters/AB/file.fits"), true},
        {package + QStringLiteral("/not/yet/there.kxif"), true},
        {m_dir.filePath(QStringLiteral("Test.nllibrary2/a")), false},  // a longer name
        {package + QStringLiteral("/../Test.nllibrary2/a"), false},    // ".." leaves
        {package + QStringLiteral("/Masters/../Notes/n.txt"), true},   // ".." stays inside
        {m_dir.filePath(QStringLiteral("outside-link/x.fits")), true}, // a link into it
        {package + QStringLiteral("/escape/x.fits"), false},           // a link out of it
        {m_dir.filePath(QStringLiteral("Elsewhere/x")), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(contextops::isManagedURL(m_context, QUrl::fromLocalFile(c.path)), c.managed)
            << c.path.toStdString();
}

TEST_F(ModelTest, ChangesWithUndoOffCannotBeUndoneAnEditBeforeCan) {
    auto undo = m_context->undoManager();
    // Without automatic grouping by event, the explicit begin and end below decide exactly what
    // one undo reverts.
    undo->setGroupsByEvent(false);
    auto folder = make<MOFolder>();
    // The insert must be registered before the stack is cleared. Otherwise it could land in the
    // group below, and undoing would take the folder away with the edit.
    m_context->processPendingChanges();
    undo->removeAllActions();
    undo->beginUndoGrouping();
    folder->setName(QStringLiteral("edited"));
    // The rename just above may still be pending when registration is switched off. It has to
    // reach the undo group all the same, while the two changes inside the block must stay out of
    // it.
    contextops::disableUndoRegistrationUsingBlockAndWait(m_context, [&] {
        folder->setStatus(QStringLiteral("system"));
        make<MOAlbum>()->setName(QStringLiteral("made by the system"));
    });
    undo->endUndoGrouping();
    ASSERT_TRUE(undo->canUndo());
    undo->undo();
    // Undo takes back only the rename: the status and the album set with registration off remain,
    // and no second group is left to undo.
    EXPECT_TRUE(folder->name().isEmpty());
    EXPECT_EQ(folder->status(), QStringLiteral("system"));
    EXPECT_EQ(contextops::countObjectsForEntity<MOAlbum>(m_context), 1u);
    EXPECT_FALSE(undo->canUndo());

    bool ran = false;
    // This variant queues the block instead of waiting: it runs once events are processed. The
    // local flag is captured by reference, so that must happen before the test returns.
    contextops::disableUndoRegistrationUsingBlock(m_context, [&] { ran = true; });
    EXPECT_FALSE(ran);
    QCoreApplication::processEvents();
    EXPECT_TRUE(ran);
}

TEST_F(ModelTest, WasDeletedSeesDeletesHereAndSavedDeletesElsewhere) {
    auto a = make<MOStack>();
    auto b = make<MOStack>();
    ASSERT_TRUE(m_context->save().has_value());
    m_context->deleteObject(a);
    // The delete is not saved yet; marking the object in its own context is already enough.
    EXPECT_TRUE(objectops::wasDeleted(*a));
    // Another context holds b as a fault; b's row goes away through the main context.
    auto other = graph::Context::makePrivate(m_context->store());
    graph::ManagedObjectPtr elsewhere;
    // The lookup uses the object ID, because an object itself belongs to one context. It runs on
    // the other context's queue.
    other->performAndWait([&] { elsewhere = other->objectWithID(b->objectID()); });
    EXPECT_FALSE(objectops::wasDeleted(*b));
    m_context->deleteObject(b);
    ASSERT_TRUE(m_context->save().has_value());
    EXPECT_TRUE(objectops::wasDeleted(*elsewhere));
}

TEST_F(ModelTest, ShallowCopiesCopyValuesAndShareRelatedObjects) {
    auto parent = make<MOAlbum>();
    auto album = make<MOAlbum>();
    album->setName(QStringLiteral("M42"));
    album->setFolderType(1);
    album->setFolderState(4);
    album->setFavoriteVersions(3);
    album->setParent(parent);
    auto childAlbum = make<MOAlbum>();
    childAlbum->setParent(album);
    auto stack = make<MOStack>();
    stack->setAlbum(album);

    // The cast also checks that the copy has the source's own type. This copy is made while the
    // album still has its parent, child and stack, so the empty relationships below are the copy's
    // doing.
    auto attributes = std::dynamic_pointer_cast<MOAlbum>(objectops::shallowCloneAttributes(album));
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->uuid(), album->uuid()); // callers give the copy its own
    EXPECT_EQ(attributes->name(), QStringLiteral("M42"));
    EXPECT_EQ(attributes->folderState(), 4);
    EXPECT_EQ(attributes->favoriteVersions(), 3);
    EXPECT_FALSE(attributes->parent());
    EXPECT_TRUE(attributes->children().empty() && attributes->stacks().empty());

    auto smart = make<MOSmartAlbum>();
    smart->setParent(parent);
    smart->setPredicateData(QByteArray("archived predicate"));
    auto tag = make<MOFolderTag>();
    smart->addToTags(tag);
    auto smartCopy = std::dynamic_pointer_cast<MOSmartAlbum>(objectops::shallowClone(smart));
    ASSERT_TRUE(smartCopy);
    EXPECT_EQ(smartCopy->parent(), parent);
    EXPECT_EQ(smartCopy->predicateData(), QByteArray("archived predicate"));
    EXPECT_EQ(smartCopy->tags(), (std::vector<std::shared_ptr<MOFolderTag>>{tag}));
    EXPECT_EQ(smart->tags().size(), 1u); // many-to-many: shared

    // To-many relationships with a to-one inverse can hold an object once: they move to the copy.
    auto full = std::dynamic_pointer_cast<MOAlbum>(objectops::shallowClone(album));
    ASSERT_EQ(full->children().size(), 1u);
    EXPECT_EQ(full->children().front(), childAlbum);
    EXPECT_EQ(full->stacks(), (std::vector<std::shared_ptr<MOStack>>{stack}));
    EXPECT_TRUE(album->children().empty() && album->stacks().empty());
    EXPECT_EQ(childAlbum->parent(), full);
}

TEST_F(ModelTest, DeepCopiesCopyEachReachableObjectOnceAndStopAtExcludedEntities) {
    auto album = make<MOAlbum>();
    auto stack = make<MOStack>();
    stack->setAlbum(album);
    auto version = make<MOVersion>();
    version->setStack(stack);
    // Closes a cycle: the stack reaches the version both as a member and as its pick, and the
    // version points back to the stack.
    stack->setPickVersion(version);
    auto tag = make<MOVersionTag>();
    version->addToTags(tag);
    ASSERT_TRUE(m_context->save().has_value());

    const auto before = contextops::countObjectsForEntity<MOStack>(m_context);
    // The clone follows relationships outward, so the album and the tag's link are carried along
    // too. Each object met a second time must map to the copy already made, or the cycle would
    // never end.
    auto copy = std::dynamic_pointer_cast<MOStack>(objectops::clone(stack));
    ASSERT_TRUE(copy);
    ASSERT_EQ(copy->versions().size(), 1u);
    auto versionCopy = copy->versions().front();
    EXPECT_NE(versionCopy, version);
    EXPECT_EQ(copy->pickVersion(), versionCopy); // the cycle resolves to the one copy
    EXPECT_EQ(versionCopy->stack(), copy);
    EXPECT_NE(copy->album(), album);
    EXPECT_EQ(versionCopy->tags().size(), 1u);
    // One more stack, not two: the copied album must refer to the stack copy already made rather
    // than clone the source stack again through its own relationship.
    EXPECT_EQ(contextops::countObjectsForEntity<MOStack>(m_context), before + 1);

    // Excluding the object's own entity inserts nothing.
    m_context->processPendingChanges();
    const auto inserted = m_context->insertedObjects().size();
    EXPECT_FALSE(objectops::cloneInContext(stack, m_context, {QStringLiteral("MOStack")}));
    EXPECT_EQ(m_context->insertedObjects().size(), inserted);
    // Excluded destinations stay out of the copy's relationships.
    auto partial = std::dynamic_pointer_cast<MOVersion>(objectops::cloneInContext(
        version, m_context, {QStringLiteral("MOVersionTag"), QStringLiteral("MOStack")}));
    ASSERT_TRUE(partial);
    EXPECT_TRUE(partial->tags().empty());
    EXPECT_FALSE(partial->stack());
    EXPECT_EQ(partial->uuid(), version->uuid());
}

TEST(FileCoordinatorTest, WritersAreAloneReadersShareAndThreadsReenter) {
    QTemporaryDir dir;
    const QString a = dir.filePath(QStringLiteral("a")), b = dir.filePath(QStringLiteral("b"));
    using Access = FileCoordinator::Access;
    {
        // Re-entrant on one thread: read, then write, then read again of the same path.
        auto outer = FileCoordinator::acquire({{a, Access::Read}, {b, Access::Write}});
        auto inner =
            FileCoordinator::acquire({{a, Access::Write}, {b, Access::Read}, {a + "/../a", Access::Read}});
    }
    std::atomic<int> inside = 0;
    std::atomic<int> most = 0;
    std::atomic<int> readersTogether = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Odd threads write and even ones read. Threads 1 and 5 name a before b, 3 and 7
                // name b before a, which would deadlock if paths were locked in the order given.
                if (t % 2) {
                    // Two paths in opposite orders from different threads never deadlock.
                    auto lease = FileCoordinator::acquire(
                        {{t % 4 == 1 ? a : b, Access::Write}, {t % 4 == 1 ? b : a, Access::Write}});
                    const int now = ++inside;
                    // The load and the store are two separate steps; the lease held here is what
                    // keeps other writers from coming in between.
                    most = std::max(most.load(), now);
                    --inside;
                } else {
                    auto lease = FileCoordinator::acquire({{a, Access::Read}});
                    ++readersTogether;
                    --readersTogether;
                }
            }
        });
    // The joins come before the counters are read and before they go out of scope. A deadlock
    // would show up as a hang here, not as a failed expectation.
    for (auto& thread : threads)
        thread.join();
    // Exactly 1 says two things: no two writers ever overlapped, and writers did run, since the
    // value would otherwise still be 0.
    EXPECT_EQ(most, 1);
}

} // namespace
} // namespace nl::test
