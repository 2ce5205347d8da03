#pragma once

// The archive numbers ("sourceId") stored on masters imported from the archive search, one per
// source bit; `SourceKind` in the model names each of them.

#include "archive/ArchiveRow.h"
#include "model/MOObject.h"

namespace nl::archive {

// The archive number stored on a master imported from a row of the source with this bit.
struct ImageSearchSource {
    std::uint64_t bit;
    SourceKind sourceKind;
};
inline constexpr std::array<ImageSearchSource, 15> imageSearchSources = {{
    {LocalSearchType, SourceKind::none},
    {DSSSearchType, SourceKind::skySurvey},
    {SDSSSearchType, SourceKind::sloan},
    {8, SourceKind::esoFormer}, // no source searches under this bit any more
    {ESOSearchType, SourceKind::eso},
    {HSTSearchType, SourceKind::hubble},
    {HLASearchType, SourceKind::hubbleLegacyArchive},
    {MASSSearchType, SourceKind::twoMicron},
    {KOASearchType, SourceKind::keck},
    {WISESearchType, SourceKind::wise},
    {SHASearchType, SourceKind::spitzer},
    {PTFSearchType, SourceKind::transientFactory},
    {GOASearchType, SourceKind::gemini},
    {SMSSSSearchType, SourceKind::skyMapper},
    {ZTFSearchType, SourceKind::zwicky},
}};

// The stored number of a source mask: that of its source for a single bit of the table, 0 for
// the library, a combination of bits or any other value.
constexpr std::int64_t sourceIdFromImageSearchType(std::uint64_t mask) {
    for (const ImageSearchSource& source : imageSearchSources)
        if (source.bit == mask)
            return std::int64_t(source.sourceKind);
    return std::int64_t(SourceKind::none);
}

} // namespace nl::archive
