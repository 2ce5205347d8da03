/*
 * Collects usage events in memory, writes them in batches to JSON files in a cache folder, and
 * posts the events of those files to a Matomo server as one bulk request. One timer drives the
 * writing and another the sending, both on a serial queue, and m_events is touched only there.
 * m_lock guards the user id, the token and m_sending, the paths of a running send, which the
 * network thread changes too. A sent file is deleted after a 2xx answer; after a failure it stays
 * for a later round.
 */
#include "foundation/analytics/NLFMatomoAnalytics.h"

#include "foundation/analytics/AnalyticsTransport.h"
#include "foundation/system/PosixError.h"
#include "foundation/text/StringExtensions.h"
#include "foundation/system/SystemFunctions.h"
#include "platform/ApplicationInfo.h"
#include "platform/DeveloperLog.h"
#include "platform/MachineInfo.h"
#include "platform/UserDefaults.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <mutex>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUuid>

namespace nl {

namespace {

const QString enabledKey = QStringLiteral("AnalyticsEnabled");
const QString pausedKey = QStringLiteral("AnalyticsPaused");
// The tracking token the application has always used; a setting, so that a build or a user can
// put another in its place.
const QString defaultApiKey = QStringLiteral("0fef0a429a1e0a42a01ee33b1a83af4c");

// No cache file written by the client comes near this size.
constexpr qint64 maxCacheFileSize = 16 * 1024 * 1024;

const QString analyticsCategory = QStringLiteral("Analytics");

// A negative side counts as 0, so a default-constructed QSize, which is -1 by -1, gives "0x0".
QString screenText(const QSize& size) {
    return QString::number(std::max(size.width(), 0)) + QLatin1Char('x') +
           QString::number(std::max(size.height(), 0));
}

// "6_1_0" from the kernel's "6.1.0-18-amd64".
QString osVersionText() {
    // value() gives an empty string past the end of the list and toInt() turns that into 0, so a
    // release of "6.1" still yields three numbers, "6_1_0".
    const QStringList parts = QSysInfo::kernelVersion().split(QLatin1Char('.'));
    QStringList numbers;
    for (int i = 0; i < 3; ++i) {
        QString part = parts.value(i);
        qsizetype digits = 0;
        // Only the leading digits of a part count: "0-18-amd64" keeps "0", and a part that starts
        // with a letter becomes 0.
        while (digits < part.size() && part.at(digits).isDigit())
            ++digits;
        numbers << QString::number(part.left(digits).toInt());
    }
    return numbers.join(QLatin1Char('_'));
}

// Accepts hex digits of either case grouped 8-4-4-4-12. A UUID in braces has 38 characters and
// fails. requestString() relies on this form before it cuts a visitor id out of the text.
bool isCanonicalUUID(const QString& text) {
    if (text.size() != 36)
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        // isxdigit() is defined only for unsigned char values and EOF, so a character outside
        // ASCII is passed as 0, which is no hex digit.
        if (hyphen ? c != QLatin1Char('-') : !isxdigit(c.unicode() < 128 ? int(c.unicode()) : 0))
            return false;
    }
    return true;
}

// Reads a whole number of seconds: 60 becomes 60000 ms. A missing or non-numeric entry, 0 and
// negative numbers give the fallback, so a timer is not set up with an empty interval from here.
std::chrono::milliseconds intervalFromInfo(const QString& key, std::chrono::milliseconds fallback) {
    QVariant value = ApplicationInfo::objectForInfoDictionaryKey(key);
    bool ok = false;
    qint64 seconds = value.toLongLong(&ok);
    return ok && seconds > 0 ? std::chrono::milliseconds(std::chrono::seconds(seconds)) : fallback;
}

struct CacheFile {
    QString path;
    QDateTime date;
};

// The files of the cache folder, oldest first (by creation date, then by name). A file without a
// creation date is dated by its last modification; one without either is left out.
std::vector<CacheFile> listCacheFiles(const QString& folder,
                                      const std::function<QDateTime(const QString&)>& creationDate) {
    std::vector<CacheFile> files;
    // Hidden files and subfolders are included, so whatever lies in the folder counts as a cache
    // file and may be trimmed. The folder must belong to the client alone.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFileInfo info(path);
        // The network thread deletes sent files while the queue lists the folder, so a path can
        // vanish between the iterator's step and this check.
        if (!info.exists()) {
            devlog::error(QStringLiteral("Unable to retrieve file attributes for '%1': %2")
                              .arg(path, QStringLiteral("not found")));
            continue;
        }
        QDateTime date = creationDate ? creationDate(path) : info.birthTime();
        if (!date.isValid())
            date = info.lastModified();
        if (!date.isValid()) {
            devlog::error(QStringLiteral("Unable to retrieve file creation date for '%1'").arg(path));
            continue;
        }
        files.push_back({path, date});
    }
    // The order matters to trimCache(), which stops at the first file young enough, and to the
    // sending, which puts the events into the request in this order. Equal dates fall back on the
    // path.
    std::stable_sort(files.begin(), files.end(), [](const CacheFile& a, const CacheFile& b) {
        return a.date != b.date ? a.date < b.date : a.path < b.path;
    });
    return files;
}

