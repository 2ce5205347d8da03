#include "attributes/adjustments/AdjustmentSources.h"

#include "foundation/math/MathFunctions.h"
#include "foundation/values/NumberValue.h"
#include "image/MOLayer.h"
#include "image/SizeText.h"
#include "renderoptions/OptionKeys.h"

#include <cmath>

namespace nl {

namespace {

namespace key = renderoptions::key;

// A step's prefix: its enable key without "enable".
QString prefixOf(const renderoptions::Option<bool>& enable) {
    return enable.name.chopped(int(QStringLiteral("enable").size()));
}

template <typename T>
BaseAdjustmentAttributesDataSource::Setting setting(const QString& property,
                                                    const renderoptions::Option<T>& option,
                                                    QVariant defaultValue, QVariant resetValue = QVariant()) {
    return {property, option.name, std::move(defaultValue), std::move(resetValue)};
}

const QStringList interpolationTitles{QStringLiteral("Nearest Neighbor"), QStringLiteral("Bilinear")};

} // namespace

// ---- Image adjustments ----

CosmeticCorrectionAdjustmentAttributesDataSource::CosmeticCorrectionAdjustmentAttributesDataSource(
    QObject* parent)
    : BaseAdjustmentAttributesDataSource(QStringLiteral("Cosmetic Correction"), prefixOf(key::cosmeticEnable),
                                         parent) {
    addSetting(setting("hotSigmaFactor", key::cosmeticHotSigmaFactor, 10.0));
    addSetting(setting("coldSigmaFactor", key::cosmeticColdSigmaFactor, 10.0));
    addSetting(setting("cosmeticCorrectionType", key::cosmeticType, 0));
    addRow(numberRow("hotSigmaFactor", tr("Hot sigma"), 1, 50));
    addRow(numberRow("coldSigmaFactor", tr("Cold sigma"), 1, 50));
    addRow(listRow("cosmeticCorrectionType", tr("Action"), {tr("Mean"), tr("Identify")}));
}

void CosmeticCorrectionAdjustmentAttributesDataSource::writeSettings(QVariantMap& options) const {
    BaseAdjustmentAttributesDataSource::writeSettings(options);
    key::cosmeticIsCFA.write(options, false);
}

BinningAdjustmentAttributesDataSource::BinningAdjustmentAttributesDataSource(QObject* parent)
    : BaseAdjustmentAttributesDataSource(QStringLiteral("Binning"), prefixOf(key::binningEnable), parent) {
    addSetting({QStringLiteral("binning"), QString(), DictionaryFromSize(Size{2, 2}),
                DictionaryFromSize(Size{2, 2})});
    RowDescriptor row;
    row.key = QStringLiteral("binning");
    row.type = static_cast<int>(RowKind::Size);
    row.label = tr("Binning");
    addRow(row);
}

void BinningAdjustmentAttributesDataSource::loadSettings(const QVariantMap& options,
                                                         QVariantMap& values) const {
    // Whole numbers: a stored 3.7 bins by 3.
    auto whole = [&](const renderoptions::Option<double>& option) {
        return option.isIn(options) ? std::trunc(option.read(options)) : 2.0;
    };
    values.insert(QStringLiteral("binning"),
                  DictionaryFromSize(Size{whole(key::binningX), whole(key::binningY)}));
}

void BinningAdjustmentAttributesDataSource::writeSettings(QVariantMap& options) const {
    const QVariant binning = value(QStringLiteral("binning"));
    if (binning.isValid()) {
        const Size size = SizeFromDictionary(binning.toMap());
        key::binningX.write(options, size.width);
        key::binningY.write(options, size.height);
    }
    key::binningIsCFA.write(options, false);
}

DebayerAdjustmentAttributesDataSource::DebayerAdjustmentAttributesDataSource(QObject* parent)
    : BaseAdjustmentAttributesDataSource(QStringLiteral("Debayer"), prefixOf(key::debayerEnable), parent) {
    addSetting(setting("pattern", key::debayerPattern, 0, 0));
    addRow(listRow("pattern", tr("Pattern"), {tr("Auto"), "RGGB", "GRBG", "BGGR", "GBRG"}));
}

BackgroundNeutralizationAdjustmentAttributesDataSource::
    BackgroundNeutralizationAdjustmentAttributesDataSource(QObject* parent)
    : BaseAdjustmentAttributesDataSource(QStringLiteral("Background Neutralization"),
                                         prefixOf(key::neutralizationEnable), parent) {}

FlattenBackgroundAdjustmentAttributesDataSource::FlattenBackgroundAdjustmentAttributesDataSource(
    QObject* parent)
    : BaseAdjustmentAttributesDataSource(QStringLiteral("Flatten Background"), prefixOf(key::flattenEnable),
                                         parent) {
    addSetting(setting("correctionType", key::flattenType, 0, 0));
    addSetting(setting("fitType", key::flattenFitType, 0, 0));
    addSetting(setting("globalRejectionFactor", key::flattenGlobalRejectionFactor, 0.8, 0.8));
    addSetting(setting("localRejectionFactor", key::flattenLocalRejectionFactor, 3.0, 3.0));
    addRow(listRow("correctionType", tr("Correction"), {tr("Subtraction"), tr("Division")}));
    addRow(listRow("fitType", tr("Type"), {tr("Linear"), tr("Quadratic"), tr("Cubic")}));
    addRow(numberRow("globalRejectionFactor", tr("Global rejection"), 0, 10));
    addRow(numberRow("localRejectionFactor", tr("Local rejection"), 0, 10));
}

PixelAspectRatioAdjustmentAttributesDataSource::PixelAspectRatioAdjustmentAttributesDataSource(
    QObject* parent)
    : BaseAdjustmentAttributesDataSource(QStringLiteral("Pixel Aspect Ratio"),
                                         prefixOf(key::pixelAspectRatioEnable), parent) {
    addSetting(setting("interpolation", key::pixelAspectRatioInterpolation, 1, 1));
    addSetting(setting("pixelAspectRatio", key::pixelAspectRatioValue, 1.0, 1.0));
    addRow(listRow("interpolation", tr("Interpolation"), interpolationTitles));
    addRow(numberRow("pixelAspectRatio", tr("Aspect ratio"), 0.2, 5));
}

ChromaticAlignAdjustmentAttributesDataSource::ChromaticAlignAdjustmentAttributesDataSource(QObject* parent)
    : BaseAdjustmentAttributesDataSource(QStringLiteral("Chromatic Align"),
                                         prefixOf(key::chromaticAlignEnable), parent) {}

GrayAdjustmentAttributesDataSource::GrayAdjustmentAttributesDataSource(QObject* parent)
    : BaseAdjustmentAttributesDataSource(QStringLiteral("Grayscale"), prefixOf(key::grayscaleEnable),
                                         parent) {}

RGBAdjustmentAttributesDataSource::RGBAdjustmentAttributesDataSource(QObject* parent)
    : BaseAdjustmentAttributesDataSource(QStringLiteral("RGB"), prefixOf(key::colorEnable), parent) {}

ColorBalanceAdjustmentAttributesDataSource::ColorBalanceAdjustmentAttributesDataSource(QObject* parent)
    : BaseAdjustmentAttributesDataSource(QStringLiteral("Color Balance"), prefixOf(key::colorBalanceEnable),
                                         parent) {
    for (const char* factor : {"rFactor", "gFactor", "bFactor"})
        addSetting({QString::fromLatin1(factor), QString(), 1.0, QVariant()});
    const char* labels[] = {QT_TR_NOOP("Red"), QT_TR_NOOP("Green"), QT_TR_NOOP("Blue")};
    for (int i = 0; i < 3; ++i) {
        RowDescriptor row = numberRow(settings()[i].property, tr(labels[i]), 0, 2);
        row.multiplier = 100;
        addRow(row);
    }
}

void ColorBalanceAdjustmentAttributesDataSource::loadSettings(const QVariantMap& options,
                                                              QVariantMap& values) const {
    // A short array, or an entry that is not a number, gives 1.0 for that factor.
    const QVariantList factors = key::colorBalanceFactors.read(options);
    for (int i = 0; i < 3; ++i) {
        const QVariant factor = factors.value(i);
        values.insert(settings()[i].property,
                      number_value::isNumber(factor) ? number_value::toDouble(factor) : 1.0);
    }
}

void ColorBalanceAdjustmentAttributesDataSource::writeSettings(QVariantMap& options) const {
    QVariantList factors;
    for (int i = 0; i < 3; ++i)
        factors << doubleValue(settings()[i].property, 1.0);
    key::colorBalanceFactors.write(options, factors);
}

// ---- Crop and orientation ----

CropAdjustmentAttributesDataSource::CropAdjustmentAttributesDataSource(QObject* parent)
    : BaseAdjustmentAttributesDataSource(QStringLiteral("Crop"), prefixOf(key::cropEnable), parent) {
    addSetting({QStringLiteral("cropSize"), key::cropSize.name, QVariant(), QVariant()});
    RowDescriptor row;
    row.key = QStringLiteral("cropSize");
    row.type = static_cast<int>(RowKind::Size);
    row.label = tr("Size");
    row.suffix = QStringLiteral(" px");
    addRow(row);
}

void CropAdjustmentAttributesDataSource::loadSettings(const QVariantMap& options, QVariantMap& values) const {
    if (const auto size = sizeFromString(key::cropSize.read(options)))
        values.insert(QStringLiteral("cropSize"), DictionaryFromSize(*size));
}

void CropAdjustmentAttributesDataSource::writeSettings(QVariantMap& options) const {
    const QVariant crop = value(QStringLiteral("cropSize"));
    const Size size = SizeFromDictionary(crop.toMap());
    if (crop.isValid() && size.width > 0 && size.height > 0)
        key::cropSize.write(options, stringFromSize(size));
    else
        options.remove(key::cropSize.name);
}

ResizeAdjustmentAttributesDataSource::ResizeAdjustmentAttributesDataSource(QObject* parent)
    : BaseAdjustmentAttributesDataSource(QStringLiteral("Resize"), prefixOf(key::resizeEnable), parent) {
    addSetting(setting("interpolation", key::resizeInterpolation, 1, 1));
    addSetting(setting("scale", key::resizeValue, 1.0, 1.0));
    addRow(listRow("interpolation", tr("Interpolation"), interpolationTitles));
    addRow(numberRow("scale", tr("Scale"), 0.2, 5));
}

MirrorAdjustmentAttributesDataSource::MirrorAdjustmentAttributesDataSource(QObject* parent)
    : BaseAdjustmentAttributesDataSource(QStringLiteral("Mirror"), prefixOf(key::mirrorEnable), parent) {}

FlipAdjustmentAttributesDataSource::FlipAdjustmentAttributesDataSource(QObject* parent)
    : BaseAdjustmentAttributesDataSource(QStringLiteral("Flip"), prefixOf(key::flipEnable), parent) {}

RotateAdjustmentAttributesDataSource::RotateAdjustmentAttributesDataSource(QObject* parent)
    : BaseAdjustmentAttributesDataSource(QStringLiteral("Rotate"), prefixOf(key::rotateEnable), parent) {
    addSetting(setting("interpolation", key::rotateInterpolation, 1, 1));
    addSetting(setting("angle", key::rotateAngle, 0.0, 0.0));
    addRow(listRow("interpolation", tr("Interpolation"), interpolationTitles));
    RowDescriptor angle = numberRow("angle", tr("Angle"), -180, 180);
    angle.type = static_cast<int>(RowKind::Text);
    addRow(angle);
}

// ---- Stacking ----

StackAdjustmentAttributesDataSource::StackAdjustmentAttributesDataSource(int defaultStackType,
                                                                         QObject* parent)
    : BaseAdjustmentAttributesDataSource(QStringLiteral("Stack"), prefixOf(key::stackEnable), parent),
      m_defaultStackType(defaultStackType) {
    addSetting(setting("stackType", key::stackType, QVariant()));
    addSetting(setting("threshold", key::stackThreshold, 3.0));
}

void StackAdjustmentAttributesDataSource::loadSettings(const QVariantMap& options,
                                                       QVariantMap& values) const {
    BaseAdjustmentAttributesDataSource::loadSettings(options, values);
    if (!key::stackType.isIn(options))
        values.insert(QStringLiteral("stackType"), m_defaultStackType);
}

QList<RowDescriptor> StackAdjustmentAttributesDataSource::attributes() const {
    // The list has no title for type 4, sigma clipping, the only type with a threshold.
    RowDescriptor threshold = numberRow("threshold", tr("Threshold"), 1, 10);
    threshold.hidden = intValue(QStringLiteral("stackType")) != 4;
    return {listRow("stackType", tr("Type"), {tr("Pick"), tr("Sum"), tr("Mean"), tr("Median")}), threshold};
}

QVariantMap StackAdjustmentAttributesDataSource::dictionary() const {
    QVariantMap options;
    key::stackEnable.write(options, true);
    writeSettings(options);
    return options;
}

void StackAdjustmentAttributesDataSource::observeChange(const QString& key, const QVariant&,
                                                        const QVariant&) {
    if (key == QLatin1String("stackType"))
        setNeedsDisplay(true);
}

WeightAdjustmentAttributesDataSource::WeightAdjustmentAttributesDataSource(QObject* parent)
    : BaseAdjustmentAttributesDataSource(QStringLiteral("Weight"), prefixOf(key::weightEnable), parent) {
    addSetting(setting("weightType", key::weightType, 0, 0));
    addRow(listRow("weightType", tr("Weight"), {tr("Manual"), tr("Background"), tr("Sharpness")}));
}

AlignAdjustmentAttributesDataSource::AlignAdjustmentAttributesDataSource(QObject* parent)
    : BaseAdjustmentAttributesDataSource(QStringLiteral("Align"), prefixOf(key::alignEnable), parent) {
    addSetting(setting("interpolation", key::alignInterpolation, 1, 1));
    addSetting(setting("fitType", key::alignFitType, 2, 2));
    addRow(listRow(
        "fitType", tr("Type"),
        {tr("Translate"), tr("Rotate and translate"), tr("Scale, rotate and translate"), tr("Affine")}));
}

NormalizeAdjustmentAttributesDataSource::NormalizeAdjustmentAttributesDataSource(QObject* parent)
    : BaseAdjustmentAttributesDataSource(QStringLiteral("Normalize"), prefixOf(key::normalizeEnable),
                                         parent) {
    addSetting(setting("normalizeMode", key::normalizeMode, 0, 0));
    addRow(listRow("normalizeMode", tr("Normalize"), {tr("Background"), tr("Linear")}));
}

// ---- The inspectors' lists ----

QList<BaseAdjustmentAttributesDataSource*> makeImageAdjustmentSources(QObject* parent) {
    return {new CosmeticCorrectionAdjustmentAttributesDataSource(parent),
            new BinningAdjustmentAttributesDataSource(parent),
            new DebayerAdjustmentAttributesDataSource(parent),
            new BackgroundNeutralizationAdjustmentAttributesDataSource(parent),
            new FlattenBackgroundAdjustmentAttributesDataSource(parent),
            new PixelAspectRatioAdjustmentAttributesDataSource(parent),
            new ChromaticAlignAdjustmentAttributesDataSource(parent),
            new GrayAdjustmentAttributesDataSource(parent),
            new RGBAdjustmentAttributesDataSource(parent),
            new ColorBalanceAdjustmentAttributesDataSource(parent)};
}

QList<BaseAdjustmentAttributesDataSource*> makeCropAdjustmentSources(QObject* parent) {
    return {new CropAdjustmentAttributesDataSource(parent), new ResizeAdjustmentAttributesDataSource(parent),
            new MirrorAdjustmentAttributesDataSource(parent), new FlipAdjustmentAttributesDataSource(parent),
            new RotateAdjustmentAttributesDataSource(parent)};
}

QList<BaseAdjustmentAttributesDataSource*> makeStackAdjustmentSources(int defaultStackType, QObject* parent) {
    return {new StackAdjustmentAttributesDataSource(defaultStackType, parent),
            new WeightAdjustmentAttributesDataSource(parent), new AlignAdjustmentAttributesDataSource(parent),
            new NormalizeAdjustmentAttributesDataSource(parent)};
}

} // namespace nl
