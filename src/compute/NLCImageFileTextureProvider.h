#pragma once

// NLCImageFileTextureProvider: an image file made displayable, and the automatic display chain.
//
// newAutoSTFTextureFilter() builds the chain that shows an in-memory image: its combined colour
// texture, normalised to the image's own range, then an automatic screen transfer function —
// except for 8-bit integer images (every sample a whole number within [0, 255]), which are
// shown as they are.
//
// The loader reads image 0 of a file through the reader engine of its extension ("kxif",
// "fits"/"fit"/"fts", "sbig"/"st7", "xisf", any case), bins images of more than 8 Mi samples
// (width × height × channels) by b = ⌈√(samples ÷ 2^23)⌉ (the FITS reader averages the
// blocks while it converts the file's samples when it can, else the device bins), debayers
// colour-filter-array frames ("debayerPattern") unless they are calibration frames (an image
// type or path naming "Bias", "Dark" or "Flat" but not "Light"), runs the display chain and keeps
// the displayable texture with the file's metadata and the image's properties plus "size" (the
// size in the file). The statistics class of the channels is the one the application installed.
//
// Made and used on one thread; every pass is synchronous.

#include "compute/NLCContext.h"
#include "compute/NLCRGBTextureProvider.h"
#include "compute/NLCSTFTextureFilter.h"
#include "compute/NLCTextureProvider.h"
#include "foundation/values/VariantProperty.h"
#include "image/BinnedSampleCensus.h"
#include "image/MOImage.h"
#include "image/engine/NLIImageMetadata.h"
#include "image/engine/NLIOptions.h"
#include "platform/Error.h"

#include <memory>
#include <optional>

#include <QMap>
#include <QUrl>

namespace nl {

class NLCImageFileTextureProvider : public NLCAbstractTextureProvider {
public:
    static constexpr std::uint64_t kReductionThreshold = 0x800000;

    // The automatic display chain of the image; not yet computed. A gray image shown through its
    // one channel gets a chain that works on that channel (a gray transfer function, see
    // NLCSTFTextureFilter) and gives the same texture as the colour chain below.
    // The transfer function takes the preset of `settings`. The chain's passes run on `context`
    // (the shared one when null; a colour image's combined texture is always made on the shared one).
    static std::shared_ptr<NLCSTFTextureFilter> newAutoSTFTextureFilter(const MOImage& image,
                                                                        const NLCDisplaySettings& settings = {},
                                                                        std::shared_ptr<NLCContext> context = {});
    // The colour chain: statistics, normalisation and transfer function of a combined colour
    // provider.
    static std::shared_ptr<NLCSTFTextureFilter>
    newAutoSTFTextureFilter(const std::shared_ptr<NLCRGBTextureProvider>& combined,
                            const NLCDisplaySettings& settings = {}, std::shared_ptr<NLCContext> context = {});

    // The displayable texture of a gray plane from its census (BinnedSampleCensus.h), without the
    // chain's passes: the automatic display chain's statistics and transfer function worked out once
    // per distinct value, then each texel looked up by its value. The same texture, bit for bit, as
    // newAutoSTFTextureFilter() of an image of that one plane gives. Null when the census does not
    // describe the plane or the chain has to measure a normalised texture (the caller then runs the
    // chain).
    static device::TexturePtr newCensusDisplayTexture(const std::shared_ptr<PixelBuffer>& plane,
                                                      const BinnedSampleCensus& census,
                                                      const NLCDisplaySettings& settings = {},
                                                      std::shared_ptr<NLCContext> context = {});

    // The type identifier of a file extension (any case), or an empty string.
    static QString contentTypeUTIFromExtension(const QString& extension);

    // The binning factor of an image of `samples` samples: 1 up to the threshold, else
    // ⌈√(samples ÷ 2^23)⌉.
    static std::uint64_t binningFactor(std::uint64_t samples);

    // An image type or file path that names a calibration frame ("Bias", "Dark", "Flat", any
    // case) and does not name "Light".
    static bool isCalibrationFrame(const QString& imageType, const QString& path);

    // Loads the file and runs its display chain with the settings' preset. The reader's error
    // when the file cannot be read or has no layers; null (no error) when its extension has no
    // reader or its size is zero. The options go unchanged to the reader. The context is not
    // used: the chain runs on the shared one.
    [[nodiscard]] static Expected<std::shared_ptr<NLCImageFileTextureProvider>>
    initWithContext(const std::shared_ptr<NLCContext>& context, const QUrl& url, const NLIOptions& options,
                    const NLCDisplaySettings& settings = {});

    device::TexturePtr texture() override { return m_texture; }
    void setTexture(device::TexturePtr texture) {
        m_texture = std::move(texture);
        advanceGeneration();
    }
    QMap<QString, std::shared_ptr<VariantProperty>> properties() const { return m_properties; }
    void setProperties(QMap<QString, std::shared_ptr<VariantProperty>> properties) {
        m_properties = std::move(properties);
    }
    std::shared_ptr<NLIImageMetadata> metadata() const { return m_metadata; }
    void setMetadata(std::shared_ptr<NLIImageMetadata> metadata) { m_metadata = std::move(metadata); }

protected:
    const char* className() const override { return "NLCImageFileTextureProvider"; }

private:
    device::TexturePtr m_texture;
    QMap<QString, std::shared_ptr<VariantProperty>> m_properties;
    std::shared_ptr<NLIImageMetadata> m_metadata;
};

} // namespace nl