// A name that no other file gets, on any host: the time in milliseconds, strictly rising within
// the process, then a random UUID. File dates are too coarse to order files written moments
// apart; their names order them.
QString newCacheFileName() {
    static std::atomic<qint64> last{0};
    qint64 now = QDateTime::currentMSecsSinceEpoch();
    qint64 previous = last.load();
    // With 1000 stored and a clock at 1000 or set back to 990, the new value is 1001. When another
    // thread gets in between, the failed exchange reloads `previous`, and the maximum is taken
    // afresh.
    while (!last.compare_exchange_weak(previous, std::max(now, previous + 1))) {
    }
    // After the successful exchange `previous` still holds the value before it, so this repeats
    // the calculation and gives exactly the number that was stored.
    now = std::max(now, previous + 1);
    // The zero padding to 13 digits makes the text order of the names agree with the order of
    // their numbers.
    return QStringLiteral("%1-%2")
        .arg(now, 13, 10, QLatin1Char('0'))
        .arg(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
}

Expected<void> removeSentFile(const QString& path) {
    QFile file(path);
    // A file that is already gone counts as removed; an error is reported only when it is still
    // there afterwards.
    if (file.remove() || !file.exists())
        return {};
    devlog::error(QStringLiteral("Analytics cleanup error: %1").arg(file.errorString()));
    return fail(Error::cocoa(Error::fileWriteUnknown,
                             QStringLiteral("The analytics file “%1” could not be removed.").arg(path)));
}

} // namespace

