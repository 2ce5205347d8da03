#pragma once

// The object model of a store, described in code: entities with single inheritance (abstract
// entities have no instances of their own), typed attributes (transient ones live only in
// memory), relationships with their inverses and delete rules, indexes and a version number.
//
// A model is built once, then finalize() checks it and resolves every name. After that it is
// immutable and may be shared by every thread (hold it as std::shared_ptr<const Model>).
//
// Names of entities, attributes and relationships become SQL identifiers, so they must be plain
// identifiers ([A-Za-z_][A-Za-z0-9_]*), must not start with "nl_" (the store's own tables and
// columns) and must not be "pk" or "entity". Attribute and relationship names are unique across
// a whole inheritance tree, because the tree shares one table.

#include "platform/Error.h"

#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace nl::graph {

class ManagedObject;
class EntityDescription;

enum class AttributeType { Boolean, Integer16, Integer32, Integer64, Double, String, Date, Binary };

// How deleting an object treats the objects of one of its relationships.
enum class DeleteRule {
    Nullify, // the destinations drop their link back to the deleted object
    Cascade, // the destinations are deleted too
    Deny,    // the save fails while the relationship is not empty
};

QString attributeTypeName(AttributeType type);

struct AttributeOptions {
    bool transient = false; // kept in memory only, never stored
    bool indexed = false;   // the store keeps an index on it
    QVariant defaultValue;  // value of a new object (null = no value)
};

struct AttributeDescription {
    QString name;
    AttributeType type = AttributeType::String;
    bool transient = false;
    bool indexed = false;
    QVariant defaultValue;
    int index = -1; // position among the attributes of the entity (inherited ones first)
    const EntityDescription* entity = nullptr; // the entity that declares it

    // Converts a value to the attribute's canonical type (bool, qint64, double, QString,
    // QDateTime in UTC with millisecond precision, QByteArray); a null value stays null.
    // Returns an invalid QVariant and sets *ok = false when the value does not fit.
    QVariant canonical(const QVariant& value, bool* ok = nullptr) const;
};

struct RelationshipOptions {
    bool toMany = false;
    DeleteRule deleteRule = DeleteRule::Nullify;
};

struct RelationshipDescription {
    QString name;
    QString destinationName;
    QString inverseName;
    bool toMany = false;
    DeleteRule deleteRule = DeleteRule::Nullify;

    // Resolved by finalize().
    int index = -1; // position among the relationships of the entity (inherited ones first)
    const EntityDescription* entity = nullptr; // the entity that declares it
    const EntityDescription* destination = nullptr;
    const RelationshipDescription* inverse = nullptr;

    bool isToOne() const { return !toMany; }
    bool isManyToMany() const { return toMany && inverse && inverse->toMany; }
    // A to-one relationship is a column of its entity's table; a many-to-many pair is one join
    // table, owned by one side of the pair; a to-many with a to-one inverse is not stored itself.
    bool ownsJoinTable() const;
    // "nl_join_<Entity>_<relationship>" of the owning side.
    QString joinTableName() const;
};

// A LEFT JOIN that a derived key's SQL reads through: the table of `entity` under the alias
// "$<name>", joined ON `condition` (written over "$t" and the names of earlier joins). Keys of
// one entity that name the same join share it, so "$<name>" must mean one join in the whole
// inheritance tree.
struct DerivedKeyJoin {
    QString name;
    QString entity;
    QString condition;
    const EntityDescription* resolved = nullptr; // by finalize()
};

