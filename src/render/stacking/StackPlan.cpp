#include "render/stacking/StackPlan.h"

#include "render/options/RenderOptionKeys.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nl::render::stackplan {

namespace {

Error stackError(const char* description) {
    return Error::nightloom(Error::internalError, QString::fromUtf8(description));
}

} // namespace

Error insufficientImagesError() {
    return stackError("Insufficient images to stack.");
}

Error unknownTypeError() {
    return stackError("Unknown stack type.");
}

std::optional<Error> limitError(std::int64_t type, std::uint64_t members) {
    if ((type == Pick && members == 0) || (type != Pick && members < 2))
        return insufficientImagesError();
    if ((type == Median || type == SigmaClip) && members > kMaxSortingMembers)
        return stackError("Too many images for this stack type.");
    if (members > kMaxMembers)
        return stackError("Too many images to stack.");
    return std::nullopt;
}

std::uint64_t BandPlan::rows(std::uint64_t band) const {
    const std::uint64_t first = firstRow(band);
    if (band >= bands || first >= height)
        return 0;
    return std::min(rowsPerBand, height - first);
}

BandPlan planBands(std::uint64_t width, std::uint64_t height, std::uint64_t members,
                   std::uint64_t maxSamples) {
    BandPlan plan;
    plan.height = height;
    if (width == 0 || height == 0 || members == 0)
        return plan;
    // The most rows a band may have; whole rows, at least one.
    std::uint64_t maxRows = kMaxBandRows / members;
    const std::uint64_t rowSamples = width * members; // members ≤ 16384 in practice, no overflow
    maxRows = std::min(maxRows, rowSamples ? std::min(maxSamples, kMaxBandSamples) / rowSamples : maxRows);
    maxRows = std::max<std::uint64_t>(maxRows, 1);
    // ⌈H / B⌉ ≤ maxRows exactly when B ≥ H / maxRows.
    plan.bands = (height + maxRows - 1) / maxRows;
    plan.rowsPerBand = (height + plan.bands - 1) / plan.bands;
    return plan;
}

Expected<std::vector<float>> memberWeights(const std::vector<MemberFacts>& members, bool weighting,
                                           std::int64_t weightingType) {
    float smallestHFD = std::numeric_limits<float>::max();
    float smallestMedian = std::numeric_limits<float>::max();
    for (const MemberFacts& member : members) {
        smallestHFD = std::min(smallestHFD, float(member.masterHFD));
        smallestMedian = std::min(smallestMedian, float(member.masterMedian));
    }
    if (weighting && ((weightingType == BackgroundWeighting && !(smallestMedian > 0)) ||
                      (weightingType == SharpnessWeighting && !(smallestHFD > 0))))
        return fail(stackError("Unable to compute image weight."));

    std::vector<float> weights;
    weights.reserve(members.size());
    for (const MemberFacts& member : members) {
        double weight = member.weight != 0 ? 1 : 0;
        if (weighting && member.weight != 0) {
            switch (weightingType) {
            case ManualWeighting:
                weight = member.weight;
                break;
            case BackgroundWeighting:
                weight = std::max(double(smallestMedian) / member.masterMedian, 0.0);
                break;
            case SharpnessWeighting:
                weight = std::max(double(smallestHFD) / member.masterHFD, 0.0);
                break;
            default:
                break;
            }
        }
        const float stored = float(weight);
        weights.push_back(std::isfinite(stored) ? stored : 0.0f);
    }
    return weights;
}

StackMemory stackMemory(const BandPlan& plan, std::uint64_t width, std::uint64_t members,
                        std::uint64_t channels) {
    constexpr std::uint64_t sample = sizeof(float);
    StackMemory memory;
    memory.band = members * plan.rowsPerBand * width * sample;
    memory.bandOutput = plan.rowsPerBand * width * sample;
    memory.result = plan.height * width * channels * sample;
    return memory;
}

namespace {

namespace key = renderoptions::key;

// The switches of the steps after Align that move the picture.
const QString* const kMovingSwitches[] = {&key::resizeEnable.name, &key::mirrorEnable.name,
                                          &key::flipEnable.name, &key::rotateEnable.name};

} // namespace

QStringList pictureGeometry(const QVariantMap& options) {
    using renderoptions::Step;
    const auto differs = [](double value, double from) { return std::isfinite(value) && value != from; };
    const auto cropSize = key::cropSize.read(options).trimmed();
    const std::pair<Step, bool> steps[] = {
        {Step::Binning, key::binningEnable.read(options) && (differs(key::binningX.read(options), 1) ||
                                                             differs(key::binningY.read(options), 1))},
        {Step::Crop, key::cropEnable.read(options) && !cropSize.isEmpty()},
        {Step::PixelAspectRatio,
         key::pixelAspectRatioEnable.read(options) && differs(key::pixelAspectRatioValue.read(options), 1)},
        {Step::Resize, key::resizeEnable.read(options) && float(key::resizeValue.read(options)) != 1.0f},
        {Step::Mirror, key::mirrorEnable.read(options)},
        {Step::Flip, key::flipEnable.read(options)},
        {Step::Rotate, key::rotateEnable.read(options) &&
                           renderoptions::rotationRadians(float(key::rotateAngle.read(options))) != 0},
    };
    QStringList titles;
    for (const auto& [step, on] : steps)
        if (on)
            titles << QString::fromLatin1(renderoptions::stepInfo(step).title);
    return titles;
}

QString pickGeometryNote(const QString& pickName, const QStringList& geometry) {
    if (geometry.isEmpty())
        return {};
    return QStringLiteral("Its alignment must take the geometry of the stack’s pick “%1” (%2).")
        .arg(pickName, geometry.join(QStringLiteral(", ")));
}

bool alignedToPick(const QString& member, const QVariantMap& options, const QString& pick) {
    return key::alignEnable.read(options) && !pick.isEmpty() && member != pick;
}

bool movesAfterAlign(const QVariantMap& options) {
    // A turn by 0° and a resize by 1 leave the picture where it is.
    return key::mirrorEnable.read(options) || key::flipEnable.read(options) ||
           (key::rotateEnable.read(options) &&
            renderoptions::rotationRadians(float(key::rotateAngle.read(options))) != 0) ||
           (key::resizeEnable.read(options) && float(key::resizeValue.read(options)) != 1.0f);
}

QVariantMap stackedMemberOptions(const QVariantMap& options) {
    QVariantMap stacked = options;
    for (const QString* name : kMovingSwitches)
        if (stacked.value(*name).toBool())
            stacked.insert(*name, false);
    return stacked;
}

} // namespace nl::render::stackplan
