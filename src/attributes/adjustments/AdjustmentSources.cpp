/*
 * Describes the settings of the processing steps in one table and builds from it the data sources
 * that show and edit them. The constructor of the general step source turns a step's table entries
 * into settings and rows. Steps whose row value differs in form from the stored option, or that
 * need more than the table can say, have a subclass that overrides loading, writing or the rows.
 * The functions at the end choose the class for a step and put together the ordered lists for
 * images, crop and stacking.
 */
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
using renderoptions::Step;

// One setting of a step: its property in the source (the key of its row), its option key with the
// key's default, range and label, and how its row shows it (none: a setting without a row).
struct Field {
    QString property;
    QString optionKey;
    // Invalid when the option has no default.
    QVariant defaultValue;
    // The bounds reach the row only for kinds other than lists; see rowOf.
    std::optional<double> minimum;
    std::optional<double> maximum;
    // Source text, translated when rowOf makes the row.
    const char* label = nullptr;
    std::optional<RowKind> row;
    QStringList titles; // a list row's item titles
    bool resets = true; // reset puts the default back
};

// The default as the sources hold it: whole numbers as int.
template <typename T>
QVariant sourceValue(const T& value) {
    // A default of type qint64 is narrowed, so it has to fit an int; other types keep their own
    // type.
    if constexpr (std::is_same_v<T, qint64>)
        return int(value);
    else
        return QVariant::fromValue(value);
}

// Name, default, bounds and label come from the option itself, so a table entry adds just the
// property, the kind of row and the titles, and cannot disagree with the option about its range.
template <typename T>
Field field(const char* property, const renderoptions::Option<T>& option, std::optional<RowKind> row,
            QStringList titles = {}) {
    return {QString::fromLatin1(property),
            option.name,
            option.defaultValue ? sourceValue(*option.defaultValue) : QVariant(),
            option.minimum,
            option.maximum,
            option.label,
            row,
            std::move(titles)};
}

// A step whose reset leaves its settings alone.
QList<Field> withoutReset(QList<Field> fields) {
    for (Field& f : fields)
        f.resets = false;
    return fields;
}

// Functions outside a class have no tr of their own, so this borrows the static one of the step
// source, and its translation context with it.
QString tr(const char* text) {
    return StepAdjustmentAttributesDataSource::tr(text);
}

