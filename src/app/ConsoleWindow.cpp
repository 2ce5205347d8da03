/*
 * Feeds the lines of an NLFConsole into a read-only text view and wraps that view in a window
 * whose open state is kept in the user defaults. The console calls the Relay, which passes each
 * line to the controller's log as long as the controller exists, and log appends it at the end of
 * the text. The controller holds the relay by shared pointer, since the console keeps only a weak
 * one, and gives the delegate slot back when it is destroyed. showConsole and closeEvent write the
 * default that showIfWanted reads.
 */
#include "app/ConsoleWindow.h"

#include "foundation/console/NLFConsole.h"
#include "foundation/text/DateExtensions.h"
#include "platform/ApplicationInfo.h"
#include "platform/UserDefaults.h"
#include "widgets/SharedViews.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimeZone>
#include <QVBoxLayout>

namespace nl::app {

namespace {

// Raw literals keep the backslashes as drawn. The rows line up only in a fixed-pitch font, which
// the controller sets.
const char* const banner[] = {
    R"( _   _ _       _     _   _                       )",
    R"(| \ | (_) __ _| |__ | |_| | ___   ___  _ __ ___  )",
    R"(|  \| | |/ _` | '_ \| __| |/ _ \ / _ \| '_ ` _ \ )",
    R"(| |\  | | (_| | | | | |_| | (_) | (_) | | | | | |)",
    R"(|_| \_|_|\__, |_| |_|\__|_|\___/ \___/|_| |_| |_|)",
    R"(         |___/                                   )",
};

// The compile date ("May  1 2024") as "yyyy-MM-dd" in UTC; the text itself when it reads as no date.
QString buildDateText() {
    const QString compiled = ApplicationInfo::buildDate();
    if (auto date = astronomy::dateFromStringValue(compiled))
        return date->toTimeZone(QTimeZone::utc()).toString(QStringLiteral("yyyy-MM-dd"));
    return compiled;
}

} // namespace

// Hands the console's lines to the controller while it lives (the console holds delegates weakly).
class ConsoleViewController::Relay final : public NLFConsoleDelegate {
public:
    explicit Relay(ConsoleViewController* target) : m_target(target) {}
    void log(const std::shared_ptr<NLFConsole>&, const QDateTime& ts, const QString& ns, std::int64_t level,
             const QString& line) override {
        // The pointer turns null when the controller is destroyed, so a late line is dropped.
        if (m_target)
            m_target->log(ts, ns, level, line);
    }

private:
    QPointer<ConsoleViewController> m_target;
};

QColor ConsoleViewController::normalColor() {
    return QColor(0xd0, 0xd0, 0xd0);
}
QColor ConsoleViewController::warningColor() {
    return QColor(0xff, 0x95, 0x00);
}
QColor ConsoleViewController::errorColor() {
    return QColor(0xff, 0x3b, 0x30);
}
QColor ConsoleViewController::dateColor() {
    return QColor(0x8e, 0x8e, 0x93);
}
QColor ConsoleViewController::bannerColor() {
    return warningColor();
}

ConsoleViewController::ConsoleViewController(std::shared_ptr<NLFConsole> console)
    : m_console(console ? std::move(console) : NLFConsole::sharedConsole()) {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("consoleView"));
    setView(view);
    // As a child of its view the controller is destroyed with it, which is why ConsoleWindow never
    // deletes it.
    setParent(view);
    m_font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    m_font.setPointSizeF(12.0);

    m_text = new QPlainTextEdit(view);
    m_text->setObjectName(QStringLiteral("consoleText"));
    m_text->setReadOnly(true);
    m_text->setUndoRedoEnabled(false);
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The limit counts text blocks, so the header's rows count too and are the first to go once it
    // is passed.
    m_text->setMaximumBlockCount(maximumBlockCount);
    m_text->setFont(m_font);
    QPalette palette = m_text->palette();
    palette.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    palette.setColor(QPalette::Text, normalColor());
    m_text->setPalette(palette);

    m_clear = new QPushButton(tr("Clear"), view);
    m_clear->setObjectName(QStringLiteral("consoleClear"));
    // The lambda drops the button's checked flag, which clearConsole would otherwise receive as
    // its sender.
    connect(m_clear, &QPushButton::clicked, this, [this] { clearConsole(); });

    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 8);
    layout->addWidget(m_text, 1);
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(8, 0, 8, 0);
    buttons->addStretch();
    buttons->addWidget(m_clear);
    layout->addLayout(buttons);

    // The header goes in before the delegate is set, so every line from the console lands below
    // it.
    appendHeader();
    m_relay = std::make_shared<Relay>(this);
    m_console->setDelegate(m_relay);
}

