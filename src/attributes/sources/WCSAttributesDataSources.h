#pragma once

// The read-only sources of the WCS inspector, filled from one dictionary by their owner:
// - WCSAttributesDataSource ("WCS"): the plate solution of the selected versions (field centre,
//   pixel scale, position angle, field of view, pointing at the time of exposure), each key read
//   from the dictionary key of the same name.
// - ObjectAttributesDataSource ("Object"): the catalog object picked on the canvas, read from the
//   dictionary keys "object…" (so one dictionary carries the field centre and the object side by
//   side) and the "link…" keys. It hands nothing back (dictionary is empty).
// Every row is read-only and hidden while its key holds no value.
//
// objectAttributes builds the Object part of that dictionary from a catalog object, with the links
// to the outside databases (objectLinks); the services' host names are configuration
// (ObjectLinkHosts). Owned by the WCS inspector. Main thread only.

#include "attributes/sources/KeyedAttributesDataSource.h"

#include <QUrl>

namespace nl {

class CatalogObject;

class WCSAttributesDataSource : public KeyedAttributesDataSource {
    Q_OBJECT
public:
    explicit WCSAttributesDataSource(QObject* parent = nullptr);
    QList<RowDescriptor> attributes() const override;
};

class ObjectAttributesDataSource : public KeyedAttributesDataSource {
    Q_OBJECT
public:
    explicit ObjectAttributesDataSource(QObject* parent = nullptr);
    QList<RowDescriptor> attributes() const override;
    // Reads each row key from its dictionary key ("identifier" from "objectIdentifier", "linkCDS"
    // from "linkCDS").
    void setDictionary(const QVariantMap& dictionary) override;
    QVariantMap dictionary() const override { return {}; }
    // The dictionary key a row key reads from.
    static QString dictionaryKey(const QString& key);
};

// The hosts of the outside services that the Object section links to (https).
struct ObjectLinkHosts {
    QString cds = QStringLiteral("cdsportal.u-strasbg.fr");
    QString simbad = QStringLiteral("simbad.cds.unistra.fr");
    QString ned = QStringLiteral("ned.ipac.caltech.edu");
    QString mpc = QStringLiteral("minorplanetcenter.net");
    QString stellarium = QStringLiteral("stellarium-web.org");
};

struct ObjectLinkOptions {
    ObjectLinkHosts hosts;
    // The user's sky-chart application setting ("skyChartApp"); 1 adds the sky-chart link.
    int skyChartApp = 0;
};

// The links of an object with that primary name and type code, under the keys "linkCDS",
// "linkSIMBAD", "linkNED", "linkMPC", "linkStellarium", "linkSkyChart" (QUrl values):
// - CDS portal ("target") and SIMBAD ("/simbad/sim-id", "Ident") for type codes up to 21;
// - NED ("/byname", "objname") for type codes up to 14;
// - the Minor Planet Center ("/db_search/show_object", "object_id") for codes from 23 whose name
//   starts with a number above 0 in parentheses, "(433) Eros";
// - Stellarium Web ("/skysource/<name>", "fov=5.00") always, a "LEDA " name as "PGC ";
// - the sky chart "skyobject:<name>" when options.skyChartApp is 1.
// Names are percent-encoded everywhere (CDS and SIMBAD take a blank as "+"), so no character of a
// name adds a parameter, a path step or a fragment. No name, no links.
QVariantMap objectLinks(const QString& primaryName, std::int64_t type, const ObjectLinkOptions& options);

// The Object keys for a catalog object: "objectIdentifier" (every designation, one a line),
// "objectType", "objectRightAscension", "objectDeclination", the magnitudes (none at 32767),
// "objectConstellation" (abbreviation; none for code 0), "objectSize" (degrees; none at 65535),
// "objectPositionAngle", "objectPeriod" (days), "objectSeparation" (arcseconds), and the links.
QVariantMap objectAttributes(const CatalogObject& object, const ObjectLinkOptions& options);

} // namespace nl