// A key that is computed, not stored: evaluated on objects in memory and, when it has an SQL
// expression, in the store's SQL. Inherited by sub-entities.
struct DerivedKeyDescription {
    QString name;
    // The value for an object (a QVariant of ObjectID for object-valued keys; null for none).
    std::function<QVariant(const ManagedObject&)> evaluate;
    // The same value in SQL, written over the row's table alias "$t" and the aliases of its joins
    // (object-valued keys give the destination's "pk"). Only identifiers of the model; empty:
    // evaluated in memory only. Every value must agree with `evaluate`, nil included.
    QString sqlExpression;
    std::vector<DerivedKeyJoin> sqlJoins; // added before the expression is read, in order
    // The expression reads nothing but the row's own columns (no joins, no subqueries).
    bool sqlReadsOnlyRow = false;
    AttributeType type = AttributeType::String; // the value's type for value keys
    QString destinationName;                    // object-valued keys: the destination entity

    // Resolved by finalize().
    const EntityDescription* entity = nullptr;
    const EntityDescription* destination = nullptr;
    bool isObject() const { return !destinationName.isEmpty(); }
};

class EntityDescription {
public:
    using Factory = std::function<std::shared_ptr<ManagedObject>()>;

    const QString& name() const { return m_name; }
    const QString& parentName() const { return m_parentName; }
    bool isAbstract() const { return m_abstract; }

    // Building (before the model is finalized).
    EntityDescription& setParent(const QString& parent);
    EntityDescription& setAbstract(bool abstract);
    // The class made for each instance of this entity (and of sub-entities without their own).
    EntityDescription& setFactory(Factory factory);
    template <typename T>
    EntityDescription& setClass() {
        return setFactory([] { return std::make_shared<T>(); });
    }
    EntityDescription& addAttribute(const QString& name, AttributeType type, AttributeOptions options = {});
    EntityDescription& addRelationship(const QString& name, const QString& destination,
                                       const QString& inverse, RelationshipOptions options = {});
    // An index over one or more stored columns (own or inherited): attributes, to-one
    // relationships and "entity", the kind of each row.
    EntityDescription& addIndex(const QStringList& attributes);
    // A derived key for predicates; its name must not be an attribute or relationship name.
    EntityDescription& addDerivedKey(DerivedKeyDescription key);

    // Resolved by finalize().
    const EntityDescription* parent() const { return m_parent; }
    const EntityDescription* root() const { return m_root; }
    const std::vector<const EntityDescription*>& subentities() const { return m_subentities; }
    // This entity and every entity below it, by name ("entity IN (…)").
    const QStringList& kindNames() const { return m_kindNames; }
    bool isKindOf(const EntityDescription* other) const;

    // Every attribute and relationship, inherited ones first, so an inherited property has the
    // same index in every entity of the tree.
    const std::vector<const AttributeDescription*>& attributes() const { return m_attributes; }
    const std::vector<const RelationshipDescription*>& relationships() const { return m_relationships; }
    int attributeIndex(const QString& name) const;
    int relationshipIndex(const QString& name) const;
    const AttributeDescription* attribute(const QString& name) const;
    const RelationshipDescription* relationship(const QString& name) const;
    const std::vector<QStringList>& indexes() const { return m_indexes; }
    const Factory& factory() const { return m_factory; }
    // A derived key of this entity or an ancestor, or null.
    const DerivedKeyDescription* derivedKey(const QString& name) const;

    // The table of the tree: the root entity's name.
    const QString& tableName() const { return m_root->m_name; }

private:
    friend class Model;
    explicit EntityDescription(QString name) : m_name(std::move(name)) {}

    QString m_name;
    QString m_parentName;
    bool m_abstract = false;
    bool m_frozen = false;
    Factory m_factory;
    std::vector<std::unique_ptr<AttributeDescription>> m_ownAttributes;
    std::vector<std::unique_ptr<RelationshipDescription>> m_ownRelationships;
    std::vector<QStringList> m_indexes;
    std::vector<std::unique_ptr<DerivedKeyDescription>> m_derivedKeys;

