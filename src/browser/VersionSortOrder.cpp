#include "browser/VersionSortOrder.h"

#include "browser/ColumnTable.h"
#include "model/MOAlbum.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/MOSourceFolder.h"
#include "model/MOVersion.h"
#include "platform/graph/Model.h"
#include "platform/graph/Predicate.h"
#include "platform/graph/Store.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <unordered_map>

#include <QCollator>
#include <QDateTime>

namespace nl::browser {

namespace {

enum class Kind : unsigned char { Null, Number, Text };

// One read value: nil, a number (dates as milliseconds) or a text.
struct Value {
    Kind kind = Kind::Null;
    double number = 0;
    QString text;
};

Value valueOf(const QVariant& value) {
    Value v;
    if (!value.isValid() || value.isNull())
        return v;
    switch (value.typeId()) {
    case QMetaType::QString:
        v.kind = Kind::Text;
        v.text = value.toString();
        break;
    case QMetaType::QDateTime:
        v.kind = Kind::Number;
        v.number = double(value.toDateTime().toMSecsSinceEpoch());
        break;
    default:
        v.kind = Kind::Number;
        v.number = value.toDouble();
    }
    return v;
}

// Nil first, then numbers, then texts; 0 when both are of one kind that is compared further.
int compareKinds(Kind a, Kind b) {
    return a == b ? 0 : a < b ? -1 : 1;
}

int compareNumbers(double a, double b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

// One version's column key: a number inline, a text by its row in the text tables, so the
// entries the sort moves stay small.
struct Entry {
    double column = 0;
    std::uint32_t row = 0; // the version's position before the sort
    Kind columnKind = Kind::Null;
};

// Reads one attribute of versions, its index looked up once per entity.
class AttributeReader {
public:
    explicit AttributeReader(QString key) : m_key(std::move(key)) {}
    QVariant operator()(const MOVersion& version) {
        if (version.entity() != m_entity) {
            m_entity = version.entity();
            m_index = m_entity->attributeIndex(m_key);
        }
        return m_index < 0 ? QVariant() : version.value(m_index);
    }

private:
    QString m_key;
    const graph::EntityDescription* m_entity = nullptr;
    int m_index = -1;
};

// The column's value of a version for every column but the name column, through the
// relationships of the three columns that need them; source-folder paths once per folder.
Value columnValue(const MOVersion& version, const QString& path, AttributeReader& attribute,
                  std::unordered_map<const MOSourceFolder*, QString>& folderPaths) {
    Value column;
    if (path == QLatin1String("album.name")) {
        if (const auto album = version.album())
            column = valueOf(album->name());
    } else if (path == QLatin1String("master.file.createdDate")) {
        if (const auto master = version.master())
            if (const auto file = master->file())
                column = valueOf(file->createdDate());
    } else if (path == QLatin1String("master.sourceFolder.path")) {
        if (const auto master = version.master())
            if (const auto folder = master->sourceFolder()) {
                auto [it, added] = folderPaths.try_emplace(folder.get());
                if (added)
                    it->second = folder->path();
                column = valueOf(it->second);
            }
    } else {
        column = valueOf(attribute(version));
    }
    return column;
}

} // namespace

void NameCollationKeys::useLocale(const QLocale& locale) {
    if (!m_collator || m_localeName != locale.name()) {
        m_keys.clear();
        m_versions.clear();
        m_rows.clear();
        m_localeName = locale.name();
        m_collator.emplace(locale);
        m_collator->setCaseSensitivity(Qt::CaseInsensitive);
    }
}

const QCollatorSortKey& NameCollationKeys::key(const MOVersion* version, const QString& name,
                                               const QLocale& locale) {
    useLocale(locale);
    auto [it, added] = m_versions.try_emplace(version);
    VersionKey& kept = it->second;
    if (!added && kept.name.size() == name.size()) {
        // A name read again from the same row shares its characters with the one kept.
        if (kept.name.constData() == name.constData())
            return *kept.key;
        if (kept.name == name) {
            kept.name = name;
            return *kept.key;
        }
    }
    kept.name = name;
    kept.key = &key(name, locale);
    return *kept.key;
}

const QCollatorSortKey& NameCollationKeys::key(const QString& name, const QLocale& locale) {
    useLocale(locale);
    auto it = m_keys.find(name);
    if (it == m_keys.end())
        // Folded first: the "C" locale's collation would otherwise keep case apart.
        it = m_keys.emplace(name, m_collator->sortKey(name.toCaseFolded())).first;
    return it->second;
}

void NameCollationKeys::trim(std::size_t limit) {
    if (m_keys.size() > limit || m_versions.size() > limit || m_rows.size() > 2 * limit) {
        m_keys.clear();
        m_versions.clear();
        m_rows.clear();
    }
}

void NameCollationKeys::prepareRows(std::size_t count, const QLocale& locale) {
    useLocale(locale);
    // Twice the versions sorted, so that the keys of a table with few gaps rarely share a slot.
    if (const std::size_t wanted = std::bit_ceil(std::max<std::size_t>(2 * count, 1024));
        m_rows.size() < wanted)
        m_rows = std::vector<RowKeys>(wanted);
}

VersionSortOrder::VersionSortOrder() : VersionSortOrder(ExposureDateColumn, false) {}

VersionSortOrder::VersionSortOrder(int columnType, bool ascending)
    : m_columnType(columnType), m_ascending(ascending) {}

QString VersionSortOrder::keyPath() const {
    return sortKeyPath(m_columnType);
}

std::vector<graph::SortDescriptor> VersionSortOrder::sortDescriptors() const {
    return {{keyPath(), m_ascending},
            {QStringLiteral("exposureDate"), false},
            {QStringLiteral("name"), true},
            {QStringLiteral("versionNumber"), true}};
}

void VersionSortOrder::sort(std::vector<std::shared_ptr<MOVersion>>& versions, const QLocale& locale) const {
    NameCollationKeys keys; // for this sort only: nothing to keep beside the rows
    sort(versions, keys, locale, false);
}

void VersionSortOrder::sort(std::vector<std::shared_ptr<MOVersion>>& versions, NameCollationKeys& keys,
                            const QLocale& locale) const {
    sort(versions, keys, locale, true);
}

void VersionSortOrder::sort(std::vector<std::shared_ptr<MOVersion>>& versions, NameCollationKeys& keys,
                            const QLocale& locale, bool keepRows) const {
    const std::size_t n = versions.size();
    if (n < 2)
        return;
    const QString path = keyPath();
    const bool byName = columnRow(m_columnType) && m_columnType == NameColumn;

    // The column's keys are read for every version; the tie-breaks only for the versions that tie
    // (most do not), each once.
    AttributeReader exposureDate(QStringLiteral("exposureDate"));
    AttributeReader name(QStringLiteral("name"));
    AttributeReader versionNumber(QStringLiteral("versionNumber"));
    AttributeReader columnAttribute(path);
    AttributeReader uuid(QStringLiteral("uuid"));
    enum Read : char { Unread, Missing, Present };
    std::vector<Read> dateRead(n, Unread), nameRead(n, Unread), numberRead(n, Unread);
    std::vector<double> dates(n), numbers(n);
    // A version's name: the one kept beside its row, else read into `names` (made on the first
    // read: without kept keys names are read for ties only).
    std::vector<const QString*> nameOf(n, nullptr);
    std::vector<QString> names;
    auto readName = [&](std::uint32_t row) {
        if (nameRead[row] == Unread) {
            if (names.empty())
                names.resize(n);
            Value v = valueOf(name(*versions[row]));
            nameRead[row] = v.kind == Kind::Text ? Present : Missing;
            names[row] = std::move(v.text);
            nameOf[row] = &names[row];
        }
        return nameRead[row] == Present;
    };
    auto readDate = [&](std::uint32_t row) {
        if (dateRead[row] == Unread) {
            const Value v = valueOf(exposureDate(*versions[row]));
            dateRead[row] = v.kind == Kind::Number ? Present : Missing;
            dates[row] = v.number;
        }
        return dateRead[row] == Present;
    };
    auto readNumber = [&](std::uint32_t row) {
        if (numberRead[row] == Unread) {
            const Value v = valueOf(versionNumber(*versions[row]));
            numberRead[row] = v.kind == Kind::Number ? Present : Missing;
            numbers[row] = v.number;
        }
        return numbers[row];
    };

    std::vector<Entry> entries(n);
    std::vector<QString> columnTexts;
    std::vector<const QCollatorSortKey*> collated;                  // in `keys`, whose entries stay put
    std::unordered_map<const MOSourceFolder*, QString> folderPaths; // one look-up per folder
    if (byName)
        collated.reserve(n);

    // The exposure date, name and number (the tie-breaks; the date is the date column's key, most
    // versions of a master share it) and the name key are kept per version while it has the same
    // stored row.
    const bool byDate = !byName && path == QLatin1String("exposureDate");
    if (keepRows)
        keys.prepareRows(n, locale);
    for (std::size_t i = 0; i < n; ++i) {
        const MOVersion& version = *versions[i];
        Entry& entry = entries[i];
        entry.row = std::uint32_t(i);
        NameCollationKeys::RowKeys* kept = nullptr;
        if (const auto& stored = version.storedRow(); stored && keepRows) {
            kept = &keys.rowKeys(version.objectID().key());
            if (kept->row != stored)
                kept = nullptr;
        }
        if (!kept) {
            // Read now (filling a fault: its stored row is known after) and kept. A changed
            // version has no row to keep them beside: its tie-breaks are read when it ties.
            readDate(entry.row);
            if (const auto& stored = version.storedRow(); stored && keepRows) {
                readName(entry.row);
                readNumber(entry.row);
                kept = &keys.rowKeys(version.objectID().key());
                *kept = {.row = stored,
                         .date = dates[i],
                         .number = numbers[i],
                         .name = names[i],
                         .dated = dateRead[i] == Present,
                         .named = nameRead[i] == Present,
                         .numbered = numberRead[i] == Present};
            }
        }
        if (kept) {
            dateRead[i] = kept->dated ? Present : Missing;
            dates[i] = kept->date;
            nameRead[i] = kept->named ? Present : Missing;
            nameOf[i] = &kept->name;
            numberRead[i] = kept->numbered ? Present : Missing;
            numbers[i] = kept->number;
        }
        Value column;
        if (byName) {
            const bool named = readName(entry.row);
            column.kind = named ? Kind::Text : Kind::Null;
            if (kept && kept->collated) {
                collated.push_back(kept->collated);
            } else {
                collated.push_back(&keys.key(&version, named ? *nameOf[i] : QString(), locale));
                if (kept)
                    kept->collated = collated.back();
            }
        } else if (byDate) {
            column.kind = dateRead[i] == Present ? Kind::Number : Kind::Null;
            column.number = dates[i];
        } else {
            column = columnValue(version, path, columnAttribute, folderPaths);
        }
        entry.columnKind = column.kind;
        entry.column = column.number;
        if (column.kind == Kind::Text && !byName) {
            if (columnTexts.empty())
                columnTexts.resize(n);
            columnTexts[i] = std::move(column.text);
        }
    }

    const bool ascending = m_ascending;
    auto compareColumn = [&](const Entry& a, const Entry& b) {
        if (int c = compareKinds(a.columnKind, b.columnKind))
            return c;
        switch (a.columnKind) {
        case Kind::Null:
            return 0;
        case Kind::Number:
            return compareNumbers(a.column, b.column);
        case Kind::Text:
            return byName ? collated[a.row]->compare(*collated[b.row])
                          : graph::compareCodePoints(columnTexts[a.row], columnTexts[b.row]);
        }
        return 0;
    };
    std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
        if (int c = compareColumn(a, b))
            return ascending ? c < 0 : c > 0;
        // Newest exposure first, a missing date last.
        const bool aDated = readDate(a.row), bDated = readDate(b.row);
        if (aDated != bDated)
            return aDated;
        if (aDated)
            if (int c = compareNumbers(dates[a.row], dates[b.row]))
                return c > 0;
        // Name by code point, a missing name first.
        const bool aNamed = readName(a.row), bNamed = readName(b.row);
        if (aNamed != bNamed)
            return !aNamed;
        if (aNamed)
            if (int c = graph::compareCodePoints(*nameOf[a.row], *nameOf[b.row]))
                return c < 0;
        if (const double an = readNumber(a.row), bn = readNumber(b.row); an != bn)
            return an < bn;
        // The UUID last, so that the order is total: the same versions come out in the same
        // order however they came in.
        return graph::compareCodePoints(uuid(*versions[a.row]).toString(),
                                        uuid(*versions[b.row]).toString()) < 0;
    });
    std::vector<std::shared_ptr<MOVersion>> sorted;
    sorted.reserve(n);
    for (const Entry& entry : entries)
        sorted.push_back(std::move(versions[entry.row]));
    versions = std::move(sorted);
}