ConsoleViewController::~ConsoleViewController() {
    // The slot is emptied only while it still holds this relay. If a second controller has since
    // been made on the same console, its relay is the delegate and must stay.
    if (m_console && m_console->delegate().lock() == m_relay)
        m_console->setDelegate({});
}

QTextCharFormat ConsoleViewController::format(const QColor& color) const {
    QTextCharFormat format;
    format.setFont(m_font);
    format.setForeground(color);
    return format;
}

QTextCharFormat ConsoleViewController::formatForLevel(std::int64_t level) const {
    switch (level) {
    case NLFConsole::LevelWarning:
        return format(warningColor());
    case NLFConsole::LevelError:
        return format(errorColor());
    // Level 0 and any level without a case of its own get the normal colour.
    default:
        return format(normalColor());
    }
}

void ConsoleViewController::append(const QString& text, const QTextCharFormat& format) {
    // A cursor of its own writes at the end wherever the user's cursor stands. The view being
    // read-only stops the user's edits, not these.
    QTextCursor cursor(m_text->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text, format);
}

void ConsoleViewController::appendHeader() {
    QStringList art;
    for (const char* row : banner)
        art << QString::fromLatin1(row);
    append(art.join(QLatin1Char('\n')), format(bannerColor()));
    // The arg call with several strings fills all the places in one pass, so a percent sign inside
    // a name is not taken for another place.
    append(QStringLiteral("\nWelcome to %1 %2 (%3) %4")
               .arg(ApplicationInfo::bundleName(), ApplicationInfo::shortVersion(),
                    ApplicationInfo::buildNumber(), buildDateText()),
           format(bannerColor()));
    append(QStringLiteral("\n%1\n%2\nStarted %3\n\n")
               .arg(ApplicationInfo::copyright(), QString(42, QLatin1Char('-')),
                    astronomy::localStringFromDateValue(QDateTime::currentDateTime())),
           format(dateColor()));
}

// Writes one entry as three runs: the time stamp in the date colour, then the text and its newline
// in the level's colour. The category is ignored.
void ConsoleViewController::log(const QDateTime& ts, const QString&, std::int64_t level,
                                const QString& line) {
    QScrollBar* scroll = m_text->verticalScrollBar();
    QTextCursor cursor(m_text->document());
    cursor.movePosition(QTextCursor::End);
    // The edit block joins the three insertions into one change, so the document is laid out once
    // per entry.
    cursor.beginEditBlock();
    cursor.insertText(astronomy::localStringFromDateValue(ts) + QLatin1Char(' '), format(dateColor()));
    cursor.insertText(line, formatForLevel(level));
    // The closing newline leaves an empty last block, where the next entry starts. The header ends
    // the same way.
    cursor.insertText(QStringLiteral("\n"), formatForLevel(level));
    cursor.endEditBlock();
    // Follows the newest line, also when the user had scrolled up.
    scroll->setValue(scroll->maximum());
}

// Empties the view and the console together. The header goes too and is not written again, as only
// the constructor calls appendHeader.
void ConsoleViewController::clearConsole(QVariant) {
    m_text->clear();
    m_console->clear();
}

// ---- The window ----

ConsoleWindow::ConsoleWindow(std::shared_ptr<NLFConsole> console, std::shared_ptr<UserDefaults> defaults)
    : QWidget(nullptr, Qt::Window), m_defaults(defaults ? std::move(defaults) : UserDefaults::standard()) {
    setObjectName(QStringLiteral("consoleWindow"));
    setWindowTitle(tr("Console"));
    // Made with the window rather than on first show, so lines are collected from here on.
    m_controller = new ConsoleViewController(std::move(console));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_controller->view());
    closeOnWindowKeys(this);
    resize(760, 480);
}

void ConsoleWindow::showConsole() {
    m_defaults->setBool(true, showConsoleAtLaunchDefaultsKey);
    showActive(this);
}

void ConsoleWindow::showIfWanted() {
    // Going through showConsole sets the default to true again, which changes nothing.
    if (m_defaults->boolForKey(showConsoleAtLaunchDefaultsKey))
        showConsole();
}

void ConsoleWindow::closeEvent(QCloseEvent* event) {
    // Written on close, so the console stays away at the next launch until showConsole sets the
    // default again.
    m_defaults->setBool(false, showConsoleAtLaunchDefaultsKey);
    event->accept();
}

} // namespace nl::app
