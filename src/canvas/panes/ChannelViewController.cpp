#include "canvas/panes/ChannelViewController.h"

#include "canvas/panes/PaneTable.h"
#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "image/MOImage.h"
#include "model/MOVersion.h"
#include "render/previews/RenderPreviews.h"
#include "widgets/SharedViews.h"

#include <QApplication>
#include <QEvent>
#include <QHeaderView>
#include <QVBoxLayout>

namespace nl::canvas {


namespace {

const QString kChannelsVisible = QStringLiteral("layers.channels.visible");

QString visibleDescription() {
    return QCoreApplication::translate("ChannelViewController", "Visible/Invisible");
}

QString channelName(std::int64_t layerType, int row) {
    if (layerType != 2)
        return QCoreApplication::translate("ChannelViewController", "Gray");
    switch (row) {
    case 0:
        return QCoreApplication::translate("ChannelViewController", "Red");
    case 1:
        return QCoreApplication::translate("ChannelViewController", "Green");
    default:
        return QCoreApplication::translate("ChannelViewController", "Blue");
    }
}

// The channel of the layer at `index`, or null when the layer has none there.
std::shared_ptr<MOChannel> channelAt(const MOLayer& layer, int index) {
    const auto channels = layer.channels();
    return index >= 0 && std::size_t(index) < channels.size() ? channels[std::size_t(index)] : nullptr;
}

// How many channels of the layer stay visible when the channel at `index` takes `visible`.
int visibleAfter(const MOLayer& layer, int index, bool visible) {
    const auto channels = layer.channels();
    int count = 0;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const bool shown = int(i) == index ? visible : channels[i] && channels[i]->isVisible();
        count += shown ? 1 : 0;
    }
    return count;
}

} // namespace

ChannelViewController::ChannelViewController(const app::PaneContext& context, std::function<void()> beep,
                                             QObject* parent)
    : DocumentPane(context, new QWidget, parent), m_beep(std::move(beep)) {
    setObjectName(QStringLiteral("ChannelViewController"));
    if (!m_beep)
        m_beep = [] { QApplication::beep(); };
    buildView();
    observe();
}

ChannelViewController::~ChannelViewController() = default;

void ChannelViewController::buildView() {
    QWidget* root = view();
    root->setObjectName(QStringLiteral("channelViewControllerView"));
    root->installEventFilter(this);
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_model = new PaneTableModel(ColumnCount, this);
    m_tableView = new TableView;
    m_tableView->setObjectName(QStringLiteral("tableView"));
    m_tableView->setModel(m_model);
    m_tableView->setSelectionMode(QAbstractItemView::NoSelection);
    m_tableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_tableView->setShowGrid(false);
    m_tableView->horizontalHeader()->hide();
    m_tableView->verticalHeader()->hide();
    m_tableView->verticalHeader()->setDefaultSectionSize(28);
    m_tableView->setIconSize(QSize(24, 24));
    m_tableView->horizontalHeader()->setSectionResizeMode(VisibleColumn, QHeaderView::Fixed);
    m_tableView->horizontalHeader()->setSectionResizeMode(ThumbnailColumn, QHeaderView::Fixed);
    m_tableView->horizontalHeader()->setStretchLastSection(true);
    m_tableView->setColumnWidth(VisibleColumn, 28);
    m_tableView->setColumnWidth(ThumbnailColumn, 36);
    m_toggles = new ToggleButtonDelegate(this);
    m_toggles->attach(m_tableView, {VisibleColumn});
    connect(m_toggles, &ToggleButtonDelegate::clicked, this,
            [this](const QModelIndex& index) { toggleChannelVisibility(index.row()); });
    layout->addWidget(m_tableView);

    m_noSelection = new NoSelection;
    m_noSelection->setObjectName(QStringLiteral("noSelection"));
    layout->addWidget(m_noSelection);
    m_tableView->hide();
}

void ChannelViewController::observe() {
    namespace events = document::events;
    // The table reloads while it is on screen; for an image, only when it is the focused version's.
    const auto reloadOnScreen = [this] {
        if (isOnScreen(view()))
            reloadData();
    };
    const auto reloadForFocused = [this](const QString& versionUUID) {
        if (!isOnScreen(view()))
            return;
        const auto focused = focusedVersion();
        if (!focused || document::lookUpVersion(libraryDocument(), versionUUID) != focused)
            return;
        reloadData();
    };
    subscribe<events::DidFocusVersion>(
        [reloadOnScreen](const events::DidFocusVersion&) { reloadOnScreen(); });
    subscribe<events::DidUpdateFolder>(
        [reloadOnScreen](const events::DidUpdateFolder&) { reloadOnScreen(); });
    subscribe<events::DidReadImage>(
        [reloadForFocused](const events::DidReadImage& event) { reloadForFocused(event.uuid); });
    subscribe<events::DidUpdateImage>(
        [reloadForFocused](const events::DidUpdateImage& event) { reloadForFocused(event.versionUUID); });
    subscribe<events::DidChangeDocumentLock>(
        [reloadOnScreen](const events::DidChangeDocumentLock&) { reloadOnScreen(); });
    subscribe<events::DidUpdateChannelThumbnails>(
        [reloadForFocused](const events::DidUpdateChannelThumbnails& event) {
            reloadForFocused(event.uuid);
        });
}

