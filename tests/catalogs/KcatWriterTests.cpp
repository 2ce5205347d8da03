/*
 * Builds catalog files from JSON lines with kcat::fileFromJsonLines and opens them through
 * CatalogContainer, so the writer and the reader are checked against each other. The first test
 * takes the seed files through openJsonLines and compares what lookups by name, identifier and
 * position return with literal values. The second stays with the writer: each bad text must
 * produce an error, and no file is written.
 */
#include "KcatFixtures.h"
#include "support/ExpectedAssertions.h"
#include "support/TestPaths.h"

#include <QFile>

#include <gtest/gtest.h>

namespace nl {
namespace {

using namespace nl::testing;
using Id = CatalogObjectIdentifier;

// Returns null after recording a failure, so callers assert the pointer before using it. Each call
// overwrites the same lines.kcat; the test below finishes its queries on one catalog before it
// opens the next.
std::shared_ptr<CatalogContainer> openJsonLines(const FileFolder& folder, const QByteArray& text) {
    auto bytes = kcat::fileFromJsonLines(text);
    EXPECT_OK(bytes) << (bytes ? "" : qPrintable(bytes.error().localizedDescription()));
    if (!bytes)
        return nullptr;
    auto container = CatalogContainer::open(folder.write(QStringLiteral("lines.kcat"), *bytes));
    EXPECT_OK(container);
    return container ? *container : nullptr;
}

// A seed that can't be opened records a failure and yields empty bytes; the test goes on.
QByteArray seed(const char* name) {
    QFile file(NL_TEST_PATH(NL_TEST_SOURCE_DIR, "/../tools/kcat/seeds/") + QString::fromLatin1(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

// The fuzz seeds' sources, written and read back field by field.
TEST(KcatWriter, SeedLinesBecomeCatalogsTheReaderAnswersFrom) {
    FileFolder folder;
    const auto dso = openJsonLines(folder, seed("dso_named.jsonl"));
    ASSERT_TRUE(dso);
    ASSERT_EQ(dso->catalogs().size(), 1u);
    const Catalog& catalog = *dso->catalogs().front();
    EXPECT_EQ(catalog.catalogHeader().recordsize, 80);
    EXPECT_EQ(catalog.mag0(), 9);
    const auto m31 = catalog.catalogObjectWithName(QStringLiteral("M 31"));
    ASSERT_OK(m31);
    // Vector equality checks the order as well as the contents. The last identifier carries text,
    // which the two-number constructor can't take, so the lambda sets it afterwards.
    EXPECT_EQ(m31->identifiers(), (std::vector{Id(Id::Messier, 31), Id(Id::NGC, 224), Id(Id::UGC, 454), [] {
                                                   Id name(29, 0);
                                                   name.setName(QStringLiteral("Andromeda Galaxy"));
                                                   return name;
                                               }()}));
    EXPECT_EQ(m31->type(), 4);
    EXPECT_EQ(m31->constellation(), 1);
    // Positions are allowed 1e-6°, which is 0.0036″.
    EXPECT_NEAR(m31->ra(), 10.68, 1e-6);
    EXPECT_NEAR(m31->dec(), 41.27, 1e-6);
    EXPECT_NEAR(m31->vmag(), 9.5, 1e-9);
    EXPECT_EQ(m31->asize(), 3);
    EXPECT_EQ(m31->pa(), 35);
    EXPECT_EQ(catalog.catalogObjectWithName(QStringLiteral("NGC 5128"))->identifierWithType(29)->name(),
              QStringLiteral("Centaurus A"));
    EXPECT_EQ(catalog.catalogObjectsMatchingName(QStringLiteral("nebula"))->size(), 1u);

    const auto variables = openJsonLines(folder, seed("variables.jsonl"));
    ASSERT_TRUE(variables);
    // The number is negative but travels as unsigned: −1200001 wraps to 2^64 − 1200001 =
    // 18446744073708351615.
    const auto star = variables->catalogs().front()->catalogObjectWithCatalogObjectIdentifier(
        Id(Id::DM, std::uint64_t(std::int64_t(-1200001))));
    ASSERT_OK(star);
    EXPECT_NEAR(star->ra(), 0.05, 1e-6);
    EXPECT_NEAR(star->dec(), -89.95, 1e-6);
    EXPECT_EQ(star->rmag(), 7.5);
    EXPECT_EQ(star->imag(), 6.25);
    // Magnitudes fall as brightness grows, so minimum light (12) is the larger number.
    EXPECT_EQ(star->vmagmin(), 12);
    EXPECT_EQ(star->vmagmax(), 8);
    EXPECT_EQ(star->vmag2(), 6.5);
    EXPECT_EQ(star->period(), 86400);
    EXPECT_EQ(star->separation(), 0.001);
    EXPECT_EQ(star->identifierWithType(Id::MCG)->u64(), 2233015u);

    const auto stars = openJsonLines(folder, seed("stars_zoned.jsonl"));
    ASSERT_TRUE(stars);
    const auto found = stars->catalogs().front()->catalogObjectsAround({41, 41}, 0.001, 20);
    // Asserting the count first keeps front() off an empty result.
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().bmag(), -1.25);
}

TEST(KcatWriter, RefusesValuesThatDoNotFitTheirFieldsAndNamesTheLine) {
    const std::vector<std::pair<const char*, QByteArray>> cases = {
        {"zone offset beyond 20 bits", R"({"catalog": {"fields": [34, 35], "nspd": 18, "nra": 36}}
{"ra": 9.5, "dec": 0})"},
        {"packed magnitude beyond 12 bits", R"({"catalog": {"fields": [45]}}
{"vmag": 21})"},
        {"HR number beyond 16 bits", R"({"catalog": {"fields": "0x200"}}
{"ids": {"9": 70000}})"},
        {"record size below the fields", R"({"catalog": {"fields": [7], "recordSize": 4}}
{})"},
        {"row before a catalog", R"({"ra": 1})"},
        {"not JSON", "{"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        auto bytes = kcat::fileFromJsonLines(text);
        ASSERT_FALSE(bytes.has_value());
        // Only the prefix is compared, so the rest of the message can change freely.
        EXPECT_TRUE(bytes.error().localizedDescription().startsWith(QStringLiteral("line ")));
    }
}

} // namespace
} // namespace nl
