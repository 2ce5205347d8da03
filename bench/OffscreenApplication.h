#pragma once

// The QApplication of a benchmark program that shows widgets: on the offscreen platform unless
// QT_QPA_PLATFORM names another, so that it runs without a display.

#include <QApplication>
#include <QtGlobal>

namespace nl::bench {

namespace detail {
struct OffscreenPlatform {
    OffscreenPlatform() {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
    }
};
} // namespace detail

// The platform is chosen (the first base) before QApplication reads it.
class OffscreenApplication : private detail::OffscreenPlatform, public QApplication {
public:
    OffscreenApplication(int& argc, char** argv) : QApplication(argc, argv) {}
};

} // namespace nl::bench