// The settings of each step that its source loads and writes as plain values, in row order. The
// exceptions add theirs in their own class (binning, colour balance, crop).
const QList<Field>& fieldsOf(Step step) {
    // Built once, on the first call, and shared by the sources made afterwards. The list titles
    // are translated at that moment, so a translator installed later does not change them, whereas
    // labels are translated each time a row is made. A step without an entry here gets an empty
    // list.
    static const auto table = [] {
        const QStringList interpolation{tr("Nearest Neighbor"), tr("Bilinear")};
        std::array<QList<Field>, renderoptions::kStepCount> made;
        auto at = [&](Step s) -> QList<Field>& { return made[std::size_t(s)]; };
        // The list rows carry no stored values of their own, so a title's position is the number
        // written: Mean is 0 and Identify is 1. Reordering titles, or inserting one before the
        // end, changes what existing options mean.
        at(Step::CosmeticCorrection) = withoutReset({
            field("hotSigmaFactor", key::cosmeticHotSigmaFactor, RowKind::Number),
            field("coldSigmaFactor", key::cosmeticColdSigmaFactor, RowKind::Number),
            field("cosmeticCorrectionType", key::cosmeticType, RowKind::List, {tr("Mean"), tr("Identify")}),
        });
        // Auto takes position 0, so the four named patterns are stored as 1 to 4. Their names are
        // the same in each language and are not translated.
        at(Step::Debayer) = {
            field("pattern", key::debayerPattern, RowKind::List,
                  {tr("Auto"), "RGGB", "GRBG", "BGGR", "GBRG"}),
        };
        at(Step::FlattenBackground) = {
            field("correctionType", key::flattenType, RowKind::List, {tr("Subtraction"), tr("Division")}),
            field("fitType", key::flattenFitType, RowKind::List,
                  {tr("Linear"), tr("Quadratic"), tr("Cubic")}),
            field("globalRejectionFactor", key::flattenGlobalRejectionFactor, RowKind::Number),
            field("localRejectionFactor", key::flattenLocalRejectionFactor, RowKind::Number),
        };
        at(Step::PixelAspectRatio) = {
            field("interpolation", key::pixelAspectRatioInterpolation, RowKind::List, interpolation),
            field("pixelAspectRatio", key::pixelAspectRatioValue, RowKind::Number),
        };
        at(Step::Resize) = {
            field("interpolation", key::resizeInterpolation, RowKind::List, interpolation),
            field("scale", key::resizeValue, RowKind::Number),
        };
        at(Step::Rotate) = {
            field("interpolation", key::rotateInterpolation, RowKind::List, interpolation),
            // Typed, with a slider over its range.
            field("angle", key::rotateAngle, RowKind::Text),
        };
        at(Step::Weight) = {
            field("weightType", key::weightType, RowKind::List,
                  {tr("Manual"), tr("Background"), tr("Sharpness")}),
        };
        // The interpolation has no row kind: it is registered as a setting, with its default, but
        // the user sees no control for it.
        at(Step::Align) = {
            field("interpolation", key::alignInterpolation, std::nullopt),
            field("fitType", key::alignFitType, RowKind::List,
                  {tr("Translate"), tr("Rotate and translate"), tr("Scale, rotate and translate"),
                   tr("Affine")}),
        };
        at(Step::Normalize) = {
            field("normalizeMode", key::normalizeMode, RowKind::List, {tr("Background"), tr("Linear")}),
        };
        // The list has no title for type 4, sigma clipping, the only type with a threshold.
        at(Step::Stack) = withoutReset({
            field("stackType", key::stackType, RowKind::List,
                  {tr("Pick"), tr("Sum"), tr("Mean"), tr("Median")}),
            field("threshold", key::stackThreshold, RowKind::Number),
        });
        return made;
    }();
    // The step's number is the index, so it has to be below kStepCount; the array access does not
    // check it.
    return table[std::size_t(step)];
}

// The section's title: the step's, but for the colour step, shown as "RGB".
QString sectionTitle(Step step) {
    return step == Step::Color ? QStringLiteral("RGB")
                               : QString::fromLatin1(renderoptions::stepInfo(step).title);
}

// Call this only for a field that has a row kind, as the kind is dereferenced without a check. A
// text row given both bounds also gets a slider from them, which is how the rotation angle has
// one.
RowDescriptor rowOf(const Field& f) {
    RowDescriptor row;
    row.key = f.property;
    row.kind = *f.row;
    row.label = tr(f.label);
    if (f.row == RowKind::List) {
        row.titles = f.titles;
    } else {
        row.minimum = f.minimum;
        row.maximum = f.maximum;
    }
    return row;
}

// The colour balance's factor that leaves a channel as it is, what a missing factor reads as.
double unitFactor() {
    // The first entry of the option's default list stands for all three channels.
    return key::colorBalanceFactors.defaultOrAbsent().value(0).toDouble();
}

// The binning both ways when its keys are absent.
Size defaultBinning() {
    return Size{key::binningX.defaultOrAbsent(), key::binningY.defaultOrAbsent()};
}

} // namespace

StepAdjustmentAttributesDataSource::StepAdjustmentAttributesDataSource(Step step, QObject* parent)
    : BaseAdjustmentAttributesDataSource(sectionTitle(step),
                                         QString::fromLatin1(renderoptions::stepInfo(step).prefix), parent),
      m_step(step) {
    // Settings and rows are added in table order. A subclass constructor runs after this one, so
    // what it adds comes after the table's entries.
    for (const Field& f : fieldsOf(step)) {
        // The last two values are the default and the value that a reset puts back; the latter is
        // invalid for fields marked as not resetting, which leaves them as they are.
        addSetting({f.property, f.optionKey, f.defaultValue, f.resets ? f.defaultValue : QVariant()});
        if (f.row)
            addRow(rowOf(f));
    }
}

