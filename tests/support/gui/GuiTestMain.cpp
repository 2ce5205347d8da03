// The main of test executables that make widgets: a QApplication exists for the whole run. Tests
// run on the offscreen platform unless a screenshot test chose a real display (xvfb-run).

#include "platform/Dispatch.h"

#include <QApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("NightloomTests"));
    QApplication::setApplicationName(QStringLiteral("NightloomTests"));
    QApplication::setStyle(QStringLiteral("Fusion"));
    const int status = RUN_ALL_TESTS();
    // No worker of the last test may still run while the application object and Qt's statics go.
    nl::dispatch::shutdown();
    return status;
}
