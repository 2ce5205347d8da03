/*
 * Works out, without touching pixels, what a stacking needs before it runs: whether the member
 * count suits the stack type, how the picture divides into bands, what weight each member gets and
 * how much memory that takes. The alignment part turns render options into 2 × 2 matrices, finds
 * the simplest fit that can map the pick's picture onto a member's, and words a note when the
 * member's own fit type falls short. The functions keep no state between calls.
 */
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

// Pick is content with one member; the other types need two. The limit for the sorting types is
// tested before the general one, so that its message names the type as the cause.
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
    // The last band takes what is left: 10 rows in bands of 4 give 4, 4 and 2.
    return std::min(rowsPerBand, height - first);
}

// Both limits are shared out among the members, since a band holds the same rows of every member
// at once. An empty picture or no members returns early, before any division by zero.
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
    // With many members or very wide rows the divisions reach 0; one row is the floor, even where
    // it exceeds the limits.
    maxRows = std::max<std::uint64_t>(maxRows, 1);
    // ⌈H / B⌉ ≤ maxRows exactly when B ≥ H / maxRows.
    plan.bands = (height + maxRows - 1) / maxRows;
    // Spreads the rows evenly instead of filling each band to the limit: 1000 rows with maxRows
    // 300 make (1000 + 299) / 300 = 4 bands of (1000 + 3) / 4 = 250 rows, not three of 300 and one
    // of 100.
    plan.rowsPerBand = (height + plan.bands - 1) / plan.bands;
    return plan;
}

// Background and sharpness weights are relative to the smallest value: medians of 100 and 200 give
// 1 and 0.5. The smallest is taken over all members, those of weight 0 included.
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
        // A member of weight 0 stays at 0 under each weighting type. Any other value counts as 1
        // without weighting or with an unknown type.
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
        // A NaN median or an overflow to infinity ends as 0, so the list holds finite numbers
        // only.
        weights.push_back(std::isfinite(stored) ? stored : 0.0f);
    }
    return weights;
}

