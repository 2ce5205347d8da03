// The catalogs pane over a download-service double (disk-space texts, the limit button, the
// progress display, Stop, the plate-solver reset) and the accounts pane over in-memory and
// failing key stores (unchanged accounts are not rewritten, an empty field deletes, the owner-only
// file when the secret store is out of reach, no secret in any log line).

#include "../document/DocumentTestSupport.h"
#include "app/CatalogsPreferences.h"
#include "astrometry/remote/ESOAccount.h"
#include "astrometry/remote/RemoteAPIKeyStore.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace nl::app {
namespace {

using document::test::runUntil;

// Download service without files or network: a new limit counts as installed at once, while
// progress and status stay as the test leaves them. The public fields let a test steer failures
// and look at the outcome.
class DownloadsDouble final : public CatalogDownloads {
public:
    int gdr2MagnitudeLimit() const override { return installed; }
    bool setGDR2MagnitudeLimit(int limit) override {
        // A refusal returns before any field changes, so limit, progress and status stay as they
        // were.
        if (failSet || limit < 16 || limit > 20)
            return false;
        // Holds one step of history for reset(): going from 16 to 17 keeps 16 here, and a further
        // accepted limit would overwrite it with 17.
        previous = installed;
        installed = limit;
        // Four units make one finished unit a quarter, which the pane is expected to show as 250.
        running = Progress::makeDiscrete(4);
        status = QStringLiteral("Downloading gdr2_17.kcat");
        return true;
    }
    bool reset() override {
        // Counted ahead of the failure check, so a refused stop is included in the total.
        ++resets;
        if (failReset)
            return false;
        installed = previous;
        // A null progress is how this double says that nothing is being downloaded; the pane's bar
        // is expected to be hidden then.
        running = nullptr;
        status.clear();
        return true;
    }
    std::shared_ptr<Progress> progress() const override { return running; }
    QString statusMessage() const override { return status; }

