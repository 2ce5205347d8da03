#include "astrometry/WcsCache.h"

#include "astrometry/WCS.h"

namespace nl {

std::shared_ptr<const WCS> WcsCache::wcs(const QString& versionUuid, const QString& text) {
    if (m_made && versionUuid == m_versionUuid && text == m_text)
        return m_wcs;
    m_versionUuid = versionUuid;
    m_text = text;
    m_wcs = text.isEmpty() ? nullptr : WCS::initWithString(text);
    m_made = true;
    return m_wcs;
}

void WcsCache::clear() {
    m_versionUuid.clear();
    m_text.clear();
    m_wcs.reset();
    m_made = false;
}

} // namespace nl
