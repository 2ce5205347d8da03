#include "app/CatalogsPreferences.h"

#include "astrometry/NLWPlateSolverService.h"
#include "astrometry/remote/ESOAccount.h"
#include "astrometry/remote/NLWRemoteAstrometryService.h"
#include "astrometry/remote/RemoteAPIKeyStore.h"
#include "catalogs/download/CatalogDownloadService.h"

#include <cmath>
#include <pwd.h>
#include <unistd.h>

#include <QFormLayout>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

namespace nl::app {

namespace {

class ServiceDownloads final : public CatalogDownloads {
public:
    explicit ServiceDownloads(std::shared_ptr<CatalogDownloadService> service)
        : m_service(std::move(service)) {}
    int gdr2MagnitudeLimit() const override { return m_service->gdr2MagnitudeLimit(); }
    bool setGDR2MagnitudeLimit(int limit) override { return m_service->setGDR2MagnitudeLimit(limit); }
    bool reset() override { return m_service->reset(); }
    std::shared_ptr<Progress> progress() const override { return m_service->progress(); }
    QString statusMessage() const override { return m_service->statusMessage(); }

private:
    std::shared_ptr<CatalogDownloadService> m_service;
};

QUrl defaultRemoteSolverSite() {
    return NLWRemoteAstrometryService::configuredAPIURL();
}

} // namespace

std::shared_ptr<CatalogDownloads> CatalogDownloads::make(std::shared_ptr<CatalogDownloadService> service) {
    return std::make_shared<ServiceDownloads>(service ? std::move(service)
                                                      : CatalogDownloadService::sharedService());
}

// ---- Catalogs ----

qint64 CatalogsPreferencesViewController::approximateDiskspace(int limit) {
    if (limit < 17)
        return 0;
    switch (limit) {
    case 17:
        return 1256731621LL;
    case 18:
        return 3472062915LL;
    case 19:
        return 7592426583LL;
    default:
        return 15358298059LL;
    }
}

CatalogsPreferencesViewController::Texts CatalogsPreferencesViewController::diskSpaceTexts(int installed,
                                                                                           int chosen) {
    const float a = float(approximateDiskspace(installed));
    const float b = float(approximateDiskspace(chosen));
    if (a == b)
        return {};
    const float g = (b - a) / float(1 << 30);
    const float n = std::round(std::fabs(g)); // halves away from zero
    if (g > 0)
        return {tr("Using %1 GB additional disk space").arg(double(n), 0, 'f', 0),
                tr("%1 GB download").arg(double(n), 0, 'f', 0)};
    return {tr("Freeing %1 GB disk space").arg(double(n), 0, 'f', 0),
            tr("Freeing %1 GB").arg(double(n), 0, 'f', 0)};
}

CatalogsPreferencesViewController::CatalogsPreferencesViewController(
    std::shared_ptr<CatalogDownloads> downloads, std::function<void()> resetPlateSolver, QWidget* parent)
    : QWidget(parent), m_downloads(downloads ? std::move(downloads) : CatalogDownloads::make()),
      m_resetPlateSolver(resetPlateSolver ? std::move(resetPlateSolver)
                                          : [] { NLWPlateSolverService::reset(); }) {
    setObjectName(QStringLiteral("catalogsPreferences"));
    setWindowTitle(tr("Catalogs"));
    m_limit = m_downloads->gdr2MagnitudeLimit();

    m_slider = new QSlider(Qt::Horizontal);
    m_slider->setRange(CatalogDownloadService::noLimit, CatalogDownloadService::maximumLimit);
    m_slider->setTickPosition(QSlider::TicksBelow);
    m_slider->setTickInterval(1);
    m_slider->setPageStep(1);
    m_slider->setValue(m_limit);
    m_limitText = new QLabel(QString::number(m_limit));
    m_limitButton = new QPushButton(tr("Apply"));
    m_limitButton->setEnabled(false);
    m_usage = new QLabel;
    m_usage->setVisible(false);
    m_bar = new QProgressBar;
    m_bar->setTextVisible(false);
    m_bar->setVisible(false);
    m_stopButton = new QPushButton(tr("Stop"));
    m_stopButton->setVisible(false);
    m_status = new QLabel;
    m_status->setVisible(false);
    m_resetButton = new QPushButton(tr("Reset Plate Solver…"));

    connect(m_slider, &QSlider::valueChanged, this, [this](int value) { changeLimit(value); });
    connect(m_limitButton, &QPushButton::clicked, this, [this] { applyLimit(); });
    connect(m_stopButton, &QPushButton::clicked, this, [this] { stop(); });
    connect(m_resetButton, &QPushButton::clicked, this, [this] { resetPlateSolverTraining(); });

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(tr("Gaia DR2 star catalog magnitude limit (16: none):")));
    auto* limitRow = new QHBoxLayout;
    limitRow->addWidget(m_slider, 1);
    limitRow->addWidget(m_limitText);
    limitRow->addWidget(m_limitButton);
    layout->addLayout(limitRow);
    layout->addWidget(m_usage);
    auto* progressRow = new QHBoxLayout;
    progressRow->addWidget(m_bar, 1);
    progressRow->addWidget(m_stopButton);
    layout->addLayout(progressRow);
    layout->addWidget(m_status);
    layout->addSpacing(12);
    layout->addWidget(m_resetButton, 0, Qt::AlignLeft);
    layout->addStretch();

    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, [this] { updateProgressIndicator(); });
}