    int installed = 16;
    int previous = 16;
    int resets = 0;
    bool failReset = false;
    bool failSet = false;
    std::shared_ptr<Progress> running;
    QString status;
};

// Checks the texts as a pure function of old and new limit. The sizes agree with rounding to the
// nearest GB: 11.07 reads as 11 and 5.90 as 6. Equal limits give two empty texts.
TEST(CatalogsPreferences, DiskSpaceTexts) {
    struct Case {
        int from, to;
        const char* usage;
        const char* toolTip;
    };
    const Case cases[] = {
        {16, 16, "", ""},
        {16, 17, "1 GB download", "Using 1 GB additional disk space"},
        {17, 16, "Freeing 1 GB", "Freeing 1 GB disk space"},
        {20, 18, "Freeing 11 GB", "Freeing 11 GB disk space"}, // 11.07 GiB
        {16, 20, "14 GB download", "Using 14 GB additional disk space"},
        {17, 19, "6 GB download", "Using 6 GB additional disk space"}, // 5.90 GiB
        {20, 21, "", ""},                                              // both count as the whole catalog
    };
    for (const Case& c : cases) {
        // Names the pair in a failure message, since the checks for all rows share the same source
        // lines.
        SCOPED_TRACE(testing::Message() << c.from << " → " << c.to);
        const auto texts = CatalogsPreferencesViewController::diskSpaceTexts(c.from, c.to);
        // QString compares null and empty strings as equal, so the rows with empty texts match
        // whichever of the two the pane returns.
        EXPECT_EQ(texts.usage, QString::fromUtf8(c.usage));
        EXPECT_EQ(texts.toolTip, QString::fromUtf8(c.toolTip));
    }
}

// Runs one pane through a whole sequence; the steps build on each other, because limit, slider
// position and the double's counters carry over from block to block.
TEST(CatalogsPreferences, SliderButtonProgressAndStop) {
    auto downloads = std::make_shared<DownloadsDouble>();
    // Declared before the pane, which holds a callback that refers to it, so the counter outlives
    // the pane.
    int solverResets = 0;
    CatalogsPreferencesViewController pane(downloads, [&] { ++solverResets; });
    EXPECT_EQ(pane.limit(), 16);
    EXPECT_EQ(pane.limitSlider()->minimum(), 16);
    EXPECT_EQ(pane.limitSlider()->maximum(), 20);
    EXPECT_FALSE(pane.limitButton()->isEnabled());

    // Setting the value emits valueChanged just as dragging does. The button is enabled while the
    // slider differs from the installed limit, here 17 against 16.
    pane.limitSlider()->setValue(17);
    EXPECT_TRUE(pane.limitButton()->isEnabled());
    EXPECT_EQ(pane.limitTextField()->text(), QStringLiteral("17"));
    EXPECT_EQ(pane.usageTextField()->text(), QStringLiteral("1 GB download"));
    // The pane is not shown yet, so isVisible() would be false for its children regardless.
    // isHidden() tells whether the label itself was hidden.
    EXPECT_FALSE(pane.usageTextField()->isHidden());
    EXPECT_EQ(pane.limitButton()->toolTip(), QStringLiteral("Using 1 GB additional disk space"));
    pane.limitSlider()->setValue(16);
    EXPECT_FALSE(pane.limitButton()->isEnabled());
    EXPECT_TRUE(pane.usageTextField()->isHidden());

    // Shown: the timer runs and the download is followed.
    pane.show();
    EXPECT_TRUE(pane.timerActive());
    EXPECT_TRUE(pane.progressIndicator()->isHidden());
    pane.limitSlider()->setValue(17);
    pane.limitButton()->click();
    EXPECT_EQ(downloads->installed, 17);
    // The limit already reads 17 although the download has barely begun, because the double
    // records it within the call. Slider and limit agree again, which disables the button.
    EXPECT_EQ(pane.limit(), 17);
    EXPECT_FALSE(pane.limitButton()->isEnabled());
    downloads->running->setCompletedUnitCount(1);
    // Called directly rather than waiting for a timer tick, so the check does not depend on
    // timing. One of four units is 0.25, shown as 250.
    pane.updateProgressIndicator();
    EXPECT_FALSE(pane.progressIndicator()->isHidden());
    EXPECT_FALSE(pane.stopButton()->isHidden());
    EXPECT_EQ(pane.progressIndicator()->value(), 250);
    EXPECT_EQ(pane.statusTextField()->text(), QStringLiteral("Downloading gdr2_17.kcat"));

    // A failing stop leaves the limit; the status keeps its text until the next update.
    downloads->failReset = true;
    pane.stopButton()->click();
    EXPECT_EQ(pane.statusTextField()->text(), QStringLiteral("Stop downloading…"));
    EXPECT_EQ(pane.limit(), 17);
    downloads->failReset = false;
    pane.stopButton()->click();
    // One refused and one successful stop. The second puts the previous limit back, and the slider
    // has to follow from 17 to 16.
    EXPECT_EQ(downloads->resets, 2);
    EXPECT_EQ(pane.limit(), 16);
    EXPECT_EQ(pane.limitSlider()->value(), 16);
    // The double now has a null progress and an empty status, so this update hides both the bar
    // and the text.
    pane.updateProgressIndicator();
    EXPECT_TRUE(pane.progressIndicator()->isHidden());
    EXPECT_TRUE(pane.statusTextField()->isHidden());
    pane.hide();
    EXPECT_FALSE(pane.timerActive());

    // A limit that cannot be recorded is an alert that leaves the pane running and the limit as it was.
    downloads->failSet = true;
    pane.limitSlider()->setValue(18);
    pane.limitButton()->click();
    // The alert is found by object name among the pane's children. That this line is reached while
    // the box is still up shows that click() did not block.
    auto* refused = pane.findChild<QMessageBox*>(QStringLiteral("catalogLimitAlert"));
    ASSERT_TRUE(refused) << "shown and returned from, without a loop of its own";
    EXPECT_TRUE(refused->text().contains(QStringLiteral("18")));
    EXPECT_EQ(pane.limit(), 16);
    // The slider still stands at 18 and the limit at 16, so the user can try again.
    EXPECT_TRUE(pane.limitButton()->isEnabled());
    refused->button(QMessageBox::Ok)->click();
    downloads->failSet = false;
    pane.limitSlider()->setValue(16);

    // The plate solver is reset only on "Reset".
    for (const bool confirm : {false, true}) {
        pane.resetTrainingButton()->click();
        auto* box = pane.findChild<QMessageBox*>(QStringLiteral("resetPlateSolverAlert"));
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text(), QStringLiteral("Are you sure you want to reset the plate solver?"));
        // buttons() returns its list by value, so a click that closes the box does not disturb the
        // loop.
        for (QAbstractButton* button : box->buttons())
            if (button->text() == (confirm ? QStringLiteral("Reset") : QStringLiteral("Cancel")))
                button->click();
        document::test::drain();
        // The counter runs on across both passes: Cancel comes first and must leave it at 0, then
        // Reset raises it to 1. Both passes look up a box of the same name, so the first must be
        // finished with before the second begins.
        EXPECT_EQ(solverResets, confirm ? 1 : 0);
    }
}