NLFMatomoAnalytics::Configuration NLFMatomoAnalytics::Configuration::fromApplication() {
    Configuration config;
    const QUrl url(ApplicationInfo::objectForInfoDictionaryKey(ApplicationInfo::analyticsURLKey).toString());
    // An address of another scheme is not taken over. While the URL is empty emitCachedEvents()
    // sends nothing, and events go no further than the cache files.
    if (url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")))
        config.url = url;
    config.siteId =
        ApplicationInfo::objectForInfoDictionaryKey(ApplicationInfo::analyticsSiteIdKey).toLongLong();
    config.cacheInterval =
        intervalFromInfo(QStringLiteral("NLFAnalyticsCacheInterval"), config.cacheInterval);
    config.emitInterval = intervalFromInfo(QStringLiteral("NLFAnalyticsEmitInterval"), config.emitInterval);
    config.defaults = UserDefaults::standard();
    config.defaults->registerDefaults({{apiKeyDefaultsKey, defaultApiKey}});
    config.apiKey = config.defaults->stringForKey(apiKeyDefaultsKey);
    return config;
}

// Construction takes two steps because weak_from_this() yields an empty pointer until a shared_ptr
// owns the object. Called from the constructor, start() would give its timers handlers that never
// find the client.
std::shared_ptr<NLFMatomoAnalytics> NLFMatomoAnalytics::create(Configuration configuration) {
    auto client = std::make_shared<NLFMatomoAnalytics>(Token{}, std::move(configuration));
    client->start();
    return client;
}

NLFMatomoAnalytics::NLFMatomoAnalytics(Token, Configuration configuration)
    : m_config(std::move(configuration)), m_start(std::chrono::steady_clock::now()) {
    m_defaults = m_config.defaults ? m_config.defaults : UserDefaults::standard();
    m_transport = std::make_unique<AnalyticsTransport>(m_config.requestTimeout, m_config.resourceTimeout);
    // The key is looked up first so that an absent setting leaves the member's initial value in
    // place instead of whatever boolForKey() returns for a missing key.
    if (m_defaults->objectForKey(enabledKey).isValid())
        m_enabled = m_defaults->boolForKey(enabledKey);
    if (m_defaults->objectForKey(pausedKey).isValid())
        m_paused = m_defaults->boolForKey(pausedKey);
    m_apiKey = m_config.apiKey;

    MachineInfo machine;
    // The call with six strings fills %1 to %6 in one pass; the two numbers then take the lowest
    // markers left, %7 and %8. The shift by 20 divides by 1048576, so 8589934592 bytes appear as
    // 8192 MB.
    m_userAgent = QStringLiteral("%1/%2 (X11; %3 Linux %4; %5; %6; %7 MB; %8 cores)")
                      .arg(ApplicationInfo::bundleName(), ApplicationInfo::shortVersion(),
                           QSysInfo::currentCpuArchitecture(), osVersionText(), QLocale::system().name(),
                           screenText(screenSize()))
                      .arg(machine.physicalMemory() >> 20)
                      .arg(machine.logicalProcessorCount());
    m_queue = dispatch::Queue::serial(QStringLiteral("NLFMatomoAnalytics"));
}

// A request still running is aborted with the transport and its completion is not called, so its
// files stay in the cache folder.
NLFMatomoAnalytics::~NLFMatomoAnalytics() {
    QObject::disconnect(m_quitConnection);
    m_cacheTimer.reset();
    m_emitTimer.reset();
    m_transport.reset();
}

void NLFMatomoAnalytics::start() {
    // The handlers hold the client weakly: a strong reference would make the timers, which the
    // client owns, keep it alive for good. Each tick locks the pointer for its own duration and
    // does nothing once the client is gone.
    std::weak_ptr<NLFMatomoAnalytics> weakSelf = weak_from_this();
    // Converts to fractional seconds, so an interval of 1500 ms arrives as 1.5 and is not cut to
    // 1.
    auto seconds = [](std::chrono::milliseconds ms) { return std::chrono::duration<double>(ms).count(); };
    m_cacheTimer = CreateDispatchTimer(
        m_queue,
        [weakSelf] {
            if (auto self = weakSelf.lock())
                self->cacheTick();
        },
        seconds(m_config.cacheInterval));
    m_emitTimer = CreateDispatchTimer(
        m_queue,
        [weakSelf] {
            if (auto self = weakSelf.lock())
                self->emitTick();
        },
        seconds(m_config.emitInterval));

    if (m_config.observeQuit && QCoreApplication::instance()) {
        QCoreApplication* app = QCoreApplication::instance();
        // Having `app` as the context object makes the handler run in the application object's
        // thread. The connection is kept because both the destructor and
        // applicationWillTerminate() undo it.
        m_quitConnection = QObject::connect(app, &QCoreApplication::aboutToQuit, app, [weakSelf] {
            if (auto self = weakSelf.lock())
                self->applicationWillTerminate();
        });
    }
}

namespace {

struct ScreenSizeProvider {
    std::mutex mutex;
    std::function<QSize()> provider;
};

// Shared by all clients of the process and never deleted, so a client that outlives other static
// objects can still ask for the size.
ScreenSizeProvider& screenSizeProvider() {
    static ScreenSizeProvider* instance = new ScreenSizeProvider;
    return *instance;
}

} // namespace

// The user agent is put together once, in the constructor, so a provider set later does not alter
// it. Payloads and Identify events ask again each time and do pick it up.
void NLFMatomoAnalytics::setScreenSizeProvider(std::function<QSize()> provider) {
    ScreenSizeProvider& shared = screenSizeProvider();
    std::lock_guard lock(shared.mutex);
    shared.provider = std::move(provider);
}

// The configuration's own function takes precedence over the shared provider; with neither the
// size is 0 by 0. The provider is copied under the lock and called outside it, so that it may take
// its time or call setScreenSizeProvider() itself.
QSize NLFMatomoAnalytics::screenSize() const {
    if (m_config.screenSize)
        return m_config.screenSize();
    std::function<QSize()> provider;
    {
        ScreenSizeProvider& shared = screenSizeProvider();
        std::lock_guard lock(shared.mutex);
        provider = shared.provider;
    }
    return provider ? provider() : QSize(0, 0);
}

// Empty when no folder is configured and the standard one cannot be made. Writing, trimming and
// sending each check for that and do nothing.
QString NLFMatomoAnalytics::cacheFolder() const {
    return m_config.cacheFolder.isEmpty() ? cacheFolderURL().toLocalFile() : m_config.cacheFolder;
}

// --- recording -------------------------------------------------------------------------------

void NLFMatomoAnalytics::enqueue(NLFMatomoAnalyticsEvent event) {
    // Handing the append to the serial queue lets any thread record without a lock and keeps one
    // thread's events in their order. An event whose turn comes after the client has gone is
    // dropped.
    std::weak_ptr<NLFMatomoAnalytics> weakSelf = weak_from_this();
    m_queue->async([weakSelf, event = std::move(event)] {
        if (auto self = weakSelf.lock())
            self->m_events.append(event);
    });
}

void NLFMatomoAnalytics::track(const QString& category, const QString& action) {
    enqueue(NLFMatomoAnalyticsEvent(category, action));
}

void NLFMatomoAnalytics::track(const QString& category, const QString& action, const QString& name) {
    NLFMatomoAnalyticsEvent event(category, action);
    event.name = name;
    enqueue(std::move(event));
}

void NLFMatomoAnalytics::track(const QString& category, const QString& action, std::int64_t value) {
    NLFMatomoAnalyticsEvent event(category, action);
    // Presence is told by the QVariant's validity, not by its number, so a value of 0 is still
    // sent as a value; the overloads without one leave this member alone.
    event.value = QVariant(qint64(value));
    enqueue(std::move(event));
}

void NLFMatomoAnalytics::track(const QString& category, const QString& action, const QString& name,
                               std::int64_t value) {
    NLFMatomoAnalyticsEvent event(category, action);
    event.name = name;
    event.value = QVariant(qint64(value));
    enqueue(std::move(event));
}

void NLFMatomoAnalytics::identify(const QString& userId) {
    {
        // Set before the block is queued: the send in that block gives up when the user id is
        // empty.
        std::lock_guard lock(m_lock);
        m_userId = userId;
    }
    MachineInfo machine;
    NLFMatomoAnalyticsEvent event(analyticsCategory, QStringLiteral("Identify"));
    event.name = QStringLiteral("%1 %2; %3 CPU:%4 cores; RAM:%5 MB; RES:%6; OS:%7")
                     .arg(ApplicationInfo::bundleName(), ApplicationInfo::shortVersion(),
                          QSysInfo::currentCpuArchitecture())
                     .arg(machine.logicalProcessorCount())
                     .arg(machine.physicalMemory() >> 20)
                     .arg(screenText(screenSize()), QSysInfo::prettyProductName());
    std::weak_ptr<NLFMatomoAnalytics> weakSelf = weak_from_this();
    m_queue->async([weakSelf, event = std::move(event)] {
        auto self = weakSelf.lock();
        if (!self)
            return;
        self->m_events.append(event);
        // This sends files that were already waiting, perhaps for want of a user id. The Identify
        // event itself is only in memory at this point and goes into a file at a later flush.
        if (!self->apiKey().isEmpty())
            self->emitCachedEvents({});
    });
}

void NLFMatomoAnalytics::setEnabled(bool enabled) {
    // Setting the state it already has records no event and writes no setting.
    if (m_enabled.load() == enabled)
        return;
    std::weak_ptr<NLFMatomoAnalytics> weakSelf = weak_from_this();
    // Writes the change at once, without regard to m_enabled. Turning off thus still stores the
    // events up to and including "Off", which cacheTick() would no longer do; turning on stores
    // what collected in the meantime. It makes no difference whether the block runs before or
    // after the assignment below.
    m_queue->async([weakSelf, enabled] {
        auto self = weakSelf.lock();
        if (!self)
            return;
        self->m_events.append(NLFMatomoAnalyticsEvent(analyticsCategory, enabled ? QStringLiteral("On")
                                                                                 : QStringLiteral("Off")));
        self->flushEvents();
        self->emitCachedEvents({});
    });
    m_enabled = enabled;
    m_defaults->setBool(enabled, enabledKey);
}

// Takes effect at the next send: emitCachedEvents() reads the flag when it starts, so a request
// already under way continues, and files held back wait for the next tick after resuming.
void NLFMatomoAnalytics::setPaused(bool paused) {
    m_paused = paused;
    m_defaults->setBool(paused, pausedKey);
}

QString NLFMatomoAnalytics::userId() const {
    std::lock_guard lock(m_lock);
    return m_userId;
}

QString NLFMatomoAnalytics::apiKey() const {
    std::lock_guard lock(m_lock);
    return m_apiKey;
}

void NLFMatomoAnalytics::setApiKey(const QString& apiKey) {
    std::lock_guard lock(m_lock);
    m_apiKey = apiKey;
}

QList<NLFMatomoAnalyticsEvent> NLFMatomoAnalytics::pendingEvents() const {
    QList<NLFMatomoAnalyticsEvent> copy;
    // Waits its turn on the serial queue, so the copy includes the events that the calling thread
    // recorded before.
    m_queue->sync([&] { copy = m_events; });
    return copy;
}

// --- the cache -------------------------------------------------------------------------------

QUrl NLFMatomoAnalytics::cacheFolderURL() {
    const QString caches = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (caches.isEmpty() || !QDir().mkpath(caches)) {
        devlog::error(QStringLiteral("Analytics cache folder error 2: %1")
                          .arg(caches.isEmpty() ? QStringLiteral("no cache folder") : caches));
        // The empty URL becomes an empty path in cacheFolder(), the sign for "no cache" that the
        // other methods test.
        return {};
    }
    const QString folder = QDir(caches).filePath(QStringLiteral("Analytics"));
    if (!QDir().mkpath(folder)) {
        devlog::error(QStringLiteral("Analytics cache folder error 1: %1").arg(folder));
        return {};
    }
    return QUrl::fromLocalFile(folder);
}

// Writes the whole batch as one JSON array into a new file, the form emitCachedEvents() reads
// back. True means the file is in place; with false the caller still owns the events and can try
// again.
bool NLFMatomoAnalytics::cacheEvents(const QList<NLFMatomoAnalyticsEvent>& events, const QString& folder) {
    if (events.isEmpty() || folder.isEmpty())
        return false;
    if (!QDir().mkpath(folder)) {
        devlog::error(QStringLiteral("Analytics cache folder error 1: %1").arg(folder));
        return false;
    }
    QJsonArray array;
    for (const NLFMatomoAnalyticsEvent& event : events)
        array.append(event.dictionary());
    const QString path = QDir(folder).filePath(newCacheFileName());
    devlog::Signpost signpost(devlog::Subsystem::Nightloom, "NLFMatomoAnalytics", "cacheEvents");
    // QSaveFile writes to a temporary file and renames it in commit(). If a write fails, commit()
    // is not reached and no half-written array appears under the final name.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QJsonDocument(array).toJson(QJsonDocument::Compact)) < 0 || !file.commit()) {
        devlog::error(QStringLiteral("Error while creating analytics file '%1': %2")
                          .arg(QUrl::fromLocalFile(path).toString(), file.errorString()));
        return false;
    }
    return true;
}

