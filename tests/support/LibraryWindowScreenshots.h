#pragma once

// Screenshots of a library window and of the questions it asks as sheets, for the screenshot tests
// of the panes in it (under xvfb-run; the test program links nl::app). Main thread only.

#include "../document/RunUntil.h"
#include "app/LibraryWindowController.h"
#include "support/Screenshots.h"

#include <algorithm>

#include <QImage>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSize>
#include <QStringList>
#include <QTest>

#include <gtest/gtest.h>

namespace nl::test {

// Shows the window in the light appearance at `size` and waits until it is exposed: its main
// window, or null (with a test failure) when it is not exposed.
inline QMainWindow* showLibraryWindow(app::LibraryWindowController& window, QSize size = {1024, 700}) {
    window.applyAppearance(app::Appearance::Light);
    QMainWindow* main = window.mainWindow();
    main->resize(size);
    window.showWindow();
    if (!QTest::qWaitForWindowExposed(main)) {
        ADD_FAILURE() << "the library window is not exposed";
        return nullptr;
    }
    return main;
}

// The question box of `main` once it is shown, exposed and settled for a screenshot; null (with a
// test failure naming the step) when it does not come to that in time.
inline QMessageBox* waitForQuestion(QMainWindow& main) {
    QMessageBox* box = nullptr;
    if (!document::test::runUntil([&] {
            box = main.findChild<QMessageBox*>();
            return box && box->isVisible();
        })) {
        ADD_FAILURE() << "no question is shown";
        return nullptr;
    }
    if (!QTest::qWaitForWindowExposed(box)) {
        ADD_FAILURE() << "the question is not exposed";
        return nullptr;
    }
    if (!waitUntilSettled(*box)) {
        ADD_FAILURE() << "the question does not settle";
        return nullptr;
    }
    return box;
}

// The titles, sorted, of the box's shown buttons that `shot` (a screenshot of the box) draws:
// more than 20 pixels of each unlike the box's background.
inline QStringList drawnButtons(const QImage& shot, const QMessageBox& box) {
    const QColor background = box.palette().color(box.backgroundRole());
    QStringList drawn;
    for (auto* button : box.findChildren<QPushButton*>())
        if (button->isVisible() && inkIn(shot, rectInShot(box, *button), background) > 20)
            drawn << button->text();
    drawn.sort();
    return drawn;
}

// Clicks the box's shown button titled `title` and waits until the box is gone; false (with a test
// failure) when there is no such button or the box stays.
inline bool answerQuestion(QMessageBox& box, const QString& title) {
    const auto buttons = box.findChildren<QPushButton*>();
    const auto found = std::ranges::find_if(
        buttons, [&](const QPushButton* button) { return button->isVisible() && button->text() == title; });
    if (found == buttons.end()) {
        ADD_FAILURE() << "the question has no button " << title.toStdString();
        return false;
    }
    QPointer<QMessageBox> shown(&box);
    QTest::mouseClick(*found, Qt::LeftButton);
    if (!document::test::runUntil([&] { return !shown || !shown->isVisible(); })) {
        ADD_FAILURE() << "the question stays after " << title.toStdString();
        return false;
    }
    return true;
}

} // namespace nl::test
