// The entity classes against the model they declare: every attribute reads and writes the same
// through its typed accessor and through value(name), and the key constants match the model.

#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "support/QtPrinters.h"
#include "support/TestLibraryDocument.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

// Two different values of each accessor type, neither of them a model default.
template <typename T>
std::pair<T, T> samples() {
    // The values are picked to expose lossy conversions: 1 << 40 does not fit in 32 bits, the
    // dates carry milliseconds, and 12.5 and -3.25 are exact in binary so they can be compared
    // with ==. The last branch takes any type not named above as a byte array.
    if constexpr (std::is_same_v<T, bool>)
        return {true, false};
    else if constexpr (std::is_same_v<T, int>)
        return {12, -7};
    else if constexpr (std::is_same_v<T, qint64>)
        return {qint64(1) << 40, -5};
    else if constexpr (std::is_same_v<T, double>)
        return {12.5, -3.25};
    else if constexpr (std::is_same_v<T, QString>)
        return {QStringLiteral("first"), QStringLiteral("second")};
    else if constexpr (std::is_same_v<T, QDateTime>)
        return {QDateTime::fromMSecsSinceEpoch(1'600'000'000'123, Qt::UTC),
                QDateTime::fromMSecsSinceEpoch(1'700'000'000'456, Qt::UTC)};
    else
        return {QByteArray("\x01\x02", 2), QByteArray("bytes")};
}

class SchemaTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_document = TestLibraryDocument::make(m_dir.path());
        ASSERT_TRUE(m_document);
        m_context = m_document->context();
    }

    // Sets each attribute through its typed setter and reads it by name, then the other way
    // round; answers the names seen.
    template <typename C>
    QStringList checkAttributes(const std::shared_ptr<C>& object);

    // Destroyed after the document and the context, which still use the folder until then.
    QTemporaryDir m_dir;
    std::shared_ptr<TestLibraryDocument> m_document;
    graph::ContextPtr m_context;
};

