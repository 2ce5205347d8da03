// A pane made through the registry with a context: it reaches a window that only implements the
// window interface, the registry's services, and the notifications of its own document only;
// a navigator-style selection through the window posts around the change.

#include "../document/DocumentTestSupport.h"
#include "app/Panes.h"
#include "foundation/analytics/NLFAnalytics.h"

#include <QMainWindow>

namespace nl::app {
namespace {

using document::test::BusRecorder;
namespace n = document::notifications;

// The window interface alone, recording what panes set.
class TestWindow : public LibraryWindow {
    Q_OBJECT
public:
    explicit TestWindow(std::shared_ptr<document::LibraryDocument> document)
        : m_document(std::move(document)) {}
    QMainWindow* mainWindow() const override { return nullptr; }
    std::shared_ptr<document::LibraryDocument> libraryDocument() const override { return m_document; }
    Persona persona() const override { return m_persona; }
    void setPersona(Persona persona) override { m_persona = persona; }
    NavigatorType navigatorType() const override { return NavigatorType::Library; }
    void setNavigatorType(NavigatorType) override {}
    ViewType viewType() const override { return ViewType::Grid; }
    void setViewType(ViewType) override {}
    std::shared_ptr<MOFolder> selectedFolder() const override { return folder; }
    void setSelectedFolder(std::shared_ptr<MOFolder> value) override {
        pendingAtSet = document::NotificationQueue::defaultQueue().pendingCount();
        folder = std::move(value);
    }
    std::shared_ptr<MOTag> selectedTag() const override { return nullptr; }
    void setSelectedTag(std::shared_ptr<MOTag>) override {}
    std::shared_ptr<MOSourceFolder> selectedSourceFolder() const override { return nullptr; }
    void setSelectedSourceFolder(std::shared_ptr<MOSourceFolder>) override {}
    std::vector<graph::SortDescriptor> sortDescriptors() const override { return {}; }
    void setSortDescriptors(std::vector<graph::SortDescriptor>) override {}
    const VersionOrder& versionOrder() const override { return m_order; }
    void setVersionOrder(VersionOrder order) override { m_order = std::move(order); }
    QVariantMap probe() const override { return m_probe; }
    void setProbe(QVariantMap probe) override { m_probe = std::move(probe); }
    quint64 inspectorType() const override { return 0; }
    bool isHiddenCanvas() const override { return true; }
    Qt::KeyboardModifiers modifiers() const override { return Qt::AltModifier; }
    std::shared_ptr<NLFAnalytics> analyticsClient() const override { return nullptr; }
    GalleryPane* galleryViewController() const override { return nullptr; }
    CanvasPane* canvasViewController() const override { return nullptr; }
    BrowserPane* browserViewController() const override { return nullptr; }
    SmartAlbumPane* smartAlbumViewController() const override { return nullptr; }
    QLineEdit* searchField() const override { return nullptr; }
    int searchFilter() const override { return 0; }
    void validateToolbar() override { ++validations; }