// Counts writes into the in-memory store; fails everything when told.
class CountingStore final : public RemoteAPIKeyStore {
public:
    Expected<std::optional<QString>> apiKey(const QUrl& site) override {
        // An error is different from an empty optional: the first means the store cannot be
        // reached, the second that it holds no key for the site.
        if (broken)
            return std::unexpected(
                Error::cocoa(Error::fileReadCorruptFile, QStringLiteral("No secret service")));
        return inner->apiKey(site);
    }
    Expected<void> setAPIKey(const QUrl& site, const QString& key) override {
        // Counts attempts, including those that fail because the store is broken.
        ++writes;
        if (broken)
            return std::unexpected(
                Error::cocoa(Error::fileWriteUnknown, QStringLiteral("No secret service")));
        return inner->setAPIKey(site, key);
    }
    Expected<void> removeAPIKey(const QUrl& site) override {
        ++removals;
        if (broken)
            return std::unexpected(
                Error::cocoa(Error::fileWriteUnknown, QStringLiteral("No secret service")));
        return inner->removeAPIKey(site);
    }
    // Public so that tests can read what is really stored, past the counters and the broken
    // switch.
    std::shared_ptr<RemoteAPIKeyStore> inner = RemoteAPIKeyStore::makeInMemory();
    bool broken = false;
    int writes = 0;
    int removals = 0;
};

// GoogleTest builds a new fixture for each test, so the store starts empty and its counters at
// zero.
class AccountsPreferencesTest : public ::testing::Test {
protected:
    // Each call hands out the same store, so a second pane built from these options sees what the
    // first one saved.
    AccountsPreferencesViewController::Options options() {
        AccountsPreferencesViewController::Options o;
        o.keyStore = store;
        o.remoteSolverSite = QUrl(QStringLiteral("https://solver.example.org/api/"));
        o.esoSite = QUrl(QStringLiteral("https://portal.example.org"));
        o.loginName = QStringLiteral("ada");
        return o;
    }
    // Types into the field and waits for the pane's requests to be answered.
    static void type(AccountsPreferencesViewController& pane, QLineEdit* field, const QString& text) {
        field->setText(text);
        // setText() does not emit editingFinished, so the signal that ends an edit is sent by
        // hand.
        emit field->editingFinished();
        EXPECT_TRUE(document::test::runUntil([&] { return !pane.isBusy(); }));
    }
    // Waits until the pane has read the store, so that later typing does not overlap with the
    // first answers.
    static void show(AccountsPreferencesViewController& pane) {
        pane.show();
        EXPECT_TRUE(document::test::runUntil([&] { return !pane.isBusy(); }));
    }

    std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>();
};

