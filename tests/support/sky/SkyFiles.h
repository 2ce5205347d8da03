#pragma once

// Files of the synthetic sky: frames as FITS written with CFITSIO directly (not through our own
// writer, which maps levels), the truth as CSV, and whole sets of calibration frames and lights.
//
// FITS: a generated Frame is written as BITPIX 16 with BZERO 32768 (unsigned 16-bit), the raw
// counts unchanged; an expected (noise-free) frame as BITPIX −32. FITS row 1 is row 0 of the
// frame (ROWORDER = 'TOP-DOWN'). Keywords: IMAGETYP ("Bias Frame", "Dark Frame", "Flat Field",
// "Light Frame"; dark flats are "Dark Frame"), EXPTIME and EXPOSURE (seconds), BAYERPAT with
// XBAYROFF = YBAYROFF = 0 under a colour-filter array.
//
// Truth files, comma-separated with one header line, numbers at full double precision:
//   frames.csv   frame,file,kind,index,exposure,transparency,shift_x,shift_y,rotation,scale,
//                flip_x,flip_y,xc,xa,xb,yc,ya,yb,trail_x0,trail_y0,trail_x1,trail_y1,
//                trail_sigma,trail_rate   (xc…yb: reference → frame, X = xc + xa·x + xb·y;
//                trail columns empty when there is none)
//   stars.csv    frame,star,x,y,flux,fwhm,ref_x,ref_y   (lights only; frame coordinates, flux in
//                ADU before the response)
//   defects.csv  x,y,kind,value   (kind hot: value = extra ADU per second; cold: response factor)
//   sensor.csv   key,value   (the Sensor and Scene fields, the seed and mean_response)
// "frame" counts the files of the set from 0 in the order of frames.csv.

#include "platform/Error.h"
#include "support/sky/SkyGenerator.h"

#include <vector>

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace nl::test::sky {

// Writes the counts of a frame, replacing what is at `path`. `cards` (80-column header cards, as
// a camera or capture program writes them: DATE-OBS, OBJECT, a WCS…) follow the keywords above;
// a card of a keyword written already replaces it.
[[nodiscard]] Expected<void> writeFITS(const Frame& frame, const QString& path,
                                       const QStringList& cards = {});
// Writes float values (an expected frame) of a width × height frame described by `spec`.
[[nodiscard]] Expected<void> writeFITS(const std::vector<float>& values, std::int64_t width,
                                       std::int64_t height, const FrameSpec& spec, CFAPattern cfa,
                                       const QString& path, const QStringList& cards = {});

struct WrittenFrame {
    QString file; // name inside the folder
    FrameSpec spec;
};

// Writes frames.csv, stars.csv, defects.csv and sensor.csv into the folder.
[[nodiscard]] Expected<void> writeTruth(const QString& folder, const SkyGenerator& generator,
                                        const std::vector<WrittenFrame>& frames);

// A set of frames as a calibration and stacking run would have it.
struct FrameSetOptions {
    int biasFrames = 5;
    int darkFrames = 5;
    int flatFrames = 5;
    int darkFlatFrames = 0;
    int lightFrames = 20;
    double lightExposure = 120;
    double darkExposure = 120;
    double flatExposure = 2;
    double darkFlatExposure = 2;
    double dither = 8;       // lights after the first are shifted by up to this many pixels
    double maxRotation = 0;  // and turned by up to this many degrees
    int trailFrame = -1;     // the light (counted from 0) that gets a trail across the frame
    std::size_t threads = 0; // for each frame; 0 = default width
    // When valid, each frame carries a DATE-OBS: the first this time (UTC), each later one after
    // the one before it has ended and a second more, in the order written. Without it the frames
    // have no exposure date, and versions imported at once have no order of their own.
    QDateTime start;
};

// Writes bias_0001.fits…, dark_…, flat_…, darkflat_…, light_… and the truth files into the folder
// (made when missing). The first light is the reference (identity transform). Returns the frames
// in the order written.
[[nodiscard]] Expected<std::vector<WrittenFrame>>
writeFrameSet(const QString& folder, const SkyGenerator& generator, const FrameSetOptions& options);

// A plausible camera and sky for a frame set of the given size: bias 1000 ADU with a column
// pattern, read noise 6 ADU, dark current 0.02 ADU/s, one hot pixel per 20000 and one cold pixel
// per 100000 pixels, 1 % response spread, 25 % vignetting, sky 3 ADU/s with a gradient, one star
// per 10000 pixels of FWHM 3 with fluxes of 20 to 20000 ADU/s, flats at 10000 ADU/s.
SkyGenerator typicalGenerator(std::int64_t width, std::int64_t height, std::uint64_t seed,
                              CFAPattern cfa = CFAPattern::None, Profile profile = Profile::Gaussian);

} // namespace nl::test::sky
