#include "analysis/PeakFinderDetail.h"

namespace nl::peakfinder_detail {

Expected<std::shared_ptr<PixelBuffer>> removeBackground(const PixelBuffer&, PixelBufferStatistics&, double) {
    return std::unexpected(
        Error::nightloom(Error::internalError, QStringLiteral("No background model yet.")));
}

} // namespace nl::peakfinder_detail
