#include "astrometry/remote/NLWRemoteAstrometryService.h"
#include "astrometry/remote/RemoteAPIKeyStore.h"
#include "platform/DeveloperLog.h"
#include "platform/UserDefaults.h"
#include "support/EventLoop.h"
#include "support/LoopbackHTTPServer.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace nl;
using namespace std::chrono_literals;
using test::LoopbackHTTPServer;
using Service = NLWRemoteAstrometryService;

namespace {

QString card(const QString& text) {
    return text.leftJustified(80, QLatin1Char(' '), true);
}

// A plain gnomonic solution centred on (ra, dec).
QString solutionHeader(double ra, double dec) {
    QString header;
    for (const QString& line :
         {QStringLiteral("SIMPLE  =                    T"), QStringLiteral("NAXIS   =                    2"),
          QStringLiteral("CTYPE1  = 'RA---TAN'"), QStringLiteral("CTYPE2  = 'DEC--TAN'"),
          QStringLiteral("CRVAL1  = %1").arg(ra, 0, 'f', 6),
          QStringLiteral("CRVAL2  = %1").arg(dec, 0, 'f', 6), QStringLiteral("CRPIX1  = 100.0"),
          QStringLiteral("CRPIX2  = 100.0"), QStringLiteral("CD1_1   = -0.001"),
          QStringLiteral("CD1_2   = 0.0"), QStringLiteral("CD2_1   = 0.0"), QStringLiteral("CD2_2   = 0.001"),
          QStringLiteral("END")})
        header += card(line);
    return header;
}

LoopbackHTTPServer::Reply json(const QByteArray& body, std::chrono::milliseconds delay = 0ms) {
    LoopbackHTTPServer::Reply reply;
    reply.body = body;
    reply.contentType = "application/json";
    reply.delay = delay;
    return reply;
}

// A scripted emulation of the service's API under "/api/" on loopback.
struct FakeAPI {
    std::function<LoopbackHTTPServer::Reply(const QString& path, const LoopbackHTTPServer::Request&)> script;
    std::mutex mutex;
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};
    LoopbackHTTPServer server{[this](const LoopbackHTTPServer::Request& request) {
        std::function<LoopbackHTTPServer::Reply(const QString&, const LoopbackHTTPServer::Request&)> current;
        {
            std::lock_guard lock(mutex);
            current = script;
        }
        return current ? current(QString::fromUtf8(request.path), request) : json("{}");
    }};

    void setScript(decltype(script) s) {
        std::lock_guard lock(mutex);
        script = std::move(s);
    }
    Service::Configuration configuration(std::chrono::milliseconds interval = 30ms) const {
        return {server.url(QStringLiteral("/api/")), interval};
    }
    int count(const QString& prefix) const {
        int n = 0;
        for (const auto& request : server.requests())
            n += QString::fromUtf8(request.path).startsWith(prefix) ? 1 : 0;
        return n;
    }
};

// Whether an answer is final: a status poll answers "not yet" with no job or an unfinished job.
template <typename T>
bool isFinal(const T&) {
    return true;
}
bool isFinal(const std::optional<qint64>& jobId) {
    return jobId.has_value();
}
bool isFinal(bool finished) {
    return finished;
}

template <typename T>
struct Outcome {
    std::mutex mutex;
    int calls = 0;
    int status = -1; // 0 an answer, 1 not yet, 2 an error
    T result{};
    std::optional<Error> error;

    Service::Handler<T> handler() {
        return [this](Expected<T> answer) {
            std::lock_guard lock(mutex);
            ++calls;
            if (answer) {
                status = isFinal(*answer) ? 0 : 1;
                result = std::move(*answer);
                error.reset();
            } else {
                status = 2;
                error = answer.error();
            }
        };
    }
    bool wait(std::chrono::milliseconds timeout = 10s) {
        return test::spinUntil(
            [this] {
                std::lock_guard lock(mutex);
                return calls > 0;
            },
            timeout);
    }
    long code() {
        std::lock_guard lock(mutex);
        return error ? error->code() : 0;
    }
};

