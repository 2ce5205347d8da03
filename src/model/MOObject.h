#pragma once

// What every entity class of the library shares: the base class MOObject, typed keys, and the
// macros that turn an entity's one declaration into its keys and accessors.
//
// Each entity header declares its stored attributes once, as a list macro
// NL_ATTRIBUTES_<Class>(X) with one X(name, Name, Type, Default, Flags) row per attribute, and its
// relationships as NL_RELATIONSHIPS_<Class>(X) with one X(name, Name, Destination, inverse, Kind,
// DeleteRule, Accessors) row each. From these lists come:
// - the entity in the graph model (LibrarySchema.cpp, makeLibraryModel),
// - Class::Key, the typed key constants: an attribute key knows its index among the entity's
//   attributes (inherited ones first, so the index is the same in every entity of the tree), its
//   name and its value type; a relationship key knows its index among the entity's
//   relationships (the same way) and its name,
// - the typed accessors, which read and write by that index,
// - the attribute lists that copy values between versions (Flags).
// The start-up check (schema::verifyLibraryModel) proves every key against the finalized model.
//
// Types: Boolean bool, Integer16 and Integer32 int, Integer64 qint64, Double double, String
// QString, Date QDateTime, Binary QByteArray; an absent value reads as the type's empty value.
// Default: the value of a new object in parentheses, or () for none.
// Flags: indexed (the store keeps an index), copied (duplicates and copies of a version take it),
// initial (the first visible version takes it from the master version), picked (a stack version
// takes it from its pick), absent (-999 stands for an unknown value: the accessor nameIfKnown()
// answers std::optional).

#include "foundation/math/Geometry.h"
#include "foundation/values/Pair.h"
#include "platform/Error.h"
#include "platform/graph/ManagedObject.h"
#include "platform/graph/Model.h"
#include "platform/graph/Predicate.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

QT_FORWARD_DECLARE_CLASS(QImage)

namespace nl {

class MOFile;
class MOMasterFile;
class MOAttachmentFile;
class MOMaster;
class MOSourceFolder;
class MOFolder;
class MOAlbum;
class MOSmartAlbum;
class MOTag;
class MOFolderTag;
class MOVersionTag;
class MOVersion;
class MOStackVersion;
class MOStack;
class Progress;
class WCS;
class CatalogContainer;
class MOImage;
class ImageDocument;
class VariantProperty;

// An unordered collection of versions of one context (one object per version there, so pointers
// compare as identities).
using VersionSet = std::unordered_set<std::shared_ptr<MOVersion>>;

// Where a version or folder lies in the library: the stored bits of versionState and folderState.
enum class VersionState : int { library = 1, system = 2, favorites = 4, archive = 8, trash = 16 };

// Where the image of a master comes from: the stored sourceId. Values 2 and above are the image
// archives, one number per archive of the archive search (its source bit 2^n stores n + 1); 4 is
// an older ESO number that no source writes any more but libraries may hold.
enum class SourceKind : int {
    none = 0,          // a file imported from disk, or a library row of the archive search
    renderedStack = 1, // rendered from a stack version
    skySurvey = 2,
    sloan = 3,
    esoFormer = 4,
    eso = 5,
    hubble = 6,
    hubbleLegacyArchive = 7,
    twoMicron = 8,
    keck = 9,
    wise = 10,
    spitzer = 11,
    transientFactory = 12,
    gemini = 13,
    skyMapper = 14,
    zwicky = 15,
};

namespace schema {

// The value of an absent number that comes from image metadata.
inline constexpr double absentValue = -999.0;

enum Flag : unsigned {
    none = 0,
    indexed = 1,
    copied = 2,
    initial = 4,
    absent = 8,
    picked = 16,
};

template <graph::AttributeType> struct ValueOf;
template <> struct ValueOf<graph::AttributeType::Boolean> { using type = bool; };
template <> struct ValueOf<graph::AttributeType::Integer16> { using type = int; };
template <> struct ValueOf<graph::AttributeType::Integer32> { using type = int; };
template <> struct ValueOf<graph::AttributeType::Integer64> { using type = qint64; };
template <> struct ValueOf<graph::AttributeType::Double> { using type = double; };
template <> struct ValueOf<graph::AttributeType::String> { using type = QString; };
template <> struct ValueOf<graph::AttributeType::Date> { using type = QDateTime; };
template <> struct ValueOf<graph::AttributeType::Binary> { using type = QByteArray; };

template <typename T>
using Param = std::conditional_t<std::is_scalar_v<T>, T, const T&>;

template <typename T>
T fromVariant(const QVariant& value) {
    if constexpr (std::is_same_v<T, bool>)
        return value.toBool();
    else if constexpr (std::is_same_v<T, int>) {
        // Whole numbers are held as qint64: read them directly, not through a QMetaType conversion.
        if (value.typeId() == QMetaType::LongLong)
            return static_cast<int>(*static_cast<const qint64*>(value.constData()));
        return value.toInt();
    } else if constexpr (std::is_same_v<T, qint64>)
        return value.toLongLong();
    else if constexpr (std::is_same_v<T, double>)
        return value.toDouble();
    else if constexpr (std::is_same_v<T, QString>)
        return value.toString();
    else if constexpr (std::is_same_v<T, QDateTime>)
        return value.toDateTime();
    else
        return value.toByteArray();
}

// A null text is no value (nil), as predicates and isMatch read it; an empty one is a value.
template <typename T>
QVariant toVariant(const T& value) {
    if constexpr (std::is_same_v<T, QString>)
        return value.isNull() ? QVariant() : QVariant(value);
    else
        return QVariant(value);
}

inline QString keyName(std::u16string_view name) {
    return QString::fromRawData(reinterpret_cast<const QChar*>(name.data()), qsizetype(name.size()));
}

// A stored attribute of the entity class E (or of its sub-entities): its index among the entity's
// attributes, its name and type. The typed reads and writes take only keys of the object's own
// class and its ancestors.
template <typename T, typename E>
struct AttributeKey {
    using Value = T;
    using Entity = E;
    int index;
    std::u16string_view text;
    graph::AttributeType type;
    unsigned flags;
    QString name() const { return keyName(text); }
    operator QString() const { return name(); }
};

// A relationship: its index among the entity's relationships (inherited ones first, so the same
// in every entity of the tree) and its name.
struct RelationshipKey {
    int index;
    std::u16string_view text;
    bool toMany;
    QString name() const { return keyName(text); }
    operator QString() const { return name(); }
};

// The finalized model, made once and shared.
std::shared_ptr<const graph::Model> libraryModel();

} // namespace schema

// The base of every model class: identity on insertion and typed relationship reads.
class MOObject : public graph::ManagedObject {
public:
    // A new UUID string as the model stores it (upper-case, without braces).
    static QString newUUIDString();

