#pragma once

// The order the browser shows versions in: a column's key (column types of ColumnTable.h) in a
// direction, then newest exposure first, then name, then version number.
//
// - The name column compares names by the locale's collation, ignoring case; every other text
//   compares by code point (graph::compareCodePoints), the tie-break by name included. The
//   comparison belongs to the column, so a change of direction alone keeps it.
// - Missing values (nil) come first going up and last going down.
// - The keys are read once per sort: the paths of the source folders (one look-up per folder,
//   never per version), and the collation keys of the names, which a NameCollationKeys keeps
//   from one sort to the next.
// - Columns that cannot be sorted, and numbers outside the table, sort by "isoSpeed".
// - The UUID breaks the last ties, so the order is total and does not depend on the order the
//   versions came in (a fetch, a merge of changed versions).
//
// Main thread (it reads model objects of the main context).

#include "platform/graph/FetchRequest.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <QCollator>
#include <QLocale>

namespace nl {
class MOVersion;
}
namespace nl::graph {
struct RowSnapshot;
}

namespace nl::browser {

// The keys a sort reads, kept from one sort to the next: the collation keys of names for the name
// column, so that a reload makes keys only for names it has not seen, and each version's exposure
// date and name key.
// - A version read from its stored row (graph::ManagedObject::storedRow) keeps its keys beside
//   that row, in a slot found by its key in the table: a later sort takes them while the version
//   still has the same row, without reading its values. A change of a value drops the row, so
//   the version is read again.
// - Any other version keeps its name key beside the name it was made for: a later sort finds it
//   by the version (a pointer's hash) and only checks that the name is still the same.
// Keys of one locale; main thread.
class NameCollationKeys {
public:
    // The key of a name (folded, so case is ignored in every locale), made once.
    const QCollatorSortKey& key(const QString& name, const QLocale& locale);
    // The key of `version`'s name `name`: the one kept for the version while its name stays the
    // same, else key(name) kept for it.
    const QCollatorSortKey& key(const MOVersion* version, const QString& name, const QLocale& locale);
    // Forgets every key when more than `limit` names or versions are kept (versions gone
    // meanwhile).
    void trim(std::size_t limit);
    std::size_t size() const { return m_keys.size(); }

    // The keys of a version kept beside the stored row they were read from.
    struct RowKeys {
        std::shared_ptr<const graph::RowSnapshot> row;
        double date = 0;
        double number = 0;
        QString name;
        const QCollatorSortKey* collated = nullptr; // once sorted by name; in m_keys
        bool dated = false;
        bool named = false;
        bool numbered = false;
    };
    // Before the rowKeys() of a sort of `count` versions in `locale`.
    void prepareRows(std::size_t count, const QLocale& locale);
    // The slot of the version with the key `key` in its table: its kept keys when slot.row is
    // the version's stored row. One slot holds one version's keys at a time; slots stay put until
    // the next prepareRows().
    RowKeys& rowKeys(std::int64_t key) { return m_rows[std::size_t(key) & (m_rows.size() - 1)]; }

private:
    struct VersionKey {
        QString name;
        const QCollatorSortKey* key = nullptr; // in m_keys, whose entries stay put
    };
    void useLocale(const QLocale& locale);

    std::optional<QCollator> m_collator;
    QString m_localeName;
    std::unordered_map<QString, QCollatorSortKey> m_keys;
    std::unordered_map<const MOVersion*, VersionKey> m_versions;
    std::vector<RowKeys> m_rows; // by key, modulo its size (a power of two)
};

// The keys of one version in an order, read at once (VersionSortOrder::keyOf).
struct VersionSortKey {
    std::shared_ptr<MOVersion> version;
    int columnKind = 0; // nil, number, text
    double column = 0;
    QString columnText;
    const QCollatorSortKey* collated = nullptr; // the name column's key, in its NameCollationKeys
    bool dated = false;
    double date = 0;
    bool named = false;
    QString name;
    double number = 0;
    QString uuid;
};

class VersionSortOrder {
public:
    // Exposure date, newest first.
    VersionSortOrder();
    VersionSortOrder(int columnType, bool ascending);

    int columnType() const { return m_columnType; }
    bool ascending() const { return m_ascending; }
    // The same column in another direction.
    VersionSortOrder withDirection(bool ascending) const { return {m_columnType, ascending}; }
    // The column's key path ("name", "album.name", "master.sourceFolder.path", …).
    QString keyPath() const;

    // The column's key and the three tie-breaks, as descriptors of key paths.
    std::vector<graph::SortDescriptor> sortDescriptors() const;

    // Sorts in place (stable: equal versions keep their order). `locale` gives the collation of
    // the name column.
    void sort(std::vector<std::shared_ptr<MOVersion>>& versions, const QLocale& locale = QLocale()) const;
    // The same, keeping the name column's collation keys in `keys` for the next sort.
    void sort(std::vector<std::shared_ptr<MOVersion>>& versions, NameCollationKeys& keys,
              const QLocale& locale = QLocale()) const;

    // Puts `added` (in any order) into `sorted` (in this order): the same list as sorting both
    // together, reading the keys of the added versions and of the few sorted ones a binary search
    // for each compares with.
    void merge(std::vector<std::shared_ptr<MOVersion>>& sorted, std::vector<std::shared_ptr<MOVersion>> added,
               NameCollationKeys& keys, const QLocale& locale = QLocale()) const;
    // One version's keys, and the order of two: what sort() orders by.
    VersionSortKey keyOf(const std::shared_ptr<MOVersion>& version, NameCollationKeys& keys,
                         const QLocale& locale = QLocale()) const;
    bool before(const VersionSortKey& a, const VersionSortKey& b) const;

    bool operator==(const VersionSortOrder&) const = default;

private:
    // keepRows: keep each version's keys beside its stored row for the next sort with `keys`.
    void sort(std::vector<std::shared_ptr<MOVersion>>& versions, NameCollationKeys& keys,
              const QLocale& locale, bool keepRows) const;

    int m_columnType;
    bool m_ascending;
};

} // namespace nl::browser
