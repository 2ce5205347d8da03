/*
 * Builds the overlay controls and keeps them in step with the canvas, which holds the actual
 * settings. Each button carries an action name as a property: a click passes that name to
 * performAction, and updateView uses the same name to find which canvas value the button shows.
 * The toggle methods change the canvas, mark the restorable state as changed and report the new
 * value to analytics. Updates run the other way when the document's versions change, another tab
 * is chosen or the view is shown. The canvas is looked up afresh each time and may be absent, in
 * which case the actions do nothing.
 */
#include "canvas/popovers/OverlayViewController.h"

#include "canvas/CanvasView.h"
#include "canvas/CanvasViewController.h"
#include "canvas/overlays/OverlayObject.h"
#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "model/MOVersion.h"

#include <cmath>

#include <QCheckBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <QStyle>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace nl::canvas {

namespace ot = OverlayObjectType;
using document::NotificationCenter;

namespace {

// Dynamic property names that tie a button to its action and, for the object type boxes, to the
// bits it switches.
constexpr const char* ActionProperty = "nlAction";
constexpr const char* BitsProperty = "overlayBits";

// One object type box: its label and the bits it sets or clears together.
struct Kind {
    const char* title;
    std::uint64_t bits;
};

// One tab page. The identifier becomes the page's object name, by which tabOverlayObjectTypes
// finds the mask again; the mask stands for the whole group in the symbol, label and magnitude
// settings.
struct Tab {
    const char* identifier;
    const char* title;
    std::uint64_t mask;
    std::vector<Kind> kinds;
};

// The order is a contract: a tab's position is also its index in m_sliders and m_fields, in the
// limits array of updateView and in the numbers setMagnitudeLimit picks. Moving or adding an entry
// means changing all of them. The Nebulae box is the one kind here that carries two types, bright
// and dark.
const std::vector<Tab>& tabs() {
    static const std::vector<Tab> list = {
        {"solarsystem",
         QT_TRANSLATE_NOOP("OverlayViewController", "Solar System"),
         ot::SolarSystem,
         {{QT_TRANSLATE_NOOP("OverlayViewController", "Planets"), ot::Planet},
          {QT_TRANSLATE_NOOP("OverlayViewController", "Minor Planets"), ot::MinorPlanet},
          {QT_TRANSLATE_NOOP("OverlayViewController", "Comets"), ot::Comet}}},
        {"star",
         QT_TRANSLATE_NOOP("OverlayViewController", "Stars"),
         ot::Stars,
         {{QT_TRANSLATE_NOOP("OverlayViewController", "Stars"), ot::Star},
          {QT_TRANSLATE_NOOP("OverlayViewController", "Double Stars"), ot::BinaryStar},
          {QT_TRANSLATE_NOOP("OverlayViewController", "Variable Stars"), ot::VariableStar},
          {QT_TRANSLATE_NOOP("OverlayViewController", "Exoplanet Hosts"), ot::ExoplanetHostStar}}},
        {"deepsky",
         QT_TRANSLATE_NOOP("OverlayViewController", "Deep Sky"),
         ot::DeepSky,
         {{QT_TRANSLATE_NOOP("OverlayViewController", "Galaxies"), ot::Galaxy},
          {QT_TRANSLATE_NOOP("OverlayViewController", "Globular Clusters"), ot::GlobularCluster},
          {QT_TRANSLATE_NOOP("OverlayViewController", "Open Clusters"), ot::OpenCluster},
          {QT_TRANSLATE_NOOP("OverlayViewController", "Nebulae"), ot::BrightNebula | ot::DarkNebula},
          {QT_TRANSLATE_NOOP("OverlayViewController", "Planetary Nebulae"), ot::PlanetaryNebula},
          {QT_TRANSLATE_NOOP("OverlayViewController", "Quasars"), ot::Quasar}}},
    };
    return list;
}

// Gives null when the sender holds no object, for instance a plain bool or number.
QObject* senderObject(const QVariant& sender) {
    return sender.value<QObject*>();
}

// The state of a toggling sender: a button's check state, or the value itself.
bool senderIsOn(const QVariant& sender) {
    // Qt flips a checkable button before it emits clicked, so this is already the new state, the
    // one the user wants.
    if (auto* button = qobject_cast<QAbstractButton*>(senderObject(sender)))
        return button->isChecked();
    return sender.toBool();
}

QString magnitudeText(double magnitude) {
    return QString::asprintf("%.1f", magnitude);
}

} // namespace

