#pragma once

// The infrared archive's survey sources, the Two Micron All Sky Survey and AllWISE. Their tables
// carry no preview: every row with a band gets the finder chart of the same survey around the
// search centre (not the image's), in its band, from the archive's finder-chart service (same
// base as the query). The chart covers twice the radius, 0.1′ to 60′.

#include "archive/SIASearch.h"

namespace nl::archive {

class MASSSearch final : public SIASearch {
public:
    MASSSearch();
    // The start of the day a "yyMMdd" text names, years 1950 to 2049, or none.
    static std::optional<QDateTime> dateFromTwoDigitYear(const QString& text);
};

class WISESearch final : public SIASearch {
public:
    WISESearch();
};

// The Hubble Legacy Archive: every instrument; the preview of a row is the archive's JPEG cut of
// its data set (the identifier percent-encoded into the query).
class HLASearch final : public SIASearch {
public:
    HLASearch();
};

} // namespace nl::archive
