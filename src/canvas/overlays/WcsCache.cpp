/*
 * Keeps the most recently parsed WCS and hands it out again while the version and text stay the
 * same.
 */
#include "canvas/overlays/WcsCache.h"

#include "astrometry/WCS.h"

namespace nl::canvas {

std::shared_ptr<const WCS> WcsCache::wcs(const QString& versionUuid, const QString& text) {
    // made_ lets a null result be reused as well.
    if (made_ && versionUuid == versionUuid_ && text == text_)
        return wcs_;
    versionUuid_ = versionUuid;
    text_ = text;
    wcs_ = text.isEmpty() ? nullptr : WCS::initWithString(text);
    made_ = true;
    return wcs_;
}

void WcsCache::clear() {
    versionUuid_.clear();
    text_.clear();
    wcs_.reset();
    made_ = false;
}

} // namespace nl::canvas
