#pragma once

// The metadata record of a FITS file's one image: the engine record plus the display levels the
// file names (CBLACK, CWHITE) and whether the image is gray or RGB.
//
// Owned by its reader (std::shared_ptr); one thread at a time.

#include "image/engine/NLIImageMetadata.h"

#include <cstdint>

namespace nl {

class FITSReaderImageMetadata : public NLIImageMetadata {
public:
    // CBLACK when it reads as a number, else 0.
    float black() const { return m_black; }
    void setBlack(float black) { m_black = black; }
    // CWHITE when it reads as a number, else 0.
    float white() const { return m_white; }
    void setWhite(float white) { m_white = white; }
    // NLIColorSpaceGray, or NLIColorSpaceRGB for three planes.
    std::int64_t colorSpace() const { return m_colorSpace; }
    void setColorSpace(std::int64_t colorSpace) { m_colorSpace = colorSpace; }

private:
    float m_black = 0;
    float m_white = 0;
    std::int64_t m_colorSpace = NLIColorSpaceGray;
};

} // namespace nl
