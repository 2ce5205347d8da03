#pragma once

// The settings sources that describe how a version was taken, each a plain form model over a
// fixed list of keys (KeyedAttributesDataSource); their owners fill them from the selected
// versions and write the user's edits back (see tests/attributes/support for the reference owner).
//
// - OverviewAttributesDataSource ("Overview"): display only. Every row is hidden while its key has
//   no value; the "HFD" row also while the master HFD is 0. It hands nothing back (dictionary is
//   empty).
// - ImageAttributesDataSource ("Observation"): exposure, binning, filter, object, pixel size,
//   sensor and the archive the master came from. Its read-only "Source" row shows
//   sourceIdDisplay, the archive's name for sourceId, recomputed each time needsDisplay is set.
// - ObservatoryAttributesDataSource ("Location"), EquipmentAttributesDataSource ("Instrument",
//   with six keys that have no row), AdvancedAttributesDataSource ("Advanced", complete, though no
//   inspector shows it yet).
//
// Text rows format their values with the property formatter of their key (durations, temperatures,
// lengths, areas, angles). Values are numbers, texts, dates, size maps {"width", "height"} or a
// MultiValue. Owned by their inspector. Main thread only.

#include "attributes/sources/KeyedAttributesDataSource.h"

namespace nl {

namespace attribute_keys {
inline const QString sourceIdDisplay = QStringLiteral("sourceIdDisplay");
} // namespace attribute_keys

// The name of an archive by its source number: null for 0 and 1 (1 is the library itself) and
// for numbers of 16 and above.
QString archiveSourceName(quint64 sourceId);
// What a "Source" row shows for a sourceId value: the archive's name for a number below 16 taken
// as unsigned (nothing for 0 and 1); any other value (a larger or negative number, a MultiValue,
// nothing) as it is.
QVariant sourceIdDisplayFor(const QVariant& sourceId);

class OverviewAttributesDataSource : public KeyedAttributesDataSource {
    Q_OBJECT
public:
    explicit OverviewAttributesDataSource(QObject* parent = nullptr);
    QList<RowDescriptor> attributes() const override;
    QVariantMap dictionary() const override { return {}; }
};

class ImageAttributesDataSource : public KeyedAttributesDataSource {
    Q_OBJECT
public:
    explicit ImageAttributesDataSource(QObject* parent = nullptr);
    QList<RowDescriptor> attributes() const override;
    // The archive's name when sourceId is a number below 16 taken as unsigned (null for 0 and 1);
    // otherwise sourceId itself (a larger or negative number, a MultiValue, nothing).
    QVariant sourceIdDisplay() const;
};

class ObservatoryAttributesDataSource : public KeyedAttributesDataSource {
    Q_OBJECT
public:
    explicit ObservatoryAttributesDataSource(QObject* parent = nullptr);
    QList<RowDescriptor> attributes() const override;
};

class EquipmentAttributesDataSource : public KeyedAttributesDataSource {
    Q_OBJECT
public:
    explicit EquipmentAttributesDataSource(QObject* parent = nullptr);
    QList<RowDescriptor> attributes() const override;
};

class AdvancedAttributesDataSource : public KeyedAttributesDataSource {
    Q_OBJECT
public:
    explicit AdvancedAttributesDataSource(QObject* parent = nullptr);
    QList<RowDescriptor> attributes() const override;
};

} // namespace nl
