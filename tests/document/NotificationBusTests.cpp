// The bus: idle delivery on the outer loop only, immediate posts, coalescing that keeps every
// version and key of a burst, the payload of the canvas posts and the readers; typed posts and
// subscriptions.

#include "DocumentTestSupport.h"
#include "support/ExpectedAssertions.h"

#include <thread>

namespace nl::document::test {
namespace {

using namespace notifications;

class NotificationBusTest : public DocumentFixture {};

TEST_F(NotificationBusTest, IdlePostsWaitForTheLoopAndPostsNowDoNot) {
    auto document = makeDocument();
    auto folder = MOFolder::folderWithUUID(
        contextops::fetchObjectsForEntity<MOFolder>(document->managedObjectContext()).front()->uuid(),
        document->managedObjectContext());
    BusRecorder recorder;
    document->post(document::events::WillSelectFolder{document::uuidOf(folder)}, this);
    EXPECT_TRUE(recorder.named(WillSelectFolderNotification).empty()) << "delivered inside the posting call";
    document->post(document::events::WillSelectFolder{document::uuidOf(folder)}, this,
                   document::Delivery::Now);
    ASSERT_EQ(recorder.named(WillSelectFolderNotification).size(), 1u) << "style now must deliver at once";
    drain();
    const auto delivered = recorder.named(WillSelectFolderNotification);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].userInfo.value(keys::folderUUID).toString(), folder->uuid());
    EXPECT_TRUE(document->isTargetDocument(delivered[1]));
    EXPECT_EQ(FolderFromNotification(delivered[1]), folder);
}

TEST_F(NotificationBusTest, ANestedLoopNeverDelivers) {
    auto document = makeDocument();
    BusRecorder recorder;
    bool deliveredInside = true;
    // A main-queue block posts, then runs a loop of its own (as a modal wait would): the post
    // waits for the outer loop.
    dispatch::Queue::main()->async([&] {
        document->post(document::events::DidUpdatePhotometryProbe{}, this);
        QEventLoop nested;
        QTimer::singleShot(60, &nested, &QEventLoop::quit);
        nested.exec();
        deliveredInside = !recorder.received.empty();
    });
    ASSERT_TRUE(runUntil([&] { return !recorder.received.empty(); }));
    EXPECT_FALSE(deliveredInside) << "a notification was delivered inside a nested loop";
    EXPECT_EQ(recorder.received.size(), 1u);
}

TEST_F(NotificationBusTest, ABurstFromOneSenderArrivesOnceWithEveryVersionAndKey) {
    auto document = makeDocument();
    auto context = document->managedObjectContext();
    nl::test::LibraryBuilder build(context);
    auto a = build.version(), b = build.version(), c = build.version(), d = build.version();
    BusRecorder recorder;
    // A subscriber reads the kept post as the recorder does.
    QObject owner;
    std::vector<QStringList> subscribed;
    subscribe<events::WillUpdateImages>(&owner, document, [&](const events::WillUpdateImages& event) {
        subscribed.push_back(event.versionUUIDs);
    });
    int inspector = 0, browser = 0;
    document->post(document::events::WillUpdateImages{document::versionUUIDs(VersionSet{a}),
                                                      QStringList{QStringLiteral("renderOptions")}},
                   &inspector);
    document->post(document::events::WillUpdateImages{document::versionUUIDs(VersionSet{d}),
                                                      QStringList{QStringLiteral("weight")}},
                   &browser);
    document->post(document::events::WillUpdateImages{document::versionUUIDs(VersionSet{b}),
                                                      QStringList{QStringLiteral("renderOptions")}},
                   &inspector);
    document->post(document::events::WillUpdateImages{document::versionUUIDs(VersionSet{c}),
                                                      QStringList{QStringLiteral("layers")}},
                   &inspector);
    drain();
    const auto delivered = recorder.named(WillUpdateImagesNotification);
    ASSERT_EQ(delivered.size(), 2u);
    // Queue order: the browser's post, then the inspector's one kept post, appended last.
    EXPECT_EQ(delivered[0].object, &browser);
    EXPECT_EQ(uuidsIn(delivered[0]), sortedUuids({d}));
    EXPECT_EQ(delivered[1].object, &inspector);
    EXPECT_EQ(uuidsIn(delivered[1]), sortedUuids({a, b, c}));
    QStringList keys = delivered[1].userInfo.value(keys::propertyKeys).toStringList();
    keys.sort();
    EXPECT_EQ(keys, (QStringList{QStringLiteral("layers"), QStringLiteral("renderOptions")}));
    EXPECT_EQ(subscribed, (std::vector<QStringList>{sortedUuids({d}), sortedUuids({a, b, c})}));
}

