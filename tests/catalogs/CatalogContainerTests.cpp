/*
 * Writes small catalog files, many of them damaged on purpose, and checks what the container, the
 * ordered list of containers and the resource lookup make of them. starChunk gives all stars of a
 * chunk the same proper name, so the name returned by a lookup by HD number tells which file
 * answered. Two tests point the process-wide resource directory at their own folder and clear it
 * afterwards, because the setting would otherwise carry over into later tests.
 */
#include "KcatFixtures.h"
#include "catalogs/CatalogContainer.h"
#include "platform/Bundle.h"
#include "platform/DeveloperLog.h"
#include "support/ExpectedAssertions.h"

#include <QStandardPaths>

#include <gtest/gtest.h>

namespace nl {
namespace {

using namespace nl::testing;
using Id = CatalogObjectIdentifier;
using Bytes = std::vector<std::uint8_t>;

// A small indexed catalog with one star of each HD number given, named by the tag as a proper name.
Bytes starChunk(std::initializer_list<int> hd, const char* tag) {
    // Bits 10 and 29 of fields go with codes[10] and names[29] below. Only type 10 gets an index;
    // the name just travels with the record.
    kcat::CatalogSpec spec;
    spec.fields = 1ull << 10 | 1ull << 29 | 3ull << 32 | 1ull << 45;
    spec.otype = 18;
    spec.indexes = {1ull << 10};
    std::vector<kcat::Row> rows;
    for (int n : hd) {
        kcat::Row row;
        row.ra = n;
        row.dec = -n / 10.0;
        row.codes[10] = n;
        row.names[29] = QString::fromLatin1(tag);
        row.vmag = 5;
        rows.push_back(row);
    }
    return chunkOf(spec, rows);
}

TEST(CatalogContainer, WalksItsChunks) {
    FileFolder folder;
    const Bytes good = starChunk({1, 2}, "a");
    // Builds a bare ten-byte chunk header in which any field can be wrong. The length counts the
    // header itself and is stored low byte first, so 310 becomes 54, 1, 0, 0.
    auto header = [](const char* magic, std::uint8_t kind, std::uint8_t reserved, std::uint32_t length) {
        Bytes b(magic, magic + 4);
        b.insert(b.end(), {kind, reserved, std::uint8_t(length), std::uint8_t(length >> 8),
                           std::uint8_t(length >> 16), std::uint8_t(length >> 24)});
        return b;
    };
    // A catalog chunk that names more records than the file holds.
    Bytes broken = good;
    // The 10 skips the chunk header, and 37 counts from the start of the body. The chunk length
    // stays correct, so the mismatch shows only when the catalog itself is loaded.
    broken[10 + 37] += 5;

    struct Case {
        const char* name;
        Bytes file;
        int catalogs; // -1: the file fails with code 259
    };
    // A length of 10 is a header without a body, so the cases that use it fail by their magic or
    // reserved byte alone. Lengths 9 and 0 would end the chunk inside its own header, and 0 would
    // not move the walk forward at all. A good catalog ahead of the damage shows that one bad
    // chunk fails the whole file.
    const std::vector<Case> cases = {
        {"empty file", {}, 0},
        {"only chunks of other kinds", concat({kcat::rawChunk(3), kcat::rawChunk(200, Bytes(7, 0xAB))}), 0},
        {"catalogs among other kinds, in file order",
         concat({good, kcat::rawChunk(1, Bytes(3)), starChunk({7}, "b")}), 2},
        {"length 9 after a good chunk", concat({good, header("KCAT", 1, 0, 9)}), -1},
        {"length 0", header("KCAT", 1, 0, 0), -1},
        {"magic differs in its first byte", concat({good, header("XCAT", 1, 0, 10)}), -1},
        {"magic differs in its last byte", concat({good, header("KCAt", 1, 0, 10)}), -1},
        {"reserved byte not 0", concat({good, header("KCAT", 1, 1, 10)}), -1},
        {"last chunk header cut short", concat({good, Bytes{'K', 'C', 'A', 'T', 1}}), -1},
        {"a catalog chunk that fails to load", concat({good, broken}), -1},
        {"a catalog chunk too short for its header", concat({good, header("KCAT", 0, 0, 20), Bytes(10)}), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case and before the open, so the messages checked below belong to
        // this file alone.
        devlog::ScopedCapture log;
        auto container = CatalogContainer::open(folder.write(QStringLiteral("walk.kcat"), c.file));
        if (c.catalogs < 0) {
            ASSERT_FALSE(container.has_value());
            EXPECT_TRUE(container.error().is(Error::cocoaDomain, Error::fileReadCorruptFile));
            EXPECT_TRUE(container.error().localizedDescription().contains(QStringLiteral("walk.kcat")));
            EXPECT_FALSE(log.messages().isEmpty());
        } else {
            ASSERT_OK(container) << qPrintable(container.error().localizedDescription());
            EXPECT_EQ((*container)->catalogs().size(), std::size_t(c.catalogs));
            EXPECT_TRUE(log.messages().isEmpty());
        }
    }

    auto missing = CatalogContainer::open(folder.path() + QStringLiteral("/none.kcat"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code(), Error::fileReadNoSuchFile);
}

TEST(CatalogContainer, ReadsDataUpToTheEndOfTheFile) {
    FileFolder folder;
    auto container =
        CatalogContainer::open(folder.write(QStringLiteral("a.kcat"), kcat::rawChunk(1, Bytes{1, 2, 3})));
    ASSERT_OK(container);
    // The file has 13 bytes, ten of header and three of body. Reading 4 bytes from offset 9 takes
    // the high byte of the length, which is 0, and then the body, stopping exactly at the end.
    EXPECT_EQ(*(*container)->readData(4, 9), QByteArray("\x01\x02\x03", 3).prepend('\0'));
    // A read past the end succeeds with no bytes, so a caller has to check the size it got.
    EXPECT_EQ((*container)->readData(4, 100)->size(), 0);
    const SectionHeader header = CatalogContainer::readHeader(kcat::rawChunk(7, Bytes(300)).data());
    EXPECT_EQ(header.kind, 7);
    EXPECT_EQ(header.length, 310u);
}

TEST(CatalogList, OpensResourcesFirstThenDataAndAnswersWithTheFirstHolder) {
    FileFolder resources, data;
    resources.write(QStringLiteral("stars.kcat"), starChunk({5, 9}, "bundle"));
    resources.write(QStringLiteral("common.kcat"), starChunk({1}, "common"));
    resources.write(QStringLiteral("unlisted.kcat"), starChunk({5}, "unlisted"));
    resources.write(QStringLiteral("dso.kcat"), Bytes{'n', 'o', 't'}); // fails: left out
    data.write(QStringLiteral("stars.kcat"), starChunk({5, 6}, "data"));
    data.write(QStringLiteral("gdr2_1981-2000.kcat"), starChunk({8}, "gaia"));

    // In the expected order common precedes stars although it was written later. unlisted.kcat is
    // not picked up although it is a valid catalog, and both files named stars.kcat are kept.
    const auto list = CatalogContainer::openCatalogList(resources.path(), data.path());
    QStringList order;
    for (const auto& container : list)
        order << QFileInfo(container->path()).absoluteFilePath();
    EXPECT_EQ(order, (QStringList{QDir(resources.path()).filePath(QStringLiteral("common.kcat")),
                                  QDir(resources.path()).filePath(QStringLiteral("stars.kcat")),
                                  QDir(data.path()).filePath(QStringLiteral("stars.kcat")),
                                  QDir(data.path()).filePath(QStringLiteral("gdr2_1981-2000.kcat"))}));

    auto tagOf = [](const std::optional<CatalogObject>& object) {
        return object ? object->identifierWithType(29)->name().value_or(QString()) : QString();
    };
    EXPECT_EQ(tagOf(CatalogContainer::catalogObjectWithCatalogObjectIdentifier(list, Id(Id::HD, 5))),
              QStringLiteral("bundle"));
    // The resource file stars.kcat lacks HD 6, so the search has to go on to the data file of the
    // same name.
    EXPECT_EQ(tagOf(CatalogContainer::catalogObjectWithCatalogObjectIdentifier(list, Id(Id::HD, 6))),
              QStringLiteral("data"));
    EXPECT_EQ(tagOf(CatalogContainer::catalogObjectWithCatalogObjectIdentifier(list, Id(Id::HD, 8))),
              QStringLiteral("gaia"));
    EXPECT_FALSE(CatalogContainer::catalogObjectWithCatalogObjectIdentifier(list, Id(Id::HD, 4)).has_value());

    int seen = 0;
    CatalogContainer::enumerateCatalogs(list, [&](const std::shared_ptr<Catalog>&, bool& stop) {
        ++seen;
        stop = true;
    });
    EXPECT_EQ(seen, 1);
}

// The process-wide list reads the resource folder's "Catalogs" and the data location's "Catalogs".
TEST(CatalogList, ProcessWideListIsBuiltOnceFromBothPlaces) {
    // Both places must be filled before the first catalogList call of the process, because the
    // list built then is the one that later calls return.
    FileFolder resources;
    QDir(resources.path()).mkdir(QStringLiteral("Catalogs"));
    resources.write(QStringLiteral("Catalogs/common.kcat"), starChunk({3}, "bundle"));
    bundle::setResourceDirectory(resources.path());
    const QString dataFolder = QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                                   .filePath(QStringLiteral("Catalogs"));
    ASSERT_TRUE(QDir().mkpath(dataFolder));
    const QString dataFile = QDir(dataFolder).filePath(QStringLiteral("common.kcat"));
    {
        // The inner scope closes the file, which writes out buffered bytes before the list opens
        // it.
        QFile file(dataFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        const Bytes bytes = starChunk({3, 4}, "data");
        file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
    }
    const auto& list = CatalogContainer::catalogList();
    // Both places are undone before the first assertion that could leave the test early. The
    // lookups below must then be answered by the list already built.
    QFile::remove(dataFile);
    bundle::setResourceDirectory({});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(&list, &CatalogContainer::catalogList());
    EXPECT_EQ(CatalogContainer::catalogObjectWithCatalogObjectIdentifier(Id(Id::HD, 3))
                  ->identifierWithType(29)
                  ->name(),
              QStringLiteral("bundle"));
    EXPECT_EQ(CatalogContainer::catalogObjectWithCatalogObjectIdentifier(Id(Id::HD, 4))
                  ->identifierWithType(29)
                  ->name(),
              QStringLiteral("data"));
}

TEST(Bundle, FindsPlainResourceNamesOnly) {
    FileFolder resources;
    QDir(resources.path()).mkdir(QStringLiteral("Catalogs"));
    resources.write(QStringLiteral("Catalogs/dso.kcat"), {});
    bundle::setResourceDirectory(resources.path());
    EXPECT_FALSE(
        bundle::pathForResource(QStringLiteral("dso"), QStringLiteral("kcat"), QStringLiteral("Catalogs"))
            .isEmpty());
    // This path leads back to the file found above, so an empty answer shows that the name was
    // refused, not that the file is absent.
    EXPECT_TRUE(bundle::pathForResource(QStringLiteral("../Catalogs/dso"), QStringLiteral("kcat"),
                                        QStringLiteral("Catalogs"))
                    .isEmpty());
    EXPECT_TRUE(bundle::pathForResource(QStringLiteral("dso"), QStringLiteral("kcat")).isEmpty());
    bundle::setResourceDirectory({});
}

} // namespace
} // namespace nl
