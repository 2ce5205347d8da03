#pragma once

// One usage event of the analytics client: when it happened, its category and action, and an
// optional name, value and extra query parameters. Stored in the cache files as one JSON object
// ("ts", "category", "action", "name", "value", "userInfo").
//
// A small value, cheap to copy; thread-safe as any value.

#include <cstdint>
#include <optional>

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QVariant>

namespace nl {

struct NLFMatomoAnalyticsEvent {
    // An event stamped with the current time (whole seconds since 1970 UTC).
    NLFMatomoAnalyticsEvent();
    NLFMatomoAnalyticsEvent(QString category, QString action);

    // Takes each key of the dictionary that has the right type; anything else stays empty.
    static NLFMatomoAnalyticsEvent fromDictionary(const QJsonObject& dictionary);
    // "ts", "category" and "action" always; "name", "value" and "userInfo" when set.
    QJsonObject dictionary() const;

    // The value as query text: a whole number in decimal, else 15 significant digits; empty when unset.
    QString valueText() const;

    std::int64_t ts = 0;
    QString category;
    QString action;
    std::optional<QString> name;
    QVariant value; // qint64 or double; invalid when unset
    QMap<QString, QString> userInfo;
};

} // namespace nl