    using graph::ManagedObject::setValue;
    using graph::ManagedObject::value;

    // The start of the attribute and relationship index and key chains of the entity classes.
    struct Index {
        enum : int { count = 0 };
    };
    struct RelationshipIndex {
        enum : int { count = 0 };
    };
    struct Key {};

    // Relationship reads by the key's index, with no name looked up (keys of the object's own
    // entity or an ancestor; see RelationshipKey).
    using graph::ManagedObject::object;
    using graph::ManagedObject::objectID;
    using graph::ManagedObject::objectIDs;
    graph::ObjectID objectID(const schema::RelationshipKey& key) const {
        return graph::ManagedObject::objectID(key.index);
    }
    template <typename T>
    std::shared_ptr<T> object(const schema::RelationshipKey& key) const {
        return std::dynamic_pointer_cast<T>(graph::ManagedObject::object(key.index));
    }
    std::vector<graph::ObjectID> objectIDs(const schema::RelationshipKey& key) const {
        return graph::ManagedObject::objectIDs(key.index);
    }

protected:
    // Sets "uuid" and "createdDate" where the entity has them.
    void awakeFromInsert() override;

    template <typename T>
    std::vector<std::shared_ptr<T>> related(const QString& relationship) const {
        std::vector<std::shared_ptr<T>> result;
        for (const auto& object : objects(relationship))
            if (auto typed = std::dynamic_pointer_cast<T>(object))
                result.push_back(std::move(typed));
        return result;
    }
    template <typename T>
    std::vector<std::shared_ptr<T>> related(const schema::RelationshipKey& key) const {
        std::vector<std::shared_ptr<T>> result;
        for (const auto& object : graph::ManagedObject::objects(key.index))
            if (auto typed = std::dynamic_pointer_cast<T>(object))
                result.push_back(std::move(typed));
        return result;
    }
};

} // namespace nl

// ---- Expansion of the list macros inside an entity class ----

