// The step table and the option keys against an options file as the program stores it, with a
// setting of every step, and the one rule for option values.

#include "platform/PropertyList.h"
#include "renderoptions/OptionKeys.h"
#include "renderoptions/OptionValues.h"
#include "renderoptions/RenderSteps.h"
#include "support/TestPaths.h"

#include <algorithm>
#include <cmath>

#include <QSet>

#include <gtest/gtest.h>

namespace nl {
namespace {

using namespace nl::renderoptions;

QVariantMap everyStepFile() {
    const auto value =
        property_list::readFile(NL_TEST_PATH(NL_TEST_DATA_DIR, "/renderoptions/every-step.plist"));
    EXPECT_TRUE(value && value->typeId() == QMetaType::QVariantMap);
    return value ? value->toMap() : QVariantMap();
}

// The description of a stored key: a setting by its key, a result by its key without the layer
// suffix (or under a prefix of results); none for a key no step declares.
const KeyDescription* describe(const QString& stored) {
    QString key = stored;
    if (const auto layer = layerIndexFromKey(stored))
        key.chop(QString::number(*layer).size() + 1);
    // A group of statistics under a step's prefix.
    static const KeyDescription statistics{"", QMetaType::UnknownType, true};
    for (std::string_view field : statisticsFields)
        if (key.endsWith(toQString(field)) && key != stored &&
            stepPrefixes().contains(key.left(key.size() - qsizetype(field.size()))))
            return &statistics;
    for (const KeyDescription& description : allKeys()) {
        const QString declared = QString::fromLatin1(description.key);
        const bool prefix = !description.isResult && description.valueType == QMetaType::UnknownType;
        if (declared == key || (prefix && key.startsWith(declared) && key != stored))
            return &description;
    }
    return nullptr;
}

TEST(RenderSteps, TableAndKeysAgreeWithAStoredFileOfEveryStep) {
    const QVariantMap file = everyStepFile();
    ASSERT_FALSE(file.isEmpty());

    // Every step's switch is there, a boolean; every listed switch is one of them.
    for (const StepInfo& info : steps()) {
        if (!info.switchKey)
            continue;
        EXPECT_EQ(file.value(QString::fromLatin1(info.switchKey)).typeId(), QMetaType::Bool)
            << info.switchKey;
    }
    const QStringList switches = switchKeys();
    EXPECT_EQ(switches.size(), 19);
    const QStringList defaults = defaultOptions().keys();
    EXPECT_EQ(QSet<QString>(defaults.begin(), defaults.end()),
              QSet<QString>(switches.begin(), switches.end()));

    // Every stored key is declared: under a step's prefix, a layer option, or the chain's size.
    const QStringList prefixes = stepPrefixes();
    for (auto it = file.cbegin(); it != file.cend(); ++it) {
        const QString& key = it.key();
        if (key.startsWith(toQString(layerPrefix))) {
            EXPECT_TRUE(layerIndexFromKey(key).has_value()) << qPrintable(key);
            continue;
        }
        const KeyDescription* description = describe(key);
        ASSERT_NE(description, nullptr) << qPrintable(key);
        EXPECT_EQ(description->isResult || description->valueType == QMetaType::UnknownType,
                  isComputedKey(key))
            << qPrintable(key);
        const bool underStep = std::any_of(prefixes.begin(), prefixes.end(),
                                           [&](const QString& prefix) { return key.startsWith(prefix); });
        EXPECT_TRUE(underStep || key.startsWith(QStringLiteral("Preprocessor."))) << qPrintable(key);
        // A setting reads as its declared type with the value the file holds.
        if (description->valueType != QMetaType::UnknownType) {
            QVariant read = it.value();
            ASSERT_TRUE(read.convert(QMetaType(description->valueType))) << qPrintable(key);
            EXPECT_TRUE(valuesEqual(read, it.value())) << qPrintable(key);
        }
    }

    // Every declared setting is in the file, so that the file covers every step.
    for (const KeyDescription& description : allKeys()) {
        if (description.valueType != QMetaType::UnknownType) {
            EXPECT_TRUE(file.contains(QString::fromLatin1(description.key))) << description.key;
        }
    }
}

TEST(RenderSteps, ChainRowsComeFirstAndFormsFollowFromEachOther) {
    ASSERT_EQ(chainSteps().size(), kChainStepCount);
    for (std::size_t i = 0; i < steps().size(); ++i) {
        const StepInfo& info = steps()[i];
        EXPECT_EQ(info.inChain(), i < kChainStepCount) << info.title;
        EXPECT_TRUE(QString::fromLatin1(info.prefix).endsWith(QLatin1Char('.'))) << info.title;
        if (info.switchKey) {
            EXPECT_EQ(QString::fromLatin1(info.switchKey),
                      QString::fromLatin1(info.prefix) + QStringLiteral("enable"));
        }
        // Outside the chain nothing counts as an adjustment, needs a pick or a form.
        if (!info.inChain()) {
            EXPECT_FALSE(info.countsAsAdjustment || info.needsPick || info.needs != Form::Any ||
                         info.formAfter != Form::Any)
                << info.title;
        }
    }
}

// The defaults, ranges and labels the settings sections and the conversion of old adjustments have
// always used, written out here once more so that a change to the key table shows as a failure. A
// key not listed has none of them.
TEST(OptionKeys, DefaultsRangesAndLabelsAreTheOnesInUse) {
    struct Expected {
        const char* key;
        QVariant defaultValue;
        std::optional<double> minimum, maximum;
        const char* label;
    };
    const std::optional<double> none;
    const Expected expected[] = {
        {"Calibrate.relaxRules", true, none, none, nullptr},
        {"CosmeticCorrection.type", qint64(0), none, none, "Action"},
        {"CosmeticCorrection.hotSigmaFactor", 10.0, 1, 50, "Hot sigma"},
        {"CosmeticCorrection.coldSigmaFactor", 10.0, 1, 50, "Cold sigma"},
        {"Binning.x", 2.0, none, none, nullptr},
        {"Binning.y", 2.0, none, none, nullptr},
        {"Debayer.pattern", qint64(0), none, none, "Pattern"},
        {"Crop.size", QVariant(), none, none, "Size"},
        {"FlattenBackground.type", qint64(0), none, none, "Correction"},
        {"FlattenBackground.fitType", qint64(0), none, none, "Type"},
        {"FlattenBackground.globalRejectionFactor", 0.8, 0, 10, "Global rejection"},
        {"FlattenBackground.localRejectionFactor", 3.0, 0, 10, "Local rejection"},
        {"PixelAspectRatio.value", 1.0, 0.2, 5, "Aspect ratio"},
        {"PixelAspectRatio.interpolation", qint64(1), none, none, "Interpolation"},
        {"ColorBalance.factors", QVariantList{1.0, 1.0, 1.0}, 0, 2, nullptr},
        {"Align.interpolation", qint64(1), none, none, nullptr},
        {"Align.fitType", qint64(2), none, none, "Type"},
        {"Normalize.mode", qint64(0), none, none, "Normalize"},
        {"Resize.value", 1.0, 0.2, 5, "Scale"},
        {"Resize.interpolation", qint64(1), none, none, "Interpolation"},
        {"Rotate.angle", 0.0, -180, 180, "Angle"},
        {"Rotate.interpolation", qint64(1), none, none, "Interpolation"},
        {"Weight.type", qint64(0), none, none, "Weight"},
        {"Stack.type", qint64(2), none, none, "Type"},
        {"Stack.threshold", 3.0, 1, 10, "Threshold"},
    };
    QSet<QString> listed;
    for (const Expected& e : expected)
        listed.insert(QString::fromLatin1(e.key));
    int found = 0;
    for (const KeyDescription& description : allKeys()) {
        SCOPED_TRACE(description.key);
        const auto it = std::find_if(std::begin(expected), std::end(expected),
                                     [&](const Expected& e) { return qstrcmp(e.key, description.key) == 0; });
        if (it == std::end(expected)) {
            EXPECT_FALSE(description.defaultValue.isValid());
            EXPECT_FALSE(description.minimum || description.maximum || description.label);
            continue;
        }
        ++found;
        // The same value and the same kind: the sections write it as it is.
        EXPECT_EQ(description.defaultValue.typeId(), it->defaultValue.typeId());
        EXPECT_TRUE(valuesEqual(description.defaultValue, it->defaultValue) ||
                    (!description.defaultValue.isValid() && !it->defaultValue.isValid()));
        EXPECT_EQ(description.minimum, it->minimum);
        EXPECT_EQ(description.maximum, it->maximum);
        EXPECT_EQ(QString::fromLatin1(description.label), QString::fromLatin1(it->label));
        // A default lies in its range, for an array each entry.
        if (description.minimum && description.defaultValue.isValid()) {
            const QVariantList values = description.defaultValue.typeId() == QMetaType::QVariantList
                                            ? description.defaultValue.toList()
                                            : QVariantList{description.defaultValue};
            for (const QVariant& value : values) {
                EXPECT_GE(value.toDouble(), *description.minimum);
                EXPECT_LE(value.toDouble(), *description.maximum);
            }
        }
    }
    EXPECT_EQ(found, int(std::size(expected)));

    // The typed keys carry the same columns, and the stack type's default is the user's default.
    EXPECT_EQ(key::stackType.defaultValue, defaultStackType);
    EXPECT_EQ(key::flattenLocalRejectionFactor.defaultOrAbsent(), 3.0);
    EXPECT_EQ(key::calibratePedestal.defaultOrAbsent(), 0.0);
    EXPECT_EQ(QString::fromLatin1(stackTypePreferenceKey), QStringLiteral("StackType"));
}

TEST(OptionValues, EqualValuesHaveEqualCanonicalText) {
    const std::pair<QVariant, QVariant> equal[] = {
        {qint64(1), 1.0},
        {true, qint64(1)},
        {QVariant::fromValue<uchar>(2), 2.0},
        {int(3), QVariant(quint64(3))},
        {QVariantList{qint64(1), 2.0}, QVariantList{1.0, qint64(2)}},
        {QVariantMap{{"a", 1}}, QVariantMap{{"a", 1.0}}},
        {std::nan(""), std::nan("")},
    };
    for (const auto& [a, b] : equal) {
        EXPECT_TRUE(valuesEqual(a, b)) << qPrintable(canonicalText(a));
        EXPECT_EQ(canonicalText(a), canonicalText(b));
    }
    const std::pair<QVariant, QVariant> different[] = {
        {qint64(1), 1.5},
        {QStringLiteral("1"), qint64(1)},
        {qint64(-1), QVariant(quint64(18446744073709551615ull))},
        {QVariantList{1.0}, QVariantList{1.0, 1.0}},
        {QVariant(), QStringLiteral("nil")},
    };
    for (const auto& [a, b] : different) {
        EXPECT_FALSE(valuesEqual(a, b)) << qPrintable(canonicalText(a));
        EXPECT_NE(canonicalText(a), canonicalText(b));
    }
    // Booleans are numbers to the rule; only the program's results tell them apart.
    EXPECT_TRUE(isNumber(true));
    EXPECT_FALSE(isNumberNotBoolean(true));
    EXPECT_TRUE(isNumberNotBoolean(QVariant::fromValue<uchar>(1)));
}

} // namespace
} // namespace nl
