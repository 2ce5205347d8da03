#include "ReadOnlyOwners.h"

#include "attributes/MultiValue.h"
#include "catalogs/Constellation.h"
#include "document/DocumentNotifications.h"
#include "document/NotificationCenter.h"
#include "foundation/math/MathFunctions.h"
#include "foundation/values/NumberValue.h"

namespace nl::test {

namespace {

template <typename Read>
QVariant common(const QString& key, const Versions& versions, Read read) {
    std::vector<QVariant> values;
    values.reserve(versions.size());
    for (const auto& version : versions)
        values.push_back(read(*version));
    return commonValue(key, values);
}

// A MultiValue when any of the parts differs across the versions; else the parts of the first.
template <typename Read>
std::optional<std::vector<QVariant>> commonParts(const Versions& versions, Read read) {
    if (versions.empty())
        return std::vector<QVariant>{};
    const std::vector<QVariant> first = read(*versions.front());
    for (const auto& version : versions) {
        const std::vector<QVariant> parts = read(*version);
        for (std::size_t i = 0; i < parts.size(); ++i)
            if (!AttributesDataSource::valuesEqual(parts[i], first[i]))
                return std::nullopt;
    }
    return first;
}

bool allPositive(const std::vector<QVariant>& parts, std::initializer_list<std::size_t> which) {
    for (std::size_t i : which)
        if (!parts[i].isValid() || parts[i].toDouble() <= 0)
            return false;
    return true;
}

} // namespace

void fillQuietly(AttributesDataSource& source, const QVariantMap& dictionary) {
    source.setDictionary(dictionary);
    source.setNeedsDisplay(true);
}

// ---- WCS inspector ----

QVariantMap WCSInspectorOwner::dictionaryForVersions(const Versions& versions) {
    QVariantMap d;
    auto put = [&](const QString& key, const QVariant& value) {
        if (value.isValid())
            d.insert(key, value);
    };
    auto number = [&](const QString& key, double (MOVersion::*read)() const) {
        put(key, common(key, versions, [read](const MOVersion& v) { return numberOrNone((v.*read)()); }));
    };
    number("rightAscension", &MOVersion::rightAscension);
    number("declination", &MOVersion::declination);
    number("positionAngle", &MOVersion::positionAngle);
    number("airmass", &MOVersion::airmass);
    number("azimuth", &MOVersion::azimuth);
    number("altitude", &MOVersion::altitude);
    const QVariant code = common("constellation", versions, [](const MOVersion& v) {
        return v.constellation() != 0 ? QVariant(v.constellation()) : QVariant();
    });
    if (MultiValue::isMultiValue(code))
        put("constellation", code);
    else if (code.isValid())
        put("constellation", textOrNone(Constellation::abbreviationWithCode(code.toInt())));

    const auto scale = commonParts(versions, [](const MOVersion& v) {
        return std::vector<QVariant>{numberOrNone(v.pixelScaleWidth()), numberOrNone(v.pixelScaleHeight())};
    });
    if (!scale)
        put("pixelScaleSize", MultiValue::variant("pixelScaleSize"));
    else if (!scale->empty() && allPositive(*scale, {0, 1}))
        put("pixelScaleSize", DictionaryFromSize(Size{(*scale)[0].toDouble(), (*scale)[1].toDouble()}));

    const auto field = commonParts(versions, [](const MOVersion& v) {
        return std::vector<QVariant>{QVariant(v.canvasWidth()), QVariant(v.canvasHeight()),
                                     numberOrNone(v.pixelScaleWidth()), numberOrNone(v.pixelScaleHeight())};
    });
    if (!field)
        put("fov", MultiValue::variant("fov"));
    else if (!field->empty() && allPositive(*field, {2, 3}))
        put("fov", DictionaryFromSize(Size{(*field)[0].toDouble() * (*field)[2].toDouble() * 60,
                                           (*field)[1].toDouble() * (*field)[3].toDouble() * 60}));
    return d;
}

QVariantMap WCSInspectorOwner::dictionary(const Versions& versions,
                                          const std::optional<CatalogObject>& object,
                                          const ObjectLinkOptions& links) {
    QVariantMap d = dictionaryForVersions(versions);
    if (object)
        d.insert(objectAttributes(*object, links));
    return d;
}

void WCSInspectorOwner::setVersions(Versions versions) {
    m_versions = std::move(versions);
    reload();
}

void WCSInspectorOwner::setCatalogObject(std::optional<CatalogObject> object) {
    m_object = std::move(object);
    reload();
}

void WCSInspectorOwner::reload() {
    const QVariantMap d = dictionary(m_versions, m_object, links);
    fillQuietly(wcs, d);
    fillQuietly(object, d);
}

// ---- Archive-search inspector ----

ArchiveSearchInspectorOwner::ArchiveSearchInspectorOwner(std::shared_ptr<document::LibraryDocument> document,
                                                         bool alternateLaunch)
    : m_document(document), m_alternateLaunch(alternateLaunch) {
    document::NotificationCenter::defaultCenter().addObserver(
        this, document::notifications::DidSelectImageSearchItemsNotification,
        [this](const document::Notification& n) {
            const auto doc = m_document.lock();
            if (doc && doc->isTargetDocument(n))
                setRows(document::DictionariesFromNotification(n));
        });
}

ArchiveSearchInspectorOwner::~ArchiveSearchInspectorOwner() {
    document::NotificationCenter::defaultCenter().removeObserver(this);
}

QVariantMap ArchiveSearchInspectorOwner::dictionaryForRows(const QVariantList& rows, bool alternateLaunch) {
    QVariantMap d;
    for (const QVariant& row : rows) {
        const QVariantMap values = row.toMap();
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            const auto held = d.constFind(it.key());
            if (held == d.constEnd())
                d.insert(it.key(), it.value());
            else if (!MultiValue::isMultiValue(*held) &&
                     !AttributesDataSource::valuesEqual(*held, it.value()))
                d.insert(it.key(), MultiValue::variant(it.key()));
        }
    }
    const QVariant sourceId = d.value(QStringLiteral("sourceId"));
    if (!alternateLaunch && !MultiValue::isMultiValue(sourceId) && number_value::isNumber(sourceId) &&
        number_value::toDouble(sourceId) == 2)
        d.remove(QStringLiteral("dataId"));
    return d;
}

void ArchiveSearchInspectorOwner::setRows(const QVariantList& rows) {
    fillQuietly(source, dictionaryForRows(rows, m_alternateLaunch));
}

} // namespace nl::test