// One table of every reply check: the step, the reply and what the handler gets.
TEST(NLWRemoteAstrometryService, ReplyChecksAndErrorCodes) {
    FakeAPI api;
    ASSERT_TRUE(api.server.isListening());
    Service service(api.configuration());
    struct Case {
        const char* step;
        QByteArray reply;
        int status;
        long code;
        qint64 id = -1;
    };
    const std::vector<Case> cases = {
        {"login", R"({"status":"success","session":"s3ss"})", 0, 0},
        {"login", R"({"status":"success","session":""})", 2, -1013},
        {"login", R"({"status":"error","errormessage":"bad apikey"})", 2, -1013},
        {"login", "<html>busy</html>", 2, -1011},
        {"login", "[1,2]", 2, -1011},
        {"upload", R"({"status":"success","subid":12})", 0, 0, 12},
        {"upload", R"({"status":"success","subid":null})", 2, -1013},
        {"upload", R"({"status":"error","subid":3})", 2, -1013},
        {"upload", R"({"status":"success","subid":"12/../../admin"})", 2, -1011},
        {"upload", R"({"status":"success","subid":1.5})", 2, -1011},
        {"upload", R"({"status":"success","subid":-4})", 2, -1011},
        {"upload", R"({"status":"success","subid":1e300})", 2, -1011},
        {"upload", R"({"status":"success","subid":9007199254740992})", 0, 0, 9007199254740992},
        {"upload", "not json", 2, -1011},
        {"submission", R"({"jobs":[77],"job_calibrations":[],"processing_finished":"2024-01-01"})", 0, 0, 77},
        {"submission", R"({"jobs":[null],"job_calibrations":[],"processing_finished":"2024-01-01"})", 1, 0},
        {"submission", R"({"jobs":[],"job_calibrations":[],"processing_finished":"2024-01-01"})", 1, 0},
        {"submission", R"({"jobs":[77],"job_calibrations":[],"processing_finished":"None"})", 1, 0},
        {"submission", R"({"jobs":[77],"job_calibrations":[]})", 1, 0},
        {"submission", R"({"jobs":[77],"processing_finished":"2024-01-01"})", 2, -1013},
        {"submission", R"({"jobs":["7;x"],"job_calibrations":[],"processing_finished":"1"})", 2, -1011},
        {"submission", "[]", 2, -1011},
        {"job", R"({"status":"solving"})", 1, 0},
        {"job", R"({"status":"processing"})", 1, 0},
        {"job", R"({"status":"success"})", 0, 0},
        {"job", R"({"status":"failure"})", 2, -1013},
        {"job", "{", 2, -1011},
        {"wcs", solutionHeader(10, 20).toUtf8(), 0, 0},
        {"wcs", "<html>gone</html>", 2, -1011},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.step) + ": " + c.reply.toStdString());
        api.setScript([&](const QString&, const LoopbackHTTPServer::Request&) { return json(c.reply); });
        const QString step = QLatin1String(c.step);
        int status = -1;
        long code = 0;
        qint64 id = -1;
        QString description;
        if (step == "login") {
            Outcome<QString> outcome;
            service.login(QStringLiteral("key"), outcome.handler());
            ASSERT_TRUE(outcome.wait());
            status = outcome.status, code = outcome.code();
            if (status == 0) {
                EXPECT_EQ(outcome.result, "s3ss");
            }
            if (c.reply.contains("bad apikey")) {
                EXPECT_EQ(outcome.error->localizedDescription(), "The service responded with “bad apikey”.");
                EXPECT_EQ(outcome.error->localizedRecoverySuggestion(),
                          "Please ensure you have the correct API key set up in the Accounts preferences.");
            }
        } else if (step == "upload") {
            Outcome<qint64> outcome;
            service.upload(QStringLiteral("s"), "data", {}, outcome.handler());
            ASSERT_TRUE(outcome.wait());
            status = outcome.status, code = outcome.code(), id = outcome.result;
        } else if (step == "submission") {
            Outcome<std::optional<qint64>> outcome;
            service.statusSubmission(12, outcome.handler());
            ASSERT_TRUE(outcome.wait());
            status = outcome.status, code = outcome.code(), id = outcome.result.value_or(-1);
        } else if (step == "job") {
            Outcome<bool> outcome;
            service.statusJob(77, outcome.handler());
            ASSERT_TRUE(outcome.wait());
            status = outcome.status, code = outcome.code();
        } else {
            Outcome<QString> outcome;
            service.wcsJob(77, outcome.handler());
            ASSERT_TRUE(outcome.wait());
            status = outcome.status, code = outcome.code();
            if (code == -1011)
                description = outcome.error->localizedDescription();
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(code, c.code);
        if (c.id >= 0) {
            EXPECT_EQ(id, c.id);
        }
        if (!description.isEmpty()) {
            EXPECT_EQ(description, "The service is temporarily unavailable. Please try again later.");
        }
    }
    QStringList paths;
    for (const auto& request : api.server.requests())
        paths.append(QString::fromUtf8(request.method + ' ' + request.path));
    EXPECT_TRUE(paths.contains("POST /api/login"));
    EXPECT_TRUE(paths.contains("POST /api/upload"));
    EXPECT_TRUE(paths.contains("GET /api/submissions/12"));
    EXPECT_TRUE(paths.contains("GET /api/jobs/77"));
    EXPECT_TRUE(paths.contains("GET /wcs_file/77"));
}

