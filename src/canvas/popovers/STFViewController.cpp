#include "canvas/popovers/STFViewController.h"

#include "canvas/CanvasViewController.h"
#include "compute/NLCSTFTextureFilter.h"
#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "widgets/NLATriSlider.h"

#include <algorithm>
#include <cmath>

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

namespace nl::canvas {

using document::NotificationCenter;

namespace {

constexpr float kLog2 = 0.3010299956639812f;

device::float4 withLane(device::float4 v, int lane, float value) {
    v[lane] = value;
    return v;
}

QObject* senderObject(const QVariant& sender) {
    return sender.value<QObject*>();
}

} // namespace

STFViewController::STFViewController(const app::PaneContext& context, QObject* parent)
    : DocumentPane(context, new QWidget, parent), m_document(context.document) {
    buildView();
    document::subscribe<document::events::DidUpdateCanvasView>(this, m_document,
                                                               [this](const auto&) { initTriSliders(); });
    initTriSliders();
}

STFViewController::~STFViewController() {
    NotificationCenter::defaultCenter().removeObserver(this);
}

void STFViewController::removeObservers() {
    ViewController::removeObservers();
    NotificationCenter::defaultCenter().removeObserver(this);
}

float STFViewController::compressValue(float m) {
    const float t = (-kLog2 - std::log10(m)) / 4.0f;
    if (std::isnan(t))
        return 0.0f;
    return std::clamp(t, 0.0f, 1.0f);
}

float STFViewController::decompressValue(float t) {
    // 0.5 × 10^(−4t) rather than 10^(−4t − log10 2): the neutral end is exactly 0.5, so knobs
    // dragged to it read as the identity preset.
    return 0.5f * std::pow(10.0f, -4.0f * t);
}

void STFViewController::buildView() {
    QWidget* root = view();
    root->setObjectName(QStringLiteral("stfViewControllerView"));
    root->installEventFilter(this);
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(6);

    auto* presets = new QHBoxLayout;
    const QString titles[] = {tr("Default"), tr("Boost"), tr("None")};
    const char* names[] = {"autoStretchDefaultButton", "autoStretchBoostButton", "autoStretchNoneButton"};
    for (int tag = 0; tag < 3; ++tag) {
        auto* button = new QPushButton(titles[tag]);
        button->setObjectName(QLatin1String(names[tag]));
        button->setCheckable(true);
        button->setProperty("tag", tag);
        connect(button, &QPushButton::clicked, this,
                [this, button] { autoStretch(QVariant::fromValue<QObject*>(button)); });
        presets->addWidget(button);
        m_presets[tag] = button;
    }
    presets->addStretch();
    layout->addLayout(presets);

    const QString captions[] = {tr("R"), tr("G"), tr("B")};
    const char* sliderNames[] = {"rTriSlider", "gTriSlider", "bTriSlider"};
    for (int c = 0; c < 3; ++c) {
        auto* row = new QWidget;
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        auto* label = new QLabel(captions[c]);
        label->setFixedWidth(14);
        auto* slider = new NLATriSlider;
        slider->setObjectName(QLatin1String(sliderNames[c]));
        slider->setMinimumWidth(240);
        // Knobs may cross: the filter takes what the user sets.
        slider->setClamped(false);
        connect(slider, &NLATriSlider::valueChanged, this,
                [this, slider] { sliderChanged(QVariant::fromValue<QObject*>(slider)); });
        rowLayout->addWidget(label);
        rowLayout->addWidget(slider, 1);
        layout->addWidget(row);
        m_rows[c] = row;
        m_sliders[c] = slider;
        if (c == 0)
            m_rLabel = label;
    }

    auto* options = new QHBoxLayout;
    m_link = new QCheckBox(tr("Link Channels"));
    m_link->setObjectName(QStringLiteral("linkChannels"));
    connect(m_link, &QCheckBox::clicked, this,
            [this] { linkChannels(QVariant::fromValue<QObject*>(m_link)); });
    options->addWidget(m_link);
    auto* inverted = new QPushButton(tr("Invert"));
    inverted->setObjectName(QStringLiteral("showInvertedButton"));
    inverted->setCheckable(true);
    connect(inverted, &QPushButton::clicked, this, [this] {
        if (auto* canvas = canvasViewController()) {
            canvas->showInverted(QVariant::fromValue<QObject*>(m_inverted));
            m_inverted->setChecked(canvas->isInverted());
        }
    });
    m_inverted = inverted;
    options->addStretch();
    options->addWidget(inverted);
    layout->addLayout(options);

    auto* opacityRow = new QHBoxLayout;
    opacityRow->addWidget(new QLabel(tr("Opacity")));
    m_opacity = new QSlider(Qt::Horizontal);
    m_opacity->setObjectName(QStringLiteral("imageOpacitySlider"));
    m_opacity->setRange(0, 100);
    connect(m_opacity, &QSlider::valueChanged, this, [this](int value) {
        if (m_loading)
            return;
        if (auto* canvas = canvasViewController())
            canvas->setCanvasOpacity(QVariant(double(value) / 100.0));
    });
    opacityRow->addWidget(m_opacity, 1);
    layout->addLayout(opacityRow);
}

bool STFViewController::eventFilter(QObject* watched, QEvent* event) {
    // The content lives as long as the window: it shows the canvas's current values whenever it
    // comes on screen.
    if (watched == view() && event->type() == QEvent::Show)
        initTriSliders();
    return ViewController::eventFilter(watched, event);
}

CanvasViewController* STFViewController::canvasViewController() {
    auto* window = libraryWindow();
    return window ? qobject_cast<CanvasViewController*>(window->canvasViewController()) : nullptr;
}

std::shared_ptr<NLCSTFTextureFilter> STFViewController::stfTextureFilter() {
    auto* canvas = canvasViewController();
    return canvas ? canvas->stfTextureFilter() : nullptr;
}

std::shared_ptr<NLFAnalytics> STFViewController::analytics() {
    const auto doc = m_document.lock();
    if (const auto* window = libraryWindow(); window && window->analyticsClient())
        return window->analyticsClient();
    if (doc && doc->analytics())
        return doc->analytics();
    return NLFAnalytics::analytics();
}

bool STFViewController::isSliderShown(int channel) const {
    return channel >= 0 && channel < 3 && !m_rows[channel]->isHidden();
}

void STFViewController::initTriSliders() {
    CanvasViewController* canvas = canvasViewController();
    const auto filter = canvas ? canvas->stfTextureFilter() : nullptr;
    view()->setEnabled(filter != nullptr);
    if (!filter)
        return;
    m_loading = true;
    const bool gray = canvas->isGrayscale();
    const bool link = filter->link();
    const std::int64_t type = filter->stfType();
    for (int tag = 0; tag < 3; ++tag)
        m_presets[tag]->setChecked(type == tag);
    const device::float4 s = filter->s(), m = filter->m(), h = filter->h();
    for (int c = 0; c < 3; ++c) {
        m_sliders[c]->setLowValue(s[c]);
        m_sliders[c]->setMiddleValue(compressValue(m[c]));
        m_sliders[c]->setHighValue(h[c]);
        m_sliders[c]->update();
    }
    m_rLabel->setText(gray || link ? tr("L") : tr("R"));
    m_rows[1]->setHidden(gray || link);
    m_rows[2]->setHidden(gray || link);
    m_link->setEnabled(!gray);
    m_link->setChecked(link);
    m_inverted->setChecked(canvas->isInverted());
    m_opacity->setValue(int(std::lround(std::clamp(canvas->opacity(), 0.0, 1.0) * 100.0)));
    m_loading = false;
}

void STFViewController::sliderChanged(QVariant sender) {
    auto* slider = qobject_cast<NLATriSlider*>(senderObject(sender));
    CanvasViewController* canvas = canvasViewController();
    const auto filter = canvas ? canvas->stfTextureFilter() : nullptr;
    if (!slider || !filter || m_loading)
        return;
    const float lo = float(slider->lowValue());
    const float hi = float(slider->highValue());
    const float mid = decompressValue(float(slider->middleValue()));
    if (slider == m_sliders[0] && (canvas->isGrayscale() || filter->link())) {
        filter->setS(device::float4{lo, lo, lo, lo});
        filter->setM(device::float4{mid, mid, mid, mid});
        filter->setH(device::float4{hi, hi, hi, hi});
    } else {
        const int lane =
            int(std::find(std::begin(m_sliders), std::end(m_sliders), slider) - std::begin(m_sliders));
        if (lane > 2)
            return;
        filter->setS(withLane(filter->s(), lane, lo));
        filter->setM(withLane(filter->m(), lane, mid));
        filter->setH(withLane(filter->h(), lane, hi));
    }
    for (QPushButton* preset : m_presets)
        preset->setChecked(false);
    scheduleApply();
}

void STFViewController::scheduleApply() {
    if (m_applyPending)
        return;
    m_applyPending = true;
    QMetaObject::invokeMethod(
        this, [this] { apply(); }, Qt::QueuedConnection);
}

void STFViewController::apply() {
    // A preset or the link box may have shown the settings meanwhile.
    if (!m_applyPending)
        return;
    m_applyPending = false;
    if (auto* canvas = canvasViewController()) {
        canvas->applySTF();
        emit applied();
    }
}

void STFViewController::autoStretch(QVariant sender) {
    QObject* button = senderObject(sender);
    CanvasViewController* canvas = canvasViewController();
    const auto filter = canvas ? canvas->stfTextureFilter() : nullptr;
    if (!button || !filter)
        return;
    filter->setSTFType(button->property("tag").toLongLong());
    // Shown at once: an automatic preset measures the image in this pass, and the sliders show
    // what it found.
    m_applyPending = true;
    apply();
    initTriSliders();
}

void STFViewController::linkChannels(QVariant sender) {
    auto* box = qobject_cast<QAbstractButton*>(senderObject(sender));
    CanvasViewController* canvas = canvasViewController();
    const auto filter = canvas ? canvas->stfTextureFilter() : nullptr;
    if (!box || !filter)
        return;
    filter->setLink(box->isChecked());
    m_applyPending = true;
    apply();
    initTriSliders();
    // The action's spelling is kept as it has always been recorded, so the usage series stays
    // one series.
    if (const auto client = analytics())
        client->track(QStringLiteral("View"), QStringLiteral("Togggle STF Link Channels"),
                      std::int64_t(filter->link() ? 1 : 0));
}

} // namespace nl::canvas