// The first pane is destroyed before the second is built, so what the second shows must have come
// from the store.
TEST_F(AccountsPreferencesTest, StoresChangesOnlyAndAnEmptyFieldDeletes) {
    const QUrl solver(QStringLiteral("https://solver.example.org/api/"));
    {
        AccountsPreferencesViewController pane(options());
        show(pane);
        EXPECT_EQ(pane.apiKeyTextField()->echoMode(), QLineEdit::Password);
        EXPECT_EQ(pane.esoPasswordTextField()->echoMode(), QLineEdit::Password);
        type(pane, pane.apiKeyTextField(), QStringLiteral("k3y-0001"));
        EXPECT_EQ(store->writes, 1);
        type(pane, pane.apiKeyTextField(), QStringLiteral("k3y-0001"));
        EXPECT_EQ(store->writes, 1) << "the same key is not written again";
        // This counts calls, not deleted entries: the API key is the one thing stored so far, and
        // it is still there.
        EXPECT_EQ(store->removals, 1);
        type(pane, pane.esoUserTextField(), QStringLiteral("observer"));
        EXPECT_EQ(store->writes, 1) << "no ESO account without a password";
        type(pane, pane.esoPasswordTextField(), QStringLiteral("s3cret"));
        // User and password share one secret under the ESO site, so completing the account adds a
        // single write, from 1 to 2.
        EXPECT_EQ(store->writes, 2);
        EXPECT_FALSE(pane.secretStoreUnavailable());
        EXPECT_TRUE(pane.warningLabel()->isHidden());
    }
    // A new pane shows what is stored.
    AccountsPreferencesViewController pane(options());
    show(pane);
    EXPECT_EQ(pane.apiKeyTextField()->text(), QStringLiteral("k3y-0001"));
    EXPECT_EQ(pane.esoUserTextField()->text(), QStringLiteral("observer"));
    EXPECT_EQ(pane.esoPasswordTextField()->text(), QStringLiteral("s3cret"));
    auto key = store->inner->apiKey(solver);
    ASSERT_TRUE(key && *key);

    type(pane, pane.apiKeyTextField(), QString());
    key = store->inner->apiKey(solver);
    ASSERT_TRUE(key);
    // Two layers are checked: the read itself succeeded, and the optional inside it is empty.
    EXPECT_FALSE(*key) << "an empty field deletes the stored key";
    type(pane, pane.esoPasswordTextField(), QString());
    auto eso = store->inner->apiKey(QUrl(QStringLiteral("https://portal.example.org")));
    ASSERT_TRUE(eso);
    // The user name is still filled in. Either the entry is gone or what remains does not parse as
    // a credential; both count as no account.
    EXPECT_FALSE(*eso && ESOAccount::credentialFromSecret(**eso));
}

// A store that answers only when told: the pane asks and goes on; the answer fills it later.
class DeferredStore final : public RemoteAPIKeyStore {
public:
    Expected<std::optional<QString>> apiKey(const QUrl& site) override { return inner->apiKey(site); }
    Expected<void> setAPIKey(const QUrl& site, const QString& key) override {
        return inner->setAPIKey(site, key);
    }
    Expected<void> removeAPIKey(const QUrl& site) override { return inner->removeAPIKey(site); }
    // Queues the base class's request instead of running it. The closure keeps a raw context
    // pointer, so it must be run while that object exists; the test waits for each pane to finish
    // before leaving its scope.
    void requestAPIKey(const QUrl& site, QObject* context, KeyAnswer answer) override {
        held.push_back(
            [this, site, context, answer] { RemoteAPIKeyStore::requestAPIKey(site, context, answer); });
    }
    void answerAll() {
        // The queue is moved out first because an answer may lead to a new request, and appending
        // to held while looping over it would invalidate the iteration. A request made meanwhile
        // waits for the next call.
        auto answers = std::move(held);
        held.clear();
        for (auto& a : answers)
            a();
    }
    std::shared_ptr<RemoteAPIKeyStore> inner = RemoteAPIKeyStore::makeInMemory();
    std::vector<std::function<void()>> held;
};

