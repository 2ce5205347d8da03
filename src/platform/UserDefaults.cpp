#include "platform/UserDefaults.h"

#include "platform/DefaultsFile.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/PropertyList.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace nl {
namespace {

using namespace std::chrono_literals;

// How long after a change the file is written, so that a burst of changes is one write.
constexpr dispatch::Duration writeDelay = 1s;

const QVariant& effective(const QVariantMap& values, const QVariantMap& registered, const QString& key) {
    static const QVariant none;
    auto it = values.constFind(key);
    if (it != values.constEnd())
        return *it;
    it = registered.constFind(key);
    return it != registered.constEnd() ? *it : none;
}

// The leading integer of a text, after white space and an optional sign; 0 without digits;
// clamped to the qint64 range.
qint64 leadingInteger(const QString& text) {
    const QByteArray ascii = text.trimmed().toLatin1();
    const char* p = ascii.constData();
    const char* end = p + ascii.size();
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-'))
        negative = *p++ == '-';
    quint64 magnitude = 0;
    bool overflow = false;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
        const unsigned digit = unsigned(*p - '0');
        if (magnitude > (std::numeric_limits<quint64>::max() - digit) / 10)
            overflow = true;
        else
            magnitude = magnitude * 10 + digit;
    }
    constexpr quint64 int64Max = quint64(std::numeric_limits<qint64>::max());
    if (negative)
        return overflow || magnitude > int64Max ? std::numeric_limits<qint64>::min() : -qint64(magnitude);
    return overflow || magnitude > int64Max ? std::numeric_limits<qint64>::max() : qint64(magnitude);
}

// The leading real number of a text, after white space and an optional "+"; 0 without one.
double leadingReal(const QString& text) {
    const QByteArray ascii = text.trimmed().toLatin1();
    const char* p = ascii.constData();
    const char* end = p + ascii.size();
    if (p != end && *p == '+')
        ++p;
    double value = 0;
    auto result = std::from_chars(p, end, value);
    if (result.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double; the sign and the exponent's sign tell which.
        const bool negative = p != end && *p == '-';
        const qsizetype e = ascii.toLower().indexOf('e');
        const bool tiny = e >= 0 && e + 1 < ascii.size() && ascii.at(e + 1) == '-';
        const double magnitude = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        return negative ? -magnitude : magnitude;
    }
    return result.ec == std::errc() ? value : 0.0;
}

qint64 integerOf(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::LongLong:
        return value.toLongLong();
    case QMetaType::ULongLong:
        return qint64(std::min<quint64>(value.toULongLong(), quint64(std::numeric_limits<qint64>::max())));
    case QMetaType::Bool:
        return value.toBool() ? 1 : 0;
    case QMetaType::Double: {
        const double d = value.toDouble();
        if (std::isnan(d))
            return 0;
        if (d >= 9.2233720368547758e18)
            return std::numeric_limits<qint64>::max();
        if (d <= -9.2233720368547758e18)
            return std::numeric_limits<qint64>::min();
        return qint64(d);
    }
    case QMetaType::QString:
        return leadingInteger(value.toString());
    default:
        return 0;
    }
}

double realOf(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return value.toDouble();
    case QMetaType::Bool:
        return value.toBool() ? 1.0 : 0.0;
    case QMetaType::QString:
        return leadingReal(value.toString());
    default:
        return 0.0;
    }
}

bool boolOf(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::LongLong:
        return value.toLongLong() != 0;
    case QMetaType::ULongLong:
        return value.toULongLong() != 0;
    case QMetaType::Double:
        return value.toDouble() != 0.0;
    case QMetaType::QString: {
        const QString text = value.toString();
        qsizetype i = 0;
        while (i < text.size() && text.at(i).isSpace())
            ++i;
        if (i < text.size() && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-')))
            ++i;
        while (i < text.size() && text.at(i) == QLatin1Char('0'))
            ++i;
        if (i == text.size())
            return false;
        const char16_t c = text.at(i).unicode();
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    default:
        return false;
    }
}

QString stringOf(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::LongLong:
        return QString::number(value.toLongLong());
    case QMetaType::ULongLong:
        return QString::number(value.toULongLong());
    case QMetaType::Double:
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    default:
        return {};
    }
}

dispatch::QueuePtr writeQueue() {
    static const dispatch::QueuePtr queue =
        dispatch::Queue::serial(QStringLiteral("UserDefaults (write)"), dispatch::QoS::Utility);
    return queue;
}

// The standard store; destroyed at exit, which writes pending changes.
struct StandardSlot {
    std::mutex mutex;
    std::shared_ptr<UserDefaults> defaults;
    ~StandardSlot() {
        if (defaults)
            defaults->synchronize();
    }
};

StandardSlot& standardSlot() {
    static StandardSlot slot;
    return slot;
}

std::shared_ptr<UserDefaults> exchangeStandard(std::shared_ptr<UserDefaults> defaults) {
    StandardSlot& slot = standardSlot();
    std::lock_guard lock(slot.mutex);
    std::swap(slot.defaults, defaults);
    return defaults;
}

} // namespace

