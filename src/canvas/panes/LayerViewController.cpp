#include "canvas/panes/LayerViewController.h"

#include "canvas/panes/PaneTable.h"
#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "image/MOImage.h"
#include "model/MOVersion.h"
#include "render/previews/RenderPreviews.h"
#include "widgets/SharedViews.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QFormLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPalette>
#include <QVBoxLayout>

namespace nl::canvas {


namespace {

// The menu: one item per blend mode, its tag the stored number; 16 has none.
const std::pair<int, const char*> kBlendModes[] = {
    {0, "Normal"},
    {1, "Multiply"},
    {2, "Screen"},
    {3, "Overlay"},
    {4, "Darken"},
    {5, "Lighten"},
    {6, "Color Dodge"},
    {7, "Color Burn"},
    {8, "Soft Light"},
    {9, "Hard Light"},
    {10, "Difference"},
    {11, "Exclusion"},
    {12, "Hue"},
    {13, "Saturation"},
    {14, "Color"},
    {15, "Luminosity"},
    {17, "Copy"},
    {18, "Source In"},
    {19, "Source Out"},
    {20, "Source Atop"},
    {21, "Destination Over"},
    {22, "Destination In"},
    {23, "Destination Out"},
    {24, "Destination Atop"},
    {25, "XOR"},
    {26, "Plus Darker"},
    {27, "Plus Lighter"},
};

// Shows nothing for the "no value" opacity.
class OpacityField final : public QDoubleSpinBox {
public:
    using QDoubleSpinBox::QDoubleSpinBox;
    QString textFromValue(double value) const override {
        return value < 0 ? QString() : QDoubleSpinBox::textFromValue(value);
    }
};

} // namespace

LayerViewController::LayerViewController(const app::PaneContext& context,
                                         std::shared_ptr<NLFAnalytics> analytics, QObject* parent)
    : DocumentPane(context, new QWidget, parent), m_analytics(std::move(analytics)) {
    setObjectName(QStringLiteral("LayerViewController"));
    buildView();
    observe();
}

LayerViewController::~LayerViewController() = default;

void LayerViewController::buildView() {
    QWidget* root = view();
    root->setObjectName(QStringLiteral("layerViewControllerView"));
    root->installEventFilter(this);
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    m_model = new PaneTableModel(ColumnCount, this);
    m_tableView = new TableView;
    m_tableView->setObjectName(QStringLiteral("tableView"));
    m_tableView->setModel(m_model);
    m_tableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_tableView->setSelectionMode(QAbstractItemView::SingleSelection);
    m_tableView->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                 QAbstractItemView::SelectedClicked);
    m_tableView->setShowGrid(false);
    m_tableView->horizontalHeader()->hide();
    m_tableView->verticalHeader()->hide();
    m_tableView->verticalHeader()->setDefaultSectionSize(28);
    m_tableView->setIconSize(QSize(24, 24));
    for (int column : {int(LockColumn), int(VisibleColumn), int(ThumbnailColumn)})
        m_tableView->horizontalHeader()->setSectionResizeMode(column, QHeaderView::Fixed);
    m_tableView->horizontalHeader()->setStretchLastSection(true);
    m_tableView->setColumnWidth(LockColumn, 28);
    m_tableView->setColumnWidth(VisibleColumn, 28);
    m_tableView->setColumnWidth(ThumbnailColumn, 36);
    m_toggles = new ToggleButtonDelegate(this);
    m_toggles->attach(m_tableView, {LockColumn, VisibleColumn});
    connect(m_toggles, &ToggleButtonDelegate::clicked, this, [this](const QModelIndex& index) {
        if (index.column() == LockColumn)
            toggleLayerLock(index.row());
        else
            toggleLayerVisibility(index.row());
    });
    connect(m_model, &PaneTableModel::edited, this, [this](int row, int column, const QString& text) {
        if (column == NameColumn)
            editLayerName(row, text);
    });
    connect(m_tableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { selectionDidChange(); });
    layout->addWidget(m_tableView, 1);

