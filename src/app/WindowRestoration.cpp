#include "app/WindowRestoration.h"

#include "app/ApplicationDefaults.h"
#include "app/LibraryDocumentController.h"
#include "app/LibraryWindowController.h"
#include "platform/DeveloperLog.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMainWindow>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>

namespace nl::app {

namespace {
const QString windowsKey = QStringLiteral("windows");
const QString pathKey = QStringLiteral("path");
const QString geometryKey = QStringLiteral("geometry");
const QString stateKey = QStringLiteral("state");
} // namespace

WindowRestoration::WindowRestoration(LibraryDocumentController* controller, QString filePath, QObject* parent)
    : QObject(parent), m_controller(controller), m_filePath(std::move(filePath)) {
    m_timer.setSingleShot(true);
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, [this] { writeNow(); });
    connect(controller, &LibraryDocumentController::documentsChanged, this, [this] {
        observeWindowControllers();
        invalidate();
    });
    connect(controller, &LibraryDocumentController::windowGeometryChanged, this,
            &WindowRestoration::invalidate);
    observeWindowControllers();
    if (qApp)
        qApp->installEventFilter(this);
}

void WindowRestoration::observeWindowControllers() {
    for (const auto& document : m_controller->documents())
        if (auto* controller = m_controller->windowControllerOf(document))
            connect(controller, &LibraryWindowController::restorableStateChanged, this,
                    &WindowRestoration::invalidate, Qt::UniqueConnection);
}

bool WindowRestoration::isInLibraryWindow(QObject* object) const {
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget)
        return false;
    const QWidget* window = widget->window();
    for (const auto& document : m_controller->documents())
        if (auto* controller = m_controller->windowControllerOf(document);
            controller && controller->mainWindow() == window)
            return true;
    return false;
}

bool WindowRestoration::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonRelease:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
        // Each event reaches the filter once per widget it is offered to: the timer coalesces.
        if (!m_stopped && !m_timer.isActive() && isInLibraryWindow(watched))
            invalidate();
        break;
    default:
        break;
    }
    return false;
}

QString WindowRestoration::defaultFilePath() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("Saved State.plist"));
}

void WindowRestoration::invalidate() {
    if (!m_stopped)
        m_timer.start();
}

bool WindowRestoration::writeNowAndStop() {
    const bool written = writeNow();
    m_stopped = true;
    if (qApp)
        qApp->removeEventFilter(this);
    return written;
}

QVariantList WindowRestoration::currentWindows() const {
    QVariantList windows;
    if (!UserDefaults::standard()->boolForKey(defaults::quitAlwaysKeepsWindowsKey))
        return windows;
    for (const auto& document : m_controller->documents()) {
        auto* controller = m_controller->windowControllerOf(document);
        if (!controller || !controller->mainWindow() || document->isClosing())
            continue;
        QVariantMap window;
        window[pathKey] = document->packagePath();
        window[geometryKey] = controller->mainWindow()->saveGeometry();
        QVariantMap state;
        controller->encodeRestorableState(state);
        if (property_list::checkWritable(state))
            window[stateKey] = state;
        windows << window;
    }
    return windows;
}

bool WindowRestoration::writeNow() {
    m_timer.stop();
    const QByteArray data = property_list::writeXML(QVariantMap{{windowsKey, currentWindows()}});
    if (data.isEmpty()) {
        devlog::error(QStringLiteral("The window state could not be encoded."));
        return false;
    }
    // Unchanged state is not written again; the file is read back only until a write is known.
    if (!m_lastWritten.isEmpty() && data == m_lastWritten && QFileInfo::exists(m_filePath))
        return true;
    if (m_lastWritten.isEmpty())
        if (QFile current(m_filePath); current.open(QIODevice::ReadOnly) && current.readAll() == data) {
            m_lastWritten = data;
            return true;
        }
    QDir().mkpath(QFileInfo(m_filePath).absolutePath());
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        devlog::error(QStringLiteral("The window state could not be written to '%1': %2")
                          .arg(m_filePath, file.errorString()));
        return false;
    }
    m_lastWritten = data;
    return true;
}

QList<WindowRestoration::Window> WindowRestoration::savedWindows() const {
    QList<Window> windows;
    QFile file(m_filePath);
    if (!file.open(QIODevice::ReadOnly))
        return windows;
    auto parsed = property_list::readXML(file.readAll());
    if (!parsed || parsed->typeId() != QMetaType::QVariantMap)
        return windows;
    for (const QVariant& entry : parsed->toMap().value(windowsKey).toList()) {
        const QVariantMap map = entry.toMap();
        Window window{map.value(pathKey).toString(), map.value(geometryKey).toByteArray(),
                      map.value(stateKey).toMap()};
        if (!window.path.isEmpty() && QFileInfo(window.path).isAbsolute())
            windows << window;
    }
    return windows;
}

void WindowRestoration::restoreWindows() {
    for (const Window& window : savedWindows()) {
        if (LibraryDocumentController::kindOfPath(window.path) != LibraryDocumentController::Kind::Library)
            continue; // moved or deleted since
        QPointer<WindowRestoration> self(this);
        m_controller->openDocument(
            window.path, false, [self, window](Expected<LibraryDocumentController::Opened> opened) {
                if (!self || !opened || !opened->document)
                    return;
                auto* controller = self->m_controller->windowControllerOf(opened->document);
                if (!controller)
                    return;
                if (!opened->alreadyOpen) {
                    if (!window.geometry.isEmpty())
                        controller->mainWindow()->restoreGeometry(window.geometry);
                    if (!window.state.isEmpty())
                        controller->restoreState(window.state);
                }
                controller->showWindow();
            });
    }
}

} // namespace nl::app