struct UserDefaults::Private {
    mutable std::mutex mutex;
    QVariantMap registered;
    QVariantMap values;
    // The file, or null for a store in memory. Touched only under the mutex. It has no thread,
    // so Qt never delivers its own update events; writes happen in synchronize().
    std::unique_ptr<QSettings> settings;
    QString path;
    bool writeScheduled = false;
    std::map<int, std::shared_ptr<const Observer>> observers;
    int nextObserverId = 1;

    QVariantMap loadLocked() const {
        QVariantMap loaded;
        for (const QString& key : settings->allKeys())
            loaded.insert(defaults_file::decodeKey(key), settings->value(key));
        return loaded;
    }

    // True for the first change since the last write: that change schedules the next one.
    bool claimWriteLocked() {
        const bool first = !writeScheduled;
        writeScheduled = true;
        return first;
    }

    std::vector<std::shared_ptr<const Observer>> observersLocked() const {
        std::vector<std::shared_ptr<const Observer>> list;
        list.reserve(observers.size());
        for (const auto& [id, observer] : observers)
            list.push_back(observer);
        return list;
    }
};

namespace {

// The end of a change made outside the lock: the delayed write when the change claimed it, then
// the observers on the calling thread.
void finishChange(std::weak_ptr<UserDefaults> weak, bool scheduleWrite,
                  const std::vector<std::shared_ptr<const UserDefaults::Observer>>& observers,
                  const QString& key) {
    if (scheduleWrite) {
        writeQueue()->asyncAfter(writeDelay, [weak = std::move(weak)] {
            if (auto self = weak.lock())
                self->synchronize();
        });
    }
    for (const auto& observer : observers)
        (*observer)(key);
}

} // namespace

UserDefaults::UserDefaults(Token, std::unique_ptr<Private> d) : d(std::move(d)) {}

UserDefaults::~UserDefaults() {
    if (d->settings) {
        d->settings->sync();
        if (d->settings->status() != QSettings::NoError)
            devlog::error(QStringLiteral("User defaults could not be written to %1").arg(d->path));
    }
}

std::shared_ptr<UserDefaults> UserDefaults::standard() {
    StandardSlot& slot = standardSlot();
    std::lock_guard lock(slot.mutex);
    if (!slot.defaults)
        slot.defaults = makeWithFile(standardFilePath());
    return slot.defaults;
}

void UserDefaults::setStandard(std::shared_ptr<UserDefaults> defaults) {
    exchangeStandard(std::move(defaults));
}

QString UserDefaults::standardFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/quillfern/Nightloom.conf");
}

std::shared_ptr<UserDefaults> UserDefaults::makeInMemory() {
    return std::make_shared<UserDefaults>(Token{}, std::make_unique<Private>());
}

std::shared_ptr<UserDefaults> UserDefaults::makeWithFile(const QString& path) {
    auto d = std::make_unique<Private>();
    d->path = path;
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        devlog::error(QStringLiteral("User defaults folder could not be created: %1").arg(folder));
    d->settings = std::make_unique<QSettings>(path, defaults_file::format());
    d->settings->moveToThread(nullptr);
    d->settings->setAtomicSyncRequired(true);
    if (d->settings->status() != QSettings::NoError)
        devlog::error(QStringLiteral("User defaults could not be read from %1").arg(path));
    d->values = d->loadLocked();
    return std::make_shared<UserDefaults>(Token{}, std::move(d));
}

void UserDefaults::registerDefaults(const QVariantMap& defaults) {
    std::lock_guard lock(d->mutex);
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
        auto value = property_list::normalized(it.value());
        if (!value) {
            devlog::error(
                QStringLiteral("User default not registered: the value for %1 is no property-list value")
                    .arg(it.key()));
            continue;
        }
        d->registered.insert(it.key(), std::move(*value));
    }
}

QVariant UserDefaults::objectForKey(const QString& key) const {
    std::lock_guard lock(d->mutex);
    return effective(d->values, d->registered, key);
}

QString UserDefaults::stringForKey(const QString& key) const {
    return stringOf(objectForKey(key));
}

qint64 UserDefaults::integerForKey(const QString& key) const {
    return integerOf(objectForKey(key));
}

double UserDefaults::doubleForKey(const QString& key) const {
    return realOf(objectForKey(key));
}

bool UserDefaults::boolForKey(const QString& key) const {
    return boolOf(objectForKey(key));
}

QVariantList UserDefaults::arrayForKey(const QString& key) const {
    const QVariant value = objectForKey(key);
    return value.typeId() == QMetaType::QVariantList ? value.toList() : QVariantList();
}

QVariantMap UserDefaults::dictionaryForKey(const QString& key) const {
    const QVariant value = objectForKey(key);
    return value.typeId() == QMetaType::QVariantMap ? value.toMap() : QVariantMap();
}