void CatalogsPreferencesViewController::changeLimit(int value) {
    m_limitText->setText(QString::number(value));
    m_limitButton->setEnabled(value != m_limit);
    const Texts texts = diskSpaceTexts(m_limit, value);
    m_limitButton->setToolTip(texts.toolTip);
    m_usage->setText(texts.usage);
    m_usage->setVisible(!texts.usage.isEmpty());
}

void CatalogsPreferencesViewController::applyLimit() {
    const int value = m_slider->value();
    if (!m_downloads->setGDR2MagnitudeLimit(value)) {
        auto* box = new QMessageBox(QMessageBox::Warning, tr("Catalogs"),
                                    tr("The star catalog limit %1 could not be recorded.").arg(value),
                                    QMessageBox::Ok, this);
        box->setObjectName(QStringLiteral("catalogLimitAlert"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::WindowModal);
        box->open();
        return;
    }
    m_limit = value;
    changeLimit(value);
    updateProgressIndicator();
}

void CatalogsPreferencesViewController::stop() {
    m_status->setText(tr("Stop downloading…"));
    m_status->setVisible(true);
    if (!m_downloads->reset())
        return;
    m_limit = m_downloads->gdr2MagnitudeLimit();
    m_slider->setValue(m_limit);
    changeLimit(m_limit);
}

void CatalogsPreferencesViewController::updateProgressIndicator() {
    const auto progress = m_downloads->progress();
    m_stopButton->setVisible(bool(progress));
    m_bar->setVisible(bool(progress));
    if (progress) {
        if (progress->totalUnitCount() < 0 || progress->completedUnitCount() < 0) {
            m_bar->setRange(0, 0);
        } else {
            m_bar->setRange(0, 1000);
            m_bar->setValue(int(std::lround(progress->fractionCompleted() * 1000.0)));
        }
    }
    const QString status = m_downloads->statusMessage();
    m_status->setText(status);
    m_status->setVisible(!status.isEmpty());
}

void CatalogsPreferencesViewController::resetPlateSolverTraining() {
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("resetPlateSolverAlert"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setText(tr("Are you sure you want to reset the plate solver?"));
    box->setInformativeText(
        tr("Resetting the plate solver restores the default criteria for plate solving. All "
           "training for plate solving will be lost."));
    QPushButton* reset = box->addButton(tr("Reset"), QMessageBox::AcceptRole);
    box->addButton(tr("Cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(reset);
    connect(box, &QMessageBox::finished, this, [this, box, reset] {
        if (box->clickedButton() == reset && m_resetPlateSolver)
            m_resetPlateSolver();
    });
    box->open();
}

void CatalogsPreferencesViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    updateProgressIndicator();
    m_timer.start();
}

void CatalogsPreferencesViewController::hideEvent(QHideEvent* event) {
    m_timer.stop();
    QWidget::hideEvent(event);
}

// ---- Accounts ----

QString AccountsPreferencesViewController::currentLoginName() {
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_name)
        return QString::fromLocal8Bit(entry->pw_name);
    return qEnvironmentVariable("USER");
}

AccountsPreferencesViewController::AccountsPreferencesViewController(Options options, QWidget* parent)
    : QWidget(parent), m_options(std::move(options)) {
    setObjectName(QStringLiteral("accountsPreferences"));
    setWindowTitle(tr("Accounts"));
    if (!m_options.keyStore)
        m_options.keyStore = RemoteAPIKeyStore::makeSecretStore();
    if (m_options.remoteSolverSite.isEmpty())
        m_options.remoteSolverSite = defaultRemoteSolverSite();
    if (m_options.esoSite.isEmpty())
        m_options.esoSite = ESOAccount::portalSite();
    if (m_options.loginName.isEmpty())
        m_options.loginName = currentLoginName();

    m_apiKey = new QLineEdit;
    m_apiKey->setObjectName(QStringLiteral("apiKey"));
    m_apiKey->setEchoMode(QLineEdit::Password);
    m_esoUser = new QLineEdit;
    m_esoUser->setObjectName(QStringLiteral("esoUser"));
    m_esoPassword = new QLineEdit;
    m_esoPassword->setObjectName(QStringLiteral("esoPassword"));
    m_esoPassword->setEchoMode(QLineEdit::Password);
    m_warning = new QLabel;
    m_warning->setObjectName(QStringLiteral("accountsWarning"));
    m_warning->setWordWrap(true);
    m_warning->setVisible(false);
    QPalette palette = m_warning->palette();
    palette.setColor(QPalette::WindowText, QColor(0xd0, 0x40, 0x20));
    m_warning->setPalette(palette);

    connect(m_apiKey, &QLineEdit::editingFinished, this, [this] { updateAstrometryNetCredentials(); });
    connect(m_esoUser, &QLineEdit::editingFinished, this, [this] { updateESOCredentials(); });
    connect(m_esoPassword, &QLineEdit::editingFinished, this, [this] { updateESOCredentials(); });

    auto* layout = new QFormLayout(this);
    layout->addRow(tr("Plate-solving service API key:"), m_apiKey);
    layout->addRow(tr("ESO portal user:"), m_esoUser);
    layout->addRow(tr("ESO portal password:"), m_esoPassword);
    layout->addRow(m_warning);
}

AccountsPreferencesViewController::~AccountsPreferencesViewController() {
    // The fields lose their focus while the widget goes: nothing is asked of the store then.
    for (QLineEdit* field : {m_apiKey, m_esoUser, m_esoPassword})
        disconnect(field, nullptr, this, nullptr);
}

void AccountsPreferencesViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!m_loaded)
        reload();
}

