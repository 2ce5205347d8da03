#pragma once

// Document alerts as window-modal message boxes: opened with open(), never a nested event loop;
// the completion runs once when a button ends the box. Without a window the box is
// application-modal.

#include "document/AlertPresenter.h"

namespace nl::app {

class MessageBoxAlertPresenter final : public document::AlertPresenter {
public:
    void present(const document::Alert& alert, LibraryDocumentWindowController* window, Completion completion) override;
};

} // namespace nl::app
