#include "canvas/CanvasDisplayChain.h"

#include "compute/NLCContext.h"
#include "compute/NLCCorrectionTextureFilters.h"
#include "compute/NLCGeometryFilters.h"
#include "compute/NLCImageFileTextureProvider.h"
#include "compute/NLCPointTextureFilters.h"
#include "compute/NLCRGBTextureProvider.h"
#include "image/MOImage.h"

#include <QCoreApplication>

namespace nl::canvas {

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("nl::canvas::CanvasDisplayChain", text);
}

// Tells apart a step of the display chain by what it is, for the message of its failure.
QString stepName(const NLCTextureProvider* step) {
    if (dynamic_cast<const NLCSTFTextureFilter*>(step))
        return tr("screen transfer function");
    if (dynamic_cast<const NLCNormalizeTextureFilter*>(step))
        return tr("normalisation");
    if (dynamic_cast<const NLCCopyTextureFilter*>(step))
        return tr("display copy");
    if (dynamic_cast<const NLCPixelMaskTextureFilter*>(step))
        return tr("defect mask");
    if (dynamic_cast<const NLCRGBTextureProvider*>(step))
        return tr("colour texture");
    return tr("image texture");
}

// The error of the first step of a chain (walked down from its end) whose pass failed, named by
// the step; the given error when no step tells.
Error chainError(const NLCTextureProvider* end, const Error& fallback) {
    std::optional<Error> found;
    QString name;
    for (const NLCTextureProvider* step = end; step;) {
        std::optional<Error> error;
        const NLCTextureProvider* next = nullptr;
        if (auto* filter = dynamic_cast<const NLCTextureFilter*>(step)) {
            error = filter->error();
            next = filter->provider().get();
        } else if (auto* combined = dynamic_cast<const NLCRGBTextureProvider*>(step)) {
            error = combined->error();
        }
        if (error) {
            found = error;
            name = stepName(step);
        }
        step = next;
    }
    if (!found)
        return fallback;
    Error named(found->domain(), found->code(),
                tr("The %1 of the display failed: %2").arg(name, found->localizedDescription()));
    named.setUnderlyingError(*found);
    return named;
}

// The settings of the transfer function carried into a new filter: the automatic stretch's
// parameters or the manual ones, and the link. The new filter keeps its own ignore flag and is
// marked dirty, as a changed ignore flag alone would not mark it.
void carrySettings(const NLCSTFTextureFilter& from, NLCSTFTextureFilter& to) {
    to.setLink(from.link());
    if (from.C() != 0) {
        to.setB(from.B());
        to.setC(from.C());
    } else {
        to.setS(from.s());
        to.setH(from.h());
        to.setM(from.m());
        to.setL(from.l());
        to.setR(from.r());
    }
    to.setDirty(true);
}

// The 8-bit BGRA output of the chain's last step read back, as an image of `format` that holds
// the read-back memory.
Expected<QImage> readBack(NLCTextureFilter& last, QImage::Format format) {
    Expected<NLCData> data = last.newData();
    if (!data)
        return fail(chainError(&last, data.error()));
    const auto texture = last.texture();
    if (!texture || texture->width() == 0 || texture->height() == 0 || data->size() == 0)
        return fail(Error::nightloom(Error::internalError, tr("The display of the image is empty.")));
    const int width = int(texture->width()), height = int(texture->height());
    const qsizetype rowBytes = qsizetype(data->size() / texture->height());
    auto* holder = new std::shared_ptr<NLCData>(std::make_shared<NLCData>(std::move(*data)));
    QImage image(
        reinterpret_cast<uchar*>((*holder)->data()), width, height, rowBytes, format,
        [](void* info) { delete static_cast<std::shared_ptr<NLCData>*>(info); }, holder);
    if (image.isNull()) {
        delete holder;
        return fail(
            Error::nightloom(Error::internalError, tr("There is not enough memory for the display.")));
    }
    return image;
}

// The display chain of an image at the settings, carrying over those of the chain shown before
// (if any). The transfer function writes the 8-bit display itself (what a copy of its half-float
// output would hold).
Expected<std::shared_ptr<NLCSTFTextureFilter>> newChain(const MOImage& image,
                                                        const NLCDisplaySettings& settings,
                                                        const std::shared_ptr<NLCContext>& context,
                                                        const NLCSTFTextureFilter* previous) {
    auto chain = NLCImageFileTextureProvider::newAutoSTFTextureFilter(image, settings, context);
    if (!chain)
        return fail(
            Error::nightloom(Error::internalError, tr("The display of the image could not be made.")));
    if (previous)
        carrySettings(*previous, *chain);
    chain->setPixelFormat(device::PixelFormat::BGRA8Unorm);
    return chain;
}

} // namespace