OverlayViewController::OverlayViewController(const app::PaneContext& context, QObject* parent)
    : DocumentPane(context, new QWidget, parent), m_document(context.document) {
    // The controls must exist before the first updateView, which uses m_switch, m_caution, m_tabs,
    // the sliders and the fields without checking them.
    buildView();
    document::subscribe<document::events::DidUpdateVersions>(this, m_document, [this](const auto&) { updateView(); });
    document::subscribe<document::events::DidFocusVersion>(this, m_document, [this](const auto&) { updateView(); });
    updateView();
}

OverlayViewController::~OverlayViewController() {
    // The subscribed callbacks capture this, so they must not outlive the object.
    NotificationCenter::defaultCenter().removeObserver(this);
}

void OverlayViewController::removeObservers() {
    ViewController::removeObservers();
    NotificationCenter::defaultCenter().removeObserver(this);
}

QAbstractButton* OverlayViewController::addButton(QAbstractButton* button, const char* action) {
    button->setProperty(ActionProperty, QByteArray(action));
    // Connected to clicked, not toggled: setChecked in updateView emits toggled but never clicked,
    // so refreshing the boxes cannot trigger their actions and flip the canvas back.
    connect(button, &QAbstractButton::clicked, this, [this, button] {
        const QByteArray name = button->property(ActionProperty).toByteArray();
        performAction(this, name, QVariant::fromValue<QObject*>(button));
    });
    return button;
}

void OverlayViewController::buildView() {
    QWidget* root = view();
    root->setObjectName(QStringLiteral("overlayViewControllerView"));
    // Lets eventFilter see the root's Show event and refresh the controls then.
    root->installEventFilter(this);
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(6);

    auto* top = new QHBoxLayout;
    m_switch = addButton(new QCheckBox(tr("WCS Overlay")), "toggleSwitch");
    m_switch->setObjectName(QStringLiteral("overlaySwitch"));
    top->addWidget(m_switch);
    top->addStretch();
    auto* caution = new QToolButton;
    caution->setObjectName(QStringLiteral("cautionButton"));
    caution->setAutoRaise(true);
    caution->setIcon(root->style()->standardIcon(QStyle::SP_MessageBoxWarning));
    caution->setToolTip(
        tr("The image has no plate solution: there is no grid and no catalog object to show."));
    m_caution = addButton(caution, "showCaution");
    top->addWidget(caution);
    layout->addLayout(top);

    auto* boxes = new QGridLayout;
    const std::pair<QString, const char*> switches[] = {
        {tr("Scale"), "toggleScale"},     {tr("Orientation"), "toggleOrientation"},
        {tr("Grid"), "toggleGrid"},       {tr("Trim to Image"), "toggleTrim"},
        {tr("Defects"), "toggleDefects"},
    };
    int index = 0;
    for (const auto& [title, action] : switches) {
        auto* box = addButton(new QCheckBox(title), action);
        box->setObjectName(QLatin1String(action));
        // Fills two columns row by row: Scale (0, 0), Orientation (0, 1), Grid (1, 0), Trim (1,
        // 1), Defects (2, 0).
        boxes->addWidget(box, index / 2, index % 2);
        ++index;
    }
    layout->addLayout(boxes);

    m_tabs = new QTabWidget;
    m_tabs->setObjectName(QStringLiteral("tabView"));
    int t = 0;
    for (const Tab& tab : tabs()) {
        auto* page = new QWidget;
        page->setObjectName(QLatin1String(tab.identifier));
        auto* pageLayout = new QVBoxLayout(page);
        auto* kinds = new QGridLayout;
        int k = 0;
        for (const Kind& kind : tab.kinds) {
            auto* box = addButton(new QCheckBox(tr(kind.title)), "toggleOverlayObjectType");
            // Stored as qulonglong because QVariant reads it back with toULongLong; all 64 bits
            // survive.
            box->setProperty(BitsProperty, QVariant::fromValue<qulonglong>(kind.bits));
            kinds->addWidget(box, k / 2, k % 2);
            ++k;
        }
        pageLayout->addLayout(kinds);
        auto* marks = new QHBoxLayout;
        // Each tab has its own Symbols and Labels box under the same two action names. What tells
        // them apart is the page they sit on, found through pageOf.
        marks->addWidget(addButton(new QCheckBox(tr("Symbols")), "toggleSymbol"));
        marks->addWidget(addButton(new QCheckBox(tr("Labels")), "toggleLabel"));
        marks->addStretch();
        pageLayout->addLayout(marks);
        auto* limit = new QHBoxLayout;
        limit->addWidget(new QLabel(tr("Magnitude limit")));
        auto* slider = new QSlider(Qt::Horizontal);
        slider->setObjectName(QStringLiteral("magnitudeLimitSlider"));
        // Tenths of a magnitude, from the brightest to the faintest the catalogs hold.
        slider->setRange(-20, 200);
        // valueChanged also fires when updateView moves the slider. Without the m_loading test,
        // merely showing the canvas's limits would write them back and mark the restorable state
        // as changed.
        connect(slider, &QSlider::valueChanged, this, [this, slider] {
            if (!m_loading)
                setMagnitudeLimit(QVariant::fromValue<QObject*>(slider));
        });
        limit->addWidget(slider, 1);
        auto* field = new QLabel;
        field->setObjectName(QStringLiteral("magnitudeLimitTextField"));
        // Room for the widest text expected, so the slider beside it keeps its length while the
        // number changes.
        field->setMinimumWidth(field->fontMetrics().horizontalAdvance(QStringLiteral("-00.0")));
        field->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        limit->addWidget(field);
        pageLayout->addLayout(limit);
        pageLayout->addStretch();
        m_tabs->addTab(page, tr(tab.title));
        // Indexed by the tab's position in tabs(), as updateView and setMagnitudeLimit expect.
        m_sliders[t] = slider;
        m_fields[t] = field;
        ++t;
    }
    // Connected only after the loop, because adding the first page already changes the current
    // tab, and updateView would then use sliders and fields not yet set.
    connect(m_tabs, &QTabWidget::currentChanged, this, [this] { updateView(); });
    layout->addWidget(m_tabs);
}

