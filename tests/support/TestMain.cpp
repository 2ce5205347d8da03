// The main of every test executable: a QCoreApplication exists for the whole run so that the
// main queue, timers and Qt's file and settings classes work.

#include "platform/Dispatch.h"

#include <QCoreApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Keep tests away from the user's real settings, caches and data folders.
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("NightloomTests"));
    QCoreApplication::setApplicationName(QStringLiteral("NightloomTests"));
    const int status = RUN_ALL_TESTS();
    // No worker of the last test may still run while the application object and Qt's statics go.
    nl::dispatch::shutdown();
    return status;
}