VersionSortKey VersionSortOrder::keyOf(const std::shared_ptr<MOVersion>& version, NameCollationKeys& keys,
                                       const QLocale& locale) const {
    VersionSortKey key;
    key.version = version;
    const QVariant name = version->value(MOVersion::Key::name.index);
    key.named = !name.isNull() && name.isValid();
    key.name = name.toString();
    const QVariant date = version->value(MOVersion::Key::exposureDate.index);
    key.dated = date.isValid() && !date.isNull();
    key.date = key.dated ? double(date.toDateTime().toMSecsSinceEpoch()) : 0;
    key.number = version->value(MOVersion::Key::versionNumber.index).toDouble();
    key.uuid = version->uuid();
    if (columnRow(m_columnType) && m_columnType == NameColumn) {
        key.columnKind = key.named ? 2 : 0;
        key.collated = &keys.key(version.get(), key.named ? key.name : QString(), locale);
    } else {
        AttributeReader attribute(keyPath());
        std::unordered_map<const MOSourceFolder*, QString> folderPaths;
        Value column = columnValue(*version, keyPath(), attribute, folderPaths);
        key.columnKind = int(column.kind);
        key.column = column.number;
        key.columnText = std::move(column.text);
    }
    return key;
}

bool VersionSortOrder::before(const VersionSortKey& a, const VersionSortKey& b) const {
    int c = compareKinds(Kind(a.columnKind), Kind(b.columnKind));
    if (c == 0)
        switch (Kind(a.columnKind)) {
        case Kind::Null:
            break;
        case Kind::Number:
            c = compareNumbers(a.column, b.column);
            break;
        case Kind::Text:
            c = a.collated && b.collated ? a.collated->compare(*b.collated)
                                         : graph::compareCodePoints(a.columnText, b.columnText);
            break;
        }
    if (c)
        return m_ascending ? c < 0 : c > 0;
    if (a.dated != b.dated)
        return a.dated;
    if (a.dated)
        if (int d = compareNumbers(a.date, b.date))
            return d > 0;
    if (a.named != b.named)
        return !a.named;
    if (a.named)
        if (int n = graph::compareCodePoints(a.name, b.name))
            return n < 0;
    if (a.number != b.number)
        return a.number < b.number;
    return graph::compareCodePoints(a.uuid, b.uuid) < 0;
}