CanvasDisplayChain::CanvasDisplayChain(const NLCDisplaySettings& settings,
                                       std::shared_ptr<NLCContext> context)
    : m_context(context ? std::move(context) : NLCContext::sharedContext()), m_settings(settings) {
    m_stf = NLCSTFTextureFilter::initWithContext(m_context, m_settings.stfType);
}

CanvasDisplayChain::~CanvasDisplayChain() = default;

void CanvasDisplayChain::setSettings(const NLCDisplaySettings& settings) {
    m_settings = settings;
    if (m_stf)
        m_stf->setSTFType(m_settings.stfType);
}

bool CanvasDisplayChain::hasInput() const {
    return m_stf && m_stf->provider() != nullptr;
}

Expected<QImage> CanvasDisplayChain::display(const MOImage& image) {
    auto made = newChain(image, m_settings, m_context, m_stf.get());
    if (!made)
        return fail(made.error());
    std::shared_ptr<NLCSTFTextureFilter> chain = std::move(*made);
    Expected<QImage> shown = readBack(*chain, QImage::Format_RGB32);
    if (!shown)
        return shown;
    m_stf = std::move(chain);
    return shown;
}

Expected<void> CanvasDisplayChain::load(const MOImage& image) {
    auto made = newChain(image, m_settings, m_context, m_stf.get());
    if (!made)
        return fail(made.error());
    std::shared_ptr<NLCSTFTextureFilter> chain = std::move(*made);
    // The statistics, once per image: later settings reuse them.
    if (chain->C() != 0)
        chain->autoSTF();
    if (const std::optional<Error> error = chain->error(); error && chain->C() != 0)
        return fail(chainError(chain.get(), *error));
    m_stf = std::move(chain);
    m_level.reset();
    const std::optional<DisplaySource> source = DisplaySource::of(image);
    m_source = source ? std::make_shared<const DisplaySource>(*source) : nullptr;
    return {};
}

std::optional<DisplayStretch> CanvasDisplayChain::stretch() {
    if (!m_source || !hasInput())
        return std::nullopt;
    // The automatic parameters stored for whoever reads them (the popover's sliders): from the
    // kept statistics, or measured now when an automatic preset follows manual settings.
    if (m_stf->C() != 0)
        m_stf->autoSTF();
    return DisplayStretch::ofFilter(*m_stf);
}

std::shared_ptr<const DisplayLevel> CanvasDisplayChain::level(int k) {
    const std::optional<DisplayStretch> normalisation =
        m_source && m_stf ? DisplayStretch::ofFilter(*m_stf) : std::nullopt;
    if (!normalisation)
        return nullptr;
    if (!m_level || m_level->level != k) {
        auto made = std::make_shared<DisplayLevel>(
            DisplayLevel::reduce(*m_source, k, normalisation->black(), normalisation->white()));
        if (made->width == 0)
            return nullptr;
        m_level = std::move(made);
    }
    return m_level;
}

Expected<QImage> CanvasDisplayChain::defects(const MOImage& image) const {
    auto combined = NLCRGBTextureProvider::newTextureProviderWithImage(image);
    auto mask = NLCPixelMaskTextureFilter::initWithContext(m_context, device::float4{0, 0, 0, 0},
                                                           device::float4{1, 0, 0, 1});
    auto copy = NLCCopyTextureFilter::initWithContext(m_context, device::PixelFormat::BGRA8Unorm);
    if (!combined || !mask || !copy)
        return fail(Error::nightloom(Error::internalError, tr("The defect mask could not be made.")));
    mask->setProvider(combined);
    copy->setProvider(mask);
    return readBack(*copy, QImage::Format_ARGB32);
}

Expected<std::optional<QImage>> CanvasDisplayChain::applySTF() {
    if (!m_stf || !hasInput() || !m_stf->dirty())
        return std::optional<QImage>();
    Expected<QImage> shown = readBack(*m_stf, QImage::Format_RGB32);
    if (!shown)
        return fail(shown.error());
    return std::optional<QImage>(std::move(*shown));
}

} // namespace nl::canvas
