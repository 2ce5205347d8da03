// A library store written by an earlier build of the program (tests/data/model/library-v1) must
// open unchanged and read back every value and link it was written with.
//
// The fixture holds one object of every concrete entity, each attribute set to a value derived
// from its entity and name (below), and every relationship set. It was made by the disabled test
// WriteFixture; regenerating it with a newer build defeats its purpose.

#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "platform/graph/Context.h"
#include "platform/graph/Predicate.h"
#include "platform/graph/Store.h"
#include "support/QtPrinters.h"
#include "support/TestPaths.h"

#include <set>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

using graph::AttributeType;

const QString fixtureDir = NL_TEST_PATH(NL_TEST_DATA_DIR, "/model/library-v1");

// The value written into an attribute: distinct per entity and attribute, never the default.
QVariant fixtureValue(const QString& entity, const graph::AttributeDescription& attribute) {
    // n starts at 1 because attribute indexes start at 0, so an integer attribute at index 0 gets
    // 101, 70001 or 5000000001 depending on its width.
    const int n = attribute.index + 1;
    switch (attribute.type) {
    case AttributeType::Boolean:
        return true;
    case AttributeType::Integer16:
        return qint64(100 + n);
    case AttributeType::Integer32:
        // The base lies above the 16-bit range, as the one for Integer64 lies above the 32-bit
        // range, so a value stored or read in too narrow a type comes back changed.
        return qint64(70000 + n);
    case AttributeType::Integer64:
        return qint64(5000000000LL + n);
    case AttributeType::Double:
        // An eighth has an exact binary form, so the value read back can be compared with plain
        // equality.
        return double(n) + 0.125;
    case AttributeType::String:
        return QString(entity + QLatin1Char('.') + attribute.name);
    case AttributeType::Date:
        // The step of 1001 ms gives each date its own second and a millisecond part: n = 2 adds
        // 2002 ms. A store that dropped the milliseconds would fail the comparison.
        return QDateTime::fromMSecsSinceEpoch(1700000000000LL + n * 1001, Qt::UTC);
    case AttributeType::Binary:
        return QByteArray("bytes of " + attribute.name.toUtf8());
    }
    // An attribute type not handled above yields an invalid QVariant.
    return {};
}

// The objects of the fixture by entity name; "MOVersion" and "MOStack" twice (master version and
// visible version; implicit and explicit stack), told apart by their names and pick links.
const QStringList concreteEntities = {
    QStringLiteral("MOMasterFile"), QStringLiteral("MOAttachmentFile"), QStringLiteral("MOMaster"),
    QStringLiteral("MOSourceFolder"), QStringLiteral("MOFolder"),       QStringLiteral("MOAlbum"),
    QStringLiteral("MOSmartAlbum"),   QStringLiteral("MOFolderTag"),    QStringLiteral("MOVersionTag"),
    QStringLiteral("MOVersion"),      QStringLiteral("MOStackVersion"), QStringLiteral("MOStack")};

struct Library {
    std::shared_ptr<graph::Store> store;
    graph::ContextPtr context;
};

// Opens or creates the store at the path with this build's model and puts a main context on it. A
// failure to open is passed on as the error, and no context is made then.
Expected<Library> openLibrary(const QString& path) {
    auto store = graph::Store::open(path, schema::libraryModel());
    if (!store)
        return std::unexpected(store.error());
    return Library{*store, graph::Context::makeMain(*store)};
}

