#pragma once

// The metadata record of an SBIG image: the engine record plus the sample values of black and
// white in the file's sample scale (from the header's Background and Range).
//
// Owned by its reader (std::shared_ptr); one thread at a time.

#include "image/engine/NLIImageMetadata.h"

namespace nl {

class SBIGReaderImageMetadata : public NLIImageMetadata {
public:
    // Black 0 and white 65535 until a header says otherwise.
    float black() const { return m_black; }
    void setBlack(float black) { m_black = black; }
    float white() const { return m_white; }
    void setWhite(float white) { m_white = white; }

private:
    float m_black = 0;
    float m_white = 65535;
};

} // namespace nl
