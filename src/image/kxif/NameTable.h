#pragma once

// A fixed two-way table of names (standard property name ↔ name in a file), built once and
// read-only afterwards, so lookups may run on any thread.

#include <initializer_list>
#include <optional>
#include <utility>

#include <QHash>
#include <QString>

namespace nl {

class NameTable {
public:
    // Pairs of (standard name, file name); both columns must be free of duplicates.
    NameTable(std::initializer_list<std::pair<const char*, const char*>> pairs) {
        for (const auto& [standard, file] : pairs) {
            m_toFile.insert(QString::fromLatin1(standard), QString::fromLatin1(file));
            m_fromFile.insert(QString::fromLatin1(file), QString::fromLatin1(standard));
        }
    }

    // Nothing for a name outside the table; names are compared exactly (case matters).
    std::optional<QString> toFileName(const QString& standardName) const {
        return lookup(m_toFile, standardName);
    }
    std::optional<QString> fromFileName(const QString& fileName) const {
        return lookup(m_fromFile, fileName);
    }
    qsizetype size() const { return m_toFile.size(); }

private:
    static std::optional<QString> lookup(const QHash<QString, QString>& map, const QString& key) {
        const auto it = map.constFind(key);
        if (it == map.constEnd())
            return std::nullopt;
        return *it;
    }

    QHash<QString, QString> m_toFile;
    QHash<QString, QString> m_fromFile;
};

} // namespace nl
