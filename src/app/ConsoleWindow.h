#pragma once

// The console window: the application's own log as the shared console (NLFConsole) delivers it.
//
// - ConsoleViewController is the console's one delegate: it opens with a header (banner, name,
//   version, build and its date, copyright, start time), then appends each line after its time
//   stamp, coloured by level (0 light gray, 1 orange, 2 red; the category is not shown), and
//   keeps at most `maximumBlockCount` lines. Clear empties the view and the console's kept lines.
// - ConsoleWindow is the window around it. It is made at launch and collects lines whether or
//   not it is shown; showConsole() shows it and turns the user default "showConsoleAtLaunch" on,
//   closing it (its button, Close Window or Escape) turns the default off.
//
// Main thread only.

#include "widgets/ViewController.h"

#include <cstdint>
#include <memory>

#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QString>
#include <QTextCharFormat>
#include <QWidget>

class QPlainTextEdit;
class QPushButton;

namespace nl {
class NLFConsole;
class UserDefaults;
} // namespace nl

namespace nl::app {

inline const QString showConsoleAtLaunchDefaultsKey = QStringLiteral("showConsoleAtLaunch");

class ConsoleViewController : public ViewController {
    Q_OBJECT
public:
    // The lines a view keeps; older ones go first.
    static constexpr int maximumBlockCount = 100000;
    // The level colours, the time stamps' and the header's.
    static QColor normalColor();
    static QColor warningColor();
    static QColor errorColor();
    static QColor dateColor();
    static QColor bannerColor();

    // `console`: null for the shared console.
    explicit ConsoleViewController(std::shared_ptr<NLFConsole> console = nullptr);
    ~ConsoleViewController() override;

    // One line from the console (main thread).
    void log(const QDateTime& ts, const QString& ns, std::int64_t level, const QString& line);
    Q_INVOKABLE void clearConsole(QVariant sender = {});

    // The character format of a text of the colour in the controller's font.
    QTextCharFormat format(const QColor& color) const;
    QTextCharFormat formatForLevel(std::int64_t level) const;
    const QFont& font() const { return m_font; }
    QPlainTextEdit* textView() const { return m_text; }
    QPushButton* clearButton() const { return m_clear; }

private:
    class Relay;
    void appendHeader();
    void append(const QString& text, const QTextCharFormat& format);

    std::shared_ptr<NLFConsole> m_console;
    std::shared_ptr<Relay> m_relay;
    QPlainTextEdit* m_text = nullptr;
    QPushButton* m_clear = nullptr;
    QFont m_font;
};

class ConsoleWindow : public QWidget {
    Q_OBJECT
public:
    // `defaults`: null for the standard user defaults.
    explicit ConsoleWindow(std::shared_ptr<NLFConsole> console = nullptr,
                           std::shared_ptr<UserDefaults> defaults = nullptr);
    ConsoleViewController* viewController() const { return m_controller; }
    // Shows the window in front and sets "showConsoleAtLaunch".
    void showConsole();
    // Shows the window when "showConsoleAtLaunch" is set (at launch).
    void showIfWanted();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    ConsoleViewController* m_controller = nullptr;
    std::shared_ptr<UserDefaults> m_defaults;
};

} // namespace nl::app
