#pragma once

// The WCS of one version, made once per version and WCS text: the canvas needs it on every scroll
// step (grid, scale bar, orientation) and the cursor probe on every pointer move, and parsing the
// header each time would repeat WCSLIB's work. The object is immutable and may be handed to any
// thread; the cache itself belongs to one thread.

#include <memory>

#include <QString>

namespace nl {

class WCS;

class WcsCache {
public:
    // The WCS of `text` (the version's "wcs" header text); null when the text holds none. Made
    // once while the same version and text come again.
    std::shared_ptr<const WCS> wcs(const QString& versionUuid, const QString& text);
    void clear();

private:
    QString m_versionUuid;
    QString m_text;
    std::shared_ptr<const WCS> m_wcs;
    bool m_made = false;
};

} // namespace nl
