// The archive numbers the import stores and the names the inspectors show for them.

#include "archive/ArchiveNumbers.h"
#include "attributes/sources/ObservationAttributesDataSources.h"

#include <bit>

#include <gtest/gtest.h>

namespace nl {

TEST(ArchiveSourceNames, EveryArchiveNumberTheImportStoresHasAName) {
    for (const archive::ImageSearchSource& source : archive::imageSearchSourceTable) {
        SCOPED_TRACE(source.bit);
        const std::int64_t number = archive::sourceIdFromImageSearchType(source.bit);
        if (source.bit == archive::LocalSearchType) {
            EXPECT_EQ(number, 0);
            EXPECT_TRUE(archiveSourceName(0).isEmpty());
            continue;
        }
        EXPECT_EQ(number, std::countr_zero(source.bit) + 1);
        EXPECT_FALSE(archiveSourceName(quint64(number)).isEmpty());
    }
}

} // namespace nl
