#include "astrometry/WcsCache.h"

#include "astrometry/WCS.h"

namespace nl {

std::shared_ptr<const WCS> WcsCache::wcs(const QString& key,
                                         const std::function<std::shared_ptr<const WCS>()>& make) {
    if (m_made && key == m_key)
        return m_wcs;
    m_key = key;
    m_wcs = key.isEmpty() || !make ? nullptr : make();
    m_made = true;
    return m_wcs;
}

void WcsCache::clear() {
    m_key.clear();
    m_wcs.reset();
    m_made = false;
}

} // namespace nl
