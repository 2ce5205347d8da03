#pragma once

// GOASearch: the Gemini Observatory Archive. Its JSON summary of science imaging frames around
// the centre becomes rows through GOAJSONParser; files and previews are the archive's "/file/"
// and "/preview/" addresses of each frame's name (one percent-encoded path segment).

#include "archive/ArchiveSource.h"

namespace nl::archive {

class GOAJSONParser {
public:
    // The rows of a summary (an array of objects; anything else gives none), or the JSON reading
    // error. `base`: the archive's base, for the file addresses (none: no addresses).
    [[nodiscard]] static Expected<std::vector<ArchiveRow>> rowsFromData(const QByteArray& data,
                                                                        const std::optional<QUrl>& base);
};

class GOASearch final : public ArchiveSource {
public:
    GOASearch();
};

} // namespace nl::archive