// Attribute indexes continue those of the parent entity: First is the parent's count.
#define NL_SCHEMA_INDEX(name, Name, Type, Default, Flags) name,
#define NL_SCHEMA_ATTRIBUTE_KEY(name, Name, Type, Default, Flags)                                          \
    static constexpr ::nl::schema::AttributeKey<                                                          \
        ::nl::schema::ValueOf<::nl::graph::AttributeType::Type>::type, nl_self>                           \
        name{Index::name, u## #name, ::nl::graph::AttributeType::Type, Flags};
#define NL_SCHEMA_RELATIONSHIP_INDEX(name, Name, Destination, inverse, Kind, Rule, Accessors) name,
#define NL_SCHEMA_RELATIONSHIP_KEY(name, Name, Destination, inverse, Kind, Rule, Accessors)           \
    static constexpr ::nl::schema::RelationshipKey name{RelationshipIndex::name, u## #name,              \
                                                        NL_SCHEMA_TO_MANY_##Kind};
#define NL_SCHEMA_FLAGS(name, Name, Type, Default, Flags) unsigned(Flags),
#define NL_SCHEMA_TO_MANY_ToOne false
#define NL_SCHEMA_TO_MANY_ToMany true

#define NL_SCHEMA_ATTRIBUTE_ACCESSORS(name, Name, Type, Default, Flags)                                    \
    ::nl::schema::ValueOf<::nl::graph::AttributeType::Type>::type name() const {                         \
        return value(Key::name);                                                                          \
    }                                                                                                      \
    void set##Name(::nl::schema::Param<::nl::schema::ValueOf<::nl::graph::AttributeType::Type>::type> v) { \
        setValue(Key::name, v);                                                                           \
    }                                                                                                      \
    NL_SCHEMA_IF_KNOWN_##Type(name, Flags)
// Every double may be absent; the accessor is declared for all and meaningful for those flagged.
#define NL_SCHEMA_IF_KNOWN_Double(name, Flags)                                                             \
    std::optional<double> name##IfKnown() const {                                                         \
        const double v = value(Key::name);                                                                \
        if constexpr (((Flags) & ::nl::schema::absent) != 0)                                              \
            return v == ::nl::schema::absentValue ? std::nullopt : std::optional<double>(v);              \
        else                                                                                              \
            return graph::ManagedObject::value(Key::name.index).isNull() ? std::nullopt                   \
                                                                        : std::optional<double>(v);       \
    }
#define NL_SCHEMA_IF_KNOWN_Boolean(name, Flags)
#define NL_SCHEMA_IF_KNOWN_Integer16(name, Flags)
#define NL_SCHEMA_IF_KNOWN_Integer32(name, Flags)
#define NL_SCHEMA_IF_KNOWN_Integer64(name, Flags)
#define NL_SCHEMA_IF_KNOWN_String(name, Flags)
#define NL_SCHEMA_IF_KNOWN_Date(name, Flags)
#define NL_SCHEMA_IF_KNOWN_Binary(name, Flags)

#define NL_SCHEMA_RELATIONSHIP_ACCESSORS(name, Name, Destination, inverse, Kind, Rule, Accessors)     \
    NL_SCHEMA_ACCESSORS_##Accessors##_##Kind(name, Name, Destination)
#define NL_SCHEMA_ACCESSORS_custom_ToOne(name, Name, Destination)
#define NL_SCHEMA_ACCESSORS_custom_ToMany(name, Name, Destination)
#define NL_SCHEMA_ACCESSORS_generated_ToOne(name, Name, Destination)                                       \
    std::shared_ptr<::nl::Destination> name() const;                                                        \
    void set##Name(const std::shared_ptr<::nl::Destination>& object);
#define NL_SCHEMA_ACCESSORS_generated_ToMany(name, Name, Destination)                                      \
    std::vector<std::shared_ptr<::nl::Destination>> name() const;                                           \
    void addTo##Name(const std::shared_ptr<::nl::Destination>& object);                                     \
    void removeFrom##Name(const std::shared_ptr<::nl::Destination>& object);

// The definitions of the relationship accessors (LibrarySchema.cpp), with NL_SCHEMA_CLASS defined
// as the class.
#define NL_SCHEMA_RELATIONSHIP_DEFINITIONS(name, Name, Destination, inverse, Kind, Rule, Accessors)   \
    NL_SCHEMA_DEFINITIONS_##Accessors##_##Kind(name, Name, Destination)
