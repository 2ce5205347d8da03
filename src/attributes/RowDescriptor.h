#pragma once

// RowDescriptor: how one row of an attribute section shows one value of its data source. Sources
// describe their rows as descriptors (typed, or in the dictionary form that property lists and
// stored layouts use, read by fromDictionary); the row view builds its controls from one.
//
// The dictionary form has string keys (the constants in namespace row_keys); every key but "key"
// and "type" is optional:
//   "key"                          the source's key that the row shows and edits
//   "type"                         the row kind (RowKind, by its number); any other number gives
//                                  a label only
//   "attributeLabel"               label text left of the value (the title of a check box)
//   "attributeSublabel"            a second label right of the value (number, text, link rows)
//   "attributeSecondaryLabelName"  link text ("Link"), point separator (","), size separator ("x")
//   "attributeSuffix"              appended to shown numbers; typed numbers may omit it
//   "attributeMin", "attributeMax" bounds of typed numbers; both on number and text rows add a slider
//   "maxFractionDigits"            default 2
//   "multiplier"                   shown number = value × multiplier
//   "readonly", "hidden"           booleans, default false
//   "wraps"                        boolean, default false: a read-only text row shows its whole
//                                  value on as many lines as its column needs
//   "labelWidth"                   default 88 (a rich-text row has no label column)
//   "labelTooltip"                 tooltip of the label
//   "titles", "values"             list rows: the item titles and the value stored for each;
//                                  without values the item's index is stored
//
// A size row may also have a largest size (maximumSize, the picture's that a crop is cut from),
// which only its owner sets and the dictionary form does not hold: a side typed beyond it is
// written as its side, and the row says so.
//
// A plain value type.

#include "foundation/math/Geometry.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

namespace nl {

enum class RowKind : int {
    CheckBox = 0,
    Number = 1,
    Text = 2,
    Hyperlink = 3,
    Tokens = 4,
    Date = 5,
    Colour = 6,
    Point = 7,
    Size = 8,
    Rectangle = 9,
    List = 10,
    RichText = 11,
    Files = 12,
    Rating = 13,
    ColorLabel = 14,
};

namespace row_keys {
inline const QString key = QStringLiteral("key");
inline const QString type = QStringLiteral("type");
inline const QString label = QStringLiteral("attributeLabel");
inline const QString sublabel = QStringLiteral("attributeSublabel");
inline const QString secondaryLabelName = QStringLiteral("attributeSecondaryLabelName");
inline const QString suffix = QStringLiteral("attributeSuffix");
inline const QString minimum = QStringLiteral("attributeMin");
inline const QString maximum = QStringLiteral("attributeMax");
inline const QString maxFractionDigits = QStringLiteral("maxFractionDigits");
inline const QString multiplier = QStringLiteral("multiplier");
inline const QString readonly = QStringLiteral("readonly");
inline const QString hidden = QStringLiteral("hidden");
inline const QString wraps = QStringLiteral("wraps");
inline const QString labelWidth = QStringLiteral("labelWidth");
inline const QString labelTooltip = QStringLiteral("labelTooltip");
inline const QString titles = QStringLiteral("titles");
inline const QString values = QStringLiteral("values");
} // namespace row_keys

struct RowDescriptor {
    static constexpr int defaultLabelWidth = 88;
    static constexpr int defaultMaxFractionDigits = 2;

    // A kind without a control: the row shows its label only (any number outside RowKind does).
    static constexpr RowKind labelOnly = static_cast<RowKind>(-1);

    QString key;
    RowKind kind = labelOnly; // its number is the dictionary form's "type"
    QString label;
    QString sublabel;
    QString secondaryLabelName; // empty: the kind's own ("Link", ",", "x")
    QString suffix;
    std::optional<double> minimum;
    std::optional<double> maximum;
    int maxFractionDigits = defaultMaxFractionDigits;
    std::optional<double> multiplier;
    bool readonly = false;
    bool hidden = false;
    bool wraps = false;
    int labelWidth = defaultLabelWidth;
    QString labelTooltip;
    QStringList titles;
    std::optional<QVariantList> values;
    std::optional<Size> maximumSize;

    static RowDescriptor fromDictionary(const QVariantMap& dictionary);
    QVariantMap toDictionary() const;

    // Kinds 0 to 14 have a value control; other types show the label only.
    bool hasControl() const {
        return static_cast<int>(kind) >= 0 && static_cast<int>(kind) <= static_cast<int>(RowKind::ColorLabel);
    }
    bool isKind(RowKind other) const { return kind == other; }
    // Number and text rows with both bounds (finite ones) get a slider over [minimum, maximum].
    bool hasSlider() const {
        return (isKind(RowKind::Number) || isKind(RowKind::Text)) && minimum && maximum &&
               std::isfinite(*minimum) && std::isfinite(*maximum);
    }
    // A read-only text row that wraps shows its value in a label of as many lines as it needs.
    bool showsWrappedText() const { return wraps && readonly && isKind(RowKind::Text) && !hasSlider(); }
    // The label column: none for rich text.
    int effectiveLabelWidth() const {
        return isKind(RowKind::RichText) ? 0 : std::clamp(labelWidth, 0, 4096);
    }

    friend bool operator==(const RowDescriptor&, const RowDescriptor&) = default;
};

} // namespace nl
