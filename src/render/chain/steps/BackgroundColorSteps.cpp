// The steps that change sample values rather than geometry:
//
// - BackgroundNeutralization shifts red and blue so that their medians equal green's (the
//   arithmetic filter with b = m1 − m); equal medians leave the image alone.
// - FlattenBackground measures the background grid once (NLCBackgroundTextureConsumer), fits one
//   surface per colour channel to the cells that survive the global rejection, stores the level
//   and the three solutions, and removes the surfaces through NLCSurfaceTextureFilter by
//   subtraction or division. A later render rebuilds the fits from the stored solutions without
//   touching the texture.
// - Grayscale and Color convert between colour and one plane.
// - ColorBalance scales each channel about its own median by the red, green and blue factors.
//
// The medians are the step statistics of the image under "BackgroundNeutralization." and
// "ColorBalance."; like the flatten results they carry the chain's stamp, so a change before the
// step measures again and a change after it does not. The flatten stamp also covers the settings
// the fit depends on (model and rejection factors), but not the correction type, which only the
// filter uses.

#include "analysis/FitData.h"
#include "analysis/SurfaceFit.h"
#include "compute/NLCBackgroundTextureConsumer.h"
#include "compute/NLCPointTextureFilters.h"
#include "compute/NLCSurfaceTextureFilter.h"
#include "render/chain/AdjustmentChain.h"
#include "render/chain/PreprocessKeys.h"
#include "render/chain/StepStatistics.h"
#include "render/chain/steps/ChainSteps.h"
#include "render/chain/steps/StepValues.h"
#include "render/options/RenderOptionKeys.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <QCryptographicHash>
#include <QVariantList>