// ---- Image adjustments ----

CosmeticCorrectionAdjustmentAttributesDataSource::CosmeticCorrectionAdjustmentAttributesDataSource(
    QObject* parent)
    : StepAdjustmentAttributesDataSource(Step::CosmeticCorrection, parent) {}

void CosmeticCorrectionAdjustmentAttributesDataSource::writeSettings(QVariantMap& options) const {
    BaseAdjustmentAttributesDataSource::writeSettings(options);
    // No row or setting stands for this flag, so false is written whatever the options held
    // before.
    key::cosmeticIsCFA.write(options, false);
}

BinningAdjustmentAttributesDataSource::BinningAdjustmentAttributesDataSource(QObject* parent)
    : StepAdjustmentAttributesDataSource(Step::Binning, parent) {
    // One size value covers two options, so the option key is empty and the two overrides below do
    // the mapping. The value is held as a size dictionary, the form that a size row edits.
    addSetting({QStringLiteral("binning"), QString(), DictionaryFromSize(defaultBinning()),
                DictionaryFromSize(defaultBinning())});
    RowDescriptor row;
    row.key = QStringLiteral("binning");
    row.kind = RowKind::Size;
    row.label = tr("Binning");
    addRow(row);
}

void BinningAdjustmentAttributesDataSource::loadSettings(const QVariantMap& options,
                                                         QVariantMap& values) const {
    // Whole numbers: a stored 3.7 bins by 3.
    auto whole = [&](const renderoptions::Option<double>& option) {
        // Only a stored number is truncated; when the key is absent the option's default is taken
        // as it is.
        return option.isIn(options) ? std::trunc(option.read(options)) : option.defaultOrAbsent();
    };
    values.insert(QStringLiteral("binning"),
                  DictionaryFromSize(Size{whole(key::binningX), whole(key::binningY)}));
}

void BinningAdjustmentAttributesDataSource::writeSettings(QVariantMap& options) const {
    const QVariant binning = value(QStringLiteral("binning"));
    // An invalid value leaves both binning keys in the options untouched, while the flag below is
    // written either way.
    if (binning.isValid()) {
        const Size size = SizeFromDictionary(binning.toMap());
        key::binningX.write(options, size.width);
        key::binningY.write(options, size.height);
    }
    key::binningIsCFA.write(options, false);
}

ColorBalanceAdjustmentAttributesDataSource::ColorBalanceAdjustmentAttributesDataSource(QObject* parent)
    : StepAdjustmentAttributesDataSource(Step::ColorBalance, parent) {
    // The three factors share one array option, so they have no option key of their own. The code
    // below finds them as settings 0, 1 and 2, which holds because the table has no entry for this
    // step; adding one there would shift them.
    for (const char* factor : {"rFactor", "gFactor", "bFactor"})
        addSetting({QString::fromLatin1(factor), QString(), unitFactor(), QVariant()});
    // QT_TR_NOOP only marks the words for the translation tools; tr looks them up when the row is
    // made.
    const char* labels[] = {QT_TR_NOOP("Red"), QT_TR_NOOP("Green"), QT_TR_NOOP("Blue")};
    for (int i = 0; i < 3; ++i) {
        // Both bounds are dereferenced, so the option must keep a minimum and a maximum.
        RowDescriptor row = numberRow(settings()[i].property, tr(labels[i]),
                                      *key::colorBalanceFactors.minimum, *key::colorBalanceFactors.maximum);
        // Factors show as percentages: 1.0 appears as 100, and a typed 150 is stored as 1.5. The
        // bounds apply to the stored factor, not to the number shown.
        row.multiplier = 100;
        addRow(row);
    }
}