bool ChannelViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view() && event->type() == QEvent::Show)
        reloadData();
    return DocumentPane::eventFilter(watched, event);
}

std::shared_ptr<MOVersion> ChannelViewController::focusedVersion() const {
    const auto document = libraryDocument();
    return document ? document->focusedVersion() : nullptr;
}

std::shared_ptr<MOImage>
ChannelViewController::focusedImage(const std::shared_ptr<MOVersion>& version) const {
    const auto document = libraryDocument();
    const auto engine = document ? document->renderEngine() : nullptr;
    if (!version || !engine)
        return nullptr;
    auto image = engine->imageIfDone(version);
    return image ? *image : nullptr;
}

void ChannelViewController::reloadData() {
    const auto document = libraryDocument();
    const auto version = focusedVersion();
    const auto image = focusedImage(version);
    const auto active = image ? image->activeLayer() : nullptr;
    std::vector<std::vector<PaneCell>> rows;
    if (image) {
        const std::int64_t layerType = image->layerType();
        const int count = layerType == 1 ? 1 : 3;
        const bool locked = document->isLocked();
        const bool stacked = MOVersion::triStackVersions(VersionSet{version}) != 0;
        for (int row = 0; row < count; ++row) {
            std::vector<PaneCell> cells(ColumnCount);
            // A single gray row always counts as visible.
            const auto channel = active ? channelAt(*active, row) : nullptr;
            const bool hidden = count > 1 && !(channel && channel->isVisible());
            PaneCell& toggle = cells[VisibleColumn];
            toggle.icon = paneIcon(hidden ? QStringLiteral("eye.slash") : QStringLiteral("eye"));
            toggle.tag = hidden ? 0 : 1;
            toggle.description = visibleDescription();
            toggle.enabled = !locked && count >= 2 && !stacked;
            if (m_thumbnailVersion == version->uuid() && std::size_t(row) < m_thumbnails.size())
                cells[ThumbnailColumn].picture = m_thumbnails[std::size_t(row)];
            cells[NameColumn].text = channelName(layerType, row);
            rows.push_back(std::move(cells));
        }
    }
    m_model->setRows(std::move(rows));
    m_noSelection->setVisible(!version);
    m_tableView->setVisible(bool(version));
    if (image && active)
        m_tableView->setEnabled(!document->isLocked());
    if (image)
        requestThumbnails(version, m_model->rowCount());
}

void ChannelViewController::requestThumbnails(const std::shared_ptr<MOVersion>& version, int rows) {
    const auto document = libraryDocument();
    const auto engine = document ? render::RenderPictures::engineOf(*document) : nullptr;
    if (!engine)
        return;
    const QString uuid = version->uuid();
    if (m_thumbnailVersion != uuid) {
        m_thumbnailVersion = uuid;
        m_thumbnails.clear();
    }
    m_thumbnails.resize(std::size_t(rows));
    QPointer<ChannelViewController> self(this);
    for (int row = 0; row < rows; ++row)
        render::RenderPictures::requestThumbnail(engine, version, row, [self, uuid, row](QImage picture) {
            if (!self || self->m_thumbnailVersion != uuid || std::size_t(row) >= self->m_thumbnails.size())
                return;
            self->m_thumbnails[std::size_t(row)] = picture;
            if (row < self->m_model->rowCount())
                self->m_model->setPicture(row, ThumbnailColumn, picture);
        });
}

void ChannelViewController::toggleChannelVisibility(int row) {
    const auto document = libraryDocument();
    const auto version = focusedVersion();
    const auto image = focusedImage(version);
    if (!image || row < 0 || row >= m_model->rowCount())
        return;
    // The button's tag holds what the row shows: 1 visible, anything else hidden.
    const bool visible = m_model->cell(row, VisibleColumn).tag != 1;
    const auto active = image->activeLayer();
    if (!active || active->channels().empty() || visibleAfter(*active, row, visible) == 0) {
        m_beep();
        return;
    }
    // What the row shows at once; the image follows on the render's queue.
    PaneCell toggle = m_model->cell(row, VisibleColumn);
    toggle.icon = paneIcon(visible ? QStringLiteral("eye") : QStringLiteral("eye.slash"));
    toggle.tag = visible ? 1 : 0;
    m_model->setCell(row, VisibleColumn, std::move(toggle));

    // Every layer that has the channel shows or hides it, so all layers show the same channels.
    // The guard is asked again where the edit runs: an earlier toggle may have landed meanwhile.
    document->editLiveImage(
        version,
        [row, visible](MOImage& edited) {
            const auto current = edited.activeLayer();
            if (!current || visibleAfter(*current, row, visible) == 0)
                return;
            for (const auto& layer : edited.layers())
                if (const auto channel = layer ? channelAt(*layer, row) : nullptr)
                    channel->setVisible(visible);
        },
        QStringList{kChannelsVisible}, this);
}

} // namespace nl::canvas