TEST(StoredLibraryTest, DISABLED_WriteFixture) {
    QDir().mkpath(fixtureDir);
    const QString path = fixtureDir + QStringLiteral("/persistentStore");
    // An existing store would be opened and given a second set of objects, so the old file goes
    // first.
    QFile::remove(path);
    auto library = openLibrary(path);
    ASSERT_TRUE(library) << library.error().localizedDescription().toStdString();
    auto& context = library->context;
    std::map<QString, graph::ManagedObjectPtr> objects;
    for (const QString& entity : concreteEntities) {
        auto object = context->insertNewObject(entity);
        // Values are written by attribute index here, while the reading test fetches them by name.
        for (const auto* attribute : object->entity()->attributes())
            object->setValue(attribute->index, fixtureValue(entity, *attribute));
        objects[entity] = object;
    }
    // These two get few attributes; the rest keep what a new object starts with. Their uuids,
    // "visible" and "explicit", are what the reading test uses to find them and to tell them from
    // the fully filled MOVersion and MOStack.
    auto visible = context->insertNewObject(QStringLiteral("MOVersion"));
    auto explicitStack = context->insertNewObject(QStringLiteral("MOStack"));
    visible->setValue(QStringLiteral("uuid"), QStringLiteral("visible"));
    visible->setValue(QStringLiteral("versionNumber"), 1);
    explicitStack->setValue(QStringLiteral("uuid"), QStringLiteral("explicit"));

    // at() throws for a name that is not in concreteEntities, so a misspelt entity cannot slip a
    // null object into a link.
    auto o = [&](const char* entity) { return objects.at(QString::fromLatin1(entity)); };
    // Each link is set from one side. The reading test often asks from the other side, for example
    // MOMaster gets its versions here and visible->master() is checked there.
    o("MOMasterFile")->setObject(QStringLiteral("master"), o("MOMaster"));
    o("MOMaster")->setObject(QStringLiteral("sourceFolder"), o("MOSourceFolder"));
    o("MOMaster")->addObject(QStringLiteral("versions"), o("MOVersion"));
    o("MOMaster")->addObject(QStringLiteral("versions"), visible);
    o("MOAttachmentFile")->addObject(QStringLiteral("folders"), o("MOAlbum"));
    o("MOAttachmentFile")->addObject(QStringLiteral("versions"), visible);
    o("MOAlbum")->setObject(QStringLiteral("parent"), o("MOFolder"));
    o("MOSmartAlbum")->setObject(QStringLiteral("parent"), o("MOFolder"));
    o("MOFolderTag")->addObject(QStringLiteral("folders"), o("MOSmartAlbum"));
    o("MOVersionTag")->addObject(QStringLiteral("versions"), visible);
    o("MOStack")->setObject(QStringLiteral("album"), o("MOAlbum"));
    // The visible version is a member of this stack and the pick of the explicit one, so stack()
    // and pickStack() must give different objects when read back.
    o("MOStack")->addObject(QStringLiteral("versions"), visible);
    explicitStack->setObject(QStringLiteral("album"), o("MOAlbum"));
    explicitStack->setObject(QStringLiteral("stackVersion"), o("MOStackVersion"));
    explicitStack->setObject(QStringLiteral("pickVersion"), visible);
    ASSERT_TRUE(context->save());
    // The store is closed before its -shm side file is removed, since that is shared memory SQLite
    // uses while a database in WAL mode is open. The reading test copies persistentStore alone, so
    // that file has to hold everything.
    library->store->close();
    QFile::remove(path + QStringLiteral("-shm"));
}