bool NLFMatomoAnalytics::cacheEvents(const QList<NLFMatomoAnalyticsEvent>& events) const {
    if (events.isEmpty())
        return false;
    return cacheEvents(events, cacheFolder());
}

void NLFMatomoAnalytics::flushEvents() {
    // The events leave memory only once their file is committed; after a failure they stay and go
    // into the next attempt together with newer ones. With no events nothing is written, and the
    // trimming is skipped as well.
    if (cacheEvents(m_events)) {
        m_events.clear();
        trimCache();
    }
}

void NLFMatomoAnalytics::trimCache() {
    const QString folder = cacheFolder();
    if (folder.isEmpty())
        return;
    // Files of a send still running are left to it (the set read under the lock, see below).
    std::vector<CacheFile> files = listCacheFiles(folder, m_config.creationDate);
    {
        std::lock_guard lock(m_lock);
        // Files being sent are neither deleted here nor counted, so the folder can for a while
        // hold more than maxCacheFiles.
        std::erase_if(files, [&](const CacheFile& f) { return m_sending.contains(f.path); });
    }
    // Oldest first: the files past the age go, then the oldest beyond the count.
    const QDateTime oldest = QDateTime::currentDateTimeUtc().addSecs(-m_config.maxCacheFileAge.count());
    // A file that cannot be removed is logged and left for the next round.
    std::size_t first = 0;
    // The list is sorted by date, so the first file that is young enough ends the loop. `first`
    // moves on even when a removal fails, which keeps both loops finite.
    while (first < files.size() && files[first].date < oldest)
        (void)removeSentFile(files[first++].path);
    // A negative limit becomes 0 before the cast; cast directly it would turn into a huge unsigned
    // number and switch the limit off.
    const std::size_t limit = std::size_t(std::max(m_config.maxCacheFiles, 0));
    // With 5 files, one of them already removed for its age, and a limit of 3, 5 - 1 = 4 exceeds
    // 3, so one more goes and the loop ends at 5 - 2 = 3.
    while (files.size() - first > limit)
        (void)removeSentFile(files[first++].path);
}