    m_properties = new QWidget;
    m_properties->setObjectName(QStringLiteral("layerProperties"));
    auto* form = new QFormLayout(m_properties);
    form->setContentsMargins(6, 0, 6, 6);
    m_blendMode = new QComboBox;
    m_blendMode->setObjectName(QStringLiteral("blendMode"));
    for (const auto& [tag, title] : kBlendModes)
        m_blendMode->addItem(tr(title), tag);
    connect(m_blendMode, &QComboBox::activated, this, [this](int index) {
        if (index >= 0)
            blendMode(m_blendMode->itemData(index).toInt());
    });
    form->addRow(tr("Blend Mode:"), m_blendMode);
    m_opacity = new OpacityField;
    m_opacity->setObjectName(QStringLiteral("opacity"));
    m_opacity->setRange(0, 1);
    m_opacity->setSingleStep(0.05);
    m_opacity->setDecimals(2);
    m_opacity->setKeyboardTracking(false);
    connect(m_opacity, &QDoubleSpinBox::valueChanged, this, [this](double value) {
        if (!m_settingControls)
            editLayerOpacity(value);
    });
    form->addRow(tr("Opacity:"), m_opacity);
    layout->addWidget(m_properties);

    m_noSelection = new NoSelection;
    m_noSelection->setObjectName(QStringLiteral("noSelection"));
    layout->addWidget(m_noSelection, 1);
    m_tableView->hide();
    m_properties->hide();
    showBlendMode(NoBlendMode);
    showOpacity(NoOpacity);
    m_blendMode->setEnabled(false);
    m_opacity->setEnabled(false);
}

void LayerViewController::observe() {
    namespace events = document::events;
    // The table reloads while it is on screen; for an image, only when it is the focused version's.
    const auto reloadOnScreen = [this] {
        if (isOnScreen(view()))
            reloadData();
    };
    const auto isFocusedOnScreen = [this](const QString& versionUUID) {
        if (!isOnScreen(view()))
            return false;
        const auto focused = focusedVersion();
        return focused && document::lookUpVersion(libraryDocument(), versionUUID) == focused;
    };
    subscribe<events::DidFocusVersion>(
        [reloadOnScreen](const events::DidFocusVersion&) { reloadOnScreen(); });
    subscribe<events::DidUpdateFolder>(
        [reloadOnScreen](const events::DidUpdateFolder&) { reloadOnScreen(); });
    subscribe<events::DidReadImage>([this, isFocusedOnScreen](const events::DidReadImage& event) {
        if (isFocusedOnScreen(event.uuid))
            reloadData();
    });
    subscribe<events::DidUpdateImage>([this, isFocusedOnScreen](const events::DidUpdateImage& event) {
        // A re-render that a selection here asked for leaves the table (and its selection).
        if (isFocusedOnScreen(event.versionUUID) &&
            !event.propertyKeys.toStringList().contains(document::propertyKeys::layersActive))
            reloadData();
    });
    subscribe<events::DidChangeDocumentLock>(
        [reloadOnScreen](const events::DidChangeDocumentLock&) { reloadOnScreen(); });
}

bool LayerViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view() && event->type() == QEvent::Show)
        reloadData();
    return DocumentPane::eventFilter(watched, event);
}

// ---- Lookups ----

std::shared_ptr<MOVersion> LayerViewController::focusedVersion() const {
    const auto document = libraryDocument();
    return document ? document->focusedVersion() : nullptr;
}

std::shared_ptr<MOImage> LayerViewController::focusedImage(const std::shared_ptr<MOVersion>& version) const {
    const auto document = libraryDocument();
    const auto engine = document ? document->renderEngine() : nullptr;
    if (!version || !engine)
        return nullptr;
    auto image = engine->imageIfDone(version);
    return image ? *image : nullptr;
}

std::shared_ptr<MOLayer> LayerViewController::layerAt(const std::shared_ptr<MOImage>& image, int row) {
    if (!image || row < 0)
        return nullptr;
    const auto layers = image->layers();
    return std::size_t(row) < layers.size() ? layers[std::size_t(row)] : nullptr;
}

bool LayerViewController::versionOpen(const std::shared_ptr<MOVersion>& version) const {
    const auto document = libraryDocument();
    if (!document || !version || document->isLocked())
        return false;
    const VersionSet versions{version};
    return MOVersion::triEditableVersions(versions) == 1 && MOVersion::triStackVersions(versions) == 0;
}

int LayerViewController::selectedRow() const {
    const auto rows = m_tableView->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.front().row();
}

// ---- Reloading ----