class MarkerDouble final : public MarkerProvider, public MarkerConsumer {
public:
    void enumerateMarkers(const MarkerBlock&) const override {}
    void updateMarkers(const MarkerProvider&, const std::shared_ptr<MOImage>&) override {}
};

// What each payload writes into the dictionary (the stored keys), and that a subscriber gets the
// payload back from a dictionary made by hand.
TEST_F(NotificationBusTest, PayloadsWriteTheStoredKeysAndReadThemBack) {
    auto document = makeDocument();
    nl::test::LibraryBuilder build(document->managedObjectContext());
    const auto version = build.version();
    const auto folder = build.album(QStringLiteral("Album"));
    const auto markers = std::make_shared<MarkerDouble>();
    const auto predicate = graph::Predicate::parse(QStringLiteral("name == %@"), {QStringLiteral("M 31")});
    ASSERT_OK(predicate);
    BusRecorder recorder;
    document->post(events::WillSelectFolder{folder->uuid()}, this);
    document->post(events::WillSelectTag{}, this);
    document->post(
        events::WillUpdateVersions{versionUUIDs(VersionSet{version}), QStringList{propertyKeys::notes}},
        this);
    document->post(events::WillUpdateVersions{versionUUIDs(VersionSet{version})}, this);
    document->post(events::ShowMarker{markers}, this);
    document->post(events::HideMarker{}, this);
    document->post(events::CopyMarker{markers}, this);
    document->post(events::DidUpdatePredicate{folder->uuid(), *predicate}, this);
    document->post(events::DidUpdateThumbnail{version->uuid()}, this);
    document->post(events::DidChangeDocumentLock{}, document.get());
    document->post(events::DidCanvasViewImageVisibleBoundsChange{version->uuid(), QRectF(1, 2, 3, 4)}, this);
    drain();
    // Without the document's answers to the version updates.
    std::vector<Notification> posted = recorder.received;
    std::erase_if(posted, [](const Notification& n) { return n.name == DidUpdateVersionsNotification; });
    struct Case {
        QString name;
        QStringList keys;
    };
    const Case cases[] = {
        {DidCanvasViewImageVisibleBoundsChangeNotification, {keys::rect, keys::versionUUID}},
        {WillSelectFolderNotification, {keys::folderUUID}},
        {WillSelectTagNotification, {}},
        {WillUpdateVersionsNotification, {keys::propertyKeys, keys::versionsUUID}},
        {WillUpdateVersionsNotification, {keys::versionsUUID}},
        {ShowMarkerNotification, {keys::markerProvider}},
        {HideMarkerNotification, {}},
        {CopyMarkerNotification, {keys::markerConsumer}},
        {DidUpdatePredicateNotification, {keys::folderUUID, keys::predicate}},
        {DidUpdateThumbnailNotification, {keys::versionUUID}},
        {DidChangeDocumentLockNotification, {}},
    };
    ASSERT_EQ(posted.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name.toStdString());
        EXPECT_EQ(posted[i].name, cases[i].name);
        EXPECT_EQ(posted[i].userInfo.keys(), cases[i].keys);
        EXPECT_TRUE(document->isTargetDocument(posted[i]));
    }
    EXPECT_EQ(PropertyKeysFromNotification(posted[3]), QVariant(QStringList{QStringLiteral("notes")}));
    EXPECT_EQ(MarkerProviderFromNotification(posted[5]), markers);
    EXPECT_EQ(MarkerConsumerFromNotification(posted[7]), markers);
    EXPECT_EQ(FolderFromNotification(posted[8]), folder);
    EXPECT_EQ(PredicateFromNotification(posted[8]), *predicate);
    EXPECT_EQ(posted[10].object, document.get());

    // A notification made by hand (no payload) reaches a subscriber through its dictionary.
    QObject owner;
    std::vector<events::DidUpdatePredicate> read;
    subscribe<events::DidUpdatePredicate>(
        &owner, document, [&](const events::DidUpdatePredicate& event) { read.push_back(event); });
    Notification byHand = posted[8];
    byHand.payload = nullptr;
    NotificationCenter::defaultCenter().post(byHand);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].folderUUID, folder->uuid());
    EXPECT_EQ(read[0].predicate, *predicate);
}