void ColorBalanceAdjustmentAttributesDataSource::loadSettings(const QVariantMap& options,
                                                              QVariantMap& values) const {
    // A short array, or an entry that is not a number, gives 1.0 for that factor.
    const QVariantList factors = key::colorBalanceFactors.read(options);
    for (int i = 0; i < 3; ++i) {
        // Asking a list for an index past its end gives an invalid QVariant, so a short array
        // needs no check of its length: [1.2] loads as 1.2 for red and the unit factor for green
        // and blue.
        const QVariant factor = factors.value(i);
        values.insert(settings()[i].property,
                      number_value::isNumber(factor) ? number_value::toDouble(factor) : unitFactor());
    }
}

// Writes all three factors together, in the order red, green, blue, because loading tells them
// apart by position alone. A channel without a number gets the unit factor, so the others keep
// their places.
void ColorBalanceAdjustmentAttributesDataSource::writeSettings(QVariantMap& options) const {
    QVariantList factors;
    for (int i = 0; i < 3; ++i)
        factors << doubleValue(settings()[i].property, unitFactor());
    key::colorBalanceFactors.write(options, factors);
}

// ---- Crop and orientation ----

CropAdjustmentAttributesDataSource::CropAdjustmentAttributesDataSource(QObject* parent)
    : StepAdjustmentAttributesDataSource(Step::Crop, parent) {
    // There is no default: until a size is loaded or typed, the setting has no value. The option
    // stores the size as text while the row edits a dictionary, hence the overrides for loading
    // and writing.
    addSetting({QStringLiteral("cropSize"), key::cropSize.name, QVariant(), QVariant()});
    RowDescriptor row;
    row.key = QStringLiteral("cropSize");
    row.kind = RowKind::Size;
    row.label = tr(key::cropSize.label);
    row.suffix = QStringLiteral(" px");
    // Only the lower bound is fixed here. The upper one depends on the picture and is filled in by
    // attributes().
    row.minimum = 0;
    addRow(row);
}

// The picture's size is put into copies of the rows at each call, so a caller gets the size known
// at that time and has to ask again after it changes.
QList<RowDescriptor> CropAdjustmentAttributesDataSource::attributes() const {
    QList<RowDescriptor> rows = StepAdjustmentAttributesDataSource::attributes();
    for (RowDescriptor& row : rows)
        if (row.key == QLatin1String("cropSize"))
            row.maximumSize = m_pictureSize;
    return rows;
}

void CropAdjustmentAttributesDataSource::loadSettings(const QVariantMap& options, QVariantMap& values) const {
    // Text that cannot be read as a size adds nothing to the values, just like an option that is
    // absent.
    if (const auto size = sizeFromString(key::cropSize.read(options)))
        values.insert(QStringLiteral("cropSize"), DictionaryFromSize(*size));
}

void CropAdjustmentAttributesDataSource::writeSettings(QVariantMap& options) const {
    // A size with one side still 0 is kept as typed (the render chain crops nothing until both
    // are set), so that the side typed first stays in the row.
    const QVariant crop = value(QStringLiteral("cropSize"));
    const Size size = SizeFromDictionary(crop.toMap());
    // A size of 800 by 0 is written, while -1 by 600, or no value at all, removes the key so that
    // an earlier crop does not stay behind in the options.
    if (crop.isValid() && size.width >= 0 && size.height >= 0)
        key::cropSize.write(options, stringFromSize(size));
    else
        options.remove(key::cropSize.name);
}

// ---- Stacking ----

StackAdjustmentAttributesDataSource::StackAdjustmentAttributesDataSource(int defaultStackType,
                                                                         QObject* parent)
    : StepAdjustmentAttributesDataSource(Step::Stack, parent), m_defaultStackType(defaultStackType) {}

void StackAdjustmentAttributesDataSource::loadSettings(const QVariantMap& options,
                                                       QVariantMap& values) const {
    // The general loading runs first, so that the default type given to this source replaces
    // whatever it put in for an absent key. A type stored in the options is left alone.
    BaseAdjustmentAttributesDataSource::loadSettings(options, values);
    if (!key::stackType.isIn(options))
        values.insert(QStringLiteral("stackType"), m_defaultStackType);
}

