#include "app/MessageBoxAlertPresenter.h"

#include "document/LibraryDocumentWindowController.h"

#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>

namespace nl::app {

void MessageBoxAlertPresenter::present(const document::Alert& alert, LibraryDocumentWindowController* window,
                                       Completion completion) {
    auto* parent = window ? static_cast<QWidget*>(window->sheetWindow()) : nullptr;
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->setText(alert.messageText);
    box->setInformativeText(alert.informativeText);
    const QStringList buttons = alert.buttons.isEmpty() ? QStringList{QStringLiteral("OK")} : alert.buttons;
    QList<QAbstractButton*> made;
    for (int i = 0; i < buttons.size(); ++i) {
        auto* button = box->addButton(buttons[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        made.push_back(button);
        if (i == 0)
            box->setDefaultButton(button);
    }
    if (alert.showsSuppressionButton) {
        auto* check = new QCheckBox(alert.suppressionButtonTitle.isEmpty()
                                        ? QObject::tr("Do not show this message again")
                                        : alert.suppressionButtonTitle);
        check->setChecked(alert.suppressionButtonOn);
        box->setCheckBox(check);
    }
    auto done = std::make_shared<bool>(false);
    QObject::connect(box, &QMessageBox::finished, box, [box, made, done, completion = std::move(completion)] {
        if (*done)
            return;
        *done = true;
        document::AlertResponse response;
        const int index = int(made.indexOf(box->clickedButton()));
        response.button = index < 0 ? int(made.size()) - 1 : index; // closed without a button: the last
        response.suppressed = box->checkBox() && box->checkBox()->isChecked();
        completion(response);
    });
    box->open();
}

} // namespace nl::app