    const EntityDescription* m_parent = nullptr;
    const EntityDescription* m_root = nullptr;
    std::vector<const EntityDescription*> m_subentities;
    QStringList m_kindNames;
    std::vector<const AttributeDescription*> m_attributes;
    std::vector<const RelationshipDescription*> m_relationships;
    // Property names hash with FNV-1a: they are short, and looked up on every access by name.
    struct NameHash {
        std::size_t operator()(const QString& name) const noexcept {
            std::size_t h = 1469598103934665603ull;
            for (QChar c : name)
                h = (h ^ c.unicode()) * 1099511628211ull;
            return h;
        }
    };
    std::unordered_map<QString, int, NameHash> m_attributeIndex;
    std::unordered_map<QString, int, NameHash> m_relationshipIndex;
};

class Model {
public:
    explicit Model(int version);
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    int version() const { return m_version; }

    // Adds an entity; the reference stays valid for the model's life.
    EntityDescription& addEntity(const QString& name);

    // Checks names, parents, destinations and inverses and resolves them. Must succeed before
    // the model is used; a model fails only through a programming error, which the message names.
    [[nodiscard]] Expected<void> finalize();
    bool isFinalized() const { return m_finalized; }

    const EntityDescription* entity(const QString& name) const;
    const std::vector<std::unique_ptr<EntityDescription>>& entities() const { return m_entities; }
    // The entities that own a table (roots of the inheritance trees).
    std::vector<const EntityDescription*> rootEntities() const;

    // The model as JSON, kept in the store's metadata; fromDescription rebuilds a model without
    // classes from it (for migration and inspection). Without indexes it says only how rows are
    // stored: two models alike there read and write the same tables.
    QJsonObject description(bool withIndexes = true) const;
    QByteArray descriptionJson(bool withIndexes = true) const;
    [[nodiscard]] static Expected<std::shared_ptr<Model>> fromDescription(const QJsonObject& description);

    // True when `name` is a plain identifier the model accepts.
    static bool isValidName(const QString& name);
    // The identifier in double quotes, for SQL text. Asserts a valid name.
    static QString quoted(const QString& identifier);

private:
    // The phases of finalize(), in order.
    [[nodiscard]] Expected<void> indexEntityNames();
    [[nodiscard]] Expected<void> linkParents();
    [[nodiscard]] Expected<void> resolveProperties();
    [[nodiscard]] Expected<void> resolveDestinationsAndKeys();

    int m_version;
    bool m_finalized = false;
    std::vector<std::unique_ptr<EntityDescription>> m_entities;
    std::map<QString, EntityDescription*> m_byName;
};

// The domain of the object graph's errors and its codes.
struct GraphError {
    static inline const QString domain = QStringLiteral("com.quillfern.Nightloom.ObjectGraph");
    enum Code : long {
        invalidModel = 1,
        storeOpen = 2,
        storeNewerModel = 3,
        migrationFailed = 4,
        saveFailed = 5,
        deleteDenied = 6,
        objectNotFound = 7,
        backupFailed = 8,
        fetchFailed = 9,
        unknownEntity = 10,
        invalidPredicate = 11,
        // The file at the store's path is not a store of ours (another program's SQLite
        // database, or no SQLite database at all); it is left as it is.
        notAStore = 12,
        // The store file is damaged: empty, cut short or failing its integrity check.
        storeDamaged = 13,
        // The store is open read-only (or would have to be upgraded and cannot be written).
        storeReadOnly = 14,
    };
    static Error make(Code code, const QString& description) { return Error(domain, code, description); }

    // The domain of the SQLite result codes found under a store's errors (the extended code as
    // the code), and of the system's error number found under those (errno).
    static inline const QString sqliteDomain = QStringLiteral("org.sqlite.ResultCode");
    static inline const QString posixDomain = QStringLiteral("NSPOSIXErrorDomain");
    // Why a write of the store failed, as far as the errors beneath `error` tell.
    enum class WriteFailure { other, diskFull, noPermission, readOnly, ioError, busy, damaged };
    static WriteFailure writeFailure(const Error& error);
};

} // namespace nl::graph
