// Calibration with bias, dark, flat and dark-flat masters, and cosmetic correction of hot and
// cold samples. The per-sample arithmetic lives in the compute filters (CalibrationKernels.h);
// these steps derive the filters' parameters from the options and the masters:
//
//   dark scaling       light exposure ÷ dark exposure, with a bias and a dark (else 0)
//   dark-flat scaling  flat exposure ÷ dark-flat exposure, with a bias, a flat and a dark flat
//   flat level m       the mean of the corrected flat, formed as the kernel corrects the flat:
//                        flat only (± dark)        mean(F) − pedestal
//                        flat and bias             mean(F) − mean(B)
//                        flat and dark flat        mean(F) − mean(DF)
//                        flat, dark flat and bias  mean(F) − (k_f·(mean(DF) − mean(B)) + mean(B))
//                      lane 0 of it is handed on in all four lanes, so a colour flat is
//                      normalised by its first channel's level; without a flat m is the
//                      no-data pattern, which no kernel reads.
//
// The masters' means are step statistics under "Calibrate.flat.", "Calibrate.bias." and
// "Calibrate.darkflat.", stamped with the master's source, so a second render reads them back.
// A flat level that is not a finite positive number (a pedestal above the flat, a bias chosen as
// the flat) is refused rather than dividing every sample by it. A pedestal of -999 is the
// model's mark of an unknown value and counts as none.

#include "compute/NLCCalibrateTextureFilter.h"
#include "compute/NLCCorrectionTextureFilters.h"
#include "image/SampleValues.h"
#include "model/MOObject.h"
#include "render/chain/AdjustmentChain.h"
#include "render/chain/StepStatistics.h"
#include "render/chain/steps/ChainSteps.h"
#include "render/options/RenderOptionKeys.h"

#include <bit>
#include <cmath>
#include <optional>