QList<RowDescriptor> StackAdjustmentAttributesDataSource::attributes() const {
    // Only sigma clipping, type 4, has a threshold.
    QList<RowDescriptor> rows = StepAdjustmentAttributesDataSource::attributes();
    // Worked out from the current type at each call and set on copies, so the rows kept by the
    // source do not change. The threshold keeps its value while its row is hidden.
    for (RowDescriptor& row : rows)
        if (row.key == QLatin1String("threshold"))
            row.hidden = intValue(QStringLiteral("stackType")) != 4;
    return rows;
}

// Starts from an empty dictionary, so the result holds this step's options and nothing carried
// over from those loaded. The enabling flag is set to true here because writeSettings does not
// deal with it.
QVariantMap StackAdjustmentAttributesDataSource::dictionary() const {
    QVariantMap options;
    key::stackEnable.write(options, true);
    writeSettings(options);
    return options;
}

void StackAdjustmentAttributesDataSource::observeChange(const QString& key, const QVariant&,
                                                        const QVariant&) {
    // The type decides whether the threshold row is hidden, so a change of it calls for a new
    // display; other settings do not affect which rows are seen.
    if (key == QLatin1String("stackType"))
        setNeedsDisplay(true);
}

// ---- The inspectors' lists ----

StepAdjustmentAttributesDataSource* makeStepAdjustmentSource(Step step, QObject* parent,
                                                             int defaultStackType) {
    // Calibrate and Pick have no source, so a caller must be ready for nullptr. Steps without a
    // class of their own share the general one, even those with no table entry, whose source then
    // has a title but no settings from here. The default stack type matters to the Stack case
    // alone.
    switch (step) {
    case Step::Calibrate:
    case Step::Pick:
        return nullptr;
    case Step::CosmeticCorrection:
        return new CosmeticCorrectionAdjustmentAttributesDataSource(parent);
    case Step::Binning:
        return new BinningAdjustmentAttributesDataSource(parent);
    case Step::ColorBalance:
        return new ColorBalanceAdjustmentAttributesDataSource(parent);
    case Step::Crop:
        return new CropAdjustmentAttributesDataSource(parent);
    case Step::Stack:
        return new StackAdjustmentAttributesDataSource(defaultStackType, parent);
    default:
        return new StepAdjustmentAttributesDataSource(step, parent);
    }
}

namespace {

// Keeps the order of the steps given. The result of makeStepAdjustmentSource is added unchecked,
// so a step that yields nullptr must not be named in these lists.
QList<BaseAdjustmentAttributesDataSource*>
sourcesOf(std::initializer_list<Step> steps, QObject* parent,
          int defaultStackType = int(renderoptions::defaultStackType)) {
    QList<BaseAdjustmentAttributesDataSource*> sources;
    for (Step step : steps)
        sources << makeStepAdjustmentSource(step, parent, defaultStackType);
    return sources;
}

} // namespace

// The order of the steps here is the order of the sources in the list returned. None of them uses
// the stack type, so the default argument will do.
QList<BaseAdjustmentAttributesDataSource*> makeImageAdjustmentSources(QObject* parent) {
    return sourcesOf({Step::CosmeticCorrection, Step::Binning, Step::Debayer, Step::BackgroundNeutralization,
                      Step::FlattenBackground, Step::PixelAspectRatio, Step::ChromaticAlign, Step::Grayscale,
                      Step::Color, Step::ColorBalance},
                     parent);
}

QList<BaseAdjustmentAttributesDataSource*> makeCropAdjustmentSources(QObject* parent) {
    return sourcesOf({Step::Crop, Step::Resize, Step::Mirror, Step::Flip, Step::Rotate}, parent);
}

QList<BaseAdjustmentAttributesDataSource*> makeStackAdjustmentSources(int defaultStackType, QObject* parent) {
    // The type is handed on for each of the four steps, but only the first one's source keeps it.
    return sourcesOf({Step::Stack, Step::Weight, Step::Align, Step::Normalize}, parent, defaultStackType);
}

} // namespace nl
