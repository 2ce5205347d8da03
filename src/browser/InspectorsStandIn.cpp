#include "browser/InspectorsStandIn.h"

#include "browser/PreviewViewController.h"

#include <QVBoxLayout>

namespace nl::browser {

InspectorsStandIn::InspectorsStandIn(const std::shared_ptr<document::LibraryDocument>& document,
                                     QObject* parent)
    : InspectorsPane(new QWidget, parent) {
    setObjectName(QStringLiteral("InspectorsStandIn"));
    view()->setObjectName(QStringLiteral("inspectorsView"));
    auto* layout = new QVBoxLayout(view());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addStretch();
    m_preview = new PreviewViewController(document, 0, this);
    layout->addWidget(m_preview->view());
    addChildViewController(m_preview);
}

} // namespace nl::browser