TEST_F(NotificationBusTest, CanvasPostsAreImmediateAndNameOnlyLiveVersions) {
    auto document = makeDocument();
    auto context = document->managedObjectContext();
    nl::test::LibraryBuilder build(context);
    auto alive = build.version();
    auto gone = build.version();
    context->deleteObject(gone);
    BusRecorder recorder;
    document->post(document::events::DidCanvasViewMouseMoved{document::canvasUUID(gone), QPointF(3, 4)},
                   this);
    document->post(document::events::DidCanvasViewMarquee{document::canvasUUID(alive), QRectF(1, 2, 3, 4)},
                   this);
    ASSERT_EQ(recorder.received.size(), 2u);
    const Notification& moved = recorder.received[0];
    EXPECT_FALSE(moved.userInfo.contains(keys::versionUUID));
    EXPECT_EQ(PointFromNotification(moved), QPointF(3, 4));
    EXPECT_TRUE(document->isTargetDocument(moved));
    EXPECT_EQ(RectFromNotification(moved), QRectF()) << "no rect answers the zero rectangle";
    EXPECT_EQ(VersionFromNotification(recorder.received[1]), alive);
    EXPECT_EQ(RectFromNotification(recorder.received[1]), QRectF(1, 2, 3, 4));
}

TEST_F(NotificationBusTest, PayloadsOfEmptyAndMissingValues) {
    auto document = makeDocument();
    BusRecorder recorder;
    document->post(document::events::WillSelectVersions{QStringList()}, this);
    document->post(document::events::DidSelectTool{3}, this);
    document->post(document::events::DidUpdatePreview{QStringLiteral("not a version")}, this);
    drain();
    ASSERT_EQ(recorder.named(WillSelectVersionsNotification).size(), 1u);
    const Notification selection = recorder.named(WillSelectVersionsNotification)[0];
    ASSERT_TRUE(selection.userInfo.contains(keys::versionsUUID));
    EXPECT_TRUE(uuidsIn(selection).isEmpty());
    EXPECT_TRUE(VersionsFromNotification(selection).empty());
    EXPECT_FALSE(PropertyKeysFromNotification(selection).isValid());
    EXPECT_EQ(ToolTypeFromNotification(recorder.named(DidSelectToolNotification).at(0)), 3u);
    EXPECT_EQ(ToolTypeFromNotification(selection), 0u);
    EXPECT_EQ(VersionFromNotification(recorder.named(DidUpdatePreviewNotification).at(0)), nullptr);
    // A notification without document belongs to nobody.
    Notification orphan{WillSelectVersionsNotification, this, {}, {}};
    EXPECT_FALSE(document->isTargetDocument(orphan));
    EXPECT_TRUE(VersionsFromNotification(orphan).empty());
}

TEST_F(NotificationBusTest, FolderPostsTakeAnyContextsFolderAndReadersDropDeletedOnes) {
    auto document = makeDocument();
    auto context = document->managedObjectContext();
    auto child = contextops::privateManagedObjectContext(context);
    std::shared_ptr<MOFolder> childFolder;
    child->performAndWait([&] { childFolder = contextops::fetchObjectsForEntity<MOFolder>(child).front(); });
    BusRecorder recorder;
    document->post(document::events::DidUpdateFolder{document::folderUUID(childFolder)}, this);
    drain();
    const auto did = recorder.named(DidUpdateFolderNotification);
    ASSERT_EQ(did.size(), 1u);
    auto found = FolderFromNotification(did[0]);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->managedObjectContext(), context) << "readers look objects up in the main context";
    // A typed payload carries the same UUID and is looked up the same way.
    const QString uuid = folderUUID(childFolder);
    EXPECT_EQ(uuid, found->uuid());
    EXPECT_EQ(lookUpFolder(document, uuid), found);
    EXPECT_EQ(lookUpFolder(nullptr, uuid), nullptr) << "no document, no folder";
    EXPECT_EQ(lookUpFolder(document, QString()), nullptr);
    EXPECT_TRUE(folderUUID(nullptr).isNull());
    context->deleteObject(found);
    EXPECT_EQ(FolderFromNotification(did[0]), nullptr);
    EXPECT_EQ(lookUpFolder(document, uuid), nullptr) << "a deleted folder reads as none";
}

// Payload lookups of versions answer as the dictionary readers: a deleted version reads as none
// alone; a set is what VersionsFromNotification gives.
TEST_F(NotificationBusTest, PayloadLookupsAnswerAsTheReaders) {
    auto document = makeDocument();
    nl::test::LibraryBuilder build(document->managedObjectContext());
    const auto kept = build.version();
    const auto deleted = build.version();
    const QStringList uuids = versionUUIDs(VersionSet{kept, deleted});
    EXPECT_EQ(uuids, uuidList({kept->uuid(), deleted->uuid()}));
    document->managedObjectContext()->deleteObject(deleted);
    EXPECT_EQ(lookUpVersion(document, kept->uuid()), kept);
    EXPECT_EQ(lookUpVersion(document, deleted->uuid()), nullptr);
    EXPECT_EQ(lookUpVersion(document, QStringLiteral("not a version")), nullptr);
    const Notification named{DidSelectVersionsNotification, this, document, {{keys::versionsUUID, uuids}}};
    EXPECT_EQ(lookUpVersions(document, uuids), VersionsFromNotification(named));
    EXPECT_TRUE(lookUpVersions(document, uuids).contains(kept));
    EXPECT_TRUE(lookUpVersions(document, {}).empty());
    EXPECT_TRUE(lookUpVersions(nullptr, uuids).empty());
}

