#pragma once

// VOAttributesDataSource ("Image Information"): the metadata of the images selected in the results
// of an archive search (what, when, with which instrument, where on the sky and where taken, and
// which archive holds it). Display only: it hands nothing back (dictionary is empty), and every
// row is hidden while its key holds no value. Its "Source" row shows sourceIdDisplay, the
// archive's name for sourceId, recomputed each time needsDisplay is set.
//
// The owner merges the selected result rows into one dictionary (see the reference owner in
// tests/attributes/support/ReadOnlyOwners.h). Owned by the archive-search inspector. Main thread
// only.

#include "attributes/sources/KeyedAttributesDataSource.h"

namespace nl {

class VOAttributesDataSource : public KeyedAttributesDataSource {
    Q_OBJECT
public:
    explicit VOAttributesDataSource(QObject* parent = nullptr);
    QList<RowDescriptor> attributes() const override;
    QVariantMap dictionary() const override { return {}; }
};

} // namespace nl
