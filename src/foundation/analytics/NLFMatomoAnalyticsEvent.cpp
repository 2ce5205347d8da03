/*
 * Turns a usage event into the JSON object kept in a cache file, reads it back, and renders its
 * value as query text. dictionary() and fromDictionary() are a pair: a key written by one must be
 * read under the same name and type by the other. valueText() works on the value alone and accepts
 * both number types that fromDictionary() can produce.
 */
#include "foundation/analytics/NLFMatomoAnalyticsEvent.h"

#include <cmath>

#include <QDateTime>
#include <QJsonValue>

namespace nl {

namespace {

// Doubles that hold whole numbers up to this size are written as integers.
constexpr double maxExactInteger = 9007199254740992.0; // 2^53

// NaN and infinity fail the first test; the size limit also keeps the cast to qint64 in
// valueText() within range.
bool isWholeDouble(double d) {
    return std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= maxExactInteger;
}

} // namespace

NLFMatomoAnalyticsEvent::NLFMatomoAnalyticsEvent() : ts(QDateTime::currentSecsSinceEpoch()) {}

NLFMatomoAnalyticsEvent::NLFMatomoAnalyticsEvent(QString category, QString action)
    : ts(QDateTime::currentSecsSinceEpoch()), category(std::move(category)), action(std::move(action)) {}

NLFMatomoAnalyticsEvent NLFMatomoAnalyticsEvent::fromDictionary(const QJsonObject& dictionary) {
    NLFMatomoAnalyticsEvent event;
    // The constructor stamped the current time; zero marks a missing "ts" instead of passing off
    // the moment of reading as the event's time.
    event.ts = 0;
    const QJsonValue ts = dictionary.value(QLatin1String("ts"));
    if (ts.isDouble()) {
        QVariant v = ts.toVariant();
        event.ts =
            v.typeId() == QMetaType::LongLong ? v.toLongLong() : static_cast<std::int64_t>(ts.toDouble());
    }
    if (QJsonValue v = dictionary.value(QLatin1String("category")); v.isString())
        event.category = v.toString();
    if (QJsonValue v = dictionary.value(QLatin1String("action")); v.isString())
        event.action = v.toString();
    // A wrong type leaves the name unset, so dictionary() omits it again; an empty string counts
    // as set.
    if (QJsonValue v = dictionary.value(QLatin1String("name")); v.isString())
        event.name = v.toString();
    if (QJsonValue v = dictionary.value(QLatin1String("value")); v.isDouble()) {
        QVariant number = v.toVariant();
        event.value =
            number.typeId() == QMetaType::LongLong ? QVariant(number.toLongLong()) : QVariant(v.toDouble());
    }
    if (QJsonValue v = dictionary.value(QLatin1String("userInfo")); v.isObject()) {
        const QJsonObject info = v.toObject();
        for (auto it = info.begin(); it != info.end(); ++it)
            if (it.value().isString())
                event.userInfo.insert(it.key(), it.value().toString());
    }
    return event;
}

QJsonObject NLFMatomoAnalyticsEvent::dictionary() const {
    QJsonObject dictionary;
    dictionary.insert(QLatin1String("ts"), static_cast<qint64>(ts));
    dictionary.insert(QLatin1String("category"), category);
    dictionary.insert(QLatin1String("action"), action);
    if (name)
        dictionary.insert(QLatin1String("name"), *name);
    // Anything but a double goes through toLongLong(), so the value must be numeric: text such as
    // "abc" would be stored as 0.
    if (value.isValid()) {
        if (value.typeId() == QMetaType::Double)
            dictionary.insert(QLatin1String("value"), value.toDouble());
        else
            dictionary.insert(QLatin1String("value"), value.toLongLong());
    }
    if (!userInfo.isEmpty()) {
        QJsonObject info;
        for (auto it = userInfo.begin(); it != userInfo.end(); ++it)
            info.insert(it.key(), it.value());
        dictionary.insert(QLatin1String("userInfo"), info);
    }
    return dictionary;
}

QString NLFMatomoAnalyticsEvent::valueText() const {
    if (!value.isValid())
        return {};
    if (value.typeId() != QMetaType::Double)
        return QString::number(value.toLongLong());
    double d = value.toDouble();
    // 3.0 gives "3" here, while 2.5 falls through and gives "2.5".
    if (isWholeDouble(d))
        return QString::number(static_cast<qint64>(d));
    return QString::number(d, 'g', 15);
}

} // namespace nl
