#pragma once

// The archive numbers ("sourceId") stored on masters imported from the archive search, one per
// source bit (the table of `ImageSearchSources.h`); `SourceKind` in the model names each of them.

#include "archive/ImageSearchSources.h"
#include "model/MOObject.h"

namespace nl::archive {

// The kind of the archive a master imported from a row of the source with this bit came from.
constexpr SourceKind sourceKindOfImageSearchType(std::uint64_t bit) {
    if (bit == formerESOSearchType)
        return SourceKind::esoFormer;
    // Compares the rows' values, never a pointer into the table: GCC's UndefinedBehaviorSanitizer
    // checks such a pointer against null at run time, and the checks below could not be constant.
    for (const ImageSearchSource& source : imageSearchSourceTable)
        if (source.bit == bit)
            return SourceKind(source.sourceId);
    return SourceKind::none;
}

// The stored number of a source mask: that of its source for a single bit of the table, 0 for
// the library, a combination of bits or any other value.
constexpr std::int64_t sourceIdFromImageSearchType(std::uint64_t mask) {
    return std::int64_t(sourceKindOfImageSearchType(mask));
}

// The table's numbers are the model's kinds.
static_assert(sourceKindOfImageSearchType(DSSSearchType) == SourceKind::skySurvey);
static_assert(sourceKindOfImageSearchType(SDSSSearchType) == SourceKind::sloan);
static_assert(sourceKindOfImageSearchType(ESOSearchType) == SourceKind::eso);
static_assert(sourceKindOfImageSearchType(HSTSearchType) == SourceKind::hubble);
static_assert(sourceKindOfImageSearchType(HLASearchType) == SourceKind::hubbleLegacyArchive);
static_assert(sourceKindOfImageSearchType(MASSSearchType) == SourceKind::twoMicron);
static_assert(sourceKindOfImageSearchType(KOASearchType) == SourceKind::keck);
static_assert(sourceKindOfImageSearchType(WISESearchType) == SourceKind::wise);
static_assert(sourceKindOfImageSearchType(SHASearchType) == SourceKind::spitzer);
static_assert(sourceKindOfImageSearchType(PTFSearchType) == SourceKind::transientFactory);
static_assert(sourceKindOfImageSearchType(GOASearchType) == SourceKind::gemini);
static_assert(sourceKindOfImageSearchType(SMSSSSearchType) == SourceKind::skyMapper);
static_assert(sourceKindOfImageSearchType(ZTFSearchType) == SourceKind::zwicky);
static_assert(sourceKindOfImageSearchType(LocalSearchType) == SourceKind::none);
static_assert(sourceKindOfImageSearchType(formerESOSearchType) == SourceKind::esoFormer);
static_assert(sourceKindOfImageSearchType(LocalSearchType | DSSSearchType) == SourceKind::none);

} // namespace nl::archive