bool AccountsPreferencesViewController::noteStoreResult(const std::optional<Error>& error) {
    if (error && !m_storeUnavailable) {
        // Accounts are kept in the desktop's secret store only, never in a file in the clear.
        m_storeUnavailable = true;
        m_warning->setText(tr("The desktop's secret store is not available (%1). Accounts cannot be kept "
                              "until it is.")
                               .arg(error->localizedDescription()));
        m_warning->setVisible(true);
    }
    return !error;
}

void AccountsPreferencesViewController::enqueue(std::function<void(std::function<void()> done)> operation) {
    m_operations.push_back(std::move(operation));
    runNextOperation();
}

void AccountsPreferencesViewController::runNextOperation() {
    if (m_running || m_operations.empty())
        return;
    m_running = true;
    auto operation = std::move(m_operations.front());
    m_operations.pop_front();
    operation([self = QPointer<AccountsPreferencesViewController>(this)] {
        if (!self)
            return;
        self->m_running = false;
        self->runNextOperation();
    });
}

void AccountsPreferencesViewController::reload() {
    m_loaded = true;
    // Asked, not waited for: the answers fill the fields unless something was typed meanwhile.
    enqueue([this](std::function<void()> done) {
        m_options.keyStore->requestAPIKey(
            m_options.remoteSolverSite, this, [this, done](Expected<std::optional<QString>> key) {
                if (noteStoreResult(key ? std::nullopt : std::optional(key.error())) && *key &&
                    m_apiKey->text().isEmpty())
                    m_apiKey->setText(**key);
                done();
            });
    });
    enqueue([this](std::function<void()> done) {
        m_options.keyStore->requestAPIKey(
            m_options.esoSite, this, [this, done](Expected<std::optional<QString>> stored) {
                if (noteStoreResult(stored ? std::nullopt : std::optional(stored.error())) && *stored &&
                    m_esoUser->text().isEmpty() && m_esoPassword->text().isEmpty())
                    if (const auto eso = ESOAccount::credentialFromSecret(**stored)) {
                        m_esoUser->setText(eso->first);
                        m_esoPassword->setText(eso->second);
                    }
                done();
            });
    });
}

void AccountsPreferencesViewController::store(const QUrl& site, const QString& secret) {
    // One change at a time, in the order made: read, then remove and write unless the same is stored.
    enqueue([this, site, secret](std::function<void()> done) {
        auto& keys = *m_options.keyStore;
        keys.requestAPIKey(site, this, [this, site, secret, done](Expected<std::optional<QString>> stored) {
            if (!stored) {
                noteStoreResult(stored.error());
                showStoreError(stored.error());
                done();
                return;
            }
            if (*stored && **stored == secret) {
                done(); // the same account is stored already
                return;
            }
            m_options.keyStore->requestRemoveAPIKey(
                site, this, [this, site, secret, done](Expected<void> removed) {
                    if (!removed || secret.isEmpty()) {
                        if (!removed) {
                            noteStoreResult(removed.error());
                            showStoreError(removed.error());
                        }
                        done();
                        return;
                    }
                    m_options.keyStore->requestSetAPIKey(site, secret, this,
                                                         [this, done](Expected<void> written) {
                                                             if (!written) {
                                                                 noteStoreResult(written.error());
                                                                 showStoreError(written.error());
                                                             }
                                                             done();
                                                         });
                });
        });
    });
}

void AccountsPreferencesViewController::showStoreError(const Error& error) {
    // The store's message names the store and the site, never the secret.
    m_warning->setText(tr("The account could not be stored: %1").arg(error.localizedDescription()));
    m_warning->setVisible(true);
}

void AccountsPreferencesViewController::updateAstrometryNetCredentials() {
    // The key is stored for the user running the program; without a user name it is not stored.
    const QString key = m_apiKey->text().trimmed();
    store(m_options.remoteSolverSite, m_options.loginName.isEmpty() ? QString() : key);
}

void AccountsPreferencesViewController::updateESOCredentials() {
    store(m_options.esoSite, ESOAccount::secret(m_esoUser->text().trimmed(), m_esoPassword->text()));
}

} // namespace nl::app
