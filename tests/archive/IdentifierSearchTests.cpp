#include "archive/ArchiveEndpoints.h"
#include "archive/IdentifierSearch.h"
#include "archive/Install.h"
#include "archive/support/ArchiveServer.h"
#include "platform/ApplicationInfo.h"
#include "platform/UserDefaults.h"
#include "support/ConsoleLines.h"
#include "support/EventLoop.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"
#include "support/ScopedSetting.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

using namespace nl;
using namespace nl::archive;
using namespace std::chrono_literals;

namespace {

struct Answer {
    std::mutex mutex;
    std::optional<Expected<std::vector<WCSHint>>> value;
    std::atomic<int> calls = 0;
    NameResolver::Handler handler() {
        return [this](Expected<std::vector<WCSHint>> hints) {
            ++calls;
            std::lock_guard lock(mutex);
            value = std::move(hints);
        };
    }
    Expected<std::vector<WCSHint>> wait() {
        EXPECT_TRUE(test::spinUntil([this] {
            std::lock_guard lock(mutex);
            return value.has_value();
        }));
        std::lock_guard lock(mutex);
        return value.value_or(fail(Error()));
    }
};

// Both resolvers pointed at one stand-in server.
struct Resolvers {
    test::ArchiveServer server;
    nl::test::ScopedSetting simbad{ArchiveEndpoints::settingsKey(ArchiveService::Simbad),
                                   server.url().toString()};
    nl::test::ScopedSetting ned{ArchiveEndpoints::settingsKey(ArchiveService::Ned), server.url().toString()};
};

const QString simbadPath = QStringLiteral("/simbad/sim-id");
const QString nedPath = QStringLiteral("/cgi-bin/objsearch");

} // namespace

TEST(IdentifierSearch, SendsTheIdentifierEncodedIntoEachTemplate) {
    Resolvers r;
    r.server.file(simbadPath, "simbad-m31.xml");
    r.server.file(nedPath, "ned-rows.xml");
    SIMBADSearch simbad;
    NEDSearch ned;
    Answer a, b;
    simbad.search("M 31", a.handler());
    ASSERT_OK(a.wait());
    ned.search("NGC 224&x+y", b.handler());
    ASSERT_OK(b.wait());
    const auto simbadRequests = r.server.requests(simbadPath);
    ASSERT_EQ(simbadRequests.size(), 1u);
    EXPECT_EQ(simbadRequests[0].path, "/simbad/sim-id?output.format=VOTable&Ident=M%2031");
    const auto nedRequests = r.server.requests(nedPath);
    ASSERT_EQ(nedRequests.size(), 1u);
    EXPECT_EQ(
        nedRequests[0].path,
        "/cgi-bin/objsearch?objname=NGC%20224%26x%2By&extend=no&hconst=73&omegam=0.27&omegav=0.73&corr_z=1"
        "&out_csys=Equatorial&out_equinox=J2000.0&obj_sort=RA+or+Longitude&of=xml_main&zv_breaker=30000.0"
        "&list_limit=5&img_stamp=NO");
}

TEST(IdentifierSearch, AnswersTheRowsWithPositionsAsHints) {
    Resolvers r;
    r.server.file(simbadPath, "simbad-m31.xml");
    r.server.file(nedPath, "ned-rows.xml");
    Answer a, b;
    SIMBADSearch simbad;
    simbad.search("M 31", a.handler());
    auto simbadHints = a.wait();
    ASSERT_OK(simbadHints);
    ASSERT_EQ(simbadHints->size(), 1u);
    EXPECT_EQ((*simbadHints)[0].name, "M  31");
    EXPECT_DOUBLE_EQ((*simbadHints)[0].rightAscension, 10.684708);
    EXPECT_DOUBLE_EQ((*simbadHints)[0].declination, 41.268750);

    // NED: two rows in reply order (a right ascension folded into [0, 360)), the row without
    // coordinates left out, and the INFO named "Error" not looked at.
    NEDSearch ned;
    ned.search("M 31", b.handler());
    auto nedHints = b.wait();
    ASSERT_OK(nedHints);
    ASSERT_EQ(nedHints->size(), 2u);
    EXPECT_EQ((*nedHints)[0].name, "MESSIER 031");
    EXPECT_EQ((*nedHints)[1].name, "NGC 0224:[B2008] 1");
    EXPECT_NEAR((*nedHints)[1].rightAscension, 10.7, 1e-9);
    EXPECT_DOUBLE_EQ((*nedHints)[1].declination, -41.1);
}

