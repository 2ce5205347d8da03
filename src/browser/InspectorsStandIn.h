#pragma once

// The inspector column until the inspectors' library installs its own: it holds the version
// preview pane (type 0) at its bottom, so that the focused version's preview and Quick Look work.
// Main thread.

#include "app/Panes.h"

#include <memory>

namespace nl::browser {

class PreviewViewController;

class InspectorsStandIn : public app::InspectorsPane {
    Q_OBJECT
public:
    explicit InspectorsStandIn(const std::shared_ptr<document::LibraryDocument>& document,
                               QObject* parent = nullptr);
    void setPersona(Persona) override {}
    quint64 inspectorType() const override { return 0; }
    PreviewViewController* previewViewController() const { return m_preview; }

private:
    PreviewViewController* m_preview = nullptr;
};

} // namespace nl::browser
