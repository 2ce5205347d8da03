#pragma once

// NumberFormatter: the plain number formatter of metadata such as black and white levels and
// pedestals: whole numbers (rounded half to even), no grouping, in the current locale (QLocale()).
// It reads typed numbers in the current locale, fractions included, without group separators.
// It has neither a unit nor decimals.
//
// Owned by whoever made it; used on one thread at a time.

#include "foundation/formatters/Formatter.h"

namespace nl {

class NumberFormatter : public Formatter {
public:
    NumberFormatter() = default;

    QString stringForObjectValue(const QVariant& value) const override;
    // Empty text (or only white space) is true with no value.
    bool getObjectValue(QVariant& value, const QString& text,
                        QString* errorDescription = nullptr) const override;
};

} // namespace nl
