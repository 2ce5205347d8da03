#pragma once

// The welcome window: the program's name and version, New Library, Open…, a pop-up of recently
// opened libraries and Quit (with no library window there is no menu bar), the usage-statistics
// question (offered once: while "showWelcomeAnalytics" is unset or YES), and "Show this window
// when Nightloom starts" ("showWelcomeAtLaunch"). Close Window and Escape close it, as for any
// panel; whether the program then goes on is the application's (closed()).
//
// Main thread only.

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace nl::app {

class LibraryDocumentController;

class WelcomeWindow : public QWidget {
    Q_OBJECT
public:
    explicit WelcomeWindow(LibraryDocumentController* documents, QWidget* parent = nullptr);

    // Rebuilds the recent pop-up and the analytics question from the defaults.
    void reload();

    QComboBox* recentPopUpButton() const { return m_recent; }
    QCheckBox* analyticsButton() const { return m_analytics; }
    QLabel* analyticsLabel() const { return m_analyticsLabel; }
    QPushButton* privacyButton() const { return m_privacy; }
    QCheckBox* showAtLaunchButton() const { return m_showAtLaunch; }
    QPushButton* newButton() const { return m_new; }
    QPushButton* openButton() const { return m_open; }
    QPushButton* quitButton() const { return m_quit; }

    // The pop-up's choice: items 0 and 1 (title, separator) do nothing.
    void openRecentDocument(int index);
    void toggleAnalytics(bool on);

signals:
    void quitRequested();
    // The window was closed (Close Window, Escape or the window manager's button).
    void closed();
    void openFailed(const QString& path, const QString& message);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    LibraryDocumentController* m_documents;
    QComboBox* m_recent;
    QCheckBox* m_analytics;
    QLabel* m_analyticsLabel;
    QPushButton* m_privacy;
    QCheckBox* m_showAtLaunch;
    QPushButton* m_new;
    QPushButton* m_open;
    QPushButton* m_quit;
};

} // namespace nl::app