TEST_F(AccountsPreferencesTest, TheStoreIsAskedWithoutWaitingAndTypingBeforeItAnswersWins) {
    auto deferred = std::make_shared<DeferredStore>();
    const QUrl solver(QStringLiteral("https://solver.example.org/api/"));
    // Written straight to the inner store, so the key is there before a pane asks.
    ASSERT_TRUE(deferred->inner->setAPIKey(solver, QStringLiteral("stored-key")).has_value());
    auto o = options();
    o.keyStore = deferred;
    const struct {
        const char* name;
        QString typed; // typed before the store answers (empty: nothing)
        QString shown;
    } cases[] = {
        {"the answer fills the field", {}, QStringLiteral("stored-key")},
        {"what was typed meanwhile stays", QStringLiteral("typed-key"), QStringLiteral("typed-key")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountsPreferencesViewController pane(o);
        pane.show(); // returns at once: nothing waits for the store
        EXPECT_TRUE(pane.isBusy());
        EXPECT_TRUE(pane.apiKeyTextField()->text().isEmpty());
        // The text is placed without editingFinished, as if the user were still typing when the
        // answer arrives.
        if (!c.typed.isEmpty())
            pane.apiKeyTextField()->setText(c.typed);
        // Answers are released on each poll rather than once, so a request that follows from an
        // earlier answer is served too.
        ASSERT_TRUE(document::test::runUntil([&] {
            deferred->answerAll();
            return !pane.isBusy();
        }));
        EXPECT_EQ(pane.apiKeyTextField()->text(), c.shown);
    }
}

TEST_F(AccountsPreferencesTest, WithoutASecretStoreNothingIsKeptAndAWarningShows) {
    store->broken = true;
    QStringList logged;
    // A Qt message handler is a plain function pointer, so the lambda cannot capture the list; it
    // reaches it through this static pointer.
    static QStringList* sink = nullptr;
    sink = &logged;
    const auto previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& message) { sink->append(message); });
    // The application data folder of the test run: no account file may appear there.
    QStandardPaths::setTestModeEnabled(true);
    const QDir data(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    // Listed after test mode is on and before the pane exists, so files left by earlier runs do
    // not count as new.
    const QStringList before = data.exists() ? data.entryList(QDir::Files) : QStringList();
    {
        AccountsPreferencesViewController pane(options());
        show(pane);
        // Showing the pane is enough to set this: the failed read reveals the missing store before
        // anything is typed.
        EXPECT_TRUE(pane.secretStoreUnavailable());
        EXPECT_FALSE(pane.warningLabel()->isHidden());
        type(pane, pane.apiKeyTextField(), QStringLiteral("k3y-0002"));
        type(pane, pane.esoUserTextField(), QStringLiteral("observer"));
        type(pane, pane.esoPasswordTextField(), QStringLiteral("pa55word"));
        EXPECT_FALSE(pane.warningLabel()->isHidden());
        EXPECT_FALSE(pane.warningLabel()->text().contains(QStringLiteral("k3y")));
        EXPECT_FALSE(pane.warningLabel()->text().contains(QStringLiteral("pa55word")));
    }
    // The old handler goes back before the pointer is cleared; in the other order a message in
    // between would dereference null.
    qInstallMessageHandler(previous);
    sink = nullptr;
    for (const QString& line : logged) {
        EXPECT_FALSE(line.contains(QStringLiteral("k3y-0002"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("pa55word"))) << line.toStdString();
    }
    EXPECT_EQ(data.exists() ? data.entryList(QDir::Files) : QStringList(), before) << "no file in the clear";
    QStandardPaths::setTestModeEnabled(false);

    // Once the store answers again, nothing was kept anywhere else.
    store->broken = false;
    // The broken store never passed a write to its inner store, so a fresh pane must come up
    // empty. A value here would have come from some other place.
    AccountsPreferencesViewController pane(options());
    show(pane);
    EXPECT_TRUE(pane.apiKeyTextField()->text().isEmpty());
    EXPECT_TRUE(pane.esoUserTextField()->text().isEmpty());
    EXPECT_FALSE(pane.secretStoreUnavailable());
}

// The name depends on the account running the tests, so the check is just that there is one.
TEST(AccountsPreferences, LoginNameIsTheRunningUser) {
    EXPECT_FALSE(AccountsPreferencesViewController::currentLoginName().isEmpty());
}

} // namespace
} // namespace nl::app