void VersionSortOrder::merge(std::vector<std::shared_ptr<MOVersion>>& sorted,
                             std::vector<std::shared_ptr<MOVersion>> added, NameCollationKeys& keys,
                             const QLocale& locale) const {
    if (added.empty())
        return;
    sort(added, keys, locale);
    // Each added version goes after the sorted versions that come before it: a binary search
    // that reads the keys of the few versions it compares with, from where the last one went.
    std::vector<std::shared_ptr<MOVersion>> merged;
    merged.reserve(sorted.size() + added.size());
    auto from = sorted.begin();
    for (auto& version : added) {
        if (from == sorted.end()) { // the rest goes after every sorted version
            merged.push_back(std::move(version));
            continue;
        }
        const VersionSortKey key = keyOf(version, keys, locale);
        const auto to =
            std::partition_point(from, sorted.end(), [&](const std::shared_ptr<MOVersion>& other) {
                return before(keyOf(other, keys, locale), key);
            });
        merged.insert(merged.end(), std::make_move_iterator(from), std::make_move_iterator(to));
        merged.push_back(std::move(version));
        from = to;
    }
    merged.insert(merged.end(), std::make_move_iterator(from), std::make_move_iterator(sorted.end()));
    sorted = std::move(merged);
}

} // namespace nl::browser