namespace nl::render {

namespace {

using device::float4;

namespace key = renderoptions::key;
using renderoptions::Step;

QString prefixOf(Step step) {
    return QString::fromLatin1(renderoptions::stepInfo(step).prefix);
}

const QString kNeutralizationPrefix = prefixOf(Step::BackgroundNeutralization);
const QString kBalancePrefix = prefixOf(Step::ColorBalance);
const QString kFlattenPrefix = prefixOf(Step::FlattenBackground);
const QString& kFlattenMedians = key::flattenMedians.name;
const QString kFlattenSolutions[3] = {key::flattenSolutionR.name, key::flattenSolutionG.name,
                                      key::flattenSolutionB.name};

Error stepError(const char* message) {
    return Error::nightloom(Error::adjustmentError, QString::fromLatin1(message));
}

Expected<NLCTextureProviderPtr> arithmetic(const ChainStepCall& call, float4 a, float4 b, float4 f,
                                           const char* failure) {
    auto filter = NLCArithmeticTextureFilter::initWithContext(call.context, a, b, f);
    if (!filter)
        return fail(stepError(failure));
    filter->setProvider(call.provider);
    return NLCTextureProviderPtr(std::move(filter));
}

// Lane 3 of a measurement is not stored, so it reads back as anything; pinning it keeps a render
// from the stored medians identical to the one that measured them.
float4 imageMedian(const ChainStepCall& call, const QString& prefix) {
    float4 m = stepstatistics::median(call.context, call.provider, prefix, call.options,
                                      call.stamp(StampSource::Image));
    m[3] = 0;
    return m;
}

// ---- Background neutralization ----------------------------------------------------------------

Expected<NLCTextureProviderPtr> backgroundNeutralization(ChainStepCall& call) {
    const float4 m = imageMedian(call, kNeutralizationPrefix);
    const float4 offset = {m[1] - m[0], 0, m[1] - m[2], m[1] - m[3]};
    if (offset[0] == 0 && offset[1] == 0 && offset[2] == 0)
        return call.provider;
    return arithmetic(call, float4{0, 0, 0, 0}, offset, float4{1, 1, 1, 0},
                      "Background Neutralization failed.");
}

// ---- Flatten background -------------------------------------------------------------------------

using SurfaceFitPtr = std::shared_ptr<const SurfaceFit>;

// An array option's numbers, at least `minimum` of them (booleans count as 0 and 1).
std::optional<std::vector<double>> numbersOf(const QVariant& value, qsizetype minimum) {
    return stepvalues::finiteNumbers(value, minimum, std::numeric_limits<qsizetype>::max(),
                                     stepvalues::Booleans::AreNumbers);
}

// The stamp of the flatten results: the chain's stamp of the image and of the steps before, and
// the settings the fit depends on.
QString flattenStamp(const ChainStepCall& call) {
    QCryptographicHash hash(QCryptographicHash::Sha1);
    preprocesskeys::addText(hash, call.stamp(StampSource::Image));
    for (const QString& setting : {key::flattenFitType.name, key::flattenGlobalRejectionFactor.name,
                                   key::flattenLocalRejectionFactor.name}) {
        preprocesskeys::addText(hash, setting);
        preprocesskeys::addText(hash, preprocesskeys::canonicalText(call.options.value(setting)));
    }
    return QString::fromLatin1(hash.result().toHex());
}

struct FlattenSolution {
    float4 level = {0, 0, 0, 0};
    SurfaceFitPtr fits[3];
};

// The stored level and fits, when they are there and read back as three surfaces of the model.
std::optional<FlattenSolution> storedSolution(const QVariantMap& options, std::int64_t fitType) {
    if (!options.contains(kFlattenMedians))
        return std::nullopt;
    const auto medians = numbersOf(options.value(kFlattenMedians), 3);
    if (!medians)
        return std::nullopt;
    FlattenSolution solution;
    for (int c = 0; c < 3; ++c)
        solution.level[c] = float((*medians)[std::size_t(c)]);
    const auto count = qsizetype(SurfaceFit::parameterCountForType(fitType));
    for (int c = 0; c < 3; ++c) {
        const auto parameters = numbersOf(options.value(kFlattenSolutions[c]), count);
        if (!parameters || qsizetype(parameters->size()) != count)
            return std::nullopt;
        solution.fits[c] = std::make_shared<const SurfaceFit>(SurfaceFit::initWithType(fitType, *parameters));
    }
    return solution;
}

// Measures the background grid and fits the three surfaces; stores the results when all fit.
Expected<FlattenSolution> measuredSolution(ChainStepCall& call, std::int64_t fitType, const QString& stamp) {
    const float local = float(key::flattenLocalRejectionFactor.read(call.options));
    const float global = float(key::flattenGlobalRejectionFactor.read(call.options));
    auto consumer = NLCBackgroundTextureConsumer::initWithContext(call.context, local);
    if (!consumer)
        return fail(stepError("Flatten Background failed."));
    consumer->setProvider(call.provider);
    const float4 background = consumer->background();

    std::uint64_t n = 0;
    consumer->matrixUsingGlobalRejectionFactor(global, [&](std::uint64_t, std::uint64_t, float4) { ++n; });
    std::vector<SurfaceFitData> data;
    for (int c = 0; c < 3; ++c)
        data.push_back(SurfaceFitData::initWithCount(n, false));
    std::uint64_t i = 0;
    consumer->matrixUsingGlobalRejectionFactor(global, [&](std::uint64_t x, std::uint64_t y, float4 value) {
        if (i >= n)
            return;
        for (int c = 0; c < 3; ++c) {
            data[std::size_t(c)].x()[i] = double(x);
            data[std::size_t(c)].y()[i] = double(y);
            data[std::size_t(c)].v()[i] = double(value[c]);
        }
        ++i;
    });
    consumer.reset();

    FlattenSolution solution;
    for (int c = 0; c < 3; ++c) {
        SurfaceFit fit = SurfaceFit::initWithType(fitType);
        if (i != n || !fit.fit(data[std::size_t(c)]))
            return fail(stepError("Flatten Background failed to find a solution."));
        solution.fits[c] = std::make_shared<const SurfaceFit>(std::move(fit));
    }
    QVariantList medians;
    for (int c = 0; c < 3; ++c) {
        solution.level[c] = background[c];
        medians << double(background[c]);
    }
    call.options.insert(kFlattenMedians, medians);
    for (int c = 0; c < 3; ++c)
        call.options.insert(kFlattenSolutions[c], stepvalues::numberList(solution.fits[c]->solution()));
    stepstatistics::markCurrent(call.options, kFlattenPrefix, stamp);
    return solution;
}

Expected<NLCTextureProviderPtr> flattenBackground(ChainStepCall& call) {
    const std::int64_t type = key::flattenType.read(call.options);
    const std::int64_t fitType = key::flattenFitType.read(call.options);
    // Only the polynomial surfaces have a kernel; another model would be applied as the wrong one.
    if (fitType < SurfaceFit::linear || fitType > SurfaceFit::cubic)
        return fail(stepError("Flatten Background failed because of invalid parameters."));

    const QString stamp = flattenStamp(call);
    QStringList results{kFlattenMedians};
    for (const QString& key : kFlattenSolutions)
        results << key;
    stepstatistics::dropIfStale(call.options, kFlattenPrefix, results, stamp);

    std::optional<FlattenSolution> solution = storedSolution(call.options, fitType);
    if (!solution) {
        auto measured = measuredSolution(call, fitType, stamp);
        if (!measured)
            return fail(measured.error());
        solution = std::move(*measured);
    }
    auto filter = NLCSurfaceTextureFilter::initWithContext(
        call.context, type, solution->fits[0], solution->fits[1], solution->fits[2], solution->level);
    if (!filter)
        return fail(stepError("Flatten Background failed."));
    filter->setProvider(call.provider);
    return NLCTextureProviderPtr(std::move(filter));
}

// ---- Grayscale and colour -------------------------------------------------------------------------

template <typename Filter>
ChainStepFunction conversion(const char* failure) {
    return [failure](ChainStepCall& call) -> Expected<NLCTextureProviderPtr> {
        auto filter = Filter::initWithContext(call.context);
        if (!filter)
            return fail(stepError(failure));
        filter->setProvider(call.provider);
        return NLCTextureProviderPtr(std::move(filter));
    };
}

// ---- Colour balance -------------------------------------------------------------------------------

Expected<NLCTextureProviderPtr> colorBalance(ChainStepCall& call) {
    const auto numbers = numbersOf(call.options.value(key::colorBalanceFactors.name), 3);
    float4 factors = {0, 0, 0, 1};
    bool valid = bool(numbers);
    for (int c = 0; valid && c < 3; ++c) {
        factors[c] = float((*numbers)[std::size_t(c)]);
        valid = std::isfinite(factors[c]) && factors[c] >= 0;
    }
    if (!valid || std::max({factors[0], factors[1], factors[2]}) == 0)
        return fail(stepError("Color Balance failed because of invalid parameters."));
    const float4 m = imageMedian(call, kBalancePrefix);
    return arithmetic(call, m, m, factors, "Color Balance failed.");
}

} // namespace

void addBackgroundColorSteps(AdjustmentChain& chain) {
    chain.setStep(ChainStep::BackgroundNeutralization, backgroundNeutralization);
    chain.setStep(ChainStep::FlattenBackground, flattenBackground);
    chain.setStep(ChainStep::Grayscale, conversion<NLCGrayscaleTextureFilter>("Grayscale failed."));
    chain.setStep(ChainStep::Color, conversion<NLCColorTextureFilter>("Color failed."));
    chain.setStep(ChainStep::ColorBalance, colorBalance);
}

} // namespace nl::render