void NLFMatomoAnalytics::cacheTick() {
    if (m_enabled.load())
        flushEvents();
}

void NLFMatomoAnalytics::emitTick() {
    if (m_enabled.load())
        emitCachedEvents({});
}

// --- sending ---------------------------------------------------------------------------------

QString NLFMatomoAnalytics::requestString(const NLFMatomoAnalyticsEvent& event, std::int64_t siteId,
                                          const QString& userId, const QSize& screenSize) {
    using foundation::urlEncodeQueryValue;
    // Builds one entry of Matomo's bulk request, a tracking query that starts with "?". rec=1 is
    // what makes the server record it, and apiv names the API version.
    QString query = QStringLiteral("?idsite=") + QString::number(siteId) + QStringLiteral("&rec=1&apiv=1");
    if (!userId.isEmpty()) {
        query += QStringLiteral("&uid=") + urlEncodeQueryValue(userId);
        // Matomo's _id takes exactly 16 hex digits. "123e4567-e89b-12d3-a456-426614174000" gives
        // "123E4567E89B12D3"; a user id of another form is sent as uid alone.
        if (isCanonicalUUID(userId))
            query += QStringLiteral("&_id=") + userId.toUpper().remove(QLatin1Char('-')).left(16);
    }
    // cdt tells the server which time to file the request under. Events can lie in cache files for
    // long, and without it they would count at their arrival.
    query += QStringLiteral("&cdt=") + QString::number(event.ts);
    query += QStringLiteral("&e_c=") + urlEncodeQueryValue(event.category);
    query += QStringLiteral("&e_a=") + urlEncodeQueryValue(event.action);
    query += QStringLiteral("&res=") + urlEncodeQueryValue(screenText(screenSize));
    if (event.name)
        query += QStringLiteral("&e_n=") + urlEncodeQueryValue(*event.name);
    if (event.value.isValid())
        query += QStringLiteral("&e_v=") + event.valueText();
    for (auto it = event.userInfo.begin(); it != event.userInfo.end(); ++it)
        query += QLatin1Char('&') + urlEncodeQueryValue(it.key()) + QLatin1Char('=') +
                 urlEncodeQueryValue(it.value());
    return query;
}

