/*
 * Builds the settings value from three user defaults keys, one of them stored in the negative and
 * one a method number of which only 1 selects linear errors.
 */
#include "analysis/PhotometrySettings.h"

#include "platform/UserDefaults.h"

namespace nl {

PhotometrySettings PhotometrySettings::fromDefaults(const UserDefaults& defaults) {
    PhotometrySettings settings;
    settings.subpixels = !defaults.boolForKey(QStringLiteral("disablePhotometrySubpixels"));
    settings.linearErrors = defaults.integerForKey(QStringLiteral("photometryVMagnitudeErrorMethod")) == 1;
    settings.ignorePixelCount = defaults.boolForKey(QStringLiteral("ignoreAperturePixelCount"));
    return settings;
}

} // namespace nl
