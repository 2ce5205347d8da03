#pragma once

// Small helpers of the catalog-file tests: files written by the catalog writer into a temporary
// folder, the layout of a Tycho star catalog, a gnomonic projection, and a brute-force reading of
// every record of a catalog.

#include "KcatWriter.h"
#include "catalogs/Catalog.h"
#include "catalogs/CatalogContainer.h"
#include "catalogs/SkyProjection.h"
#include "catalogs/TanProjection.h"
#include "support/ExpectedAssertions.h"

#include <cmath>
#include <numbers>
#include <vector>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl::testing {

inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline std::vector<std::uint8_t> chunkOf(const kcat::CatalogSpec& spec, const std::vector<kcat::Row>& rows) {
    auto chunk = kcat::catalogChunk(spec, rows);
    EXPECT_OK(chunk) << (chunk ? "" : qPrintable(chunk.error().localizedDescription()));
    return chunk ? *chunk : std::vector<std::uint8_t>();
}

// A catalog of stars ordered by their Tycho numbers (in codes[8]) with position and V magnitude,
// in zones of 1° of declination and 1° of right ascension: what the plate solver reads.
inline kcat::CatalogSpec tychoStarSpec() {
    kcat::CatalogSpec spec;
    spec.fields = 1ull << 8 | 3ull << 32 | 1ull << 45;
    spec.ptype = 1ull << 8;
    spec.otype = 18;
    spec.nspd = 180;
    spec.nra = 360;
    return spec;
}

// Writes files into one temporary folder.
class FileFolder {
public:
    QString write(const QString& name, const std::vector<std::uint8_t>& bytes) const {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
        return path;
    }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

// Every record of the catalog, each decoded with its zone's origin.
inline std::vector<CatalogObject> everyRecord(const Catalog& catalog) {
    std::vector<CatalogObject> all;
    const auto& zone = catalog.zoneBlockHeader();
    const std::uint64_t rows = catalog.hasZoneTable() ? zone.nspd : 1,
                        columns = catalog.hasZoneTable() ? zone.nra : 1;
    for (std::uint64_t r = 0; r < rows; ++r)
        for (std::uint64_t c = 0; c < columns; ++c) {
            auto objects = catalog.catalogObjects(CatalogZone{r, c});
            EXPECT_OK(objects);
            if (objects)
                all.insert(all.end(), objects->begin(), objects->end());
        }
    return all;
}

// The HIP numbers of objects, which the query tests give every row, in the objects' order.
inline std::vector<std::uint64_t> hipNumbers(const std::vector<CatalogObject>& objects) {
    std::vector<std::uint64_t> numbers;
    for (const auto& object : objects)
        numbers.push_back(object.identifierWithType(CatalogObjectIdentifier::HIP)
                              ? object.identifierWithType(CatalogObjectIdentifier::HIP)->u64()
                              : 0);
    return numbers;
}

} // namespace nl::testing