TEST(NLWRemoteAstrometryService, TheKeyTravelsAsAJSONValueWhateverItHolds) {
    FakeAPI api;
    Service service(api.configuration());
    const QString key = QStringLiteral(R"(ab"c\d","apikey":"other & = + ü)");
    api.setScript([](const QString&, const LoopbackHTTPServer::Request&) {
        return json(R"({"status":"error","errormessage":"no"})");
    });
    devlog::ScopedCapture capture;
    Outcome<QString> outcome;
    service.login(key, outcome.handler());
    ASSERT_TRUE(outcome.wait());
    const auto requests = api.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
    const QByteArray body = requests[0].body;
    ASSERT_TRUE(body.startsWith("request-json="));
    const QByteArray value = QByteArray::fromPercentEncoding(body.mid(13));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(value, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << value.toStdString();
    EXPECT_EQ(document.object().keys(), QStringList{"apikey"});
    EXPECT_EQ(document.object().value("apikey").toString(), key);
    for (const QString& line : capture.messages())
        EXPECT_FALSE(line.contains("ab\"c")) << line.toStdString();
}

TEST(NLWRemoteAstrometryService, TheAPIAddressIsASettingWithThePublicServiceAsDefault) {
    ScopedStandardUserDefaults settings;
    EXPECT_EQ(Service::configuredAPIURL(), QUrl(QStringLiteral("https://nova.astrometry.net/api")));
    EXPECT_FALSE(Service::unusableAPIURLError(Service::configuredAPIURL()));

    // A service made without an address reads the setting at each request.
    FakeAPI api;
    api.setScript([](const QString&, const LoopbackHTTPServer::Request&) {
        return json(R"({"status":"success","session":"s1"})");
    });
    Service service;
    settings.defaults()->setString(api.server.url(QStringLiteral("/api/")).toString(),
                                   Service::apiURLSettingsKey);
    Outcome<QString> login;
    service.login(QStringLiteral("key"), login.handler());
    ASSERT_TRUE(login.wait());
    EXPECT_EQ(login.result, "s1");
    EXPECT_EQ(api.count(QStringLiteral("/api/login")), 1);

    // An address that cannot be used fails the login with one message naming the setting.
    const struct {
        const char* value;
        const char* message;
    } cases[] = {
        {"", "Remote solving is off: the setting NLWRemoteAstrometryURL is empty."},
        {"http://solver.example.org/api",
         "The setting NLWRemoteAstrometryURL holds “http://solver.example.org/api”, which is not an https "
         "address (or http to this computer)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        settings.defaults()->setString(QString::fromUtf8(c.value), Service::apiURLSettingsKey);
        Outcome<QString> refused;
        service.login(QStringLiteral("key"), refused.handler());
        ASSERT_TRUE(refused.wait());
        ASSERT_TRUE(refused.error);
        EXPECT_EQ(refused.error->localizedDescription(), QString::fromUtf8(c.message));
    }
    EXPECT_EQ(api.count(QStringLiteral("/api/login")), 1);
}

// The login and upload bodies carry the key and the session key: a redirect to another server
// (another loopback port) ends the request before anything reaches it.
TEST(NLWRemoteAstrometryService, KeysNeverFollowARedirectToAnotherServer) {
    LoopbackHTTPServer elsewhere([](const LoopbackHTTPServer::Request&) { return json("{}"); });
    FakeAPI api;
    api.setScript([&](const QString& path, const LoopbackHTTPServer::Request&) {
        LoopbackHTTPServer::Reply reply;
        reply.status = 307;
        reply.headers = {{"Location", elsewhere.url(path).toEncoded()}};
        return reply;
    });
    Service service(api.configuration());
    Outcome<QString> login;
    service.login(QStringLiteral("secret-key"), login.handler());
    ASSERT_TRUE(login.wait());
    EXPECT_EQ(login.code(), Error::badServerResponse);
    Outcome<qint64> upload;
    service.upload(QStringLiteral("secret-session"), QByteArray("image"), {}, upload.handler());
    ASSERT_TRUE(upload.wait());
    EXPECT_EQ(upload.code(), Error::badServerResponse);
    EXPECT_EQ(api.count("/api/"), 2);
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(NLWRemoteAstrometryService, UploadBodyNamesOptionsAndFile) {
    // File names.
    struct Name {
        QVariant option;
        const char* sent;
    };
    for (const Name& n : std::vector<Name>{{QVariant(), "nightloom_data"},
                                           {QStringLiteral("M 31 (L).fits"), "M31L.fits"},
                                           {QStringLiteral(" (%) "), "nightloom_data"},
                                           {QStringLiteral("a\"b\r\n.fit"), "ab.fit"}}) {
        QVariantMap options;
        if (n.option.isValid())
            options.insert("filename", n.option);
        EXPECT_EQ(Service::uploadFileName(options), QLatin1String(n.sent));
    }

    // Options: copied under their field names; the scale brings its units and type.
    auto fields = [](const QVariantMap& options) {
        auto json = Service::uploadJSON(QStringLiteral("sess"), options);
        EXPECT_TRUE(json);
        return QJsonDocument::fromJson(*json).object();
    };
    const QJsonObject plain =
        fields({{"imageWidth", 440}, {"imageHeight", 300}, {"maxPollCount", 3}, {"filename", "x"}});
    EXPECT_EQ(plain.keys(),
              (QStringList{"crpix_center", "image_height", "image_width", "publicly_visible", "session"}));
    EXPECT_EQ(plain.value("image_width").toInt(), 440);
    EXPECT_EQ(plain.value("publicly_visible").toString(), "n");
    const QJsonObject scaled =
        fields({{"scale", 7.0}, {"scaleError", 10}, {"centerRA", 50.7}, {"centerDec", -37.2}, {"radius", 2}});
    EXPECT_EQ(scaled.value("scale_est").toDouble(), 7.0);
    EXPECT_EQ(scaled.value("scale_units").toString(), "arcsecperpix");
    EXPECT_EQ(scaled.value("scale_type").toString(), "ev");
    EXPECT_EQ(scaled.value("center_dec").toDouble(), -37.2);
    EXPECT_FALSE(Service::uploadJSON("s", {{"scale", std::nan("")}}));
    // The hint's right ascension goes out in [0, 360).
    for (const auto& [hint, sent] : std::vector<std::pair<QVariant, double>>{
             {-0.3, 359.7}, {725.5, 5.5}, {360.0, 0.0}, {-10, 350.0}, {50.7, 50.7}}) {
        EXPECT_NEAR(fields({{"centerRA", hint}}).value("center_ra").toDouble(), sent, 1e-12)
            << hint.toString().toStdString();
    }

    // The boundary is fresh for each body and occurs in none of its parts, even when the data
    // holds a fixed boundary's text.
    const QByteArray data = "SIMPLE\r\n--__X_NIGHTLOOM_BOUNDARY__\r\nContent-Disposition: evil\r\n\r\n"
                            "--__X_NIGHTLOOM_BOUNDARY__--";
    QByteArray first, second;
    const QByteArray body = Service::multipartBody("{}", "f.fits", data, &first);
    Service::multipartBody("{}", "f.fits", data, &second);
    EXPECT_NE(first, second);
    EXPECT_FALSE(data.contains(first));
    const QList<QByteArray> parts = body.split('\n'); // count delimiter lines
    int delimiters = 0;
    for (const QByteArray& line : parts)
        delimiters += line.startsWith("--" + first) ? 1 : 0;
    EXPECT_EQ(delimiters, 3);
    EXPECT_TRUE(body.endsWith("--" + first + "--"));
    const QByteArray fileHead = "filename=\"f.fits\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    const qsizetype start = body.indexOf(fileHead) + fileHead.size();
    EXPECT_EQ(body.mid(start, data.size()), data);
    EXPECT_EQ(body.mid(start + data.size()), "\r\n--" + first + "--");
}

// A full solve against the emulation. `submissionWaits` and `jobWaits` "not yet" answers come
// before each stage is done.
struct Script {
    int submissionWaits = 0;
    int jobWaits = 0;
    std::chrono::milliseconds submissionDelay{0};
    std::chrono::milliseconds uploadDelay{0};
    std::chrono::milliseconds headerDelay{0};
    QString header = solutionHeader(50.0, -37.0);
    std::atomic<int> submissions{0};
    std::atomic<int> jobs{0};
};

void install(FakeAPI& api, Script& script, qint64 subid = 5, qint64 jobid = 9) {
    api.setScript([&script, &api, subid, jobid](const QString& path, const LoopbackHTTPServer::Request&) {
        if (path == "/api/upload")
            return json(QStringLiteral(R"({"status":"success","subid":%1})").arg(subid).toUtf8(),
                        script.uploadDelay);
        if (path == QStringLiteral("/api/submissions/%1").arg(subid)) {
            const int n = ++script.submissions;
            const int now = ++api.inFlight;
            int seen = api.maxInFlight;
            while (now > seen && !api.maxInFlight.compare_exchange_weak(seen, now)) {
            }
            --api.inFlight; // the reply itself is what is slow: count concurrent requests
            if (n <= script.submissionWaits)
                return json(R"({"jobs":[],"job_calibrations":[]})", script.submissionDelay);
            return json(
                QStringLiteral(R"({"jobs":[%1],"job_calibrations":[[1,2]],"processing_finished":"1"})")
                    .arg(jobid)
                    .toUtf8(),
                script.submissionDelay);
        }
        if (path == QStringLiteral("/api/jobs/%1").arg(jobid)) {
            const int n = ++script.jobs;
            return json(n <= script.jobWaits ? R"({"status":"solving"})" : R"({"status":"success"})");
        }
        if (path == QStringLiteral("/wcs_file/%1").arg(jobid)) {
            LoopbackHTTPServer::Reply reply;
            reply.body = script.header.toUtf8();
            reply.delay = script.headerDelay;
            return reply;
        }
        LoopbackHTTPServer::Reply missing;
        missing.status = 404;
        return missing;
    });
}

TEST(NLWRemoteAstrometryService, SolveEndsWithTheSolutionAndLogsNoSecret) {
    FakeAPI api;
    Script script;
    script.submissionWaits = 2;
    script.jobWaits = 2;
    install(api, script);
    devlog::ScopedCapture capture;
    auto service = std::make_unique<Service>(api.configuration());
    Outcome<std::shared_ptr<const WCS>> outcome;
    auto task = service->solve(QStringLiteral("SESSION-SECRET"), "SIMPLE fits bytes",
                               {{"maxPollCount", 10}, {"filename", "M 31 (L).fits"}}, outcome.handler());
    EXPECT_TRUE(service->hasActiveTasks());
    EXPECT_EQ(task->progress()->totalUnitCount(), 12);
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.status, 0);
    ASSERT_NE(outcome.result, nullptr);
    const auto centre = outcome.result->pixelToWorld({99, 99});
    ASSERT_TRUE(centre);
    EXPECT_NEAR(centre->x, 50.0, 1e-9);
    EXPECT_NEAR(centre->y, -37.0, 1e-9);
    EXPECT_EQ(task->progress()->completedUnitCount(), 12);
    EXPECT_FALSE(service->hasActiveTasks());
    EXPECT_EQ(script.submissions, 3);
    EXPECT_EQ(script.jobs, 3);
    const auto upload = api.server.requests().front();
    EXPECT_TRUE(upload.body.contains("filename=\"M31L.fits\""));
    EXPECT_TRUE(upload.header("Content-Type").startsWith("multipart/form-data; charset=utf-8; boundary="));

    // A refused submission logs the reply, without the session key it carries.
    api.setScript([](const QString&, const LoopbackHTTPServer::Request&) {
        return json(R"({"status":"error","session":"SESSION-SECRET"})");
    });
    Outcome<std::shared_ptr<const WCS>> refused;
    service->solve(QStringLiteral("SESSION-SECRET"), "x", {}, refused.handler());
    ASSERT_TRUE(refused.wait());
    EXPECT_EQ(refused.code(), Error::cannotLoadFromNetwork);
    EXPECT_TRUE(capture.contains("Upload failed: {\"session\":\"<redacted>\",\"status\":\"error\"}"));
    for (const QString& line : capture.messages()) {
        EXPECT_FALSE(line.contains("SESSION-SECRET")) << line.toStdString();
        EXPECT_FALSE(line.contains("fits bytes")) << line.toStdString();
    }
}

TEST(NLWRemoteAstrometryService, GivesUpAfterMaxPollCountNotYetAnswersOfBothStages) {
    struct Case {
        quint64 maxPollCount;
        int submissionWaits;
        const char* text;
    };
    for (const Case& c : std::vector<Case>{{30, 1000, "No solution found after 5 minutes."},
                                           {12, 4, "No solution found after 2 minutes."},
                                           {5, 2, "No solution found after 0 minutes."}}) {
        SCOPED_TRACE(c.maxPollCount);
        FakeAPI api;
        Script script;
        script.submissionWaits = c.submissionWaits;
        script.jobWaits = 1000;
        install(api, script);
        Service service(api.configuration(10ms));
        Outcome<std::shared_ptr<const WCS>> outcome;
        service.solve("s", "d", {{"maxPollCount", c.maxPollCount}}, outcome.handler());
        ASSERT_TRUE(outcome.wait(20s));
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.code(), Error::timedOut);
        EXPECT_EQ(outcome.error->localizedDescription(), QLatin1String(c.text));
        const int notYet = std::min<int>(script.submissions, c.submissionWaits) +
                           std::max<int>(0, int(script.jobs)); // every job answer was "not yet"
        EXPECT_EQ(notYet, int(c.maxPollCount));
        EXPECT_FALSE(service.hasActiveTasks());
    }
}

TEST(NLWRemoteAstrometryService, CancellingEndsEachStageWithTheCancellationError) {
    enum Stage { Uploading, Submission, Job, Header };
    for (Stage stage : {Uploading, Submission, Job, Header}) {
        SCOPED_TRACE(int(stage));
        FakeAPI api;
        Script script;
        script.uploadDelay = stage == Uploading ? 300ms : 0ms;
        script.submissionWaits = stage == Submission ? 1000 : 0;
        script.jobWaits = stage == Job ? 1000 : 0;
        script.headerDelay = stage == Header ? 300ms : 0ms;
        install(api, script);
        Service service(api.configuration(20ms));
        Outcome<std::shared_ptr<const WCS>> outcome;
        auto task = service.solve("s", "d", {{"maxPollCount", 1000}}, outcome.handler());
        const QString trigger = stage == Uploading    ? "/api/upload"
                                : stage == Submission ? "/api/submissions"
                                : stage == Job        ? "/api/jobs"
                                                      : "/wcs_file";
        ASSERT_TRUE(test::spinUntil([&] { return api.count(trigger) > 0; }));
        service.cancelTasks();
        ASSERT_TRUE(outcome.wait());
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.code(), Error::userCancelled);
        EXPECT_TRUE(outcome.error->isCancelled());
        EXPECT_EQ(outcome.error->localizedDescription(), "Cancelled by user.");
        EXPECT_FALSE(service.hasActiveTasks());
    }

    // A single request cut off by a reset ends with the same error (the JSON requests and the
    // header download take different paths).
    for (const bool header : {false, true}) {
        SCOPED_TRACE(header ? "header" : "upload");
        FakeAPI api;
        Script script;
        script.uploadDelay = 2s;
        script.headerDelay = 2s;
        install(api, script);
        Service service(api.configuration(20ms));
        Outcome<qint64> uploaded;
        Outcome<QString> downloaded;
        if (header)
            service.wcsJob(9, downloaded.handler());
        else
            service.upload(QStringLiteral("s"), "data", {}, uploaded.handler());
        ASSERT_TRUE(test::spinUntil([&] { return api.server.requests().size() == 1; }));
        service.reset();
        ASSERT_TRUE(header ? downloaded.wait() : uploaded.wait());
        const std::optional<Error> error = header ? downloaded.error : uploaded.error;
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->isCancelled()) << error->debugDescription().toStdString();
        EXPECT_EQ(error->localizedDescription(), "Cancelled by user.");
    }
}

