#include "render/chain/AdjustmentChain.h"

#include "compute/NLCDataTextureProvider.h"
#include "compute/NLCGeometryFilters.h"
#include "compute/NLCTextureFilter.h"
#include "platform/Progress.h"
#include "render/chain/PreprocessKeys.h"
#include "render/chain/steps/ChainSteps.h"
#include "render/options/RenderOptionKeys.h"

#include <cmath>

#include <QCryptographicHash>

namespace nl::render {

namespace {

using device::PixelFormat;
using renderoptions::Form;

// The pixel format of a form; Invalid for either.
PixelFormat formatOf(Form form) {
    switch (form) {
    case Form::Gray:
        return PixelFormat::R32Float;
    case Form::Color:
        return PixelFormat::RGBA32Float;
    case Form::Any:
        break;
    }
    return PixelFormat::Invalid;
}

Error adjustmentError(const QString& description) {
    return Error::nightloom(Error::adjustmentError, description);
}

QString text(const char* latin1) {
    return QString::fromLatin1(latin1);
}

} // namespace

std::span<const ChainStepInfo, kChainStepCount> chainSteps() {
    return renderoptions::chainSteps();
}

const ChainStepInfo& chainStepInfo(ChainStep step) {
    return renderoptions::stepInfo(step);
}

QString formatMismatchMessage(ChainStep step) {
    const ChainStepInfo& info = chainStepInfo(step);
    const QString form = info.needs == Form::Gray ? QStringLiteral("grayscale") : QStringLiteral("color");
    return QStringLiteral("%1 failed because it is only applicable to %2 images.")
        .arg(text(info.title), form);
}

bool picturesAreResampled(const QVariantMap& options) {
    namespace key = renderoptions::key;
    const auto bilinear = [&](const QString& name) {
        return std::trunc(options.value(name).toDouble()) == 1;
    };
    const double angle = key::rotateAngle.read(options);
    const bool turned = key::rotateEnable.read(options) && std::isfinite(angle) &&
                        std::fmod(angle, 90.0) != 0 && bilinear(key::rotateInterpolation.name);
    const bool resized = key::resizeEnable.read(options) && key::resizeValue.read(options) != 1 &&
                         bilinear(key::resizeInterpolation.name);
    const bool stretched = key::pixelAspectRatioEnable.read(options) &&
                           key::pixelAspectRatioValue.read(options) != 1 &&
                           bilinear(key::pixelAspectRatioInterpolation.name);
    return turned || resized || stretched;
}

QString ChainStepCall::stamp(StampSource source, bool withOwnSettings) const {
    QCryptographicHash hash(QCryptographicHash::Sha1);
    const std::size_t index = std::size_t(step);
    auto add = [&](const char* role, const QString& digest) {
        preprocesskeys::addText(hash, text(role));
        preprocesskeys::addText(hash, digest);
    };
    switch (source) {
    case StampSource::Image:
        add("image", sources.image);
        // The dependencies that shaped the texture before this step.
        if (index > std::size_t(ChainStep::Calibrate) && renderoptions::key::calibrateEnable.read(options)) {
            add("bias", sources.bias);
            add("dark", sources.dark);
            add("flat", sources.flat);
            add("darkflat", sources.darkflat);
        }
        if (index > std::size_t(ChainStep::Align) && dependencies.pick)
            add("pick", sources.pick);
        break;
    case StampSource::Bias:
        add("bias", sources.bias);
        break;
    case StampSource::Dark:
        add("dark", sources.dark);
        break;
    case StampSource::Flat:
        add("flat", sources.flat);
        break;
    case StampSource::Darkflat:
        add("darkflat", sources.darkflat);
        break;
    case StampSource::Pick:
        add("pick", sources.pick);
        break;
    }
    QStringList prefixes;
    const std::size_t end = withOwnSettings ? index + 1 : index;
    for (std::size_t i = 0; i < end; ++i)
        prefixes << text(chainSteps()[i].prefix);
    preprocesskeys::addSettings(hash, options, prefixes);
    return QString::fromLatin1(hash.result().toHex());
}

std::shared_ptr<const AdjustmentChain> AdjustmentChain::standard() {
    // The steps are added here as they are written; a switched-on step without one fails with
    // its "not available" error.
    static const std::shared_ptr<const AdjustmentChain> chain = [] {
        auto made = std::make_shared<AdjustmentChain>();
        addCalibrationSteps(*made);
        addGeometricSteps(*made);
        addBackgroundColorSteps(*made);
        addAlignmentSteps(*made);
        return made;
    }();
    return chain;
}

void AdjustmentChain::setStep(ChainStep step, ChainStepFunction function) {
    Q_ASSERT(chainStepInfo(step).inChain());
    if (chainStepInfo(step).inChain())
        m_steps[std::size_t(step)] = std::move(function);
}

bool AdjustmentChain::hasStep(ChainStep step) const {
    return chainStepInfo(step).inChain() && bool(m_steps[std::size_t(step)]);
}

ChainResult AdjustmentChain::preprocess(ChainRequest request) const {
    ChainResult result;
    result.outputOptions = request.options;
    if (!request.textureProvider)
        return result;
    auto failWith = [&](Error error) {
        result.provider.reset();
        result.outputOptions = request.options;
        result.error = std::move(error);
        return result;
    };

    PixelFormat format = PixelFormat::Invalid;
    if (const auto input = request.textureProvider->texture())
        format = input->pixelFormat();
    QVariantMap options = request.options;
    options.remove(renderoptions::key::optimalWidth.name);
    options.remove(renderoptions::key::optimalHeight.name);

    // A superseded render stops before its next step and its next stage.
    const auto cancelled = [&] { return request.progress && request.progress->isCancelled(); };

    // Each stage holds the one before it; the chain holds the last one and knows the others only
    // weakly, so that a measuring step pulling a run of point filters finds them read by no one
    // else and fuses them into one pass (NLCTextureFilter.h).
    std::vector<std::weak_ptr<NLCTextureProvider>> stages{request.textureProvider};
    NLCTextureProviderPtr last = request.textureProvider;
    NLCTextureProviderPtr unaligned; // the input of Align, for the steps after it
    bool aligned = false;
    for (const ChainStepInfo& info : chainSteps()) {
        if (!options.value(text(info.switchKey)).toBool())
            continue;
        if (info.needsPick && !request.dependencies.pick)
            continue;
        if (info.needs != Form::Any && format != formatOf(info.needs))
            return failWith(adjustmentError(formatMismatchMessage(info.step)));
        if (cancelled())
            return failWith(Error::cancelled());
        ChainStepCall call{info.step,           request.context,      last,    request.dependencies,
                           request.canvasWidth, request.canvasHeight, options, request.sources};
        call.centroidCache = request.centroidCache.get();
        call.layer = request.layer;
        call.unaligned = unaligned;
        call.pickResampled = request.pickResampled;
        const ChainStepFunction& function = m_steps[std::size_t(info.step)];
        Expected<NLCTextureProviderPtr> next =
            function ? function(call)
                     : Expected<NLCTextureProviderPtr>(fail(
                           adjustmentError(QStringLiteral("%1 is not available.").arg(text(info.title)))));
        if (next && !*next)
            next = fail(adjustmentError(QStringLiteral("%1 failed.").arg(text(info.title))));
        if (!next) {
            if (info.step == ChainStep::Debayer)
                continue; // the image stays one plane; the step's error is dropped
            return failWith(next.error());
        }
        if (info.step == ChainStep::Align) {
            unaligned = last;
            aligned = true;
        }
        if (*next != last) {
            stages.push_back(*next);
            last = std::move(*next);
        }
        if (info.formAfter != Form::Any)
            format = formatOf(info.formAfter);
    }

    unaligned.reset(); // the stages below count who holds them

    // Pull stage by stage, letting each intermediate go once the next has been made from it. A
    // run of point filters that nothing else reads is pulled at its end, as one pass, when the
    // run's end is the last stage or is followed by a filter that is then handed its output (so
    // that the run, and the texture it read, go once that output is made).
    const std::size_t count = stages.size();
    auto stage = [&](std::size_t i) { return i + 1 == count ? last : stages[i].lock(); };
    auto pointFilter = [](const NLCTextureProviderPtr& provider) {
        auto* filter = dynamic_cast<NLCTextureFilter*>(provider.get());
        return filter && filter->pointOperation() ? filter : nullptr;
    };
    std::vector<bool> fusedIntoNext(count, false);
    bool handedOn = true; // whether the end of the run stage i + 1 belongs to is last or handed on
    for (std::size_t i = count - 1; i-- > 0;) {
        const long holders = stages[i].use_count(); // before this look adds one
        const NLCTextureProviderPtr current = stages[i].lock();
        const NLCTextureProviderPtr next = stage(i + 1);
        const auto* nextFilter = dynamic_cast<const NLCTextureFilter*>(next.get());
        const bool reads = current && nextFilter && nextFilter->provider() == current;
        const auto* currentFilter = pointFilter(current);
        fusedIntoNext[i] = reads && holders == 1 && pointFilter(next) && currentFilter &&
                           !currentFilter->internalTexture() && handedOn;
        if (!fusedIntoNext[i])
            handedOn = reads;
    }
    device::TexturePtr texture;
    for (std::size_t i = 0; i < count; ++i) {
        if (fusedIntoNext[i])
            continue; // pulled with the next stage, in one pass
        const NLCTextureProviderPtr current = stage(i);
        if (!current)
            continue; // no later stage reads it
        if (cancelled())
            return failWith(Error::cancelled());
        texture = current->texture();
        if (const auto* filter = dynamic_cast<const NLCTextureFilter*>(current.get());
            filter && filter->error())
            return failWith(adjustmentError(filter->error()->localizedDescription()));
        if (i + 1 == count)
            break;
        if (auto* next = dynamic_cast<NLCTextureFilter*>(stage(i + 1).get());
            next && next->dirty() && next->provider() == current && texture)
            next->setProvider(std::make_shared<NLCSimpleTextureProvider>(texture));
        if (i == 0)
            request.textureProvider.reset(); // the caller's input, unless the caller keeps it too
    }
    if (!texture)
        return failWith(adjustmentError(QStringLiteral("The layer has no pixels to render.")));

    const std::uint64_t width = texture->width();
    const std::uint64_t height = texture->height();
    if (!renderoptions::key::optimalWidth.isIn(options) && !renderoptions::key::optimalHeight.isIn(options)) {
        options.insert(renderoptions::key::optimalWidth.name, qulonglong(width));
        options.insert(renderoptions::key::optimalHeight.name, qulonglong(height));
    }

    NLCTextureProviderPtr provider = std::move(last);
    const bool fits = width == request.canvasWidth && height == request.canvasHeight;
    // A member aligned onto its pick's picture lies where the pick's does: a cropped pick's crop
    // at the canvas's origin.
    const bool onPickPicture =
        aligned && width == request.dependencies.pickWidth && height == request.dependencies.pickHeight;
    if (!fits && !onPickPicture && !renderoptions::key::cropEnable.read(options)) {
        const double x = std::floor((double(width) - double(request.canvasWidth)) * 0.5);
        const double y = std::floor((double(height) - double(request.canvasHeight)) * 0.5);
        auto canvas = NLCCanvasTextureFilter::initWithContext(
            request.context, Rect::make(x, y, double(request.canvasWidth), double(request.canvasHeight)));
        if (!canvas)
            return failWith(adjustmentError(QStringLiteral("Placing the layer on the canvas failed.")));
        canvas->setProvider(provider);
        provider = canvas;
    }
    result.provider = std::move(provider);
    result.outputOptions = std::move(options);
    result.onPickPicture = onPickPicture;
    return result;
}

} // namespace nl::render
