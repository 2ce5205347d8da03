#pragma once

// The metadata record of a system-format image: the engine record plus the sample values of
// black and white in the file's sample scale (0 and 2^depth − 1).
//
// Owned by its reader (std::shared_ptr); one thread at a time.

#include "image/engine/NLIImageMetadata.h"

namespace nl {

class SystemReaderImageMetadata : public NLIImageMetadata {
public:
    // Black 0 and white 255 until the file reports its depth.
    float black() const { return m_black; }
    void setBlack(float black) { m_black = black; }
    float white() const { return m_white; }
    void setWhite(float white) { m_white = white; }

private:
    float m_black = 0;
    float m_white = 255;
};

} // namespace nl
