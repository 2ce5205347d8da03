#pragma once

// Helpers of the bundle catalog tests: the test helper script (tests/catalogs/bundle_catalogs.py)
// run with the generators' folder, catalog files from generator output, and the check that every
// index of a catalog is sorted and complete.

#include "KcatFixtures.h"
#include "KcatWriter.h"
#include "catalogs/CatalogContainer.h"
#include "catalogs/CatalogObjectIdentifier.h"
#include "foundation/math/MathFunctions.h"
#include "support/ExpectedAssertions.h"
#include "support/PythonPeer.h"
#include "support/TestPaths.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <QFile>

#include <gtest/gtest.h>

namespace nl::testing {

inline const QString kBundleHelper = NL_TEST_PATH(NL_TEST_SOURCE_DIR, "/catalogs/bundle_catalogs.py");
inline const QString kDataTools = NL_TEST_PATH(NL_DATA_TOOLS_DIR);

inline double arcseconds(double ra1, double dec1, double ra2, double dec2) {
    return AngularSeparation(ra1, dec1, ra2, dec2) * 3600;
}

inline test::PythonRun runHelper(const QString& interpreter, const QStringList& args) {
    // The helper finds the generators through the environment; runPython takes none, so pass
    // the folder through a small wrapper.
    const QString code =
        QStringLiteral("import os, sys, runpy; os.environ['NL_DATA_TOOLS_DIR'] = %1; "
                       "sys.argv = [%2] + sys.argv[1:]; runpy.run_path(%2, run_name='__main__')")
            .arg(QStringLiteral("'%1'").arg(kDataTools), QStringLiteral("'%1'").arg(kBundleHelper));
    return test::runPython(interpreter, code, args, {}, 600000);
}

inline std::shared_ptr<CatalogContainer> openJsonLines(const QString& jsonl, const QString& kcat) {
    QFile in(jsonl);
    EXPECT_TRUE(in.open(QIODevice::ReadOnly)) << jsonl.toStdString();
    auto bytes = kcat::fileFromJsonLines(in.readAll());
    EXPECT_OK(bytes) << (bytes ? "" : bytes.error().localizedDescription().toStdString());
    if (!bytes)
        return nullptr;
    EXPECT_OK(kcat::writeFile(kcat, *bytes));
    auto container = CatalogContainer::open(kcat);
    EXPECT_OK(container);
    return container ? *container : nullptr;
}

inline std::optional<CatalogObject> lookup(const Catalog& catalog, std::uint8_t type, const QString& name) {
    auto id = CatalogObjectIdentifier::withName(type, name);
    EXPECT_OK(id) << name.toStdString();
    return id ? catalog.catalogObjectWithCatalogObjectIdentifier(*id) : std::nullopt;
}

// Every index of the catalog is sorted as the lookups need it (codes as unsigned numbers, names in
// byte order), holds only objects with its designation, and holds every such object.
inline void expectIndexesComplete(const CatalogContainer& container, const Catalog& catalog,
                                  const std::vector<CatalogObject>& all) {
    for (const IndexHeader& index : catalog.indexHeaders()) {
        const int t = std::countr_zero(index.fields);
        SCOPED_TRACE("index of type " + std::to_string(t));
        auto entries = container.readData(std::uint64_t(index.count) * index.entrysize, index.offset + 18);
        ASSERT_OK(entries);
        ASSERT_EQ(entries->size(), qsizetype(index.count) * index.entrysize);
        std::uint64_t previousCode = 0;
        QByteArray previousName;
        std::size_t bad = 0;
        for (std::uint32_t i = 0; i < index.count; ++i) {
            std::uint32_t n = 0;
            std::memcpy(&n, entries->constData() + std::size_t(i) * index.entrysize, 4);
            auto object = catalog.readCatalogObjects(n, 1, 0, 0);
            ASSERT_TRUE(object.has_value() && object->size() == 1);
            const CatalogObjectIdentifier* id = object->front().identifierWithType(std::uint8_t(t));
            if (!id) {
                ++bad;
                continue;
            }
            if (t >= 29) {
                const QByteArray name = id->name().value_or(QString()).toLatin1();
                if (i > 0 && std::strcmp(previousName.constData(), name.constData()) > 0)
                    ++bad;
                previousName = name;
            } else {
                if (id->u64() < previousCode)
                    ++bad;
                previousCode = id->u64();
            }
        }
        EXPECT_EQ(bad, 0u) << "entries out of order or without the designation";
        const auto holders = std::count_if(all.begin(), all.end(), [&](const CatalogObject& o) {
            return o.identifierWithType(std::uint8_t(t)) != nullptr;
        });
        EXPECT_EQ(std::int64_t(index.count), std::int64_t(holders));
    }
}

} // namespace nl::testing
