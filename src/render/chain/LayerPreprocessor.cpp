#include "render/chain/LayerPreprocessor.h"

#include "compute/NLCGeometryFilters.h"
#include "compute/NLCLayerTextureProvider.h"
#include "compute/NLCTextureFilter.h"
#include "foundation/values/Variant.h"
#include "image/ImageDocument.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "platform/Progress.h"
#include "platform/StringFormat.h"
#include "render/options/RenderOptionKeys.h"

#include <array>
#include <cmath>

namespace nl::render {

namespace {

Error mismatch(const char* description) {
    return Error::nightloom(Error::internalError, QString::fromLatin1(description));
}

NLCTextureProviderPtr providerFor(const std::shared_ptr<NLCContext>& context,
                                  const std::shared_ptr<MOImage>& image, std::size_t index) {
    if (!image)
        return nullptr;
    const auto layers = image->layers();
    // The image and its dependencies no longer change while the chain runs (a master just read,
    // other versions' rendered images): the textures show their samples instead of copies.
    return std::make_shared<NLCLayerTextureProvider>(context, *layers[index], /*shareSamples=*/true);
}

// The layer of a rendered texture. A gray texture that nobody else holds any longer (the chain
// has let go of its filters) hands its memory over to the layer's plane, rows padded as they are;
// anything else (colour, a view of another image's samples, a texture still shared) is copied.
std::shared_ptr<MOLayer> newLayerFromTexture(device::TexturePtr texture) {
    if (!texture)
        return nullptr;
    if (texture.use_count() == 1 && texture->pixelFormat() == device::PixelFormat::R32Float &&
        texture->storageMode() != device::StorageMode::Private) {
        const std::uint64_t width = texture->width(), height = texture->height();
        const std::uint64_t rowBytes = texture->bytesPerRow();
        if (auto block = texture->takeStorage()) {
            if (auto buffer = PixelBuffer::initWithPooledBlock(std::move(block), width, height, rowBytes)) {
                auto layer = std::make_shared<MOLayer>();
                layer->setFrame(Rect::make(0, 0, double(width), double(height)));
                auto channel = std::make_shared<MOChannel>(std::move(buffer));
                layer->appendChannel(channel);
                channel->setLayer(layer);
                layer->setLayerType(1);
                return layer;
            }
            return nullptr; // the memory did not hold the texture's rows: no layer
        }
    }
    return NLCLayerTextureProvider::newLayerWithTexture(texture);
}

// The new layer keeps the input layer's identity, switches and channel visibilities.
void adoptLayerProperties(MOLayer& layer, const MOLayer& input) {
    layer.setUuid(input.uuid());
    layer.setName(input.name());
    layer.setVisible(input.visible());
    layer.setLocked(input.locked());
    layer.setActive(input.active());
    layer.setBlendMode(input.blendMode());
    layer.setOpacity(input.opacity());
    const auto channels = layer.channels();
    const auto inputChannels = input.channels();
    for (std::size_t c = 0; c < channels.size() && !inputChannels.empty(); ++c)
        channels[c]->setVisible(inputChannels[std::min(c, inputChannels.size() - 1)]->isVisible());
    layer.setLayerType(channels.size() == 1 ? 1 : 2);
}

} // namespace

Expected<std::shared_ptr<MOImage>> preprocessLayers(const AdjustmentChain& chain,
                                                    const LayerPreprocessRequest& request) {
    if (!request.image)
        return fail(
            Error::nightloom(Error::internalError, QStringLiteral("Internal error: image unavailable.")));
    const auto layers = request.image->layers();
    const std::size_t n = layers.size();
    const std::array<const std::shared_ptr<MOImage>*, 5> dependencies{
        &request.bias, &request.dark, &request.flat, &request.darkflat, &request.pick};
    for (const auto* dependency : dependencies)
        if (*dependency && (*dependency)->layers().size() != n)
            return fail(mismatch("Calibration or pick images have a mismatching number of layers."));

    auto output = MOImage::init();
    output->setCanvasWidth(request.canvasWidth);
    output->setCanvasHeight(request.canvasHeight);
    output->setImageType(request.image->imageType());
    output->setSaturation(request.image->saturation());
    output->setPixelAspectRatio(request.image->pixelAspectRatio());
    const auto context = request.context ? request.context : NLCContext::sharedContext();
    QVariantMap working = request.options;

    const auto cancellation = [&] {
        return Error::cocoa(Error::userCancelled,
                            nl::format("Preprocessing image “%@” has been cancelled", request.name));
    };
    // Whether every layer was aligned onto the pick's picture: the image then lies on the pick's
    // canvas, as the stack takes it (a pick whose canvas holds its turned picture).
    bool onPickCanvas = request.pick != nullptr && n > 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (request.progress && request.progress->isCancelled())
            return fail(cancellation());
        const MOLayer& layer = *layers[i];
        const Rect frame = layer.frame();
        const double w = std::trunc(frame.size.width);
        const double h = std::trunc(frame.size.height);
        // The calibration frames cover the master's pixels one for one; the pick's picture may
        // be of another size (cropped, binned): Align maps this layer onto it.
        for (const auto* dependency : dependencies) {
            if (!*dependency || dependency == &request.pick)
                continue;
            const Rect other = (*dependency)->layers()[i]->frame();
            if (other.size.width != w || other.size.height != h)
                return fail(mismatch("Calibration layers have mismatching dimensions."));
        }

        ChainRequest chainRequest;
        chainRequest.context = context;
        chainRequest.textureProvider = providerFor(context, request.image, i);
        chainRequest.dependencies = {
            providerFor(context, request.bias, i), providerFor(context, request.dark, i),
            providerFor(context, request.flat, i), providerFor(context, request.darkflat, i),
            providerFor(context, request.pick, i)};
        if (request.pick) {
            const Rect picture = request.pick->layers()[i]->frame();
            const double pickWidth = std::trunc(picture.origin.x + picture.size.width);
            const double pickHeight = std::trunc(picture.origin.y + picture.size.height);
            if (pickWidth >= 1 && pickHeight >= 1 &&
                pickWidth <= double(ImageDocument::kMaximumImageDimension) &&
                pickHeight <= double(ImageDocument::kMaximumImageDimension)) {
                chainRequest.dependencies.pickWidth = std::uint64_t(pickWidth);
                chainRequest.dependencies.pickHeight = std::uint64_t(pickHeight);
            }
        }
        chainRequest.canvasWidth = request.canvasWidth;
        chainRequest.canvasHeight = request.canvasHeight;
        chainRequest.sources = request.sources;
        chainRequest.centroidCache = request.centroidCache;
        chainRequest.layer = unsigned(i);
        chainRequest.progress = request.progress;
        chainRequest.pickResampled = request.pickResampled;

        // A pattern of 0 means: take it from the image.
        const QString patternKey = renderoptions::key::debayerPattern.name;
        if (working.contains(patternKey) && working.value(patternKey).toInt() == 0 &&
            request.image->hasProperty(QStringLiteral("debayerPattern"))) {
            const auto property = request.image->propertyVariant(QStringLiteral("debayerPattern"));
            if (property)
                working.insert(patternKey, qlonglong(NLCDebayerTextureFilter::patternFromString(
                                               property->stringValue())));
        }

        QVariantMap view = renderoptions::optionsForLayer(working, unsigned(i));
        if (request.stackOptions) {
            const QVariantMap& stack = *request.stackOptions;
            const QString pickKey = renderoptions::key::pickUUID.name;
            const QString centroidsKey = renderoptions::key::pickCentroids.name;
            if (stack.contains(pickKey))
                view.insert(pickKey, stack.value(pickKey));
            else
                view.remove(pickKey);
            // The stack's centroids when it holds them, with the stack's record of the pick they
            // were measured on; else the member keeps its own.
            const QString layerCentroids = renderoptions::keyForLayer(centroidsKey, unsigned(i));
            const QString stampKey = renderoptions::key::pickCentroidsStamp.name;
            const QString layerStamp = renderoptions::keyForLayer(stampKey, unsigned(i));
            if (stack.contains(layerCentroids) || stack.contains(centroidsKey)) {
                view.insert(centroidsKey,
                            stack.value(stack.contains(layerCentroids) ? layerCentroids : centroidsKey));
                if (stack.contains(layerStamp))
                    view.insert(stampKey, stack.value(layerStamp));
                else
                    view.remove(stampKey);
            }
        }
        chainRequest.options = view;

        // Handed over, so that the layer's texture goes once the first stage has been made from it.
        ChainResult result = chain.preprocess(std::move(chainRequest));
        chainRequest = {}; // the masters' textures go with the chain
        if (!result.provider) {
            if (result.error)
                return fail(result.error->isCancelled() ? cancellation() : *result.error);
            return fail(
                Error::nightloom(Error::adjustmentError, QStringLiteral("The layer could not be rendered.")));
        }
        onPickCanvas = onPickCanvas && result.onPickPicture;
        auto texture = result.provider->texture();
        if (const auto* filter = dynamic_cast<const NLCTextureFilter*>(result.provider.get());
            filter && filter->error())
            return fail(Error::nightloom(Error::adjustmentError, filter->error()->localizedDescription()));
        result.provider.reset();
        auto newLayer = newLayerFromTexture(std::move(texture));
        if (!newLayer)
            return fail(Error::nightloom(Error::adjustmentError,
                                         QStringLiteral("The rendered layer could not be read back.")));

        QVariantMap returned = std::move(result.outputOptions);
        // The stack's pick was lent to the chain: the member keeps its own record of the pick (a
        // member without it would lose its fit and levels when its task is made again, and its
        // render key would change with every render, so its stack's cached file would never
        // be read back).
        if (request.stackOptions) {
            const QString pickKey = renderoptions::key::pickUUID.name;
            if (working.contains(pickKey))
                returned.insert(pickKey, working.value(pickKey));
            else
                returned.remove(pickKey);
        }
        working = renderoptions::storeLayerResults(returned, unsigned(i));

        adoptLayerProperties(*newLayer, layer);
        output->appendLayer(newLayer);
    }
    if (onPickCanvas && request.pick->canvasWidth() > 0 && request.pick->canvasHeight() > 0) {
        output->setCanvasWidth(request.pick->canvasWidth());
        output->setCanvasHeight(request.pick->canvasHeight());
    }
    output->mergeRenderOptions(working);
    return output;
}

} // namespace nl::render