bool OverlayViewController::eventFilter(QObject* watched, QEvent* event) {
    // The content lives as long as the window: it shows the canvas's current values whenever it
    // comes on screen.
    if (watched == view() && event->type() == QEvent::Show)
        updateView();
    return ViewController::eventFilter(watched, event);
}

// Maps a page to its group mask through the object name. A null or unknown page gives 0, which no
// group matches, so setMagnitudeLimit then changes nothing.
std::uint64_t OverlayViewController::tabOverlayObjectTypes(const QWidget* page) {
    if (!page)
        return 0;
    for (const Tab& tab : tabs())
        if (page->objectName() == QLatin1String(tab.identifier))
            return tab.mask;
    return 0;
}

std::uint64_t OverlayViewController::selectedTabOverlayObjectTypes() const {
    return tabOverlayObjectTypes(m_tabs->currentWidget());
}

// Rounds to tenths, with halves going away from zero: 12.34 becomes 123.4, then 123, then 12.3,
// while -1.25 becomes -12.5, then -13, then -1.3.
double OverlayViewController::roundedMagnitude(double magnitude) {
    return std::round(magnitude * 10.0) / 10.0;
}

// Finds the tab page that contains the widget, at any depth. Null, the page itself and controls
// outside the tabs, such as the main switch, give null.
QWidget* OverlayViewController::pageOf(const QWidget* widget) const {
    for (int i = 0; i < m_tabs->count(); ++i)
        if (QWidget* page = m_tabs->widget(i); page && widget && page->isAncestorOf(widget))
            return page;
    return nullptr;
}