void LayerViewController::reloadData(bool reloadTable) {
    const auto version = focusedVersion();
    const auto image = focusedImage(version);
    if (reloadTable)
        rebuildRows(version, image);
    m_noSelection->setVisible(!version);
    m_tableView->setVisible(bool(version));
    m_properties->setVisible(bool(version));

    // The property controls show the selected layer; without one they are empty and disabled.
    const auto layer = version ? layerAt(image, selectedRow()) : nullptr;
    const bool open = layer && versionOpen(version) && !layer->locked();
    const int mode = layer ? layer->blendMode() : NoBlendMode;
    const double opacity = layer ? layer->opacity() : NoOpacity;
    showBlendMode(mode);
    showOpacity(opacity);
    m_blendMode->setEnabled(open && mode != NoBlendMode);
    m_opacity->setEnabled(open && opacity >= 0);
}

void LayerViewController::rebuildRows(const std::shared_ptr<MOVersion>& version,
                                      const std::shared_ptr<MOImage>& image) {
    const int selected = selectedRow();
    std::vector<std::vector<PaneCell>> rows;
    if (image) {
        const bool open = versionOpen(version);
        const auto layers = image->layers();
        const bool several = layers.size() >= 2;
        if (m_thumbnailVersion != version->uuid()) {
            m_thumbnailVersion = version->uuid();
            m_thumbnail = QImage();
        }
        for (const auto& layer : layers) {
            // A missing layer reads as locked, hidden and without a name.
            const bool locked = !layer || layer->locked();
            const bool visible = layer && layer->visible();
            const QString name = layer ? layer->name() : QString();
            std::vector<PaneCell> cells(ColumnCount);
            PaneCell& lock = cells[LockColumn];
            lock.icon = paneIcon(locked ? QStringLiteral("lock.fill") : QStringLiteral("lock.open.fill"));
            lock.tag = locked ? 1 : 0;
            lock.description = tr("Lock/Unlock");
            lock.enabled = open;
            PaneCell& eye = cells[VisibleColumn];
            eye.icon = paneIcon(visible ? QStringLiteral("eye") : QStringLiteral("eye.slash"));
            eye.tag = visible ? 1 : 0;
            eye.description = tr("Visible/Invisible");
            eye.enabled = open && !locked && several;
            cells[ThumbnailColumn].picture = m_thumbnail;
            PaneCell& field = cells[NameColumn];
            field.text = name;
            field.placeholder = name.isEmpty() ? tr("Multiple Values…") : QString();
            field.enabled = open && !locked;
            field.editable = field.enabled;
            rows.push_back(std::move(cells));
        }
    }
    m_model->setRows(std::move(rows));
    // The table keeps its selected row while that row exists.
    if (selected >= 0 && selected < m_model->rowCount()) {
        m_restoringSelection = true;
        m_tableView->selectionModel()->select(
            m_model->index(selected, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        m_restoringSelection = false;
    }
    if (image)
        requestThumbnail(version);
}

void LayerViewController::requestThumbnail(const std::shared_ptr<MOVersion>& version) {
    const auto document = libraryDocument();
    const auto engine = document ? render::RenderPictures::engineOf(*document) : nullptr;
    if (!engine)
        return;
    QPointer<LayerViewController> self(this);
    const QString uuid = version->uuid();
    render::RenderPictures::requestThumbnail(engine, version, -1, [self, uuid](QImage picture) {
        if (!self || self->m_thumbnailVersion != uuid)
            return;
        self->m_thumbnail = picture;
        for (int row = 0; row < self->m_model->rowCount(); ++row)
            self->m_model->setPicture(row, ThumbnailColumn, picture);
    });
}

void LayerViewController::showBlendMode(int mode) {
    m_settingControls = true;
    m_blendMode->setCurrentIndex(mode == NoBlendMode ? -1 : m_blendMode->findData(mode));
    m_settingControls = false;
}

void LayerViewController::showOpacity(double opacity) {
    m_settingControls = true;
    if (opacity < 0) {
        m_opacity->setMinimum(NoOpacity);
        m_opacity->setValue(NoOpacity);
    } else {
        m_opacity->setMinimum(0);
        m_opacity->setValue(opacity);
    }
    m_settingControls = false;
}

// ---- Selection and edits ----

void LayerViewController::selectionDidChange() {
    if (m_tableView->reloading() || m_restoringSelection)
        return;
    const auto version = focusedVersion();
    if (!version)
        return;
    const int row = selectedRow();
    if (row < 0) {
        // Nothing to make active: the controls empty themselves.
        reloadData(false);
        return;
    }
    const auto document = libraryDocument();
    if (document && focusedImage(version))
        document->editLiveImage(
            version,
            [row](MOImage& image) {
                if (std::size_t(row) < image.layers().size())
                    image.setActiveLayerIndex(row);
            },
            QStringList{document::propertyKeys::layersActive}, this);
    else
        post(version, document::propertyKeys::layersActive);
    reloadData(false);
}

void LayerViewController::post(const std::shared_ptr<MOVersion>& version, const QString& key) {
    if (const auto document = libraryDocument())
        document->post(
            document::events::WillUpdateImages{document::versionUUIDs(VersionSet{version}), QStringList{key}},
            this);
}

void LayerViewController::editAndPost(const std::shared_ptr<MOVersion>& version, int row,
                                      std::function<void(MOLayer& layer)> change, const QString& key) {
    const auto document = libraryDocument();
    if (!document)
        return;
    document->editLiveImage(
        version,
        [row, change = std::move(change)](MOImage& image) {
            const auto layers = image.layers();
            if (row >= 0 && std::size_t(row) < layers.size() && layers[std::size_t(row)])
                change(*layers[std::size_t(row)]);
        },
        QStringList{key}, this);
}

void LayerViewController::toggleLayerLock(int row) {
    const auto version = focusedVersion();
    if (!version)
        return;
    const auto image = focusedImage(version);
    const auto layer = layerAt(image, row);
    const bool before = !layer || layer->locked();
    if (m_analytics)
        m_analytics->track(QStringLiteral("View"), QStringLiteral("Toggle Layer Lock"), std::int64_t(before));
    if (!layer)
        return;
    editAndPost(
        version, row, [locked = !before](MOLayer& l) { l.setLocked(locked); },
        document::propertyKeys::layersLocked);
}

void LayerViewController::toggleLayerVisibility(int row) {
    const auto version = focusedVersion();
    if (!version)
        return;
    const auto image = focusedImage(version);
    const auto layer = layerAt(image, row);
    const bool before = layer && layer->visible();
    if (m_analytics)
        m_analytics->track(QStringLiteral("View"), QStringLiteral("Toggle Layer Visibility"),
                           std::int64_t(before));
    if (!layer)
        return;
    editAndPost(
        version, row, [visible = !before](MOLayer& l) { l.setVisible(visible); },
        document::propertyKeys::layersVisible);
}

void LayerViewController::editLayerName(int row, const QString& text) {
    const auto version = focusedVersion();
    if (!version || row < 0)
        return;
    if (text.isEmpty()) {
        // The field shows the previous name again; nothing changes, the re-render is still asked.
        m_model->refreshRow(row);
        post(version, document::propertyKeys::layersName);
        return;
    }
    if (!layerAt(focusedImage(version), row))
        return;
    editAndPost(
        version, row, [text](MOLayer& l) { l.setName(text); }, document::propertyKeys::layersName);
}

void LayerViewController::blendMode(int tag) {
    const auto version = focusedVersion();
    const int row = selectedRow();
    const auto layer = version ? layerAt(focusedImage(version), row) : nullptr;
    if (!layer)
        return;
    const auto mode = std::int16_t(std::clamp(tag, int(INT16_MIN), int(INT16_MAX)));
    if (layer->blendMode() == mode)
        post(version, document::propertyKeys::layersBlendMode);
    else
        editAndPost(
            version, row, [mode](MOLayer& l) { l.setBlendMode(mode); },
            document::propertyKeys::layersBlendMode);
    showBlendMode(mode);
}

void LayerViewController::editLayerOpacity(double value) {
    const auto version = focusedVersion();
    const int row = selectedRow();
    const auto layer = version ? layerAt(focusedImage(version), row) : nullptr;
    if (!layer || std::isnan(value))
        return;
    const double opacity = std::clamp(value, 0.0, 1.0);
    if (layer->opacity() == opacity)
        post(version, document::propertyKeys::layersOpacity);
    else
        editAndPost(
            version, row, [opacity](MOLayer& l) { l.setOpacity(opacity); },
            document::propertyKeys::layersOpacity);
    showOpacity(opacity);
}

bool LayerViewController::validateAction(const QByteArray& name, QObject* item) {
    if (!m_noSelection->isHidden())
        return false;
    if (name != "blendMode")
        return DocumentPane::validateAction(name, item);
    const auto version = focusedVersion();
    const auto layer = version ? layerAt(focusedImage(version), selectedRow()) : nullptr;
    return layer && !layer->locked() && versionOpen(version);
}

} // namespace nl::canvas