    std::shared_ptr<MOFolder> folder;
    std::size_t pendingAtSet = 0; // notifications queued when the folder was set
    int validations = 0;

private:
    std::shared_ptr<document::LibraryDocument> m_document;
    Persona m_persona = Persona::Library;
    VersionOrder m_order;
    QVariantMap m_probe;
};

// A pane that keeps the probe of its window and counts the focus changes of its document.
class ProbePane : public DocumentPane {
    Q_OBJECT
public:
    explicit ProbePane(const PaneContext& context) : DocumentPane(context, new QWidget) {
        subscribe<document::events::DidFocusVersion>(
            [this](const document::events::DidFocusVersion& event) { focused << event.uuid; });
        subscribe<document::events::DidUpdatePhotometryProbe>([this](const auto&) {
            if (auto* window = libraryWindow())
                probes << window->probe();
        });
    }
    ~ProbePane() override { delete view(); }
    QStringList focused;
    QList<QVariantMap> probes;
};

using Services = std::function<int()>;

class PaneContextTest : public document::test::DocumentFixture {};

TEST_F(PaneContextTest, APaneMadeWithAContextReachesItsWindowRegistryAndDocument) {
    auto document = makeDocument(QStringLiteral("One.nllibrary"));
    auto other = makeDocument(QStringLiteral("Two.nllibrary"));
    TestWindow window(document);
    PaneRegistry registry;
    registry.install(Pane::Magnifier, [](const PaneContext& context) { return new ProbePane(context); });
    registry.installService<Services>([] { return 7; });

    std::unique_ptr<ViewController> made(registry.make(Pane::Magnifier, PaneContext{document, &window}));
    auto* pane = qobject_cast<ProbePane*>(made.get());
    ASSERT_TRUE(pane);
    EXPECT_EQ(pane->libraryWindow(), &window);
    EXPECT_EQ(pane->paneRegistry(), &registry);
    EXPECT_EQ(pane->libraryDocument(), document);
    ASSERT_TRUE(pane->service<Services>());
    EXPECT_EQ(pane->service<Services>()(), 7);
    EXPECT_EQ(pane->libraryWindow()->modifiers(), Qt::AltModifier);

    // Only its own document's notifications reach it, in both forms.
    window.setProbe({{QStringLiteral("apertureRadius"), 4.0}});
    document->post(document::events::DidUpdatePhotometryProbe{}, nullptr);
    other->post(document::events::DidUpdatePhotometryProbe{}, nullptr);
    document->post(document::events::DidFocusVersion{QStringLiteral("a")});
    other->post(document::events::DidFocusVersion{QStringLiteral("b")});
    document::test::drain();
    EXPECT_EQ(pane->focused, QStringList{QStringLiteral("a")});
    ASSERT_EQ(pane->probes.size(), 1);
    EXPECT_EQ(pane->probes[0].value(QStringLiteral("apertureRadius")).toDouble(), 4.0);

    // Its observers end with it.
    const auto observers = document::NotificationCenter::defaultCenter().observerCount();
    made.reset();
    EXPECT_EQ(document::NotificationCenter::defaultCenter().observerCount(), observers - 2);
    document->post(document::events::DidFocusVersion{QStringLiteral("c")});
    document::test::drain();
}

TEST_F(PaneContextTest, ASelectionThroughTheWindowPostsAroundTheChange) {
    auto document = makeDocument();
    TestWindow window(document);
    const auto folder = contextops::fetchObjectsForEntity<MOFolder>(document->managedObjectContext()).front();
    document::test::drain();
    BusRecorder recorder;
    const auto& queue = document::NotificationQueue::defaultQueue();
    const std::size_t before = queue.pendingCount();
    int sender = 0;
    window.selectFolder(folder, &sender);
    // Both are delivered when the loop idles, as the navigators posted them before: the Will is
    // queued before the field changes and the Did after it.
    EXPECT_EQ(window.folder, folder);
    EXPECT_EQ(window.pendingAtSet, before + 1) << "WillSelectFolder is posted before the field changes";
    EXPECT_EQ(queue.pendingCount(), before + 2) << "DidSelectFolder is posted after it";
    document::test::drain();
    EXPECT_EQ(recorder.names(),
              (QStringList{n::WillSelectFolderNotification, n::DidSelectFolderNotification}));
    for (const auto& notification : recorder.received) {
        EXPECT_EQ(notification.object, &sender);
        EXPECT_EQ(notification.userInfo.value(document::keys::folderUUID).toString(), folder->uuid());
    }
}

// Without a window in its context, a pane finds its document's library window (none here).
TEST_F(PaneContextTest, APaneWithoutAWindowFindsNone) {
    auto document = makeDocument();
    ProbePane pane(PaneContext{document});
    EXPECT_EQ(pane.libraryWindow(), nullptr);
    EXPECT_EQ(pane.paneRegistry(), nullptr);
    EXPECT_FALSE(pane.service<Services>());
}

} // namespace
} // namespace nl::app

#include "PaneContextTests.moc"