StackMemory stackMemory(const BandPlan& plan, std::uint64_t width, std::uint64_t members,
                        std::uint64_t channels) {
    constexpr std::uint64_t sample = sizeof(float);
    StackMemory memory;
    // 10 members, 250 rows and 4000 samples across need 10 × 250 × 4000 × 4 = 40000000 bytes here,
    // and a tenth of that for the output band.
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

// A step is listed when it is switched on and its values change something: binning by 1 × 1, an
// empty crop size or a turn by 0° is left out. Mirror and flip have no value, so their switch
// decides.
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

QString fitTypeTitle(std::int64_t fitType) {
    switch (fitType) {
    case TranslateFit:
        return QStringLiteral("Translate");
    case RotateTranslateFit:
        return QStringLiteral("Rotate and translate");
    case ScaleRotateTranslateFit:
        return QStringLiteral("Scale, rotate and translate");
    case AffineFit:
        return QStringLiteral("Affine");
    }
    return {};
}

namespace {

// The linear part of a map of pixel positions: x' = a·x + b·y, y' = c·x + d·y.
struct Linear {
    double a = 1, b = 0, c = 0, d = 1;

    // This map after `first`.
    Linear after(const Linear& first) const {
        // The matrix product this · first. The order matters: a mirror and a quarter turn give
        // different maps when swapped.
        return {a * first.a + b * first.c, a * first.b + b * first.d, c * first.a + d * first.c,
                c * first.b + d * first.d};
    }
    double determinant() const { return a * d - b * c; }
};

// A factor of a setting; one where the chain would refuse it.
double factor(double value) {
    return std::isfinite(value) && value > 0 ? value : 1;
}

// The linear part of the steps the options take a master's picture through: those before Align
// (binning, pixel aspect ratio; a crop only moves it), and with `afterAlign` also resize, mirror,
// flip and rotate.
Linear pictureLinear(const QVariantMap& options, bool afterAlign) {
    Linear map;
    // Binning goes by whole numbers: 2.7 counts as 2 and scales by 0.5, while 0.5 is cut to 0,
    // which factor turns into 1.
    if (key::binningEnable.read(options))
        map = Linear{1 / factor(std::trunc(key::binningX.read(options))), 0, 0,
                     1 / factor(std::trunc(key::binningY.read(options)))}
                  .after(map);
    if (key::pixelAspectRatioEnable.read(options))
        map = Linear{1, 0, 0, factor(key::pixelAspectRatioValue.read(options))}.after(map);
    if (!afterAlign)
        return map;
    if (key::resizeEnable.read(options)) {
        const double scale = factor(float(key::resizeValue.read(options)));
        map = Linear{scale, 0, 0, scale}.after(map);
    }
    if (key::mirrorEnable.read(options))
        map = Linear{-1, 0, 0, 1}.after(map);
    if (key::flipEnable.read(options))
        map = Linear{1, 0, 0, -1}.after(map);
    if (key::rotateEnable.read(options)) {
        const double theta = renderoptions::rotationRadians(float(key::rotateAngle.read(options)));
        if (std::isfinite(theta) && theta != 0)
            map = Linear{std::cos(theta), -std::sin(theta), std::sin(theta), std::cos(theta)}.after(map);
    }
    return map;
}

} // namespace

std::int64_t leastFitType(const QVariantMap& pickOptions, const QVariantMap& memberOptions) {
    // From the pick's picture back to the master, then on to the member's picture.
    const Linear pick = pictureLinear(pickOptions, true);
    const double det = pick.determinant();
    if (!std::isfinite(det) || det == 0)
        return AffineFit;
    const Linear back{pick.d / det, -pick.b / det, -pick.c / det, pick.a / det};
    const Linear fit = pictureLinear(memberOptions, false).after(back);
    const double size = std::max({std::fabs(fit.a), std::fabs(fit.b), std::fabs(fit.c), std::fabs(fit.d)});
    // Relative to the largest entry, so that rounding is judged alike at small and large scales.
    const double tolerance = 1e-6 * size;
    const auto near = [&](double x, double y) { return std::fabs(x - y) <= tolerance; };
    // A mirror turns the determinant's sign; a similarity has equal scales across and down.
    if (!(fit.determinant() > 0) || !near(fit.a, fit.d) || !near(fit.b, -fit.c))
        return AffineFit;
    // The root of the determinant is the scale of a similarity: 0.5 on the diagonal gives 0.25,
    // whose root is 0.5.
    if (std::fabs(std::sqrt(fit.determinant()) - 1) > 1e-6)
        return ScaleRotateTranslateFit;
    // The sign of a tells no turn from a half turn: mirror and flip together give −1 on the
    // diagonal with b = 0, which needs a rotation.
    if (near(fit.b, 0) && fit.a > 0)
        return TranslateFit;
    return RotateTranslateFit;
}

QString alignmentNote(const QString& pickName, const QVariantMap& pickOptions,
                      const QVariantMap& memberOptions) {
    const std::int64_t own = key::alignFitType.read(memberOptions);
    const std::int64_t least = leastFitType(pickOptions, memberOptions);
    QString takes;
    // The comparison relies on the fit type values rising with what the fits can take up. An
    // unknown own type has no title and is passed over.
    if (own < least && !fitTypeTitle(own).isEmpty())
        takes = QStringLiteral("the fit type “%1” takes it, “%2” does not")
                    .arg(fitTypeTitle(least), fitTypeTitle(own));
    const QStringList pickGeometry = pictureGeometry(pickOptions);
    if (!pickGeometry.isEmpty()) {
        QString note = pickGeometryNote(pickName, pickGeometry);
        // Drops the full stop that pickGeometryNote ends with, so that the reason can follow a
        // colon; the two must change together.
        if (!takes.isEmpty())
            note = note.chopped(1) + QStringLiteral(": ") + takes + QLatin1Char('.');
        return note;
    }
    if (takes.isEmpty())
        return {};
    // What the member's own steps before Align ask of its fit.
    QStringList ownGeometry = pictureGeometry(memberOptions);
    const QString binning = QString::fromLatin1(renderoptions::stepInfo(renderoptions::Step::Binning).title);
    const QString aspect =
        QString::fromLatin1(renderoptions::stepInfo(renderoptions::Step::PixelAspectRatio).title);
    ownGeometry.removeIf([&](const QString& step) { return step != binning && step != aspect; });
    return QStringLiteral("Its alignment must take its own geometry (%1): %2.")
        .arg(ownGeometry.join(QStringLiteral(", ")), takes);
}

bool alignedToPick(const QString& member, const QVariantMap& options, const QString& pick) {
    // The pick is the reference and is not aligned to itself.
    return key::alignEnable.read(options) && !pick.isEmpty() && member != pick;
}

// The four switches read here are those stackedMemberOptions turns off, so a new moving step
// belongs in both.
bool movesAfterAlign(const QVariantMap& options) {
    // A turn by 0° and a resize by 1 leave the picture where it is.
    return key::mirrorEnable.read(options) || key::flipEnable.read(options) ||
           (key::rotateEnable.read(options) &&
            renderoptions::rotationRadians(float(key::rotateAngle.read(options))) != 0) ||
           (key::resizeEnable.read(options) && float(key::resizeValue.read(options)) != 1.0f);
}

// Overwrites just the switches that are on, so a map without them comes back with no keys added.
// The values, such as the angle, stay.
QVariantMap stackedMemberOptions(const QVariantMap& options) {
    QVariantMap stacked = options;
    for (const QString* name : kMovingSwitches)
        if (stacked.value(*name).toBool())
            stacked.insert(*name, false);
    return stacked;
}

} // namespace nl::render::stackplan