TEST(IdentifierSearch, ServiceErrorsAndUnreadableRepliesFail) {
    struct Case {
        const char* name;
        bool simbad;
        QByteArray body;
        std::optional<QString> description; // with Cocoa -1011
    };
    const Case cases[] = {
        {"SIMBAD INFO Error", true, test::ArchiveServer::fixture("simbad-error.xml"),
         "Identifier not found in the database : NAME XYZZY"},
        {"NED PARAM Error", false, test::ArchiveServer::fixture("ned-error.xml"),
         "The object name is not in NED."},
        {"HTML 500", true, test::ArchiveServer::fixture("html-500.html"), std::nullopt},
        {"not XML", false, test::ArchiveServer::fixture("not-xml.txt"), std::nullopt},
        {"empty", true, QByteArray(), std::nullopt},
    };
    for (const Case& c : cases) {
        Resolvers r;
        test::ArchiveServer::Reply reply;
        reply.status = QByteArray(c.name) == "HTML 500" ? 500 : 200;
        reply.body = c.body;
        r.server.route("GET", c.simbad ? simbadPath : nedPath, reply);
        std::unique_ptr<IdentifierSearch> search;
        if (c.simbad)
            search = std::make_unique<SIMBADSearch>();
        else
            search = std::make_unique<NEDSearch>();
        Answer a;
        search->search("x", a.handler());
        auto hints = a.wait();
        ASSERT_FALSE(hints) << c.name;
        if (c.description) {
            EXPECT_TRUE(hints.error().is(Error::cocoaDomain, -1011)) << c.name;
            EXPECT_EQ(hints.error().localizedDescription(), *c.description) << c.name;
        }
    }
}

TEST(IdentifierSearch, ASecondSearchSupersedesTheFirstWhoseHandlerNeverRuns) {
    Resolvers r;
    test::ArchiveServer::Reply slow;
    slow.body = test::ArchiveServer::fixture("ned-error.xml");
    slow.delay = 400ms;
    r.server.route("GET", simbadPath, slow, QStringLiteral("output.format=VOTable&Ident=slow"));
    r.server.file(simbadPath, "simbad-m31.xml", "text/xml",
                  QStringLiteral("output.format=VOTable&Ident=fast"));
    SIMBADSearch simbad;
    Answer first, second;
    simbad.search("slow", first.handler());
    simbad.search("fast", second.handler());
    ASSERT_OK(second.wait());
    test::spinUntil([] { return false; }, 700ms);
    EXPECT_EQ(first.calls, 0);
    EXPECT_EQ(second.calls, 1);

    // cancel and reset supersede likewise; after reset nothing more runs.
    Answer third;
    simbad.search("slow", third.handler());
    simbad.reset();
    test::spinUntil([] { return false; }, 700ms);
    EXPECT_EQ(third.calls, 0);
}

TEST(IdentifierSearch, ABodyOverTheLimitFails) {
    Resolvers r;
    const QByteArray body = test::ArchiveServer::fixture("simbad-m31.xml");
    ScopedInfoOverride limit(ArchiveEndpoints::maximumBodySizeInfoKey, body.size() - 1);
    r.server.file(simbadPath, "simbad-m31.xml");
    SIMBADSearch simbad;
    Answer a;
    simbad.search("M 31", a.handler());
    auto hints = a.wait();
    ASSERT_FALSE(hints);
    EXPECT_TRUE(hints.error().is(Error::urlDomain, -1103));

    ScopedInfoOverride enough(ArchiveEndpoints::maximumBodySizeInfoKey, body.size());
    Answer b;
    simbad.search("M 31", b.handler());
    EXPECT_OK(b.wait());
}

TEST(IdentifierSearch, AnUnconfiguredServiceAnswersAtOnceWithoutARequest) {
    nl::test::ScopedSetting off(ArchiveEndpoints::settingsKey(ArchiveService::Simbad), QString());
    SIMBADSearch simbad;
    Answer a;
    simbad.search("M 31", a.handler());
    EXPECT_EQ(a.calls, 1);
    EXPECT_FALSE(a.wait());
}