#define NL_SCHEMA_DEFINITIONS_custom_ToOne(name, Name, Destination)
#define NL_SCHEMA_DEFINITIONS_custom_ToMany(name, Name, Destination)
#define NL_SCHEMA_DEFINITIONS_generated_ToOne(name, Name, Destination)                                     \
    std::shared_ptr<Destination> NL_SCHEMA_CLASS::name() const { return object<Destination>(Key::name); }   \
    void NL_SCHEMA_CLASS::set##Name(const std::shared_ptr<Destination>& object) {                           \
        setObject(Key::name, object);                                                                      \
    }
#define NL_SCHEMA_DEFINITIONS_generated_ToMany(name, Name, Destination)                                    \
    std::vector<std::shared_ptr<Destination>> NL_SCHEMA_CLASS::name() const {                               \
        return related<Destination>(Key::name);                                                            \
    }                                                                                                       \
    void NL_SCHEMA_CLASS::addTo##Name(const std::shared_ptr<Destination>& object) {                         \
        addObject(Key::name, object);                                                                      \
    }                                                                                                       \
    void NL_SCHEMA_CLASS::removeFrom##Name(const std::shared_ptr<Destination>& object) {                    \
        removeObject(Key::name, object);                                                                   \
    }

// The keys and accessors of an entity whose parent entity's class is Parent (MOObject for a root).
// Class::Key derives from Parent::Key, so inherited keys are reached through the sub-entity too.
#define NL_ENTITY(Class, Parent)                                                                           \
public:                                                                                                    \
    static QString entityName() { return QStringLiteral(#Class); }                                        \
    /* Typed reads and writes by key; rawValue is null for a value that is not set. */                    \
    template <typename T, typename E>                                                                      \
        requires std::is_base_of_v<E, Class>                                                               \
    T value(const ::nl::schema::AttributeKey<T, E>& key) const {                                           \
        return ::nl::schema::fromVariant<T>(graph::ManagedObject::valueRef(key.index));                    \
    }                                                                                                      \
    template <typename T, typename E>                                                                      \
        requires std::is_base_of_v<E, Class>                                                               \
    void setValue(const ::nl::schema::AttributeKey<T, E>& key, ::nl::schema::Param<T> v) {                 \
        graph::ManagedObject::setValue(key.index, ::nl::schema::toVariant(v));                            \
    }                                                                                                      \
    template <typename T, typename E>                                                                      \
        requires std::is_base_of_v<E, Class>                                                               \
    QVariant rawValue(const ::nl::schema::AttributeKey<T, E>& key) const {                                 \
        return graph::ManagedObject::value(key.index);                                                     \
    }                                                                                                      \
    template <typename T, typename E>                                                                      \
        requires std::is_base_of_v<E, Class>                                                               \
    void setRawValue(const ::nl::schema::AttributeKey<T, E>& key, const QVariant& v) {                     \
        graph::ManagedObject::setValue(key.index, v);                                                      \
    }                                                                                                      \
    using graph::ManagedObject::setValue;                                                                  \
    using graph::ManagedObject::value;                                                                     \
    struct Index {                                                                                         \
        enum : int {                                                                                       \
            nl_before = Parent::Index::count - 1,                                                          \
            NL_ATTRIBUTES_##Class(NL_SCHEMA_INDEX) count                                                   \
        };                                                                                                 \
    };                                                                                                     \
    struct RelationshipIndex {                                                                             \
        enum : int {                                                                                       \
            nl_before = Parent::RelationshipIndex::count - 1,                                              \
            NL_RELATIONSHIPS_##Class(NL_SCHEMA_RELATIONSHIP_INDEX) count                                   \
        };                                                                                                 \
    };                                                                                                     \
    /* The flags of the entity's own attributes, from index Parent::Index::count on. */                   \
    static constexpr unsigned ownAttributeFlags[] = {NL_ATTRIBUTES_##Class(NL_SCHEMA_FLAGS) 0u};          \
    using nl_self = Class;                                                                                 \
    struct Key : Parent::Key {                                                                             \
        NL_ATTRIBUTES_##Class(NL_SCHEMA_ATTRIBUTE_KEY) NL_RELATIONSHIPS_##Class(NL_SCHEMA_RELATIONSHIP_KEY) \
    };                                                                                                     \
    NL_ATTRIBUTES_##Class(NL_SCHEMA_ATTRIBUTE_ACCESSORS)                                                   \
    NL_RELATIONSHIPS_##Class(NL_SCHEMA_RELATIONSHIP_ACCESSORS)
