// The bus: idle delivery on the outer loop only, immediate posts, coalescing that keeps every
// version and key of a burst, the payload of the canvas posts and the readers; typed posts and
// subscriptions.

#include "DocumentTestSupport.h"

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
    document->postWillSelectFolderNotification(this, folder);
    EXPECT_TRUE(recorder.named(WillSelectFolderNotification).empty()) << "delivered inside the posting call";
    document->postWillSelectFolderNotification(this, folder, NotificationQueue::PostingStyle::Now);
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
        document->postDidUpdatePhotometryProbeNotification(this);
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
    int inspector = 0, browser = 0;
    document->postWillUpdateImagesNotification(&inspector, {a}, QStringList{QStringLiteral("renderOptions")});
    document->postWillUpdateImagesNotification(&browser, {d}, QStringList{QStringLiteral("weight")});
    document->postWillUpdateImagesNotification(&inspector, {b}, QStringList{QStringLiteral("renderOptions")});
    document->postWillUpdateImagesNotification(&inspector, {c}, QStringList{QStringLiteral("layers")});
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
}

TEST_F(NotificationBusTest, CanvasPostsAreImmediateAndNameOnlyLiveVersions) {
    auto document = makeDocument();
    auto context = document->managedObjectContext();
    nl::test::LibraryBuilder build(context);
    auto alive = build.version();
    auto gone = build.version();
    context->deleteObject(gone);
    BusRecorder recorder;
    document->postDidCanvasViewMouseMovedNotification(this, gone, QPointF(3, 4));
    document->postDidCanvasViewMarqueeNotification(this, alive, QRectF(1, 2, 3, 4));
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
    document->postWillSelectVersionsNotification(this, {});
    document->postDidSelectToolNotification(this, 3);
    document->postDidUpdatePreviewNotification(this, QStringLiteral("not a version"));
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
    document->postDidUpdateFolderNotification(this, childFolder);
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
    NotificationCenter::defaultCenter().addObserver(this, DidUpdateThumbnailNotification,
                                                    [&](const Notification& n) {
                                                        if (document->isTargetDocument(n))
                                                            onMain.push_back(dispatch::Queue::isMainThread());
                                                    });
    std::thread worker([&] {
        for (int i = 0; i < 20; ++i)
            document->postDidUpdateThumbnailNotification(
                nullptr, QStringLiteral("AB000000-0000-0000-0000-00000000000%1").arg(i % 10));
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
    const int token1 = center.addObserver(this, QStringLiteral("X"),
                                          [&](const Notification&) { center.removeObserver(token2); });
    token2 = center.addObserver(this, QStringLiteral("X"), [&](const Notification&) { ++second; });
    center.post(Notification{QStringLiteral("X"), this, {}, {}});
    EXPECT_EQ(second, 0);
    center.removeObserver(token1);
}

// A typed post reaches observers by name with the same dictionary, a post by name reaches typed
// subscribers; a subscription sees its own document only, the canvas's at once, and ends with its
// owner.
TEST_F(NotificationBusTest, TypedPostsMeetBothFormsAndSubscriptionsEndWithTheirOwner) {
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
    document->postDidFocusVersionNotification(this, version);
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
