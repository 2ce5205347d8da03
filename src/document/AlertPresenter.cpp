/*
 * Stands in where no window can show an alert: it logs the text and answers with a default
 * response, which means button 0 and no suppression.
 */
#include "document/AlertPresenter.h"

#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"

namespace nl::document {
namespace {

class FirstButtonPresenter final : public AlertPresenter {
public:
    void present(const Alert& alert, LibraryDocumentWindowController*, Completion completion) override {
        devlog::debug(devlog::Subsystem::Nightloom, "LibraryDocument",
                      QStringLiteral("Alert without a presenter: %1").arg(alert.messageText));
        // Queued rather than called directly, so the completion does not run inside present().
        dispatch::Queue::main()->async([completion = std::move(completion)] { completion(AlertResponse{}); });
    }
};

} // namespace

std::shared_ptr<AlertPresenter> defaultAlertPresenter() {
    static const auto presenter = std::make_shared<FirstButtonPresenter>();
    return presenter;
}

} // namespace nl::document
