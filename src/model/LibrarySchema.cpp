/*
 * Builds the library's graph model from the entity declarations in LibrarySchema.h and supplies
 * insertion defaults, relationship accessors and computed version keys. The relationship lists are
 * expanded three times with different macros: to define accessors, to fill the model and to check
 * the keys; the attribute lists serve the last two. libraryModel() ties this together: it makes
 * the model once, has the keys verified against it and hands the same object to every caller. Keys
 * address attributes by index, so the order of the declarations matters.
 */
#include "model/LibrarySchema.h"

#include "platform/DeveloperLog.h"
#include "platform/graph/Context.h"

#include <cassert>

#include <QUuid>

namespace nl {

using namespace graph;

QString MOObject::newUUIDString() {
    // QUuid writes lower-case digits. Upper-casing gives every generated identifier one form, 36
    // characters with hyphens, which matters wherever they are compared as plain strings.
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

void MOObject::awakeFromInsert() {
    // Every entity with an identity declares "uuid" (and "createdDate", where it has one) first.
    const auto& attributes = entity()->attributes();
    // Position and name are both tested. An entity that declares "uuid" anywhere but at index 0,
    // or "createdDate" anywhere but at index 1, gets no value for it from this hook and no error
    // either.
    if (!attributes.empty() && attributes[0]->name == QLatin1String("uuid"))
        setValue(0, newUUIDString());
    if (attributes.size() > 1 && attributes[1]->name == QLatin1String("createdDate"))
        setValue(1, QDateTime::currentDateTimeUtc());
}

void MOVersion::awakeFromInsert() {
    MOObject::awakeFromInsert();
    setVersionState(1);
    // One reading of the clock serves both dates, so a new version has exactly equal creation and
    // modification times. It also replaces any creation date the base hook set a moment earlier.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    setCreatedDate(now);
    setModifiedDate(now);
}

// Answers null for an album without an implicit stack. The scan stops at the first match, and
// stacks have no order, so the result is only determined while an album has at most one.
std::shared_ptr<MOStack> MOAlbum::implicitStack() const {
    for (const auto& s : stacks())
        if (s->isImplicit())
            return s;
    return nullptr;
}

// The relationship accessors of every entity, from its declaration.
#define NL_DEFINE_RELATIONSHIPS(Class) NL_RELATIONSHIPS_##Class(NL_SCHEMA_RELATIONSHIP_DEFINITIONS)
// The relationship lists do not pass the class to their callback macro, so NL_SCHEMA_CLASS has to
// name it during the expansion and be undefined before the next block. A new entity with
// relationship accessors needs a block of its own.
#define NL_SCHEMA_CLASS MOMasterFile
NL_DEFINE_RELATIONSHIPS(MOMasterFile)
#undef NL_SCHEMA_CLASS
#define NL_SCHEMA_CLASS MOAttachmentFile
NL_DEFINE_RELATIONSHIPS(MOAttachmentFile)
#undef NL_SCHEMA_CLASS
#define NL_SCHEMA_CLASS MOMaster
NL_DEFINE_RELATIONSHIPS(MOMaster)
#undef NL_SCHEMA_CLASS
#define NL_SCHEMA_CLASS MOSourceFolder
NL_DEFINE_RELATIONSHIPS(MOSourceFolder)
#undef NL_SCHEMA_CLASS
#define NL_SCHEMA_CLASS MOFolder
NL_DEFINE_RELATIONSHIPS(MOFolder)
#undef NL_SCHEMA_CLASS
#define NL_SCHEMA_CLASS MOAlbum
NL_DEFINE_RELATIONSHIPS(MOAlbum)
#undef NL_SCHEMA_CLASS
#define NL_SCHEMA_CLASS MOTag
NL_DEFINE_RELATIONSHIPS(MOTag)
#undef NL_SCHEMA_CLASS
#define NL_SCHEMA_CLASS MOFolderTag
NL_DEFINE_RELATIONSHIPS(MOFolderTag)
#undef NL_SCHEMA_CLASS
#define NL_SCHEMA_CLASS MOVersionTag
NL_DEFINE_RELATIONSHIPS(MOVersionTag)
#undef NL_SCHEMA_CLASS
#define NL_SCHEMA_CLASS MOVersion
NL_DEFINE_RELATIONSHIPS(MOVersion)
#undef NL_SCHEMA_CLASS
#define NL_SCHEMA_CLASS MOStackVersion
NL_DEFINE_RELATIONSHIPS(MOStackVersion)
#undef NL_SCHEMA_CLASS
#define NL_SCHEMA_CLASS MOStack
NL_DEFINE_RELATIONSHIPS(MOStack)
#undef NL_SCHEMA_CLASS

namespace schema {

namespace {

// Derived keys of versions. In SQL the album is that of the stack, else of the version stack,
// through LEFT JOINs that "album" and "folderState" share.
QVariant albumOfVersion(const ManagedObject& object) {
    // An object that is not a version, or a version without an album, gives a null value, matching
    // the NULL of the SQL expression.
    const auto* version = dynamic_cast<const MOVersion*>(&object);
    const ObjectID album = version ? version->albumID() : ObjectID();
    return album ? QVariant::fromValue(album) : QVariant();
}

// Must agree with the SQL form COALESCE($album."folderState", 1). A version without an album and
// an album without a stored state both give 1; a stored 2 stays 2.
QVariant folderStateOfVersion(const ManagedObject& object) {
    const auto* version = dynamic_cast<const MOVersion*>(&object);
    auto album = version ? version->album() : nullptr;
    const QVariant state = album ? album->rawValue(MOFolder::Key::folderState) : QVariant();
    return state.isNull() ? QVariant(qint64(1)) : state;
}

QVariant isMatchOfVersion(const ManagedObject& object) {
    return !object.value(MOVersion::Key::wcs.index).isNull();
}

// Both joins go to MOStack, so each needs its own alias: a version row can refer to a stack
// through either column.
std::vector<DerivedKeyJoin> stackJoins() {
    return {
        {QStringLiteral("stack"), QStringLiteral("MOStack"), QStringLiteral("$stack.\"pk\" = $t.\"stack\"")},
        {QStringLiteral("versionStack"), QStringLiteral("MOStack"),
         QStringLiteral("$versionStack.\"pk\" = $t.\"versionStack\"")}};
}

// The first value that is not NULL wins: with album 3 from the stack and 5 from the version stack
// the result is 3; with NULL and 5 it is 5.
const QString albumSql = QStringLiteral("COALESCE($stack.\"album\", $versionStack.\"album\")");

void addVersionDerivedKeys(EntityDescription& e) {
    e.addDerivedKey({.name = QStringLiteral("album"),
                     .evaluate = albumOfVersion,
                     .sqlExpression = albumSql,
                     .sqlJoins = stackJoins(),
                     .destinationName = MOAlbum::entityName()});
    auto folderJoins = stackJoins();
    // This join has to come last because its condition uses the $stack and $versionStack aliases
    // that the earlier joins introduce.
    folderJoins.push_back({QStringLiteral("album"), MOFolder::entityName(), QStringLiteral("$album.\"pk\" = ") + albumSql});
    e.addDerivedKey({.name = QStringLiteral("folderState"),
                     .evaluate = folderStateOfVersion,
                     .sqlExpression = QStringLiteral("COALESCE($album.\"folderState\", 1)"),
                     .sqlJoins = std::move(folderJoins),
                     .type = AttributeType::Integer16,
                     .destinationName = {}});
    // sqlReadsOnlyRow holds because the expression touches nothing but the version's own row. It
    // has to go if the expression ever needs a join.
    e.addDerivedKey({.name = QStringLiteral("isMatch"),
                     .evaluate = isMatchOfVersion,
                     .sqlExpression = QStringLiteral("$t.\"wcs\" IS NOT NULL"),
                     .sqlJoins = {},
                     .sqlReadsOnlyRow = true,
                     .type = AttributeType::Boolean,
                     .destinationName = {}});
}

// Every column the browser's base clauses and the version list read ("versionState",
// "versionNumber", "master", "stack") with the row's kind: the displayable versions are found in
// this index alone, without reading the wide version rows.
void addVersionIndexes(EntityDescription& e) {
    // A further column read by those queries has to be added here too, or they go back to the
    // version rows. The order counts as well: an index is searched from its leading column, here
    // "versionState".
    e.addIndex({QStringLiteral("versionState"), QStringLiteral("versionNumber"), QStringLiteral("master"),
                QStringLiteral("stack"), QStringLiteral("entity")});
}

// Default has to come with its own parentheses, since it is placed directly after QVariant: (1)
// becomes QVariant (1), and () becomes a null QVariant. The macro also expects a variable e in
// scope.
#define NL_ADD_ATTRIBUTE(name, Name, Type, Default, Flags)                                                  \
    e.addAttribute(QStringLiteral(#name), AttributeType::Type,                                             \
                   {.indexed = ((Flags) & indexed) != 0, .defaultValue = QVariant Default});
// Destination and inverse are passed as strings, so an entity can name one added later, as
// MOVersion does with MOStack.
#define NL_ADD_RELATIONSHIP(name, Name, Destination, inverse, Kind, Rule, Accessors)                        \
    e.addRelationship(QStringLiteral(#name), QStringLiteral(#Destination), QStringLiteral(#inverse),         \
                      {.toMany = NL_SCHEMA_TO_MANY_##Kind, .deleteRule = DeleteRule::Rule});
// One entity from its declaration: Parent is empty for a root entity.
#define NL_ADD_ENTITY(Class, Parent, isAbstract)                                                            \
    [&]() -> EntityDescription& {                                                                           \
        auto& e = model->addEntity(QStringLiteral(#Class)).setClass<Class>();                                \
        if (QStringLiteral(#Parent) != QLatin1String(""))                                                   \
            e.setParent(QStringLiteral(#Parent));                                                            \
        e.setAbstract(isAbstract);                                                                          \
        NL_ATTRIBUTES_##Class(NL_ADD_ATTRIBUTE) NL_RELATIONSHIPS_##Class(NL_ADD_RELATIONSHIP) return e;      \
    }()

// The key checks of one entity class against the finalized model.
struct KeyChecker {
    const Model& model;
    // Collects every mismatch instead of stopping at the first, so that one error message lists
    // them all.
    QStringList faults;

    template <typename T, typename E>
    void attribute(const EntityDescription* e, const AttributeKey<T, E>& key, std::size_t& seen) {
        // The attribute is found by name and then compared by index and type. A key with index 3
        // for an attribute that sits at 4 would otherwise read its neighbour's value.
        const AttributeDescription* a = e->attribute(key.name());
        if (!a || a->index != key.index || a->type != key.type)
            faults << QStringLiteral("%1.%2").arg(e->name(), key.name());
        // Faulty keys are counted too, so the total tests only for completeness. With 6 inherited
        // and 3 own attributes, seen starts at 6 and must end at 9, equal to both the entity's
        // attribute count and Index::count.
        ++seen;
    }
    void relationship(const EntityDescription* e, const RelationshipKey& key) {
        const RelationshipDescription* r = e->relationship(key.name());
        if (!r || r->toMany != key.toMany || r->index != key.index)
            faults << QStringLiteral("%1.%2").arg(e->name(), key.name());
    }
};

} // namespace

std::shared_ptr<graph::Model> makeLibraryModel() {
    auto model = std::make_shared<Model>(libraryModelVersion);
    NL_ADD_ENTITY(MOFile, , true);
    NL_ADD_ENTITY(MOMasterFile, MOFile, false);
    NL_ADD_ENTITY(MOAttachmentFile, MOFile, false);
    NL_ADD_ENTITY(MOMaster, , false);
    NL_ADD_ENTITY(MOSourceFolder, , false);
    NL_ADD_ENTITY(MOFolder, , false);
    NL_ADD_ENTITY(MOAlbum, MOFolder, false);
    NL_ADD_ENTITY(MOSmartAlbum, MOFolder, false);
    NL_ADD_ENTITY(MOTag, , true);
    NL_ADD_ENTITY(MOFolderTag, MOTag, false);
    NL_ADD_ENTITY(MOVersionTag, MOTag, false);
    // The reference is used for the derived keys and the index before the next entity is added,
    // and all of it has to be in place before finalize().
    auto& version = NL_ADD_ENTITY(MOVersion, , false);
    addVersionDerivedKeys(version);
    addVersionIndexes(version);
    NL_ADD_ENTITY(MOStackVersion, MOVersion, false);
    NL_ADD_ENTITY(MOStack, , false);
    auto finalized = model->finalize();
    assert(finalized.has_value());
    (void)finalized;
    return model;
}

Expected<void> verifyLibraryModel(const graph::Model& model) {
    KeyChecker check{model, {}};
// These callbacks use only the name but must accept the same parameters as the NL_ADD_ macros,
// because the same lists call them.
#define NL_CHECK_ATTRIBUTE(name, Name, Type, Default, Flags) check.attribute(e, Key::name, seen);
#define NL_CHECK_RELATIONSHIP(name, Name, Destination, inverse, Kind, Rule, Accessors)                \
    check.relationship(e, Key::name);
    // Every attribute of the entity, inherited ones included, has its key in the class.
#define NL_CHECK_ENTITY(Class)                                                                      \
    [&] {                                                                                                   \
        const EntityDescription* e = model.entity(QStringLiteral(#Class));                                  \
        if (!e) {                                                                                           \
            check.faults << QStringLiteral(#Class);                                                         \
            return;                                                                                         \
        }                                                                                                   \
        using Key = Class::Key;                                                                             \
        std::size_t seen = e->parent() ? e->parent()->attributes().size() : 0;                              \
        NL_ATTRIBUTES_##Class(NL_CHECK_ATTRIBUTE) NL_RELATIONSHIPS_##Class(NL_CHECK_RELATIONSHIP)              \
        if (seen != e->attributes().size() || int(seen) != Class::Index::count)                             \
            check.faults << QStringLiteral("%1 has attributes without keys").arg(e->name());                \
    }()
    NL_CHECK_ENTITY(MOFile);
    NL_CHECK_ENTITY(MOMasterFile);
    NL_CHECK_ENTITY(MOAttachmentFile);
    NL_CHECK_ENTITY(MOMaster);
    NL_CHECK_ENTITY(MOSourceFolder);
    NL_CHECK_ENTITY(MOFolder);
    NL_CHECK_ENTITY(MOAlbum);
    NL_CHECK_ENTITY(MOSmartAlbum);
    NL_CHECK_ENTITY(MOTag);
    NL_CHECK_ENTITY(MOFolderTag);
    NL_CHECK_ENTITY(MOVersionTag);
    NL_CHECK_ENTITY(MOVersion);
    NL_CHECK_ENTITY(MOStackVersion);
    NL_CHECK_ENTITY(MOStack);
    // Matches the 14 checks above. A new entity needs a line in makeLibraryModel(), a check here
    // and a higher number.
    if (model.entities().size() != 14)
        check.faults << QStringLiteral("entities without a class");
    if (check.faults.isEmpty())
        return {};
    return std::unexpected(GraphError::make(
        GraphError::invalidModel,
        QStringLiteral("Keys that do not match the library model: %1").arg(check.faults.join(QStringLiteral(", ")))));
}

std::shared_ptr<const graph::Model> libraryModel() {
    // A function-local static is initialized once even when several threads arrive together; the
    // others wait for the finished model.
    static const std::shared_ptr<const graph::Model> model = [] {
        auto made = makeLibraryModel();
        if (auto verified = verifyLibraryModel(*made); !verified) {
            // Logged before the assert, so the names of the mismatched keys are on record when a
            // debug build stops.
            devlog::error(verified.error().localizedDescription());
            assert(false && "library model keys");
        }
        return made;
    }();
    return model;
}

} // namespace schema

} // namespace nl
