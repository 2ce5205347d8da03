#pragma once

// The pixel side of reading a FITS file: finding the first image HDU of two or three axes,
// checking that its data is really in the file, choosing the reduction factor for a size limit,
// and reading one plane, whole or reduced, into a PixelBuffer. Internal to the FITS reader.
//
// Works on a FITSFile handle that one thread uses at a time.

#include "image/BinnedSampleCensus.h"
#include "image/PixelBuffer.h"
#include "image/fits/internal/FITSFile.h"

#include <cstdint>
#include <memory>
#include <optional>

#include <QString>

namespace nl::fits {

// The image HDU chosen for reading.
struct ImageHDU {
    int index = 0; // counted from 1
    int bitpix = 0;
    int naxis = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t planes = 1; // the third axis, 1 for two axes
};

// Visits the HDUs from the first and stops at the first image HDU with 2 or 3 axes, leaving the
// file there. Nothing when there is none. A library failure sets the status (and writes the
// developer-log line of the HDU count or move); a compressed image the library cannot set up
// from its header sets it too, with the reason in `refusal`.
std::optional<ImageHDU> findImageHDU(FITSFile& file, const QString& path, int& status,
                                     QString* refusal = nullptr);

// True when the data the header declares lies within the file (a truncated or lying header
// fails here, before anything is allocated). `fileSize` is the length of the FITS bytes the
// library reads: the inflated length of a gzip-compressed file.
bool hasDataInFile(FITSFile& file, const ImageHDU& hdu, std::int64_t fileSize);

// Size limits of the caller; absent limits do not constrain.
struct ReadLimits {
    std::optional<std::int64_t> maxWidth;
    std::optional<std::int64_t> maxHeight;
    std::int64_t maxMonoFactor = 1; // multiplies both limits for single-plane files
    // Averages each b × b block of valid samples while converting, for a caller that shows the
    // image smaller (readBinnedPlane); taken only when no size limit reduces the image.
    std::int64_t binning = 1;
};

// The whole step by which a W × H image of `planes` planes is shrunk to fit the limits (1 when
// it fits or there are no limits).
std::int64_t reductionFactor(std::int64_t width, std::int64_t height, std::int64_t planes,
                             const ReadLimits& limits);

// Plane p (counted from 1) of the HDU, reduced by the factor: (W div f) × (H div f) samples,
// FITS row 1 in buffer row 0. Reduction keeps every f-th row and column; for colour-filter data
// each output pixel keeps the row and column parity of its source, so the Bayer phase survives.
// Undefined samples (BLANK in integer data, NaN in float data) become the no-data pattern.
// A library failure leaves a nonzero status, and so does a file cut after it was opened
// (READ_ERROR); null when the buffer cannot be made.
std::shared_ptr<PixelBuffer> readPlane(FITSFile& file, const ImageHDU& hdu, std::int64_t plane,
                                       std::int64_t factor, bool isCFA, int& status);

// Plane p of uncompressed data binned by b while it is converted: (W div b) × (H div b) means of
// the valid samples of each b × b block (the no-data pattern where a block has none), the samples
// converted as readPlane converts them and added row by row, left to right, so that the result
// equals binning the whole plane afterwards, bit for bit, without writing the whole plane. Null
// when the data is not plain (compressed, unknown layout), b < 2, or the plane is smaller than
// one block; the caller then reads the plane whole. Whole-number 16-bit data binned by 2 or 3
// also gives its census (BinnedSampleCensus.h) when `census` is given (else it is reset). Null too
// when the file cannot be read any more.
std::shared_ptr<PixelBuffer> readBinnedPlane(FITSFile& file, const ImageHDU& hdu, std::int64_t plane,
                                             std::int64_t b,
                                             std::shared_ptr<const BinnedSampleCensus>* census = nullptr);

} // namespace nl::fits
