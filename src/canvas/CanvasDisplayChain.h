#pragma once

// The display chain of the canvas: what turns an image's active layer into the pictures the
// canvas view shows. The automatic display chain (NLCImageFileTextureProvider::
// newAutoSTFTextureFilter: the active layer, normalised to its own range, through the screen
// transfer function unless it holds whole numbers within [0, 255]) has its transfer function
// write 8-bit BGRA (exactly what a copy of its half-float output would hold), which is read back
// once; the read-back memory is the RGB32 display image, with no further copy. The defect mask
// (invalid samples opaque red, valid ones transparent) is copied into 8-bit BGRA and read back
// the same way as an ARGB32 image.
//
// The chain keeps its transfer function between images: each new image's filter takes the
// settings of the one before (its preset's stretch parameters or the manual ones, and the link),
// while the ignore rule is the new image's. applySTF() runs only the transfer function and the
// 8-bit output again, after the settings changed.
//
// load() makes the chain and measures it without its pass; the displays of the canvas are then
// made from the image's planes (DisplayStretch.h), at the level the view draws and, when needed,
// at full resolution, with the same bytes as the chain's pass.
//
// Synchronous on the calling thread (the passes are parallel inside); made and used on one thread.

#include "canvas/DisplayStretch.h"
#include "compute/NLCSTFTextureFilter.h"
#include "platform/Error.h"

#include <memory>
#include <optional>

#include <QImage>

namespace nl {
class MOImage;
class NLCCopyTextureFilter;
class NLCContext;
} // namespace nl

namespace nl::canvas {

class CanvasDisplayChain {
public:
    // The transfer function starts from the settings' preset; the passes run on the context (the
    // shared one when null).
    explicit CanvasDisplayChain(const NLCDisplaySettings& settings, std::shared_ptr<NLCContext> context = {});
    ~CanvasDisplayChain();

    // The display image of the image's active layer (RGB32). A failing step is named in the error.
    [[nodiscard]] Expected<QImage> display(const MOImage& image);
    // Makes the transfer function of the image's display and measures its statistics (once per
    // image; none for manual settings until an automatic preset asks for them) without a pass over
    // the image: the displays are then made on the CPU (stretch(), source(), level()).
    [[nodiscard]] Expected<void> load(const MOImage& image);
    // The stretch the transfer function's settings stand for now (measuring the statistics first
    // when an automatic preset needs them and they were not measured yet); none without a loaded
    // image or when the chain alone can show it (source() is null).
    std::optional<DisplayStretch> stretch();
    // The planes of the loaded image as the display reads them; null when the chain alone shows it.
    const std::shared_ptr<const DisplaySource>& source() const { return m_source; }
    // The loaded image reduced to mip level k, made once per image and level; null without a source.
    std::shared_ptr<const DisplayLevel> level(int k);
    // The defect mask of the image's active layer (ARGB32).
    [[nodiscard]] Expected<QImage> defects(const MOImage& image) const;
    // The display again when the transfer function's settings changed since its last pass; none
    // when nothing changed or no image was shown yet.
    [[nodiscard]] Expected<std::optional<QImage>> applySTF();
    // Takes the settings' preset for the transfer function now and for later displays (shown at
    // the next applySTF()).
    void setSettings(const NLCDisplaySettings& settings);

    // The transfer function of the last display (before the first one, the filter of the preset,
    // without an input).
    const std::shared_ptr<NLCSTFTextureFilter>& stfTextureFilter() const { return m_stf; }
    bool hasInput() const;

private:
    std::shared_ptr<NLCContext> m_context;
    NLCDisplaySettings m_settings;
    std::shared_ptr<NLCSTFTextureFilter> m_stf; // writes the 8-bit display
    std::shared_ptr<const DisplaySource> m_source;
    std::shared_ptr<const DisplayLevel> m_level; // the last level made
};

} // namespace nl::canvas
