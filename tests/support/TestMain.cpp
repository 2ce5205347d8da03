// The main of every test executable: a QCoreApplication exists for the whole run so that the
// main queue, timers and Qt's file and settings classes work.

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("NightloomTests"));
    QCoreApplication::setApplicationName(QStringLiteral("NightloomTests"));
    return RUN_ALL_TESTS();
}