namespace nl::render {

namespace {

namespace key = renderoptions::key;

Error calibrationError(const char* message) {
    return Error::nightloom(Error::adjustmentError, QString::fromLatin1(message));
}

// A duration that is present, a number, finite and above 0.
std::optional<double> validDuration(const QVariantMap& options, const renderoptions::Option<double>& option) {
    const QVariant value = options.value(option.name);
    if (!value.isValid())
        return std::nullopt;
    bool ok = false;
    const double seconds = value.toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || !(seconds > 0))
        return std::nullopt;
    return seconds;
}

Expected<NLCTextureProviderPtr> calibrate(ChainStepCall& call) {
    const ChainDependencies& masters = call.dependencies;
    const NLCTextureProviderPtr& bias = masters.bias;
    const NLCTextureProviderPtr& dark = masters.dark;
    const NLCTextureProviderPtr& flat = masters.flat;
    const NLCTextureProviderPtr& darkflat = masters.darkflat;
    // A version whose pedestal is unknown carries the model's absent marker: no pedestal.
    double pedestal = key::calibratePedestal.read(call.options);
    if (pedestal == schema::absentValue)
        pedestal = 0;
    if (!bias && !dark && !flat && !darkflat)
        return call.provider;

    float darkscaling = 0;
    if (bias && dark) {
        const auto exposure = validDuration(call.options, key::calibrateExposureDuration);
        if (!exposure)
            return fail(
                calibrationError("Calibration failed because of missing or invalid exposure duration."));
        const auto darkExposure = validDuration(call.options, key::calibrateExposureDurationDark);
        if (!darkExposure)
            return fail(
                calibrationError("Calibration failed because of missing or invalid dark exposure duration."));
        darkscaling = float(*exposure / *darkExposure);
    }
    double darkflatscaling = 0;
    if (bias && flat && darkflat) {
        const auto flatExposure = validDuration(call.options, key::calibrateExposureDurationFlat);
        if (!flatExposure)
            return fail(
                calibrationError("Calibration failed because of missing or invalid flat exposure duration."));
        const auto darkflatExposure = validDuration(call.options, key::calibrateExposureDurationDarkflat);
        if (!darkflatExposure)
            return fail(calibrationError(
                "Calibration failed because of missing or invalid dark flat exposure duration."));
        darkflatscaling = *flatExposure / *darkflatExposure;
    }
    if (darkflat && !flat)
        return fail(calibrationError("Insufficient information for calibration."));

    // The masters' textures: a master that was given but has no pixels must not quietly choose
    // another kernel.
    device::TexturePtr textures[4];
    const NLCTextureProviderPtr* providers[4] = {&bias, &dark, &flat, &darkflat};
    for (int i = 0; i < 4; ++i) {
        if (!*providers[i])
            continue;
        textures[i] = (*providers[i])->texture();
        if (!textures[i])
            return fail(calibrationError("Calibration failed because a master frame has no pixels."));
    }

    const float noData = noDataSample();
    device::float4 level = {noData, noData, noData, 0};
    if (flat) {
        auto meanOf = [&](const NLCTextureProviderPtr& provider, const QString& prefix, StampSource source) {
            return stepstatistics::mean(call.context, provider, prefix, call.options, call.stamp(source));
        };
        const device::float4 flatMean = meanOf(flat, key::calibrateFlatStatistics, StampSource::Flat);
        const std::optional<device::float4> biasMean =
            bias ? std::optional(meanOf(bias, key::calibrateBiasStatistics, StampSource::Bias))
                 : std::nullopt;
        const std::optional<device::float4> darkflatMean =
            darkflat
                ? std::optional(meanOf(darkflat, key::calibrateDarkflatStatistics, StampSource::Darkflat))
                : std::nullopt;
        for (int lane = 0; lane < 4; ++lane) {
            const double f = flatMean[lane];
            double m = f - pedestal;
            if (biasMean && darkflatMean)
                m = f - (darkflatscaling * (double((*darkflatMean)[lane]) - double((*biasMean)[lane])) +
                         double((*biasMean)[lane]));
            else if (biasMean)
                m = f - double((*biasMean)[lane]);
            else if (darkflatMean)
                m = f - double((*darkflatMean)[lane]);
            level[lane] = float(m);
        }
        if (!std::isfinite(level[0]) || !(level[0] > 0))
            return fail(calibrationError("Calibration failed because of invalid flat level."));
    }
    const device::float4 mean = {level[0], level[0], level[0], level[0]};

    auto filter = NLCCalibrateTextureFilter::initWithContext(call.context, textures[0], textures[1],
                                                             textures[2], textures[3], float(pedestal),
                                                             darkscaling, float(darkflatscaling), mean);
    if (!filter)
        return fail(calibrationError("Calibration failed because its kernel is not available."));
    filter->setProvider(call.provider);
    return NLCTextureProviderPtr(std::move(filter));
}

Expected<NLCTextureProviderPtr> cosmeticCorrection(ChainStepCall& call) {
    const QVariantMap& options = call.options;
    const auto type = key::cosmeticType.read(options);
    const auto hot = float(key::cosmeticHotSigmaFactor.read(options));
    const auto cold = float(key::cosmeticColdSigmaFactor.read(options));
    const bool isCFA = key::cosmeticIsCFA.read(options);
    auto filter = NLCCosmeticCorrectionTextureFilter::initWithContext(call.context, type, hot, cold, isCFA);
    if (!filter)
        return fail(Error::nightloom(
            Error::adjustmentError,
            QStringLiteral("Cosmetic Correction failed because its kernel is not available.")));
    filter->setProvider(call.provider);
    return NLCTextureProviderPtr(std::move(filter));
}

} // namespace

void addCalibrationSteps(AdjustmentChain& chain) {
    chain.setStep(ChainStep::Calibrate, calibrate);
    chain.setStep(ChainStep::CosmeticCorrection, cosmeticCorrection);
}

} // namespace nl::render