// Collects the buttons with this action in the whole view, or only those inside the page when one
// is given.
QList<QAbstractButton*> OverlayViewController::buttons(const QByteArray& action, const QWidget* page) const {
    QList<QAbstractButton*> found;
    for (QAbstractButton* button : view()->findChildren<QAbstractButton*>())
        if (button->property(ActionProperty).toByteArray() == action && (!page || page->isAncestorOf(button)))
            found << button;
    return found;
}

// Compares the complete bit set, not an overlap: the Nebulae box is found only with the bright and
// dark bits together, not with one of them.
QAbstractButton* OverlayViewController::kindButton(std::uint64_t bits) const {
    for (QAbstractButton* button : buttons("toggleOverlayObjectType"))
        if (button->property(BitsProperty).toULongLong() == bits)
            return button;
    return nullptr;
}

// Null without a library window, or when its canvas controller is of another type. Callers must
// check the result.
CanvasViewController* OverlayViewController::canvasViewController() {
    auto* window = libraryWindow();
    return window ? qobject_cast<CanvasViewController*>(window->canvasViewController()) : nullptr;
}

// Takes the first client available: the window's, then the document's, then the general one. The
// document is held only weakly, so it is locked for the length of the call and may already be
// gone.
std::shared_ptr<NLFAnalytics> OverlayViewController::analytics() {
    const auto doc = m_document.lock();
    if (const auto* window = libraryWindow(); window && window->analyticsClient())
        return window->analyticsClient();
    if (doc && doc->analytics())
        return doc->analytics();
    return NLFAnalytics::analytics();
}

void OverlayViewController::track(const QString& action, std::int64_t value) {
    if (const auto client = analytics())
        client->track(QStringLiteral("View"), action, value);
}

// Signals the change on the canvas first, then on the window. Without a canvas neither signal is
// sent.
void OverlayViewController::invalidateRestorableState() {
    auto* canvas = canvasViewController();
    if (!canvas)
        return;
    emit canvas->restorableStateInvalidated();
    if (auto* window = libraryWindow())
        emit window->restorableStateChanged();
}

void OverlayViewController::updateView() {
    CanvasViewController* canvas = canvasViewController();
    // Disabling the root disables all controls in it, so with no canvas the old values stay
    // visible but cannot be used.
    view()->setEnabled(canvas != nullptr);
    if (!canvas)
        return;
    // Keeps the slider handlers quiet until the end of the method. A return added in between would
    // leave the flag set, and the sliders would stop reaching the canvas.
    m_loading = true;
    const bool on = canvas->showWCSOverlay();
    m_switch->setChecked(on);
    // Must follow the order of tabs(), since t also picks the slider and the field.
    const double limits[] = {canvas->solarSystemMagnitudeLimit(), canvas->starMagnitudeLimit(),
                             canvas->deepSkyMagnitudeLimit()};
    for (int t = 0; t < 3; ++t) {
        // A limit of 12.5 becomes slider position 125. A limit beyond the slider's range is
        // clamped on the slider only: 22.0 puts it at 200 while the field still reads 22.0, and
        // m_loading keeps the clamped value from reaching the canvas.
        m_sliders[t]->setValue(int(std::lround(limits[t] * 10.0)));
        m_sliders[t]->setEnabled(on);
        m_fields[t]->setText(magnitudeText(limits[t]));
        m_fields[t]->show();
    }
    const auto shown = canvas->version();
    // The warning goes away only for a version that has a match; with no version at all it stays
    // visible.
    m_caution->setHidden(shown && shown->isMatch());

    for (QAbstractButton* button : view()->findChildren<QAbstractButton*>()) {
        // The tab bar's own buttons are no controls of this popover.
        const QByteArray action = button->property(ActionProperty).toByteArray();
        if (action.isEmpty())
            continue;
        // The default is to follow the overlay switch. The branches for the switch itself, for
        // defects and for trimming enable their button again, so their order after this line
        // matters.
        button->setEnabled(on);
        if (action == "toggleSwitch") {
            // Has to stay usable with the overlay off, or nothing here could turn it on again.
            button->setEnabled(true);
        } else if (action == "toggleScale") {
            button->setChecked(canvas->showScale());
        } else if (action == "toggleOrientation") {
            button->setChecked(canvas->showOrientation());
        } else if (action == "toggleGrid") {
            button->setChecked(canvas->showGrid());
        } else if (action == "toggleDefects") {
            // The defect mask is no part of the WCS overlay.
            button->setChecked(canvas->showDefects());
            button->setEnabled(true);
        } else if (action == "toggleTrim") {
            button->setChecked(canvas->canvasView()->isTrimmed());
            button->setEnabled(true);
        } else if (action == "toggleOverlayObjectType") {
            // Any shared bit checks the box: Nebulae appears checked even if only the dark type is
            // set. Unchecking it then clears both.
            button->setChecked(canvas->overlayObjectType() & button->property(BitsProperty).toULongLong());
        } else if (action == "toggleSymbol" || action == "toggleLabel") {
            if (QWidget* page = pageOf(button)) {
                const std::uint64_t mask =
                    action == "toggleSymbol" ? canvas->symbolMask() : canvas->labelMask();
                // Checked as soon as one bit of the tab's group is in the mask, even if the others
                // are not.
                button->setChecked(mask & tabOverlayObjectTypes(page));
            }
        }
    }
    m_loading = false;
}

