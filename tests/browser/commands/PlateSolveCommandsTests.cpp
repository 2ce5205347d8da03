// The plate-solving commands: which solver's busy alert shows and what Stop Tasks cancels, the
// API key looked at first (an empty one is missing), the master-version mode, the enabling tests,
// and Unmatch as one undo step that refreshes the versions it changed.

#include "../../canvas/TanHeaders.h"
#include "../BrowserTestSupport.h"
#include "astrometry/remote/NLWRemoteAstrometryService.h"
#include "astrometry/remote/RemoteAPIKeyStore.h"
#include "browser/commands/PlateSolveCommands.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "platform/UndoManager.h"
#include "support/ScopedSetting.h"

#include <QAction>

namespace nl::browser::test {
namespace {

namespace n = document::notifications;
using document::test::BusyService;

// setKey stores under this address and the fixture hands the same one to setAPIKeyStore, so the
// key a test writes is the key the command finds.
const QUrl Site(QStringLiteral("https://solver.example/api/"));

// A desktop without a secret service: the store fails to be read.
struct NoStore : RemoteAPIKeyStore {
    // The failure is an error and not an empty optional, and the two end differently: no key leads
    // to the alert that the key is missing, this error to the alert that it cannot be read, with
    // the error's text in parentheses.
    Expected<std::optional<QString>> apiKey(const QUrl&) override {
        return fail(Error::cocoa(Error::fileReadUnknown, QStringLiteral("Unknown error")));
    }
    Expected<void> setAPIKey(const QUrl&, const QString&) override { return {}; }
    Expected<void> removeAPIKey(const QUrl&) override { return {}; }
};

// Each test starts with one matched and one unmatched version selected, so Match and Unmatch are
// both enabled. The solvers are BusyService objects and the solver sheet is a recorder: a command
// that passes its checks ends as an entry in sheets, and one that is held up ends as an alert.
class PlateSolveCommandsTest : public BrowserFixture {
public:
    void SetUp() override {
        BrowserFixture::SetUp();
        // The registry is a shared object, so each test installs its own factory, which writes to
        // that test's own vector.
        app::PaneRegistry::shared().installSolverSheetFactory(
            [this](const app::SolverSheetRequest& request) { sheets.push_back(request); });
        browser->plateSolveCommands().setSolverServices(local, remote);
        browser->plateSolveCommands().setAPIKeyStore(keys, Site);
        // The member is read when a command asks for the modifiers, not now, so a test can change
        // it between two commands.
        window->keyboardModifiers = [this] { return modifiers; };
        auto album = build().album(QStringLiteral("M31"));
        for (int i = 0; i < 2; ++i) {
            auto v = named(QStringLiteral("v%1").arg(i), album->implicitStack(), QStringLiteral("Light"), i);
            versions.push_back(v);
        }
        // The header alone makes this version count as matched. versions[1] gets none and is the
        // one left to solve.
        versions[0]->setWcs(QStringLiteral("SIMPLE  = T"));
        // The unmatched version's master file is at hand, as solving needs.
        QFile file(path(QStringLiteral("light.fits")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The bytes need not decode: the tests stop at the sheet, so a file at the path is enough.
        file.write("not much of an image");
        file.close();
        versions[1]->master()->setFile(
            MOMasterFile::masterFileWithURL(QUrl::fromLocalFile(file.fileName()), context));
        // Selected last, when the match state and the master file that the commands' checks look
        // at are in place.
        select({versions[0], versions[1]});
    }
    void select(const VersionSet& selection) {
        // Posts the selection as an event and lets the queue run empty, so a command called next
        // sees the new selection and not the one before.
        document->post(document::events::WillSelectVersions{document::versionUUIDs(selection)}, nullptr);
        drain();
    }
    // A failed ASSERT leaves only this helper; the calling test runs on with the failure recorded.
    void setKey(const QString& key) { ASSERT_TRUE(keys->setAPIKey(Site, key)); }

    std::shared_ptr<BusyService> local = std::make_shared<BusyService>();
    std::shared_ptr<BusyService> remote = std::make_shared<BusyService>();
    std::shared_ptr<RemoteAPIKeyStore> keys = RemoteAPIKeyStore::makeInMemory();
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    std::vector<app::SolverSheetRequest> sheets;
    std::vector<std::shared_ptr<MOVersion>> versions;
};

// The commands are asked with one solver busy at a time. With the remote one busy and the local
// one asked for, no alert may come, so the sheet opens and neither cancel count moves from 0.
TEST_F(PlateSolveCommandsTest, OnlyTheAskedSolverBlocksAndStopTasksCancelsOnlyIt) {
    setKey(QStringLiteral("secret"));
    const struct {
        const char* label;
        bool blind;
        bool localBusy, remoteBusy;
        // The index of the button the alert is answered with: 0 is OK, 1 is Stop Tasks. The cases
        // that expect no alert use 1, so that an alert shown there by mistake would be followed by
        // a cancel as well.
        int answer;
        bool alert;
        int localCancels, remoteCancels;
    } cases[] = {
        {"local busy, OK", false, true, false, 0, true, 0, 0},
        {"local busy, Stop Tasks", false, true, false, 1, true, 1, 0},
        {"remote busy does not block the local solver", false, false, true, 1, false, 0, 0},
        {"remote busy, Stop Tasks", true, false, true, 1, true, 0, 1},
        {"local busy does not block the blind solver", true, true, false, 1, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Both services and the recorders live through all the rounds. Without the reset the
        // cancel of the second case would still be counted in the third.
        local->active = c.localBusy;
        local->cancels = 0;
        remote->active = c.remoteBusy;
        remote->cancels = 0;
        alerts->alerts.clear();
        alerts->answer = c.answer;
        sheets.clear();
        if (c.blind)
            browser->plateSolveCommands().blindWCSMatch(QVariant());
        else
            browser->plateSolveCommands().wcsMatch(QVariant());
        drain();
        // An ASSERT, since the checks below index the first alert.
        ASSERT_EQ(alerts->alerts.size(), c.alert ? 1u : 0u);
        if (c.alert) {
            EXPECT_EQ(alerts->alerts[0].messageText, QStringLiteral("Nightloom is plate solving"));
            EXPECT_EQ(alerts->alerts[0].buttons, QStringList({"OK", "Stop Tasks"}));
            EXPECT_TRUE(
                alerts->alerts[0].informativeText.contains(QStringLiteral("you\u2018ll need to wait")));
        }
        // Stop Tasks does not go on to the sheet either: the running work is cancelled and the
        // user gives the command again.
        EXPECT_EQ(sheets.size(), c.alert ? 0u : 1u) << "no sheet follows the busy alert";
        if (!c.alert) {
            EXPECT_EQ(sheets[0].blind, c.blind);
            // Only a blind request carries the key; the local one goes without, although the store
            // holds one.
            EXPECT_EQ(sheets[0].apiKey, c.blind ? QStringLiteral("secret") : QString());
            EXPECT_EQ(sheets[0].versions.size(), 2u);
        }
        EXPECT_EQ(local->cancels, c.localCancels);
        EXPECT_EQ(remote->cancels, c.remoteCancels);
    }
}

TEST_F(PlateSolveCommandsTest, AMissingOrEmptyKeyIsReportedBeforeTheBusySolver) {
    // Busy through all the rounds: were the solver asked before the key, its busy alert would come
    // up instead of the one about the key.
    remote->active = true;
    // The case without a key has to come first, while the fixture's store is still untouched; the
    // later ones write to it. The last case shows that a key of blanks counts as missing too.
    for (const std::optional<QString>& key :
         {std::optional<QString>(), std::optional(QString()), std::optional(QStringLiteral("  "))}) {
        if (key)
            setKey(*key);
        alerts->alerts.clear();
        browser->plateSolveCommands().blindWCSMatch(QVariant());
        drain();
        ASSERT_EQ(alerts->alerts.size(), 1u);
        EXPECT_EQ(alerts->alerts[0].messageText,
                  QStringLiteral("The API key of the remote astrometry service is missing."));
        EXPECT_TRUE(alerts->alerts[0].informativeText.endsWith(
            QStringLiteral("\n\nPlease set the API key in the Accounts preferences.")));
        EXPECT_EQ(alerts->alerts[0].buttons, QStringList({"OK", "Open Accounts Preferences"}));
        EXPECT_TRUE(sheets.empty());
        EXPECT_EQ(remote->cancels, 0);
    }
}

TEST_F(PlateSolveCommandsTest, ASecretStoreThatDoesNotAnswerIsExplainedWithTheWayToAccounts) {
    browser->plateSolveCommands().setAPIKeyStore(std::make_shared<NoStore>(), Site);
    browser->plateSolveCommands().blindWCSMatch(QVariant());
    drain();
    ASSERT_EQ(alerts->alerts.size(), 1u);
    const auto& alert = alerts->alerts[0];
    EXPECT_EQ(alert.messageText,
              QStringLiteral("The API key of the remote astrometry service cannot be read."));
    EXPECT_TRUE(alert.informativeText.contains(QStringLiteral("secret store")))
        << alert.informativeText.toStdString();
    // The text NoStore fails with is passed on to the user.
    EXPECT_TRUE(alert.informativeText.contains(QStringLiteral("(Unknown error)")));
    EXPECT_TRUE(alert.informativeText.contains(QStringLiteral("Accounts preferences")));
    EXPECT_EQ(alert.buttons, QStringList({"OK", "Open Accounts Preferences"}));
    EXPECT_TRUE(sheets.empty());
}

// The remote solver's address is looked at before its key: while the setting turns it off (or
// names an address it refuses), Blind Match is disabled with a tooltip naming the key, and a
// call that comes anyway says remote solving is off, even where no secret store would answer.
TEST_F(PlateSolveCommandsTest, BlindMatchIsOffWhileItsAddressIs) {
    browser->plateSolveCommands().setAPIKeyStore(std::make_shared<NoStore>()); // the configured site
    const QString key = NLWRemoteAstrometryService::apiURLSettingsKey;
    // The second and third address differ only in the scheme: http is refused, https accepted.
    const struct {
        const char* setting;
        bool on;
    } cases[] = {
        {"", false},
        {"http://solver.example/api", false},
        {"https://solver.example/api", true},
    };
    // One item serves all the rounds. The last one thereby checks that the tooltip naming the key,
    // set in the two rounds before, is taken away again once the address is on.
    QAction item(QStringLiteral("Blind Match"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        nl::test::ScopedSetting setting(key, QString::fromLatin1(c.setting));
        // Matching with the local solver does not depend on the address.
        EXPECT_TRUE(browser->canWCSMatch());
        EXPECT_EQ(browser->plateSolveCommands().canBlindWCSMatch(), c.on);
        EXPECT_EQ(browser->validateAction("blindWCSMatch", &item), c.on);
        // QAction answers with its text when it has no tooltip of its own, so equality means the
        // explanation was cleared.
        if (c.on)
            EXPECT_EQ(item.toolTip(), item.text()) << "the item's own tooltip back";
        else
            EXPECT_TRUE(item.toolTip().contains(key)) << item.toolTip().toStdString();

        alerts->alerts.clear();
        // Called directly, past the validation, so the command has to make the check itself.
        browser->plateSolveCommands().blindWCSMatch(QVariant());
        drain();
        ASSERT_EQ(alerts->alerts.size(), 1u);
        if (c.on) {
            EXPECT_EQ(alerts->alerts[0].messageText,
                      QStringLiteral("The API key of the remote astrometry service cannot be read."))
                << "the secret store is asked only once the address is on";
        } else {
            EXPECT_EQ(alerts->alerts[0].messageText, QStringLiteral("Remote plate solving is off."));
            EXPECT_TRUE(alerts->alerts[0].informativeText.contains(key));
            EXPECT_EQ(alerts->alerts[0].buttons, QStringList{"OK"});
        }
        EXPECT_TRUE(sheets.empty());
    }
}

TEST_F(PlateSolveCommandsTest, TheAlternateItemOrAltSolvesMasterVersions) {
    setKey(QStringLiteral("secret"));
    QAction item(QStringLiteral("Match"));
    QAction alternate(QStringLiteral("Match Master Versions"));
    // A sender with this property decides by its value, whatever the keyboard says; one without
    // it, such as the toolbar's action, leaves the choice to the Alt key. So the plain item with
    // Alt held still solves the ordinary versions, while the toolbar with Alt solves the masters.
    alternate.setProperty("alternate", true);
    item.setProperty("alternate", false);
    QAction toolbar(QStringLiteral("Match"));
    const struct {
        QAction* sender;
        Qt::KeyboardModifiers modifiers;
        bool master;
    } cases[] = {
        {&item, Qt::AltModifier, false}, // a menu item says which one it is
        {&alternate, Qt::NoModifier, true},
        {&toolbar, Qt::NoModifier, false},
        {&toolbar, Qt::AltModifier, true},
    };
    for (const auto& c : cases) {
        modifiers = c.modifiers;
        // The local and the blind command have to read the sender in the same way.
        for (bool blind : {false, true}) {
            sheets.clear();
            const QVariant sender = QVariant::fromValue(static_cast<QObject*>(c.sender));
            if (blind)
                browser->plateSolveCommands().blindWCSMatch(sender);
            else
                browser->plateSolveCommands().wcsMatch(sender);
            drain();
            ASSERT_EQ(sheets.size(), 1u);
            EXPECT_EQ(sheets[0].useMasterVersion, c.master) << c.sender->text().toStdString() << " " << blind;
        }
    }
}

TEST_F(PlateSolveCommandsTest, EnablingFollowsMatchStateAndLocks) {
    EXPECT_TRUE(browser->canWCSMatch()) << "one unmatched version with its master";
    EXPECT_TRUE(browser->plateSolveCommands().canBlindWCSMatch());
    EXPECT_TRUE(browser->plateSolveCommands().canWCSUnmatch()) << "one matched version";

    select({versions[0]});
    EXPECT_FALSE(browser->canWCSMatch()) << "nothing left to solve";
    EXPECT_TRUE(browser->plateSolveCommands().canWCSUnmatch());

    // One version of a locked album switches both commands off for the whole selection, although
    // the other two versions would enable both on their own.
    auto locked = build().album(QStringLiteral("Locked"));
    auto inLocked = named(QStringLiteral("locked"), locked->implicitStack());
    locked->setLocked(true);
    select({versions[0], versions[1], inLocked});
    EXPECT_FALSE(browser->canWCSMatch());
    EXPECT_FALSE(browser->plateSolveCommands().canWCSUnmatch());
}

TEST_F(PlateSolveCommandsTest, UnmatchIsOneUndoStepThatRefreshesTheVersionsItChanged) {
    // Set by hand and not by a solve, so the header has no claim on it and Unmatch has to leave
    // it.
    versions[0]->setRightAscension(10.5);
    // With an empty history, the action name and the single undo below can only belong to Unmatch.
    browser->undoManager()->removeAllActions();
    browser->plateSolveCommands().wcsUnmatch(QVariant());
    EXPECT_FALSE(versions[0]->isMatch());
    EXPECT_EQ(versions[0]->rightAscension(), 10.5) << "only the solution goes";
    EXPECT_EQ(browser->undoManager()->undoActionName(), QStringLiteral("Unmatch"));

    select({}); // what is selected at undo time does not matter
    // Created after Unmatch, so it records what the undo posts and not what the command posted.
    BusRecorder bus;
    browser->undoManager()->undo();
    EXPECT_EQ(versions[0]->wcs(), QStringLiteral("SIMPLE  = T"));
    drain();
    const auto updates = bus.named(n::WillUpdateVersionsNotification);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].object, browser);
    // The refresh names both versions the command was given, also versions[1], which had no
    // solution to lose, and not the selection, which is empty by now.
    EXPECT_EQ(document::test::uuidsIn(updates[0]), document::test::sortedUuids({versions[0], versions[1]}));
    EXPECT_EQ(updates[0].userInfo.value(document::keys::propertyKeys).toStringList(), QStringList{"wcs"});
    EXPECT_TRUE(browser->undoManager()->canRedo());
}

// The values a solve stored from its solution (centre, position angle, pixel scale, constellation)
// go with it: the version reads as not solved. A value the user typed since stays, and undo brings
// back the solution and its values.
TEST_F(PlateSolveCommandsTest, UnmatchTakesTheValuesItsSolutionGaveAndUndoBringsThemBack) {
    const auto solution = nl::test::tanWCS(56.75, 24.1);
    ASSERT_TRUE(solution);
    const MOVersion::CatalogList noCatalogs;
    versions[0]->updateWCSAttributes(*solution, Rect::make(0, 0, 4000, 3000), 17, &noCatalogs);
    versions[1]->updateWCSAttributes(*solution, Rect::make(0, 0, 4000, 3000), 17, &noCatalogs);
    // Half of this position is now the user's. Unmatch has to keep 56.5 and the solved declination
    // beside it, yet still take the pixel scale, which nobody touched.
    versions[1]->setRightAscension(56.5); // typed by the user after the solve
    // The order matters to the checks below: index 0 is the right ascension, 1 the declination and
    // 5 the constellation.
    const auto read = [](const MOVersion& v) {
        return std::vector<double>{v.rightAscension(),  v.declination(),      v.positionAngle(),
                                   v.pixelScaleWidth(), v.pixelScaleHeight(), double(v.constellation())};
    };
    // Read before Unmatch, as the values the undo has to bring back exactly.
    const std::vector<double> stored = read(*versions[0]);
    ASSERT_NEAR(stored[0], 56.75, 1e-9);
    ASSERT_NE(stored[5], 0) << "Taurus";
    browser->undoManager()->removeAllActions();

    browser->plateSolveCommands().wcsUnmatch(QVariant());
    EXPECT_FALSE(versions[0]->isMatch());
    EXPECT_EQ(read(*versions[0]), (std::vector<double>{-999, -999, -999, -999, -999, 0}));
    EXPECT_EQ(versions[1]->rightAscension(), 56.5) << "the user's value stays";
    EXPECT_EQ(versions[1]->declination(), stored[1])
        << "a position is one value: half of it is not the solution's";
    EXPECT_EQ(versions[1]->pixelScaleWidth(), -999);

    browser->undoManager()->undo();
    EXPECT_TRUE(versions[0]->isMatch());
    EXPECT_EQ(read(*versions[0]), stored);
}

} // namespace
} // namespace nl::browser::test