// Expands one row of an attribute list and expects variables called object and seen around it. For
// a row versionNumber, VersionNumber it calls setVersionNumber(first) and reads
// value("versionNumber"), then writes second by name and reads versionNumber() and the Key
// constant. Using a different second value keeps the later checks from passing on what the first
// write left. The braces give each row its own T, first and second.
#define NL_TABLE_ROW(name, Name, Type, Default, Flags)                                                     \
    {                                                                                                      \
        SCOPED_TRACE(#name);                                                                               \
        using T = schema::ValueOf<graph::AttributeType::Type>::type;                                       \
        const auto [first, second] = samples<T>();                                                         \
        object->set##Name(first);                                                                          \
        EXPECT_EQ(object->value(QStringLiteral(#name)), QVariant::fromValue(first)                         \
                  ) << "typed write, read by name";                                                        \
        object->setValue(QStringLiteral(#name), QVariant::fromValue(second));                              \
        EXPECT_EQ(object->name(), second) << "write by name, typed read";                                  \
        EXPECT_EQ(object->value(std::remove_cvref_t<decltype(*object)>::Key::name), second);               \
        seen << QStringLiteral(#name);                                                                     \
    }

// The branches are not exclusive: a class takes the rows of each listed class it is or derives
// from, so MOStackVersion also gets those of MOVersion. They must be if constexpr, because the
// accessors a row calls do not exist on unrelated classes. A base class stands before the classes
// derived from it, since the order of the names is compared with the model later.
template <typename C>
QStringList SchemaTest::checkAttributes(const std::shared_ptr<C>& object) {
    QStringList seen;
    if constexpr (std::is_base_of_v<MOFile, C>) {
        NL_ATTRIBUTES_MOFile(NL_TABLE_ROW)
    }
    if constexpr (std::is_base_of_v<MOMaster, C>) {
        NL_ATTRIBUTES_MOMaster(NL_TABLE_ROW)
    }
    if constexpr (std::is_base_of_v<MOSourceFolder, C>) {
        NL_ATTRIBUTES_MOSourceFolder(NL_TABLE_ROW)
    }
    if constexpr (std::is_base_of_v<MOFolder, C>) {
        NL_ATTRIBUTES_MOFolder(NL_TABLE_ROW)
    }
    if constexpr (std::is_base_of_v<MOSmartAlbum, C>) {
        NL_ATTRIBUTES_MOSmartAlbum(NL_TABLE_ROW)
    }
    if constexpr (std::is_base_of_v<MOTag, C>) {
        NL_ATTRIBUTES_MOTag(NL_TABLE_ROW)
    }
    if constexpr (std::is_base_of_v<MOVersion, C>) {
        NL_ATTRIBUTES_MOVersion(NL_TABLE_ROW)
    }
    if constexpr (std::is_base_of_v<MOStack, C>) {
        NL_ATTRIBUTES_MOStack(NL_TABLE_ROW)
    }
    return seen;
}

// Compares whole lists, so an attribute missing from the rows, one too many or a different order
// fails. A new attribute therefore has to be added to the model and to the rows at the same
// position.
template <typename C>
void expectEveryAttributeCovered(SchemaTest& test, const QStringList& seen) {
    QStringList declared;
    for (const auto* attribute : schema::libraryModel()->entity(C::entityName())->attributes())
        declared << attribute->name;
    EXPECT_EQ(seen, declared) << C::entityName().toStdString();
    (void)test;
}

TEST_F(SchemaTest, EveryAttributeReadsAndWritesAlikeTypedAndByName) {
    // The type_identity argument only carries the class, as the lambda has nothing else to deduce
    // it from. A failed ASSERT leaves this one call, and the remaining classes are still checked.
    const auto run = [&]<typename C>(std::type_identity<C>) {
        auto object = contextops::newObject<C>(m_context);
        ASSERT_TRUE(object) << C::entityName().toStdString();
        expectEveryAttributeCovered<C>(*this, checkAttributes(object));
    };
    // MOFile and MOTag have rows of their own but no run here; they are reached only through
    // classes derived from them.
    run(std::type_identity<MOMasterFile>());
    run(std::type_identity<MOAttachmentFile>());
    run(std::type_identity<MOMaster>());
    run(std::type_identity<MOSourceFolder>());
    run(std::type_identity<MOFolder>());
    run(std::type_identity<MOAlbum>());
    run(std::type_identity<MOSmartAlbum>());
    run(std::type_identity<MOFolderTag>());
    run(std::type_identity<MOVersionTag>());
    run(std::type_identity<MOVersion>());
    run(std::type_identity<MOStackVersion>());
    run(std::type_identity<MOStack>());
}

TEST_F(SchemaTest, AbsentMetadataReadsAsNoValue) {
    auto version = contextops::newObject<MOVersion>(m_context);
    ASSERT_TRUE(version);
    // The plain accessor hands out the stored marker -999, while the IfKnown form turns exactly
    // that number into no value.
    EXPECT_EQ(version->exposureDuration(), -999.0);
    EXPECT_EQ(version->exposureDurationIfKnown(), std::nullopt);
    EXPECT_EQ(version->rightAscensionIfKnown(), std::nullopt);
    version->setExposureDuration(0);
    // A value right beside the marker is real data: -999.5 comes back as it is, so the test for
    // absence is equality and not a range.
    version->setRightAscension(-999.5);
    EXPECT_EQ(version->exposureDurationIfKnown(), 0.0);
    EXPECT_EQ(version->rightAscensionIfKnown(), -999.5);
    // Not image metadata: null until measured, 0 is a value.
    EXPECT_EQ(version->masterMedianIfKnown(), std::nullopt);
    // The marker of the metadata fields has no meaning for this one, so -999 is kept as a measured
    // value.
    version->setMasterMedian(-999);
    EXPECT_EQ(version->masterMedianIfKnown(), -999.0);
}

TEST_F(SchemaTest, VersionStatesAndSourceKindsAreTheStoredNumbers) {
    auto version = contextops::newObject<MOVersion>(m_context);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->state(), VersionState::library);
    // Both accessors work on one number: setting trash reads back as 16, and storing 4 reads back
    // as favorites. Saved libraries and predicates on versionState hold these numbers, so
    // renumbering the enum would change what existing rows mean.
    version->setState(VersionState::trash);
    EXPECT_EQ(version->versionState(), 16);
    version->setVersionState(4);
    EXPECT_EQ(version->state(), VersionState::favorites);
    auto master = contextops::newObject<MOMaster>(m_context);
    ASSERT_TRUE(master);
    EXPECT_EQ(master->sourceKind(), SourceKind::none);
    // The same in both directions for the source: renderedStack is stored as 1, and a stored 7
    // reads as hubbleLegacyArchive.
    master->setSourceKind(SourceKind::renderedStack);
    EXPECT_EQ(master->sourceId(), 1);
    master->setSourceId(7);
    EXPECT_EQ(master->sourceKind(), SourceKind::hubbleLegacyArchive);
}

// Needs only the model, so it runs without the fixture and its document.
TEST(SchemaKeysTest, EveryKeyMatchesTheModelAndAModelThatMovedAnAttributeFails) {
    const auto verified = schema::verifyLibraryModel(*schema::libraryModel());
    EXPECT_TRUE(verified) << verified.error().localizedDescription().toStdString();

    // The same model with two attributes of versions swapped: the keys' indexes no longer hold.
    QJsonObject description = schema::libraryModel()->description();
    // QJson arrays and objects are values, so everything taken out here is a copy. The changed
    // attributes have to be put back into the entity, the entity into the array and the array into
    // the description, or the swap would be lost.
    QJsonArray entities = description.value(u"entities").toArray();
    for (qsizetype i = 0; i < entities.size(); ++i) {
        QJsonObject entity = entities[i].toObject();
        if (entity.value(u"name").toString() != QLatin1String("MOVersion"))
            continue;
        QJsonArray attributes = entity.value(u"attributes").toArray();
        // Exchanges the attributes at positions 1 and 2; names, types and their number stay the
        // same, so only the positions disagree with the keys.
        const QJsonValue first = attributes[1];
        attributes[1] = attributes[2];
        attributes[2] = first;
        entity[u"attributes"] = attributes;
        entities[i] = entity;
    }
    description[u"entities"] = entities;
    // The swapped description is still a valid model by itself. It has to load, so that the
    // refusal below comes from the comparison with the keys.
    auto moved = graph::Model::fromDescription(description);
    ASSERT_TRUE(moved) << moved.error().localizedDescription().toStdString();
    const auto refused = schema::verifyLibraryModel(**moved);
    ASSERT_FALSE(refused);
    // The message names entity and attribute, which tells a maintainer which key to correct.
    EXPECT_TRUE(refused.error().localizedDescription().contains(QStringLiteral("MOVersion.versionNumber")))
        << refused.error().localizedDescription().toStdString();
}

} // namespace
} // namespace nl::test
