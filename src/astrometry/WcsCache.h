#pragma once

// The WCS shown for one version, made once per key: the canvas needs it on every scroll step
// (grid, scale bar, orientation) and the cursor probe on every pointer move, and parsing the
// header and carrying it through the version's geometry each time would repeat WCSLIB's work.
// The key names everything the WCS follows from (the solution's text, the render geometry, the
// sizes). The object is immutable and may be handed to any thread; the cache itself belongs to
// one thread.

#include <functional>
#include <memory>

#include <QString>

namespace nl {

class WCS;

class WcsCache {
public:
    // The WCS made by `make` for `key`; made again only when the key changes. An empty key holds
    // no WCS.
    std::shared_ptr<const WCS> wcs(const QString& key,
                                   const std::function<std::shared_ptr<const WCS>()>& make);
    void clear();

private:
    QString m_key;
    std::shared_ptr<const WCS> m_wcs;
    bool m_made = false;
};

} // namespace nl
