// Feeds arbitrary bytes to the catalog container reader as a file, then runs one radius query and
// one designation lookup on each catalog it accepts. The reader must refuse what it cannot read
// with a corrupt-file error and never read outside the file or the blocks it checked; anything
// else aborts.

#include "Fuzzing.h"
#include "catalogs/CatalogContainer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <QString>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return nl::fuzzing::initialize();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString path = nl::fuzzing::writeFile(data, size, "fuzz_kcat", "kcat");
    auto container = nl::CatalogContainer::open(path);
    if (!container) {
        if (container.error().code() != nl::Error::fileReadCorruptFile)
            std::abort();
        return 0;
    }
    // The query's place follows the input, so that different files probe different zones.
    const double ra = double(size % 360), dec = double(size % 181) - 90;
    const std::size_t catalogs = std::min<std::size_t>((*container)->catalogs().size(), 4);
    for (std::size_t i = 0; i < catalogs; ++i) {
        const auto& catalog = (*container)->catalogs()[i];
        auto around = catalog->catalogObjectsAround({ra, dec}, 3, 20);
        if (!around && around.error().code() != nl::Error::fileReadCorruptFile)
            std::abort();
        (void)catalog->catalogObjectWithCatalogObjectIdentifier(
            nl::CatalogObjectIdentifier(10, size % 1000 + 1));
    }
    return 0;
}
