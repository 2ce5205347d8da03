#pragma once

// The archive image inspector (tag 101, the image-search tab): a read-only "Image Information"
// section over the result rows selected in the archive search, under a title field with their
// name. The rows arrive with every DidSelectImageSearchItemsNotification of the inspector's
// document, in the order of the search's table, and replace the ones shown; the section shows
// them merged (attributes/owners/ArchiveAttributes.h). The title is the first named row's name,
// or empty with the placeholder "Multiple Values…" once a later row's name differs (a row without
// a name differs too), or "No Selection" without rows (rows without any name leave it empty).
// Under it, the reason a selected row cannot be imported, when its source gave one
// ("importProblem"). Never writes anything. Main thread only.

#include "attributes/sources/VOAttributesDataSource.h"
#include "inspectors/BaseInspectorViewController.h"

#include <QLabel>
#include <QLineEdit>
#include <QVariantList>

namespace nl::inspectors {

class VOInspectorViewController : public BaseInspectorViewController {
    Q_OBJECT
public:
    explicit VOInspectorViewController(const app::PaneContext& context, QObject* parent = nullptr);

    // The shown rows, merged.
    QVariantMap dictionary() const;
    const QVariantList& imageSearchItems() const { return m_items; }
    QLineEdit* titleField() const { return m_title; }
    // Why the selected images cannot be imported (shown only when one cannot).
    QLabel* importProblemLabel() const { return m_importProblem; }
    VOAttributesDataSource* voAttributesDataSource() const { return m_source; }

protected:
    void reload() override;

private:
    void reloadTitle();

    QVariantList m_items;
    QLineEdit* m_title = nullptr;
    QLabel* m_importProblem = nullptr;
    VOAttributesDataSource* m_source = nullptr;
};

} // namespace nl::inspectors
