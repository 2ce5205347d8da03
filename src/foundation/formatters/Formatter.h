#pragma once

// Formatter: turns values into the text users read and back. Every formatter answers three
// questions: the display text of a value, the text shown while it is edited, and the value read
// back from typed text. Formatters of physical quantities and angles also keep a unit and a
// number of decimals; the others say so through hasUnit() and hasDecimals().
//
// A formatter belongs to whoever made it and is used on one thread at a time.

#include <QString>
#include <QVariant>

namespace nl {

class Formatter {
public:
    virtual ~Formatter();

    // The display text of a value; a null QString when the value is no number.
    virtual QString stringForObjectValue(const QVariant& value) const = 0;
    // The text shown while the value is edited; a null QString when the value is no number.
    virtual QString editingStringForObjectValue(const QVariant& value) const {
        return stringForObjectValue(value);
    }
    // Reads typed text. True with a double in `value`, or with an invalid QVariant for texts that
    // mean "no value"; false when the text is not understood (`value` is then invalid). The
    // formatters of this program leave `errorDescription` as it is.
    virtual bool getObjectValue(QVariant& value, const QString& text,
                                QString* errorDescription = nullptr) const = 0;

    // The unit values are kept and typed in. Formatters without one ignore setUnit().
    virtual bool hasUnit() const { return false; }
    virtual QString unit() const { return {}; }
    virtual void setUnit(const QString& unit) { Q_UNUSED(unit); }
    // Text that a formatter of the same kind with another unit reads back as `value` given in
    // this formatter's unit, at full precision (the display text rounds to the decimals). Null
    // for formatters without a unit.
    virtual QString conversionString(double value) const {
        Q_UNUSED(value);
        return {};
    }

    // The digits shown after the decimal point. Formatters without them ignore setDecimals().
    virtual bool hasDecimals() const { return false; }
    virtual int decimals() const { return 0; }
    virtual void setDecimals(int decimals) { Q_UNUSED(decimals); }

protected:
    Formatter() = default;
    Formatter(const Formatter&) = default;
    Formatter& operator=(const Formatter&) = default;
};

} // namespace nl