TEST(NLWRemoteAstrometryService, TwoSolvesAtOnceEachFinishWithTheirOwnResult) {
    FakeAPI api;
    std::atomic<int> uploads{0};
    std::atomic<int> polls9{0};
    api.setScript([&](const QString& path, const LoopbackHTTPServer::Request&) {
        if (path == "/api/upload")
            return json(++uploads == 1 ? R"({"status":"success","subid":1})"
                                       : R"({"status":"success","subid":2})");
        if (path == "/api/submissions/1")
            return json(R"({"jobs":[8],"job_calibrations":[],"processing_finished":"1"})");
        if (path == "/api/submissions/2")
            return json(R"({"jobs":[9],"job_calibrations":[],"processing_finished":"1"})");
        if (path == "/api/jobs/8")
            return json(R"({"status":"failure"})");
        if (path == "/api/jobs/9")
            return json(++polls9 < 4 ? R"({"status":"solving"})" : R"({"status":"success"})");
        LoopbackHTTPServer::Reply reply;
        reply.body = solutionHeader(path.endsWith("9") ? 120.0 : 0.5, 10.0).toUtf8();
        return reply;
    });
    Service service(api.configuration(20ms));
    Outcome<std::shared_ptr<const WCS>> failing, solving;
    service.solve("s", "a", {}, failing.handler());
    ASSERT_TRUE(test::spinUntil([&] { return uploads == 1; }));
    service.solve("s", "b", {}, solving.handler());
    ASSERT_TRUE(failing.wait());
    ASSERT_TRUE(solving.wait());
    EXPECT_EQ(failing.status, 2);
    EXPECT_EQ(failing.code(), Error::cannotLoadFromNetwork);
    EXPECT_EQ(solving.status, 0);
    ASSERT_NE(solving.result, nullptr);
    EXPECT_NEAR(solving.result->pixelToWorld({99, 99})->x, 120.0, 1e-9);
    EXPECT_EQ(failing.calls, 1);
    EXPECT_EQ(solving.calls, 1);
}