void OverlayViewController::toggleSwitch(QVariant) {
    CanvasViewController* canvas = canvasViewController();
    if (!canvas)
        return;
    // Inverts the canvas's value and ignores the sender, so the action also works when no button
    // sent it.
    canvas->setShowWCSOverlay(!canvas->showWCSOverlay());
    invalidateRestorableState();
    // Needed because nearly all other controls are enabled or greyed by this value.
    updateView();
    track(QStringLiteral("Toggle Overlay Switch"), canvas->showWCSOverlay() ? 1 : 0);
}

void OverlayViewController::toggleScale(QVariant) {
    CanvasViewController* canvas = canvasViewController();
    if (!canvas)
        return;
    canvas->setShowScale(!canvas->showScale());
    invalidateRestorableState();
    // Reports the value read back from the canvas after the change, 1 for on and 0 for off, as the
    // other on/off actions do.
    track(QStringLiteral("Toggle Overlay Scale"), canvas->showScale() ? 1 : 0);
}

// Like toggleScale, inverts the canvas's own value. No updateView follows: the clicked box already
// shows its new state and no other control depends on it.
void OverlayViewController::toggleOrientation(QVariant) {
    CanvasViewController* canvas = canvasViewController();
    if (!canvas)
        return;
    canvas->setShowOrientation(!canvas->showOrientation());
    invalidateRestorableState();
    track(QStringLiteral("Toggle Overlay Orientation"), canvas->showOrientation() ? 1 : 0);
}

void OverlayViewController::toggleGrid(QVariant) {
    CanvasViewController* canvas = canvasViewController();
    if (!canvas)
        return;
    canvas->setShowGrid(!canvas->showGrid());
    invalidateRestorableState();
    track(QStringLiteral("Toggle Overlay Grid"), canvas->showGrid() ? 1 : 0);
}

// Does not depend on the overlay switch; updateView keeps this box enabled with the overlay off.
void OverlayViewController::toggleTrim(QVariant) {
    CanvasViewController* canvas = canvasViewController();
    if (!canvas)
        return;
    canvas->setTrimmed(!canvas->trimmed());
    invalidateRestorableState();
    track(QStringLiteral("Toggle Overlay Trim"), canvas->trimmed() ? 1 : 0);
}

void OverlayViewController::toggleDefects(QVariant sender) {
    CanvasViewController* canvas = canvasViewController();
    if (!canvas)
        return;
    // Takes the state from the sender instead of inverting the canvas's, so sending true twice
    // leaves the defects shown. An empty sender counts as off.
    canvas->setShowDefects(senderIsOn(sender));
    invalidateRestorableState();
    track(QStringLiteral("Toggle Overlay Defects"), canvas->showDefects() ? 1 : 0);
}