QByteArray UserDefaults::dataForKey(const QString& key) const {
    const QVariant value = objectForKey(key);
    return value.typeId() == QMetaType::QByteArray ? value.toByteArray() : QByteArray();
}

QVariantMap UserDefaults::dictionaryRepresentation() const {
    std::lock_guard lock(d->mutex);
    QVariantMap all = d->registered;
    for (auto it = d->values.begin(); it != d->values.end(); ++it)
        all.insert(it.key(), it.value());
    return all;
}

void UserDefaults::setObject(const QVariant& value, const QString& key) {
    if (!value.isValid()) {
        removeObjectForKey(key);
        return;
    }
    auto normalized = property_list::normalized(value);
    if (!normalized) {
        devlog::error(
            QStringLiteral("User default not set: the value for %1 is no property-list value").arg(key));
        return;
    }
    bool changed = false;
    bool scheduleWrite = false;
    std::vector<std::shared_ptr<const Observer>> observers;
    {
        std::lock_guard lock(d->mutex);
        changed = !property_list::strictlyEqual(effective(d->values, d->registered, key), *normalized);
        d->values.insert(key, *normalized);
        if (d->settings) {
            d->settings->setValue(defaults_file::encodeKey(key), *normalized);
            scheduleWrite = d->claimWriteLocked();
        }
        if (changed)
            observers = d->observersLocked();
    }
    finishChange(weak_from_this(), scheduleWrite, observers, key);
}

void UserDefaults::setInteger(qint64 value, const QString& key) {
    setObject(QVariant(value), key);
}

void UserDefaults::setDouble(double value, const QString& key) {
    setObject(QVariant(value), key);
}

void UserDefaults::setBool(bool value, const QString& key) {
    setObject(QVariant(value), key);
}

void UserDefaults::setString(const QString& value, const QString& key) {
    setObject(QVariant(value), key);
}

void UserDefaults::removeObjectForKey(const QString& key) {
    bool changed = false;
    bool scheduleWrite = false;
    std::vector<std::shared_ptr<const Observer>> observers;
    {
        std::lock_guard lock(d->mutex);
        auto it = d->values.find(key);
        if (it == d->values.end())
            return;
        const QVariant before = *it;
        d->values.erase(it);
        changed = !property_list::strictlyEqual(before, effective(d->values, d->registered, key));
        if (d->settings) {
            d->settings->remove(defaults_file::encodeKey(key));
            scheduleWrite = d->claimWriteLocked();
        }
        if (changed)
            observers = d->observersLocked();
    }
    finishChange(weak_from_this(), scheduleWrite, observers, key);
}

bool UserDefaults::isSet(const QString& key) const {
    std::lock_guard lock(d->mutex);
    return d->values.contains(key);
}

int UserDefaults::addObserver(Observer observer) {
    std::lock_guard lock(d->mutex);
    const int id = d->nextObserverId++;
    d->observers.emplace(id, std::make_shared<const Observer>(std::move(observer)));
    return id;
}

void UserDefaults::removeObserver(int id) {
    std::shared_ptr<const Observer> removed; // released outside the lock
    std::lock_guard lock(d->mutex);
    auto it = d->observers.find(id);
    if (it != d->observers.end()) {
        removed = std::move(it->second);
        d->observers.erase(it);
    }
}

bool UserDefaults::synchronize() {
    bool ok = true;
    QStringList changedKeys;
    std::vector<std::shared_ptr<const Observer>> observers;
    {
        std::lock_guard lock(d->mutex);
        if (!d->settings)
            return true;
        d->writeScheduled = false;
        d->settings->sync();
        if (d->settings->status() != QSettings::NoError) {
            ok = false;
            devlog::error(QStringLiteral("User defaults could not be synchronized with %1").arg(d->path));
        }
        // Changes that other processes wrote to the file.
        const QVariantMap fresh = d->loadLocked();
        QStringList keys = d->values.keys() + fresh.keys();
        keys.removeDuplicates();
        for (const QString& key : keys) {
            if (!property_list::strictlyEqual(effective(d->values, d->registered, key),
                                             effective(fresh, d->registered, key)))
                changedKeys.append(key);
        }
        d->values = fresh;
        if (!changedKeys.isEmpty())
            observers = d->observersLocked();
    }
    for (const QString& key : changedKeys)
        for (const auto& observer : observers)
            (*observer)(key);
    return ok;
}

QString UserDefaults::filePath() const {
    return d->path;
}

QString stringSettingOr(const QString& key, const QString& builtIn) {
    const QVariant stored = UserDefaults::standard()->objectForKey(key);
    return stored.isValid() ? stored.toString().trimmed() : builtIn;
}

ScopedStandardUserDefaults::ScopedStandardUserDefaults() : m_defaults(UserDefaults::makeInMemory()) {
    m_previous = exchangeStandard(m_defaults);
}

ScopedStandardUserDefaults::~ScopedStandardUserDefaults() {
    exchangeStandard(std::move(m_previous));
}

} // namespace nl