// A solution whose reference right ascension lies outside [0, 360) gave every position on its
// side (a reference of −0.15 made the whole field negative): the solve folds it, and the field's
// positions all lie in [0, 360) and where the solution puts them.
TEST(NLWRemoteAstrometryService, SolutionsGivePositionsInTheRangeOfRightAscensions) {
    FakeAPI api;
    for (const auto& [reference, folded] :
         {std::pair{-0.15, 359.85}, {-360.15, 359.85}, {719.9, 359.9}, {360.0, 0.0}, {120.0, 120.0}}) {
        Script script;
        script.header = solutionHeader(reference, 20.0);
        install(api, script);
        Service service(api.configuration(10ms));
        Outcome<std::shared_ptr<const WCS>> outcome;
        service.solve("s", "d", {}, outcome.handler());
        ASSERT_TRUE(outcome.wait()) << reference;
        ASSERT_EQ(outcome.status, 0) << reference;
        ASSERT_NE(outcome.result, nullptr) << reference;
        EXPECT_NEAR(outcome.result->fiducialWorldPoint().x, folded, 1e-9) << reference;
        for (const Point pixel :
             {Point{99, 99}, Point{0, 0}, Point{199, 0}, Point{0, 199}, Point{199, 199}}) {
            const auto world = outcome.result->pixelToWorld(pixel);
            ASSERT_TRUE(world) << reference;
            EXPECT_GE(world->x, 0) << reference << " " << pixel.x << "," << pixel.y;
            EXPECT_LT(world->x, 360) << reference << " " << pixel.x << "," << pixel.y;
            // 0.1 px east or west of the centre per 0.001° step, folded.
            const double offset = (99 - pixel.x) * 0.001 / std::cos(20.0 * std::numbers::pi / 180);
            const double expected = WCS::normalizeRightAscension(folded + offset);
            EXPECT_NEAR(std::remainder(world->x - expected, 360.0), 0, 2e-3) << reference;
        }
    }
    // Headers without a right ascension axis, or with it in range, are left as they are.
    const QString inRange = solutionHeader(10, 20);
    EXPECT_EQ(Service::solutionHeaderInRange(inRange), inRange);
    QString galactic = solutionHeader(-5, 20);
    galactic.replace("'RA---TAN'", "'GLON-TAN'");
    EXPECT_EQ(Service::solutionHeaderInRange(galactic), galactic);
}