void OverlayViewController::toggleOverlayObjectType(QVariant sender) {
    CanvasViewController* canvas = canvasViewController();
    QObject* button = senderObject(sender);
    // A bare true or false is not enough here: the types to change are read from the sending
    // object's property.
    if (!canvas || !button)
        return;
    const std::uint64_t bits = button->property(BitsProperty).toULongLong();
    const std::uint64_t type = canvas->overlayObjectType();
    // Touches only this box's bits. With type 0101, switching on bits 0010 gives 0111, and
    // switching off bits 0100 gives 0001. A sender without the property yields 0 bits and leaves
    // the type as it was.
    canvas->setOverlayObjectType(senderIsOn(sender) ? type | bits : type & ~bits);
    invalidateRestorableState();
    updateView();
    // Reports the complete set of shown types after the change, not just the bits that were
    // switched.
    track(QStringLiteral("Toggle Overlay Object Type"), std::int64_t(canvas->overlayObjectType()));
}

void OverlayViewController::toggleSymbol(QVariant sender) {
    CanvasViewController* canvas = canvasViewController();
    if (!canvas)
        return;
    // The group of the tab that holds the box (the selected one, where the user clicks).
    QWidget* page = pageOf(qobject_cast<QWidget*>(senderObject(sender)));
    // A sender that is no widget on a page, such as a plain bool, falls back to the selected tab.
    const std::uint64_t bits = page ? tabOverlayObjectTypes(page) : selectedTabOverlayObjectTypes();
    const std::uint64_t mask = canvas->symbolMask();
    // Sets or clears the whole group at once and leaves the other tabs' groups alone, so symbols
    // can be on for stars and off for deep sky.
    canvas->setSymbolMask(senderIsOn(sender) ? mask | bits : mask & ~bits);
    invalidateRestorableState();
    track(QStringLiteral("Toggle Overlay Symbol Type"), std::int64_t(canvas->symbolMask()));
}

// Works as toggleSymbol does, but on the separate label mask, so a group can show symbols without
// labels or the reverse.
void OverlayViewController::toggleLabel(QVariant sender) {
    CanvasViewController* canvas = canvasViewController();
    if (!canvas)
        return;
    QWidget* page = pageOf(qobject_cast<QWidget*>(senderObject(sender)));
    const std::uint64_t bits = page ? tabOverlayObjectTypes(page) : selectedTabOverlayObjectTypes();
    const std::uint64_t mask = canvas->labelMask();
    canvas->setLabelMask(senderIsOn(sender) ? mask | bits : mask & ~bits);
    invalidateRestorableState();
    track(QStringLiteral("Toggle Overlay Label Type"), std::int64_t(canvas->labelMask()));
}

// Accepts a slider, whose tab decides the group, or a plain number, which goes to the selected
// tab. An unusable number or a page without a known group leaves the canvas untouched.
void OverlayViewController::setMagnitudeLimit(QVariant sender) {
    CanvasViewController* canvas = canvasViewController();
    if (!canvas)
        return;
    double value = 0;
    QWidget* page = nullptr;
    if (auto* slider = qobject_cast<QSlider*>(senderObject(sender))) {
        // Slider positions are tenths, so 125 means magnitude 12.5 and -20 means -2.0.
        value = slider->value() / 10.0;
        page = pageOf(slider);
    } else {
        bool ok = false;
        value = sender.toDouble(&ok);
        if (!ok || !std::isfinite(value))
            return;
    }
    if (!page)
        page = m_tabs->currentWidget();
    // Matters for plain numbers, where 12.34 becomes 12.3; slider values are whole tenths already.
    // The canvas and the field thus get the same value.
    value = roundedMagnitude(value);
    const std::uint64_t group = tabOverlayObjectTypes(page);
    int tab = -1;
    // Tests for equality with the whole group mask, not for an overlap, because the value comes
    // straight from tabs(). The tab numbers repeat the order of that list.
    if (group == ot::SolarSystem) {
        canvas->setSolarSystemMagnitudeLimit(value);
        tab = 0;
    } else if (group == ot::Stars) {
        canvas->setStarMagnitudeLimit(value);
        tab = 1;
    } else if (group == ot::DeepSky) {
        canvas->setDeepSkyMagnitudeLimit(value);
        tab = 2;
    } else {
        // Leaves before m_fields is indexed, since tab would still be -1.
        return;
    }
    m_fields[tab]->setText(magnitudeText(value));
    invalidateRestorableState();
}

} // namespace nl::canvas