TEST(StoredLibraryTest, ALibraryWrittenByAnEarlierBuildOpensAndReadsBackEqual) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("persistentStore"));
    ASSERT_TRUE(QFile::copy(fixtureDir + QStringLiteral("/persistentStore"), path));
    // QFile::copy carries the permissions over, so a read-only fixture would give a read-only
    // copy, and opening has to write the new indexes into it. Working on a copy also keeps the
    // fixture as it was.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);

    // The stored schema keeps its rows as this build does; only indexes may have come since
    // (opening adds them and moves no value).
    auto metadata = graph::Store::readMetadata(path);
    // The metadata must be read before openLibrary runs, because opening replaces the stored
    // description with the one of this build, as the check near the end shows.
    ASSERT_TRUE(metadata) << metadata.error().localizedDescription().toStdString();
    EXPECT_EQ(metadata->modelVersion, schema::libraryModelVersion);
    auto stored = graph::Model::fromDescription(QJsonDocument::fromJson(metadata->modelDescription).object());
    ASSERT_TRUE(stored) << stored.error().localizedDescription().toStdString();
    EXPECT_EQ((*stored)->descriptionJson(false), schema::libraryModel()->descriptionJson(false));

    auto library = openLibrary(path);
    ASSERT_TRUE(library) << library.error().localizedDescription().toStdString();
    const auto& context = library->context;
    std::map<QString, graph::ManagedObjectPtr> objects;
    for (const QString& entity : concreteEntities) {
        SCOPED_TRACE(entity.toStdString());
        graph::ManagedObjectPtr object;
        // A fetch by entity name also returns objects of derived entities, hence the comparison of
        // the exact name. The two uuid conditions leave out the extra version and stack, so what
        // remains is the object filled by fixtureValue.
        for (const auto& candidate : contextops::fetchObjectsForEntityName(context, entity))
            if (candidate->entity()->name() == entity &&
                candidate->value(QStringLiteral("uuid")) != QVariant(QStringLiteral("visible")) &&
                candidate->value(QStringLiteral("uuid")) != QVariant(QStringLiteral("explicit")))
                object = candidate;
        ASSERT_TRUE(object);
        // The expected value is computed from this build's attribute index. If an attribute's
        // index changed, its expected number would no longer match the one in the fixture, even if
        // the name stayed.
        for (const auto* attribute : object->entity()->attributes())
            EXPECT_EQ(object->value(attribute->name), fixtureValue(entity, *attribute))
                << attribute->name.toStdString();
        objects[entity] = object;
    }
    auto version = std::dynamic_pointer_cast<MOVersion>(objects.at(QStringLiteral("MOVersion")));
    auto visible = MOVersion::versionWithUUID(QStringLiteral("visible"), context);
    auto explicitStack = MOStack::stackWithUUID(QStringLiteral("explicit"), context);
    auto implicitStack = std::dynamic_pointer_cast<MOStack>(objects.at(QStringLiteral("MOStack")));
    auto master = std::dynamic_pointer_cast<MOMaster>(objects.at(QStringLiteral("MOMaster")));
    auto album = std::dynamic_pointer_cast<MOAlbum>(objects.at(QStringLiteral("MOAlbum")));
    // The casts give null on a wrong class and the lookups may find nothing, so all six are
    // checked before any is dereferenced.
    ASSERT_TRUE(version && visible && explicitStack && implicitStack && master && album);

    // Typed reads of the same rows.
    EXPECT_EQ(version->versionNumber(), 70002);
    EXPECT_EQ(version->rightAscension(), fixtureValue(QStringLiteral("MOVersion"),
                                                      *version->entity()->attribute(QStringLiteral("rightAscension")))
                                             .toDouble());
    EXPECT_EQ(version->imageType(), QStringLiteral("MOVersion.imageType"));
    EXPECT_TRUE(version->locked());
    EXPECT_EQ(master->file(), objects.at(QStringLiteral("MOMasterFile")));
    EXPECT_EQ(master->sourceFolder(), objects.at(QStringLiteral("MOSourceFolder")));
    EXPECT_EQ(master->versions().size(), 2u);
    EXPECT_EQ(visible->master(), master);
    EXPECT_EQ(visible->stack(), implicitStack);
    EXPECT_EQ(visible->pickStack(), explicitStack);
    EXPECT_EQ(visible->tags().size(), 1u);
    EXPECT_EQ(visible->attachments().size(), 1u);
    // The fixture sets no link between the version and the album themselves; the answer has to
    // come by way of a stack, and both stacks are in this album.
    EXPECT_EQ(visible->album(), album);
    EXPECT_EQ(explicitStack->stackVersion(), objects.at(QStringLiteral("MOStackVersion")));
    EXPECT_EQ(explicitStack->album(), album);
    // This stack was written with neither a pickVersion nor a stackVersion, unlike the explicit
    // one.
    EXPECT_TRUE(implicitStack->isImplicit());
    EXPECT_EQ(album->stacks().size(), 2u);
    EXPECT_EQ(album->parent(), objects.at(QStringLiteral("MOFolder")));
    EXPECT_EQ(album->attachments().size(), 1u);
    auto smart = std::dynamic_pointer_cast<MOSmartAlbum>(objects.at(QStringLiteral("MOSmartAlbum")));
    ASSERT_TRUE(smart);
    EXPECT_EQ(smart->tags().size(), 1u);
    EXPECT_EQ(smart->predicateData(), QByteArray("bytes of predicateData"));
    auto file = std::dynamic_pointer_cast<MOMasterFile>(objects.at(QStringLiteral("MOMasterFile")));
    ASSERT_TRUE(file);
    // The same sum as fixtureValue makes for Integer64: the base plus index plus 1.
    EXPECT_EQ(file->fileSize(), 5000000000LL + 1 + file->entity()->attributeIndex(QStringLiteral("fileSize")));
    EXPECT_EQ(file->master(), master);

    // Opening added the indexes of this build (the versions' covering index among them); a fetch
    // the store answers from it finds the versions the predicate accepts in memory.
    auto opened = graph::Store::readMetadata(path);
    ASSERT_TRUE(opened) << opened.error().localizedDescription().toStdString();
    // This time the full description is compared, indexes included, where the check before opening
    // left them out.
    EXPECT_EQ(opened->modelDescription, schema::libraryModel()->descriptionJson());
    auto predicate =
        graph::Predicate::parse(QStringLiteral("versionState == %@ AND (versionNumber > 0 OR master == nil)"),
                                {version->value(MOVersion::Key::versionState.index)});
    ASSERT_TRUE(predicate);
    // The same predicate is applied in two ways: evaluated here on each version, and handed to the
    // fetch. Collecting uuids in sets makes the comparison independent of the order of results.
    std::set<QString> accepted, fetched;
    for (const auto& candidate : contextops::fetchObjectsForEntity<MOVersion>(context))
        if ((*predicate)->evaluate(*candidate))
            accepted.insert(candidate->uuid());
    for (const auto& found : contextops::fetchObjectsForEntity<MOVersion>(context, *predicate))
        fetched.insert(found->uuid());
    // Two empty sets would also be equal. The filled version must be accepted: the state compared
    // is its own, and its versionNumber 70002 is above 0.
    EXPECT_FALSE(accepted.empty());
    EXPECT_EQ(fetched, accepted);
}

} // namespace
} // namespace nl::test