TEST(NLWRemoteAstrometryService, AHeaderWithoutWCSFails) {
    FakeAPI api;
    Script script;
    script.header =
        card("SIMPLE  =                    T") + card("NAXIS   =                    0") + card("END");
    install(api, script);
    Service service(api.configuration(10ms));
    Outcome<std::shared_ptr<const WCS>> outcome;
    service.solve("s", "d", {}, outcome.handler());
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.code(), Error::badServerResponse);
    EXPECT_EQ(outcome.result, nullptr);
}

// A reply slower than the poll interval: ticks meanwhile do nothing, the handler runs once and
// no poll follows the end.
TEST(NLWRemoteAstrometryService, SlowRepliesNeverOverlapAndNothingPollsAfterTheEnd) {
    FakeAPI api;
    Script script;
    script.submissionWaits = 3;
    script.submissionDelay = 120ms; // six poll intervals
    script.jobWaits = 1000;
    install(api, script);
    Service service(api.configuration(20ms));
    Outcome<std::shared_ptr<const WCS>> outcome;
    service.solve("s", "d", {{"maxPollCount", 6}}, outcome.handler());
    ASSERT_TRUE(outcome.wait(20s));
    EXPECT_EQ(outcome.code(), Error::timedOut);
    EXPECT_EQ(script.submissions, 4); // one request per answer, none while one was out
    const auto requests = api.server.requests().size();
    test::spinUntil([] { return false; }, 300ms);
    EXPECT_EQ(api.server.requests().size(), requests);
    EXPECT_EQ(outcome.calls, 1);
}

TEST(RemoteAPIKeyStore, KeysArePerProtectionSpace) {
    EXPECT_EQ(RemoteAPIKeyStore::protectionSpace(QUrl("https://Solver.Example.org/api/")),
              "https://solver.example.org:0");
    EXPECT_EQ(RemoteAPIKeyStore::protectionSpace(QUrl("http://127.0.0.1:8080/api/")),
              "http://127.0.0.1:8080");
    auto store = RemoteAPIKeyStore::makeInMemory();
    const QUrl site("https://solver.example.org/");
    EXPECT_EQ(store->apiKey(site).value(), std::nullopt);
    ASSERT_TRUE(store->setAPIKey(site, "first"));
    ASSERT_TRUE(store->setAPIKey(site, "second"));
    EXPECT_EQ(store->apiKey(site).value(), std::optional<QString>("second"));
    EXPECT_EQ(store->apiKey(QUrl("https://solver.example.org:8443/")).value(), std::nullopt);
    ASSERT_TRUE(store->removeAPIKey(site));
    EXPECT_EQ(store->apiKey(site).value(), std::nullopt);
}

} // namespace
