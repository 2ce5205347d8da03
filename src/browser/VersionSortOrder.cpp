#include "browser/VersionSortOrder.h"

#include "browser/ColumnTable.h"
#include "model/MOAlbum.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/MOSourceFolder.h"
#include "model/MOVersion.h"
#include "platform/graph/Model.h"
#include "platform/graph/Predicate.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <unordered_map>

#include <QCollator>
#include <QDateTime>

namespace nl::browser {

namespace {

// One read value: nil, a number (dates as milliseconds) or a text with its collation key.
struct Key {
    enum Kind : unsigned char { Null, Number, Text };
    Kind kind = Null;
    double number = 0;
    QString text;
    std::optional<QCollatorSortKey> collated;
};

Key keyOf(const QVariant& value) {
    Key key;
    if (!value.isValid() || value.isNull())
        return key;
    switch (value.typeId()) {
    case QMetaType::QString:
        key.kind = Key::Text;
        key.text = value.toString();
        break;
    case QMetaType::QDateTime:
        key.kind = Key::Number;
        key.number = double(value.toDateTime().toMSecsSinceEpoch());
        break;
    default:
        key.kind = Key::Number;
        key.number = value.toDouble();
    }
    return key;
}

int compareKeys(const Key& a, const Key& b) {
    if (a.kind == Key::Null || b.kind == Key::Null)
        return (a.kind == Key::Null ? 0 : 1) - (b.kind == Key::Null ? 0 : 1);
    if (a.kind != b.kind)
        return a.kind < b.kind ? -1 : 1; // values of different kinds: numbers before texts
    if (a.kind == Key::Number)
        return a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
    if (a.collated && b.collated)
        return a.collated->compare(*b.collated);
    return graph::compareCodePoints(a.text, b.text);
}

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

} // namespace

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
    const std::size_t n = versions.size();
    if (n < 2)
        return;
    const QString path = keyPath();
    const bool byName = columnRow(m_columnType) && m_columnType == NameColumn;

    std::vector<Key> column(n), dates(n), names(n);
    std::vector<qint64> numbers(n);
    AttributeReader exposureDate(QStringLiteral("exposureDate"));
    AttributeReader name(QStringLiteral("name"));
    AttributeReader columnAttribute(path);
    std::unordered_map<const MOSourceFolder*, QString> folderPaths; // one look-up per folder
    QCollator collator(locale);
    collator.setCaseSensitivity(Qt::CaseInsensitive);

    for (std::size_t i = 0; i < n; ++i) {
        const MOVersion& version = *versions[i];
        dates[i] = keyOf(exposureDate(version));
        names[i] = keyOf(name(version));
        numbers[i] = version.versionNumber();
        if (path == QLatin1String("album.name")) {
            if (const auto album = version.album())
                column[i] = keyOf(album->name());
        } else if (path == QLatin1String("master.file.createdDate")) {
            if (const auto master = version.master())
                if (const auto file = master->file())
                    column[i] = keyOf(file->createdDate());
        } else if (path == QLatin1String("master.sourceFolder.path")) {
            if (const auto master = version.master())
                if (const auto folder = master->sourceFolder()) {
                    auto [it, added] = folderPaths.try_emplace(folder.get());
                    if (added)
                        it->second = folder->path();
                    column[i] = keyOf(it->second);
                }
        } else if (byName) {
            column[i] = names[i];
            if (column[i].kind == Key::Text)
                // Folded first: the "C" locale's collation would otherwise keep case apart.
                column[i].collated = collator.sortKey(column[i].text.toCaseFolded());
        } else {
            column[i] = keyOf(columnAttribute(version));
        }
    }

    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t(0));
    const bool ascending = m_ascending;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (int c = compareKeys(column[a], column[b]))
            return ascending ? c < 0 : c > 0;
        if (int c = compareKeys(dates[a], dates[b]))
            return c > 0; // newest first
        if (int c = compareKeys(names[a], names[b]))
            return c < 0;
        return numbers[a] < numbers[b];
    });
    std::vector<std::shared_ptr<MOVersion>> sorted;
    sorted.reserve(n);
    for (std::size_t index : order)
        sorted.push_back(std::move(versions[index]));
    versions = std::move(sorted);
}

} // namespace nl::browser
