// The yardstick of bench_app_start: a bare Qt program that shows one main window and says so.

#include <QApplication>
#include <QMainWindow>
#include <QTimer>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.resize(1200, 760);
    window.show();
    QTimer::singleShot(0, [] { qInfo("First window shown"); });
    return app.exec();
}
