#pragma once

// The download of the optional Gaia DR2 catalog files by magnitude limit.
//
// The service records the chosen limit (16, none, to 20) in the property list "Catalogs" of the
// local catalog folder, downloads the files the limit needs from the catalog download server
// (a zip archive per file, checked against the server's SHA-1 list), installs them into the
// local folder and, when the application quits, removes the catalog files of this service that
// the limit no longer lists. The catalog list opens installed files at the next launch.
//
// One process-wide instance (sharedService); tests make their own with a configuration.
// Synchronisation runs on the service's serial queue; transfers and unpacking run on the URL
// session's thread; the final status and the retry run on the main queue (or the injected
// scheduler). Every public operation may be called from any thread; observers are called on
// the thread that made the change.

#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/Progress.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace nl {

class NLFConsole;
class URLSession;
class URLSessionTask;

class CatalogDownloadService : public std::enable_shared_from_this<CatalogDownloadService> {
    struct Token {};

public:
    static inline const QString limitKey = QStringLiteral("limit.gdr2");
    static inline const QString resourceNamesKey = QStringLiteral("resourceNames");
    static inline const QString sha1ListName = QStringLiteral("gdr2.kcat.sha1");
    // The information property list key of the server's base URL (ending in "Catalogs").
    static inline const QString baseURLInfoKey = QStringLiteral("NLCatalogDownloadURL");
    static constexpr int noLimit = 16;
    static constexpr int maximumLimit = 20;

    struct Configuration {
        QUrl baseURL;           // the server folder "Catalogs"; empty: none configured
        QString localDirectory; // the local "Catalogs" folder; empty: the one in Application Support
        std::chrono::milliseconds sha1ListTimeout{30000};
        std::chrono::milliseconds retryDelay{std::chrono::hours(1)};
        // Runs the block after the delay; empty: on the main queue.
        std::function<void(std::chrono::milliseconds, dispatch::Block)> scheduleAfter;
        std::shared_ptr<NLFConsole> console; // empty: the shared console
    };

    static const std::shared_ptr<CatalogDownloadService>& sharedService();
    static std::shared_ptr<CatalogDownloadService> make(Configuration configuration);
    CatalogDownloadService(Token, Configuration configuration);
    ~CatalogDownloadService();
    CatalogDownloadService(const CatalogDownloadService&) = delete;
    CatalogDownloadService& operator=(const CatalogDownloadService&) = delete;

    // The file names of a limit, brightest slice first; empty for 16 and for limits outside 16 … 20.
    static QStringList resourceNamesForLimit(int limit);
    // Every file name this service may install (those of limit 20).
    static QStringList allResourceNames();
    // The SHA-1 list: file name to digest, for every line matching "^([0-9a-f]+)\s+(\S+)$"
    // (case-insensitive); a later line wins.
    static QMap<QString, QString> parseSHA1List(const QString& text);

    // The running synchronisation's progress; null when none runs.
    std::shared_ptr<Progress> progress() const;
    // The current step as text for the preferences pane.
    QString statusMessage() const;
    // Called after every change of progress() or statusMessage(). Returns an id for removeObserver.
    int addObserver(std::function<void()> observer);
    void removeObserver(int id);

    QUrl baseURL() const;
    const dispatch::QueuePtr& queue() const { return m_queue; }
    int gdr2OriginalMagnitudeLimit() const { return m_originalLimit; }
    bool needsRelaunch() const;
    // The limit in the property list now; 16 when the list or the key is missing.
    int gdr2MagnitudeLimit() const;
    // Records the limit and its files and starts a synchronisation. False (nothing changed) for
    // a limit outside 16 … 20, or when the folder or the list cannot be written (logged).
    bool setGDR2MagnitudeLimit(int limit);
    // Cancels a pending retry and the running synchronisation, then sets the limit back to the
    // one recorded when the service was made.
    bool reset();
    // Cancels a pending retry and the running synchronisation, then synchronises anew.
    void sync();

    // "resourceNames" of the property list; nothing when the list or the key is missing.
    std::optional<QStringList> resourceNames() const;
    // The visible ".kcat" files of the local folder; empty when it cannot be listed (logged).
    QStringList localCatalogPaths() const;
    // The local folder; empty when the Application Support folder is unknown (logged).
    QString localBaseDirectory() const;
    QString localPropertyListPath() const;

    // The SHA-1 list's transfer (not started). The completion runs on the session's thread.
    std::shared_ptr<URLSessionTask>
    downloadSHA1s(std::function<void(Expected<QMap<QString, QString>>)> completion);
    // One file's transfer, unpacking, check and installation (not started). The completion
    // runs on the session's thread with nothing once the file is installed, or the error.
    std::shared_ptr<URLSessionTask> downloadCatalogResource(const QString& name, const QString& sha1,
                                                            std::function<void(Expected<void>)> completion);

    // At quit: cancels the transfers and removes this service's catalog files that the
    // property list does not list (all of them when it is missing). Other ".kcat" files stay.
    void applicationWillTerminate();

    struct Shared;

private:
    void synchronize();
    void cancelRetry();
    void scheduleRetry();

    Configuration m_configuration;
    dispatch::QueuePtr m_queue;
    std::shared_ptr<URLSession> m_session;
    std::shared_ptr<Shared> m_shared;
    int m_originalLimit = noLimit;
};

} // namespace nl