TEST_F(NotificationBusTest, PostsFromAWorkerArriveOnTheMainThread) {
    auto document = makeDocument();
    std::vector<bool> onMain;
    subscribe<events::DidUpdateThumbnail>(
        this, document, [&](const auto&) { onMain.push_back(dispatch::Queue::isMainThread()); });
    std::thread worker([&] {
        for (int i = 0; i < 20; ++i)
            document->post(
                document::events::DidUpdateThumbnail{
                    QStringLiteral("AB000000-0000-0000-0000-00000000000%1").arg(i % 10)},
                nullptr);
    });
    worker.join();
    EXPECT_TRUE(runUntil([&] { return onMain.size() == 20; }));
    NotificationCenter::defaultCenter().removeObserver(this);
    EXPECT_EQ(std::count(onMain.begin(), onMain.end(), true), 20);
}

TEST_F(NotificationBusTest, AnObserverRemovedDuringDeliveryIsNotCalled) {
    auto& center = NotificationCenter::defaultCenter();
    int second = 0;
    int token2 = 0;
    const int token1 = center.addSubscriber(this, QStringLiteral("X"),
                                            [&](const Notification&) { center.removeObserver(token2); });
    token2 = center.addSubscriber(this, QStringLiteral("X"), [&](const Notification&) { ++second; });
    center.post(Notification{QStringLiteral("X"), this, {}, {}});
    EXPECT_EQ(second, 0);
    center.removeObserver(token1);
}

// A post reaches a tap with its dictionary; a subscription sees its own document only, the
// canvas's at once, and ends with its owner.
TEST_F(NotificationBusTest, PostsReachTapsAsDictionariesAndSubscriptionsEndWithTheirOwner) {
    auto document = makeDocument(QStringLiteral("One.nllibrary"));
    auto other = makeDocument(QStringLiteral("Two.nllibrary"));
    nl::test::LibraryBuilder build(document->managedObjectContext());
    const auto version = build.version();
    auto& center = NotificationCenter::defaultCenter();
    const auto before = center.observerCount();
    BusRecorder recorder;

    auto owner = std::make_unique<QObject>();
    QStringList focused;
    std::vector<QPointF> moves;
    std::vector<const void*> senders;
    subscribe<events::DidFocusVersion>(owner.get(), document,
                                       [&](const events::DidFocusVersion& event) { focused << event.uuid; });
    subscribe<events::DidFocusVersion>(owner.get(), document,
                                       [&](const events::DidFocusVersion&, const void* sender) {
                                           senders.push_back(sender);
                                       });
    subscribe<events::DidCanvasViewMouseMoved>(
        owner.get(), document,
        [&](const events::DidCanvasViewMouseMoved& event) { moves.push_back(event.point); });

    document->post(events::DidFocusVersion{QStringLiteral("typed")}, this);
    document->post(document::events::DidFocusVersion{document::uuidOf(version)}, this);
    other->post(events::DidFocusVersion{QStringLiteral("other")}, this);
    document->post(events::DidCanvasViewMouseMoved{version->uuid(), QPointF(3, 4)}, this);
    EXPECT_EQ(moves, std::vector<QPointF>{QPointF(3, 4)}) << "canvas notifications are delivered at once";
    EXPECT_TRUE(focused.isEmpty()) << "the others wait for the idle moment";
    drain();
    EXPECT_EQ(focused, (QStringList{QStringLiteral("typed"), version->uuid()}));
    EXPECT_EQ(senders, (std::vector<const void*>{this, this})) << "the second form hands the sender on";

    const auto named = recorder.named(DidFocusVersionNotification);
    ASSERT_EQ(named.size(), 3u);
    EXPECT_EQ(named[0].userInfo, (QVariantMap{{keys::versionUUID, QStringLiteral("typed")}}));
    EXPECT_EQ(VersionFromNotification(named[1]), version);
    const auto moved = recorder.named(DidCanvasViewMouseMovedNotification);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(PointFromNotification(moved[0]), QPointF(3, 4));
    EXPECT_EQ(VersionFromNotification(moved[0]), version);

    owner.reset();
    EXPECT_EQ(center.observerCount(), before + 1) << "only the recorder is left";
    document->post(events::DidFocusVersion{QStringLiteral("late")}, this);
    drain();
    EXPECT_EQ(focused.size(), 2);
}

} // namespace
} // namespace nl::document::test