QByteArray NLFMatomoAnalytics::bulkPayload(const QList<NLFMatomoAnalyticsEvent>& events) const {
    // Read once for the batch, so its requests agree with each other. The values are those of the
    // moment of sending, also for events recorded before the user id was set.
    const QString user = userId();
    const QSize screen = screenSize();
    QJsonArray requests;
    for (const NLFMatomoAnalyticsEvent& event : events)
        requests.append(requestString(event, m_config.siteId, user, screen));
    // The members come out in key order, "requests" before "token_auth", without white space.
    QJsonObject body;
    body.insert(QLatin1String("requests"), requests);
    body.insert(QLatin1String("token_auth"), apiKey());
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// Returns true when a request was handed to the transport. With false the completion has already
// run, on the calling thread; with true it runs later on the network thread, or not at all if the
// transport is destroyed first. Runs on the queue, where m_transport is also taken away at quit.
bool NLFMatomoAnalytics::emitCachedEvents(Completion completion) {
    auto finish = [&completion](const std::optional<Error>& error) {
        if (completion)
            completion(error ? Expected<void>(fail(*error)) : Expected<void>());
    };
    // After the quit sequence the network thread is gone: the files wait for the next start.
    if (!m_transport || apiKey().isEmpty() || userId().isEmpty() || m_paused.load() || m_config.url.isEmpty()) {
        // A missing token, user id or URL and a pause are not failures: the completion gets
        // success, and the files stay for a later call.
        finish(std::nullopt);
        return false;
    }
    const QString folder = cacheFolder();
    if (folder.isEmpty()) {
        finish(std::nullopt);
        return false;
    }
    devlog::Signpost signpost(devlog::Subsystem::Nightloom, "NLFMatomoAnalytics", "emitCachedEvents");

    // Files of a send still running are left to it. The set is read under the lock, not copied
    // out: a copy shares its data with the set, and when the network thread removes a path after
    // this side let go of the copy, Qt changes the data in place on a check (is it still shared?)
    // that is not ordered after our last read of it.
    std::vector<CacheFile> files = listCacheFiles(folder, m_config.creationDate);
    {
        std::lock_guard lock(m_lock);
        std::erase_if(files, [&](const CacheFile& f) { return m_sending.contains(f.path); });
    }

    QList<NLFMatomoAnalyticsEvent> events;
    std::optional<Error> lastError;
    for (const CacheFile& cacheFile : files) {
        const QString url = QUrl::fromLocalFile(cacheFile.path).toString();
        QFile file(cacheFile.path);
        if (!file.open(QIODevice::ReadOnly) || file.size() > maxCacheFileSize) {
            // An open file can only have got here by its size; otherwise opening it failed and
            // errorString() holds the reason.
            const QString why = file.isOpen() ? QStringLiteral("The file is too large.") : file.errorString();
            devlog::error(QStringLiteral("Error while reading analytics cache URL '%1': %2").arg(url, why));
            lastError =
                Error::cocoa(Error::fileReadUnknown, QStringLiteral("“%1” could not be read.").arg(url));
            // One bad file does not hold up the others. Its error is logged here, and it reaches
            // the completion only when no event at all could be read.
            continue;
        }
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(file.read(maxCacheFileSize), &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isArray()) {
            const QString why =
                parseError.error != QJsonParseError::NoError
                    ? QStringLiteral("%1 at offset %2").arg(parseError.errorString()).arg(parseError.offset)
                    : QStringLiteral("not a list of events");
            devlog::error(QStringLiteral("Error while creating analytics JSON '%1': %2").arg(url, why));
            lastError = Error::cocoa(Error::fileReadCorruptFile, QStringLiteral("“%1” is damaged.").arg(url));
            continue;
        }
        const QJsonArray array = document.array();
        for (const QJsonValue& entry : array)
            if (entry.isObject())
                events.append(NLFMatomoAnalyticsEvent::fromDictionary(entry.toObject()));
    }
    if (events.isEmpty()) {
        finish(lastError);
        return false;
    }

    QStringList paths;
    for (const CacheFile& f : files)
        paths << f.path;
    {
        // Marked before the request is posted, because the completion can run on the network
        // thread at once; marking afterwards could leave the paths in the set for good. A tick
        // that comes during the send skips these files and so does not send their events twice.
        std::lock_guard lock(m_lock);
        for (const QString& path : std::as_const(paths))
            m_sending.insert(path);
    }
    const AnalyticsTransport::Headers headers = {
        {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
        {"User-Agent", m_userAgent.toUtf8()},
    };
    // The completion runs on the network thread and must not keep the client alive there.
    std::weak_ptr<NLFMatomoAnalytics> weakSelf = weak_from_this();
    // From here on the completion belongs to the transport's callback, so `finish`, which refers
    // to the moved-from parameter, must not be used any more.
    m_transport->post(
        m_config.url, headers, bulkPayload(events),
        [weakSelf, paths, completion = std::move(completion)](const AnalyticsTransport::Result& result) {
            Expected<void> outcome;
            if (result.transportError) {
                devlog::error(QStringLiteral("Analytics emit error: %1").arg(result.errorText));
                outcome = fail(result.timedOut ? Error::url(Error::timedOut, result.errorText)
                                               : Error::url(Error::cannotConnectToHost, result.errorText));
            } else if (result.httpStatus < 200 || result.httpStatus > 299) {
                // Anything outside 200 to 299 counts as undelivered, a 302 or a 500 for example.
                // The files are kept and their events are sent again in a later round.
                const QString text =
                    QStringLiteral("The analytics server answered with status %1.").arg(result.httpStatus);
                devlog::error(QStringLiteral("Analytics emit error: %1").arg(text));
                outcome = fail(Error::url(Error::badServerResponse, text));
            } else {
                // Delivered: the sent files go, oldest first.
                for (const QString& path : paths)
                    if (auto removed = removeSentFile(path); !removed)
                        outcome = fail(removed.error());
            }
            // Released after success and failure alike, and only after the deletion: in the other
            // order a send that started in between could pick up files already delivered.
            if (auto self = weakSelf.lock()) {
                std::lock_guard lock(self->m_lock);
                for (const QString& path : paths)
                    self->m_sending.remove(path);
            }
            // Called last, so that whoever waits for it finds the files dealt with and their paths
            // released.
            if (completion)
                completion(std::move(outcome));
        });
    return true;
}

// --- quitting --------------------------------------------------------------------------------

void NLFMatomoAnalytics::applicationWillTerminate(std::chrono::milliseconds wait) {
    // The timers go first, so that no new tick starts a send of its own beside the final one
    // below.
    m_cacheTimer.reset();
    m_emitTimer.reset();
    // The steady clock makes the duration independent of changes to the system time. It is rounded
    // to whole milliseconds: 1234.6 becomes 1235.
    const double milliseconds = std::round(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start).count());
    // Shared with the queued block and the completion, since the wait can run out while either is
    // still pending; a semaphore on the stack would then be signalled after its end.
    auto done = std::make_shared<dispatch::Semaphore>(0);
    std::weak_ptr<NLFMatomoAnalytics> weakSelf = weak_from_this();
    m_queue->async([weakSelf, done, milliseconds] {
        auto self = weakSelf.lock();
        if (!self) {
            done->signal();
            return;
        }
        NLFMatomoAnalyticsEvent event(analyticsCategory, QStringLiteral("Duration"));
        event.value = QVariant(milliseconds);
        self->m_events.append(event);
        // While recording is off nothing is written or sent, so the waiting thread is let go at
        // once.
        if (!self->enabled()) {
            done->signal();
            return;
        }
        self->flushEvents();
        // The completion also runs when there is nothing to send, so quitting takes the full
        // `wait` only when the queue or the server is slow.
        self->emitCachedEvents([done](const Expected<void>&) { done->signal(); });
    });
    done->wait(wait);
    // Keeps aboutToQuit from running this sequence again after a direct call, which would record a
    // second Duration event. The transport is then dropped on the queue, behind a send that may
    // still be starting there; later calls of emitCachedEvents() find it null.
    QObject::disconnect(m_quitConnection);
    // The network thread may not outlive the application: a send still in flight is abandoned
    // (its files stay cached for the next start), and later events are only kept.
    m_queue->sync([this] { m_transport.reset(); });
}

} // namespace nl
