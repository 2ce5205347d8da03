#pragma once

// User defaults: the program's settings, one property-list value (see PropertyList.h) per key.
//
// A key's effective value is the value set for it, else the default registered for it, else
// nothing. Registered defaults live only in memory and are never written. A store is either in
// memory (tests) or backed by a settings file, written a moment after each change, on
// synchronize() and when the store is destroyed; the file keeps every value's type, nested
// arrays and dictionaries included.
//
// The standard store is shared by the whole program; tests replace it with
// ScopedStandardUserDefaults. Thread-safe: every operation may be called from any thread.

#include <functional>
#include <memory>

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

namespace nl {

class UserDefaults : public std::enable_shared_from_this<UserDefaults> {
    struct Private;
    struct Token {};

public:
    using Observer = std::function<void(const QString& key)>;

    // The standard store: the file "quillfern/Nightloom.conf" in the user's configuration folder
    // ($XDG_CONFIG_HOME, else ~/.config), opened on first use.
    static std::shared_ptr<UserDefaults> standard();
    // Replaces the standard store; nullptr makes the next standard() open the file again.
    static void setStandard(std::shared_ptr<UserDefaults> defaults);
    // The path of the standard store's file.
    static QString standardFilePath();

    static std::shared_ptr<UserDefaults> makeInMemory();
    static std::shared_ptr<UserDefaults> makeWithFile(const QString& path);

    UserDefaults(Token, std::unique_ptr<Private> d);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // Adds to the registered defaults (a later registration of a key wins). Values without a
    // property-list form are left out with an error line. Observers are not told.
    void registerDefaults(const QVariantMap& defaults);

    // The effective value, or an invalid QVariant.
    QVariant objectForKey(const QString& key) const;
    // A string, or a number's decimal text; else a null string.
    QString stringForKey(const QString& key) const;
    // A number (reals truncated toward zero, bools 0 or 1), or the leading integer of a string
    // ("12abc" is 12, "abc" is 0); else 0.
    qint64 integerForKey(const QString& key) const;
    // A number, or the leading real number of a string; else 0.
    double doubleForKey(const QString& key) const;
    // A bool, a non-zero number, or a string that starts (after white space, a sign and zeros)
    // with Y, y, T, t or a digit 1 to 9 ("YES", "true", "1"); else false.
    bool boolForKey(const QString& key) const;
    // The value if it has that type; else empty.
    QVariantList arrayForKey(const QString& key) const;
    QVariantMap dictionaryForKey(const QString& key) const;
    QByteArray dataForKey(const QString& key) const;
    // Every effective value: registered defaults overlaid with the set values.
    QVariantMap dictionaryRepresentation() const;

    // Sets a value (converted to its property-list type: any integer to qint64, float to double,
    // QStringList to an array). An invalid QVariant removes the key; a value without a
    // property-list form is refused with an error line.
    void setObject(const QVariant& value, const QString& key);
    void setInteger(qint64 value, const QString& key);
    void setDouble(double value, const QString& key);
    void setBool(bool value, const QString& key);
    void setString(const QString& value, const QString& key);
    void removeObjectForKey(const QString& key);

    // Whether a value was set for the key (a registered default alone does not count).
    bool isSet(const QString& key) const;

    // The observer is called with the key after every change of a key's effective value made
    // through this store (or found in the file by synchronize), on the thread that made it and
    // after the change is visible. Returns an id for removeObserver.
    int addObserver(Observer observer);
    void removeObserver(int id);

    // Writes pending changes and reads changes that other processes made to the file. False when
    // the file cannot be read or written. Always true for a store in memory.
    bool synchronize();

    // The settings file; empty for a store in memory.
    QString filePath() const;

private:
    std::unique_ptr<Private> d;
};

// The standard store's value for the key as trimmed text when the key has one (an empty text
// included), else builtIn as it is: a setting that names an address, say, before the built-in one.
QString stringSettingOr(const QString& key, const QString& builtIn);

// Installs a fresh in-memory store as the standard one while it lives, then puts the previous
// one back. For tests; not for nesting across threads.
class ScopedStandardUserDefaults {
public:
    ScopedStandardUserDefaults();
    ~ScopedStandardUserDefaults();
    ScopedStandardUserDefaults(const ScopedStandardUserDefaults&) = delete;
    ScopedStandardUserDefaults& operator=(const ScopedStandardUserDefaults&) = delete;

    const std::shared_ptr<UserDefaults>& defaults() const { return m_defaults; }

private:
    std::shared_ptr<UserDefaults> m_previous;
    std::shared_ptr<UserDefaults> m_defaults;
};

} // namespace nl