TEST(ArchiveEndpoints, BasesAreConfigurationAndOnlySecureOnesCount) {
    const QString key = ArchiveEndpoints::settingsKey(ArchiveService::ZTF);
    EXPECT_EQ(key, "NLArchiveZTFURL");
    struct Case {
        const char* base;
        std::optional<QString> url; // of "/a b%2Fc" and "x=1"
    };
    const Case cases[] = {
        {"https://archive.example.org/prefix/", "https://archive.example.org/prefix/a%20b%2Fc?x=1"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/a%20b%2Fc?x=1"},
        {"http://archive.example.org", std::nullopt}, // plain http off the machine
        {"", std::nullopt},
        {"https://user:secret@archive.example.org", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const Case& c : cases) {
        nl::test::ScopedSetting base(key, QString::fromLatin1(c.base));
        const auto url = ArchiveEndpoints::url(ArchiveService::ZTF, "/a%20b%2Fc", "x=1");
        EXPECT_EQ(url.has_value(), c.url.has_value()) << c.base;
        if (url && c.url) {
            EXPECT_EQ(url->toString(QUrl::FullyEncoded), *c.url) << c.base;
        }
    }
}

TEST(ArchiveEndpoints, WithoutSettingsEveryServiceIsItsPublicHttpsAddress) {
    ScopedStandardUserDefaults noSettings;
    struct Case {
        ArchiveService service;
        const char* key;
        const char* base;
    };
    const Case cases[] = {
        {ArchiveService::Simbad, "NLArchiveSIMBADURL", "https://simbad.cds.unistra.fr"},
        {ArchiveService::Ned, "NLArchiveNEDURL", "https://ned.ipac.caltech.edu"},
        {ArchiveService::DSS, "NLArchiveDSSURL", "https://archive.eso.org"},
        {ArchiveService::SDSS, "NLArchiveSDSSURL", "https://skyserver.sdss.org"},
        {ArchiveService::HST, "NLArchiveHSTURL", "https://archive.stsci.edu"},
        {ArchiveService::HLA, "NLArchiveHLAURL", "https://hla.stsci.edu"},
        {ArchiveService::ESO, "NLArchiveESOURL", "https://archive.eso.org"},
        {ArchiveService::MASS, "NLArchive2MASSURL", "https://irsa.ipac.caltech.edu"},
        {ArchiveService::KOA, "NLArchiveKOAURL", "https://koa.ipac.caltech.edu"},
        {ArchiveService::WISE, "NLArchiveAllWISEURL", "https://irsa.ipac.caltech.edu"},
        {ArchiveService::SHA, "NLArchiveSHAURL", "https://irsa.ipac.caltech.edu"},
        {ArchiveService::PTF, "NLArchivePTFURL", "https://irsa.ipac.caltech.edu"},
        {ArchiveService::ZTF, "NLArchiveZTFURL", "https://irsa.ipac.caltech.edu"},
        {ArchiveService::GOA, "NLArchiveGOAURL", "https://archive.gemini.edu"},
        {ArchiveService::SkyMapper, "NLArchiveSkyMapperURL", "https://api.skymapper.nci.org.au"},
    };
    ASSERT_EQ(std::size(cases), std::size_t(ArchiveService::SkyMapper) + 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(ArchiveEndpoints::settingsKey(c.service), QLatin1String(c.key));
        const auto base = ArchiveEndpoints::base(c.service);
        ASSERT_TRUE(base);
        EXPECT_EQ(base->toString(), QLatin1String(c.base));
        EXPECT_TRUE(ArchiveEndpoints::offReason(c.service).isEmpty());
    }
    // The query templates go on the public address unchanged.
    EXPECT_EQ(SIMBADSearch().queryURL(QStringLiteral("M 31"))->toString(QUrl::FullyEncoded),
              "https://simbad.cds.unistra.fr/simbad/sim-id?output.format=VOTable&Ident=M%2031");
    // Nothing was asked of the settings file: the standard store stays the one in memory.
    EXPECT_TRUE(UserDefaults::standard()->filePath().isEmpty());
}

TEST(ArchiveEndpoints, ASettingMovesOrTurnsOffAServiceAndARefusedOneIsSaidOnceNamingTheKey) {
    ScopedStandardUserDefaults settings;
    const QString key = ArchiveEndpoints::settingsKey(ArchiveService::DSS);
    settings.defaults()->setString(QStringLiteral("https://mirror.example.org/dss"), key);
    EXPECT_EQ(ArchiveEndpoints::base(ArchiveService::DSS)->toString(), "https://mirror.example.org/dss");
    // The setting is read at every use: no restart.
    settings.defaults()->setString(QString(), key);
    EXPECT_FALSE(ArchiveEndpoints::base(ArchiveService::DSS));
    EXPECT_EQ(ArchiveEndpoints::offReason(ArchiveService::DSS), "the setting NLArchiveDSSURL is empty");

    nl::test::ConsoleLines console;
    settings.defaults()->setString(QStringLiteral("http://dss.example.org"), key);
    EXPECT_FALSE(ArchiveEndpoints::base(ArchiveService::DSS));
    EXPECT_FALSE(ArchiveEndpoints::base(ArchiveService::DSS));
    const QStringList lines = console.texts().filter(QStringLiteral("NLArchiveDSSURL"));
    ASSERT_EQ(lines.size(), 1) << console.texts().join(u'\n').toStdString();
    EXPECT_EQ(lines.front(),
              QString::fromUtf8("The archive service is off: the setting NLArchiveDSSURL holds "
                                "“http://dss.example.org”, which is not an https address (or "
                                "http to this computer)."));
    // Other services keep their addresses.
    EXPECT_TRUE(ArchiveEndpoints::base(ArchiveService::SDSS));
}

TEST(InstallResolvers, TheRegistryMakesTheArchiveResolversForBothServices) {
    Resolvers r;
    NameResolverRegistry::clear();
    installResolvers();
    auto simbad = NameResolverRegistry::make(NameResolverService::Simbad);
    auto ned = NameResolverRegistry::make(NameResolverService::Ned);
    EXPECT_NE(dynamic_cast<SIMBADSearch*>(simbad.get()), nullptr);
    EXPECT_NE(dynamic_cast<NEDSearch*>(ned.get()), nullptr);
    {
        // Without an archive base: the configured JSON look-up, or none.
        nl::test::ScopedSetting off(ArchiveEndpoints::settingsKey(ArchiveService::Ned), QString());
        ScopedInfoOverride json(NameResolverRegistry::nedURLInfoKey, QString());
        EXPECT_EQ(NameResolverRegistry::make(NameResolverService::Ned), nullptr);
    }
    NameResolverRegistry::clear();
}
