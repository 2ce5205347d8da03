#pragma once

// Two panes of the preferences window.
//
// - CatalogsPreferencesViewController chooses the Gaia DR2 magnitude limit of the optional star
//   catalog download (16, none, to 20), tells what a change costs in disk space, follows the
//   running download (bar, status text, Stop) once a second while shown, and resets the plate
//   solver's remembered settings after a confirmation.
// - AccountsPreferencesViewController edits the API key of the remote plate-solving service
//   (stored under the login name of the user running the program) and the ESO portal account.
//   Both live in the key store (the desktop's secret store). When that store cannot be reached
//   they go to a file only the user can read, in the application data folder, and the pane says
//   so; never into the settings, never into the log.
//
// Main thread only.

#include "platform/Error.h"
#include "platform/Progress.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <QTimer>
#include <QUrl>
#include <QWidget>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSlider;

namespace nl {
class CatalogDownloadService;
class RemoteAPIKeyStore;
} // namespace nl

namespace nl::app {

// What the catalogs pane asks of the download service; tests use a double.
class CatalogDownloads {
public:
    virtual ~CatalogDownloads() = default;
    virtual int gdr2MagnitudeLimit() const = 0;
    virtual bool setGDR2MagnitudeLimit(int limit) = 0;
    virtual bool reset() = 0;
    virtual std::shared_ptr<Progress> progress() const = 0;
    virtual QString statusMessage() const = 0;
    // The process-wide download service (or the given one) behind this interface.
    static std::shared_ptr<CatalogDownloads> make(std::shared_ptr<CatalogDownloadService> service = nullptr);
};

class CatalogsPreferencesViewController : public QWidget {
    Q_OBJECT
public:
    struct Texts {
        QString toolTip;
        QString usage; // empty: hidden
    };
    // Bytes the installed catalog takes at the limit.
    static qint64 approximateDiskspace(int limit);
    // What moving the slider from `installed` to `chosen` costs.
    static Texts diskSpaceTexts(int installed, int chosen);

    // `downloads`: null for the process-wide service. `resetPlateSolver`: null for the local
    // plate solver's own reset.
    explicit CatalogsPreferencesViewController(std::shared_ptr<CatalogDownloads> downloads = nullptr,
                                               std::function<void()> resetPlateSolver = nullptr,
                                               QWidget* parent = nullptr);

    int limit() const { return m_limit; }
    // The slider moved to `value`.
    void changeLimit(int value);
    // The limit button: installs the slider's limit.
    void applyLimit();
    // The Stop button.
    void stop();
    // Brings bar, Stop and status up to the download service (once a second while shown).
    void updateProgressIndicator();
    // Asks, then resets the plate solver on "Reset".
    void resetPlateSolverTraining();

    QSlider* limitSlider() const { return m_slider; }
    QLabel* limitTextField() const { return m_limitText; }
    QPushButton* limitButton() const { return m_limitButton; }
    QLabel* usageTextField() const { return m_usage; }
    QProgressBar* progressIndicator() const { return m_bar; }
    QPushButton* stopButton() const { return m_stopButton; }
    QLabel* statusTextField() const { return m_status; }
    QPushButton* resetTrainingButton() const { return m_resetButton; }
    bool timerActive() const { return m_timer.isActive(); }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    std::shared_ptr<CatalogDownloads> m_downloads;
    std::function<void()> m_resetPlateSolver;
    int m_limit = 16;
    QSlider* m_slider = nullptr;
    QLabel* m_limitText = nullptr;
    QPushButton* m_limitButton = nullptr;
    QLabel* m_usage = nullptr;
    QProgressBar* m_bar = nullptr;
    QPushButton* m_stopButton = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_resetButton = nullptr;
    QTimer m_timer;
};

class AccountsPreferencesViewController : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::shared_ptr<RemoteAPIKeyStore> keyStore; // null: the desktop's secret store
        QUrl remoteSolverSite;                       // empty: the remote solver's configured address
        QUrl esoSite;                                // empty: ESOAccount::portalSite()
        QString loginName;                           // empty: the user running the program
    };
    // The login name of the user running the program.
    static QString currentLoginName();

    explicit AccountsPreferencesViewController(Options options = {}, QWidget* parent = nullptr);
    ~AccountsPreferencesViewController() override;

    // Asks the secret store for the stored accounts, which fill the fields when it answers (done
    // when the pane is first shown). Nothing here waits for the store: its answers arrive later
    // through the event loop, one request at a time in the order made.
    void reload();
    // Whether a request to the store has not been answered yet.
    bool isBusy() const { return m_running || !m_operations.empty(); }

    // The actions of the fields (when editing finishes).
    void updateAstrometryNetCredentials();
    void updateESOCredentials();

    // Whether the secret store failed; accounts are then neither read nor kept.
    bool secretStoreUnavailable() const { return m_storeUnavailable; }

    QLineEdit* apiKeyTextField() const { return m_apiKey; }
    QLineEdit* esoUserTextField() const { return m_esoUser; }
    QLineEdit* esoPasswordTextField() const { return m_esoPassword; }
    QLabel* warningLabel() const { return m_warning; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The first failure of the store shows the warning; true when there was none.
    bool noteStoreResult(const std::optional<Error>& error);
    // Runs the store's requests one after the other; an operation calls `done` when answered.
    void enqueue(std::function<void(std::function<void()> done)> operation);
    void runNextOperation();
    // Stores (site, secret) unless the same is stored; an empty secret removes it.
    void store(const QUrl& site, const QString& secret);
    void showStoreError(const Error& error);

    Options m_options;
    bool m_storeUnavailable = false;
    bool m_loaded = false;
    std::deque<std::function<void(std::function<void()>)>> m_operations;
    bool m_running = false;
    QLineEdit* m_apiKey = nullptr;
    QLineEdit* m_esoUser = nullptr;
    QLineEdit* m_esoPassword = nullptr;
    QLabel* m_warning = nullptr;
};

} // namespace nl::app
