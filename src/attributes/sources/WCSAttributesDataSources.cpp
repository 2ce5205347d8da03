#include "attributes/sources/WCSAttributesDataSources.h"

#include "catalogs/CatalogObject.h"
#include "catalogs/Constellation.h"
#include "foundation/math/MathFunctions.h"
#include "foundation/text/StringExtensions.h"

#include <QRegularExpression>
#include <QUrlQuery>

namespace nl {

namespace {

struct RowEntry {
    const char* key;
    RowKind kind;
    const char* label;
    const char* suffix = nullptr;
    double multiplier = 0; // 0: none
    const char* linkText = nullptr;
    const char* tooltip = nullptr;
    bool wraps = false; // a sentence: shown whole on as many lines as it needs
};

QList<RowDescriptor> readOnlyRows(const AttributesDataSource& source,
                                  std::initializer_list<RowEntry> entries) {
    QList<RowDescriptor> rows;
    for (const RowEntry& entry : entries) {
        const QString key = QString::fromLatin1(entry.key);
        RowDescriptor row = KeyedAttributesDataSource::row(key, entry.kind, QString::fromUtf8(entry.label));
        if (entry.suffix)
            row.suffix = QString::fromUtf8(entry.suffix);
        if (entry.multiplier != 0)
            row.multiplier = entry.multiplier;
        if (entry.linkText)
            row.secondaryLabelName = QString::fromUtf8(entry.linkText);
        if (entry.tooltip)
            row.labelTooltip = QString::fromUtf8(entry.tooltip);
        row.readonly = true;
        row.hidden = !source.value(key).isValid();
        row.wraps = entry.wraps;
        rows.append(std::move(row));
    }
    return rows;
}

const QStringList objectKeys{
    "identifier", "type",    "constellation", "rightAscension", "declination", "azimuth", "altitude",
    "airmass",    "bmag",    "vmag",          "rmag",           "imag",        "size",    "positionAngle",
    "vmagmin",    "vmagmax", "period",        "separation",     "vmag1",       "vmag2",   "linkCDS",
    "linkSIMBAD", "linkNED", "linkMPC",       "linkStellarium", "linkSkyChart"};

QUrl httpsUrl(const QString& host, const QString& encodedPath, const QString& encodedQuery) {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(host);
    url.setPath(encodedPath, QUrl::StrictMode);
    url.setQuery(encodedQuery, QUrl::StrictMode);
    return url;
}

QString queryItem(const QString& key, const QString& encodedValue) {
    QUrlQuery query;
    query.addQueryItem(key, encodedValue);
    return query.query(QUrl::FullyEncoded);
}

} // namespace

// ---- WCS ----

WCSAttributesDataSource::WCSAttributesDataSource(QObject* parent)
    : KeyedAttributesDataSource(QStringLiteral("WCS"),
                                {"constellation", "rightAscension", "declination", "azimuth", "altitude",
                                 "airmass", "pixelScaleSize", "positionAngle", "fov", "solution"},
                                parent) {}

QList<RowDescriptor> WCSAttributesDataSource::attributes() const {
    return readOnlyRows(*this,
                        {{"solution", RowKind::Text, "Sky position", nullptr, 0, nullptr, nullptr, true},
                         {"constellation", RowKind::Text, "Constellation"},
                         {"rightAscension", RowKind::Text, "Center RA"},
                         {"declination", RowKind::Text, "Center dec"},
                         {"pixelScaleSize", RowKind::Size, "Pixel scale", "″", 3600},
                         {"positionAngle", RowKind::Text, "Position angle"},
                         {"fov", RowKind::Size, "FOV", "′"},
                         {"azimuth", RowKind::Text, "Center azimuth"},
                         {"altitude", RowKind::Text, "Center altitude"},
                         {"airmass", RowKind::Number, "Air mass"}});
}

// ---- Object ----

ObjectAttributesDataSource::ObjectAttributesDataSource(QObject* parent)
    : KeyedAttributesDataSource(QStringLiteral("Object"), objectKeys, parent) {}

QString ObjectAttributesDataSource::dictionaryKey(const QString& key) {
    if (key.startsWith(QLatin1String("link")))
        return key;
    return QStringLiteral("object") + key.left(1).toUpper() + key.mid(1);
}

void ObjectAttributesDataSource::setDictionary(const QVariantMap& dictionary) {
    QVariantMap renamed;
    for (const QString& key : keys()) {
        const auto it = dictionary.constFind(dictionaryKey(key));
        if (it != dictionary.constEnd())
            renamed.insert(key, *it);
    }
    KeyedAttributesDataSource::setDictionary(renamed);
}

QList<RowDescriptor> ObjectAttributesDataSource::attributes() const {
    return readOnlyRows(
        *this,
        {{"identifier", RowKind::Text, "Identifier"},
         {"type", RowKind::Text, "Type"},
         {"constellation", RowKind::Text, "Constellation"},
         {"rightAscension", RowKind::Text, "RA"},
         {"declination", RowKind::Text, "Dec"},
         {"azimuth", RowKind::Text, "Azimuth"},
         {"altitude", RowKind::Text, "Altitude"},
         {"airmass", RowKind::Number, "Air mass"},
         {"bmag", RowKind::Number, "Bmag"},
         {"vmag", RowKind::Number, "Vmag"},
         {"rmag", RowKind::Number, "Rmag"},
         {"imag", RowKind::Number, "Imag"},
         {"size", RowKind::Size, "Size", "″", 3600},
         {"positionAngle", RowKind::Text, "Position angle", "°"},
         {"vmagmin", RowKind::Number, "Vmag min."},
         {"vmagmax", RowKind::Number, "Vmag max."},
         {"period", RowKind::Number, "Period", " d"},
         {"separation", RowKind::Number, "Separation", "″"},
         {"vmag1", RowKind::Number, "Vmag1"},
         {"vmag2", RowKind::Number, "Vmag2"},
         {"linkCDS", RowKind::Hyperlink, "CDS details", nullptr, 0, "Search on CDS",
          "Strasbourg Astronomical Data Center"},
         {"linkSIMBAD", RowKind::Hyperlink, "SIMBAD details", nullptr, 0, "Search on SIMBAD",
          "SIMBAD Astronomical Database"},
         {"linkNED", RowKind::Hyperlink, "NED details", nullptr, 0, "Search on NED",
          "NASA/IPAC Extragalactic Database"},
         {"linkMPC", RowKind::Hyperlink, "MPC details", nullptr, 0, "Search on MPC", "Minor Planet Center"},
         {"linkStellarium", RowKind::Hyperlink, "Stellarium Web", nullptr, 0, "Search on Stellarium Web",
          "Stellarium Web Online Star Map"},
         {"linkSkyChart", RowKind::Hyperlink, "Sky Chart", nullptr, 0, "Search in Sky Chart", "Sky Chart"}});
}

// ---- Building the Object keys ----

QVariantMap objectLinks(const QString& primaryName, std::int64_t type, const ObjectLinkOptions& options) {
    QVariantMap links;
    if (primaryName.isEmpty())
        return links;
    const ObjectLinkHosts& hosts = options.hosts;
    const QString encoded = foundation::urlEncodeQueryValue(primaryName);
    if (type <= 21) {
        // A form value: blanks as "+", a "+" of the name as %2B.
        QString formValue = encoded;
        formValue.replace(QLatin1String("%20"), QLatin1String("+"));
        links.insert(QStringLiteral("linkCDS"), httpsUrl(hosts.cds, QStringLiteral("/"),
                                                         queryItem(QStringLiteral("target"), formValue)));
        links.insert(QStringLiteral("linkSIMBAD"), httpsUrl(hosts.simbad, QStringLiteral("/simbad/sim-id"),
                                                            queryItem(QStringLiteral("Ident"), formValue)));
    }
    if (type <= 14)
        links.insert(QStringLiteral("linkNED"), httpsUrl(hosts.ned, QStringLiteral("/byname"),
                                                         queryItem(QStringLiteral("objname"), encoded)));
    if (type >= 23) {
        static const QRegularExpression numbered(QStringLiteral("^\\((\\d+)\\).*$"),
                                                 QRegularExpression::DotMatchesEverythingOption);
        const QRegularExpressionMatch match = numbered.match(primaryName);
        bool ok = false;
        const qulonglong number = match.hasMatch() ? match.captured(1).toULongLong(&ok) : 0;
        if (ok && number > 0)
            links.insert(QStringLiteral("linkMPC"),
                         httpsUrl(hosts.mpc, QStringLiteral("/db_search/show_object"),
                                  queryItem(QStringLiteral("object_id"), QString::number(number))));
    }
    QString stellariumName = primaryName;
    stellariumName.replace(QLatin1String("LEDA "), QLatin1String("PGC "));
    const QString stellariumEncoded = foundation::urlEncodeQueryValue(stellariumName);
    links.insert(QStringLiteral("linkStellarium"),
                 httpsUrl(hosts.stellarium, QStringLiteral("/skysource/") + stellariumEncoded,
                          QStringLiteral("fov=5.00")));
    if (options.skyChartApp == 1) {
        // The name is the whole rest of the address: an authority cannot hold an encoded blank.
        QUrl url;
        url.setScheme(QStringLiteral("skyobject"));
        url.setPath(stellariumEncoded, QUrl::StrictMode);
        links.insert(QStringLiteral("linkSkyChart"), url);
    }
    return links;
}

QVariantMap objectAttributes(const CatalogObject& object, const ObjectLinkOptions& options) {
    QVariantMap values;
    QStringList names;
    for (const CatalogObjectIdentifier& identifier : object.identifiers())
        if (const auto name = identifier.name())
            names << *name;
    if (!names.isEmpty())
        values.insert(QStringLiteral("objectIdentifier"), names.join(QLatin1Char('\n')));
    const QString typeName = object.typeName();
    if (!typeName.isEmpty())
        values.insert(QStringLiteral("objectType"), typeName);
    values.insert(QStringLiteral("objectRightAscension"), object.ra());
    values.insert(QStringLiteral("objectDeclination"), object.dec());
    for (const auto& [key, magnitude] :
         {std::pair{"objectVmag", object.vmag()}, std::pair{"objectBmag", object.bmag()},
          std::pair{"objectRmag", object.rmag()}, std::pair{"objectImag", object.imag()},
          std::pair{"objectVmagmin", object.vmagmin()}, std::pair{"objectVmagmax", object.vmagmax()},
          std::pair{"objectVmag1", object.vmag1()}, std::pair{"objectVmag2", object.vmag2()}})
        if (magnitude != CatalogObject::kUnknownMagnitude)
            values.insert(QString::fromLatin1(key), magnitude);
    if (object.constellation() != 0) {
        const QString abbreviation = Constellation::abbreviationWithCode(object.constellation());
        if (!abbreviation.isEmpty())
            values.insert(QStringLiteral("objectConstellation"), abbreviation);
    }
    if (object.asize() != CatalogObject::kUnknownSize && object.bsize() != CatalogObject::kUnknownSize)
        values.insert(QStringLiteral("objectSize"), DictionaryFromSize(Size{object.asize(), object.bsize()}));
    if (object.pa() != CatalogObject::kUnknownSize)
        values.insert(QStringLiteral("objectPositionAngle"), object.pa());
    if (object.period() != CatalogObject::kUnknownPeriod)
        values.insert(QStringLiteral("objectPeriod"), object.period() / 24 / 3600);
    if (object.separation() != CatalogObject::kUnknownSize)
        values.insert(QStringLiteral("objectSeparation"), object.separation() * 3600);
    const CatalogObjectIdentifier* primary = object.identifier();
    const QString primaryName = primary ? primary->name().value_or(QString()) : QString();
    values.insert(objectLinks(primaryName, object.type(), options));
    return values;
}

} // namespace nl
