#pragma once

// One line of the console: when it was logged, its category, level and text.
// A small value, cheap to copy; thread-safe as any value.

#include <cstdint>

#include <QDateTime>
#include <QString>

namespace nl {

struct NLFConsoleLine {
    QDateTime ts;           // the moment of the logging call (UTC)
    QString ns;             // the category, e.g. "import"
    std::int64_t level = 0; // 0 normal, 1 warning, 2 error; other values as given
    QString s;              // the formatted text, exactly as formatted

    bool operator==(const NLFConsoleLine&) const = default;
};

} // namespace nl
