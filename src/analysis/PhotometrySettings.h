#pragma once

// The user's photometry choices as a plain value. The application reads them from its defaults
// once (fromDefaults) and hands them to what measures (PixelBufferPSFStatistics); nothing in the
// analysis library reads user defaults itself, so each measurement can be made with its own
// settings. The defaults of the members are those of unset user defaults.

namespace nl {

class UserDefaults;

struct PhotometrySettings {
    // Sub-pixel weights at the edges of apertures and annuli; off with "disablePhotometrySubpixels".
    bool subpixels = true;
    // Magnitude errors as the linear sum of the relative errors ("photometryVMagnitudeErrorMethod"
    // = 1) instead of in quadrature.
    bool linearErrors = false;
    // Compare total fluxes even when the apertures' pixel counts differ ("ignoreAperturePixelCount").
    bool ignorePixelCount = false;

    static PhotometrySettings fromDefaults(const UserDefaults& defaults);
};

} // namespace nl
