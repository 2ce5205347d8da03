/*
 * Builds one inspector section and keeps its header, its rows and its data source in step. The
 * widgets are made once; a new source replaces the rows, and updateHeader then derives the title,
 * buttons and visibility from it. A click takes the other direction: switched writes the state to
 * the source first, then adjusts the rows, reset button and title and tells the delegate. The
 * view's show and hide events, seen through an event filter, start and end the canvas marker
 * subscription. Widgets are held by QPointer because removeObservers drops them while the
 * controller lives on, so methods test them before use.
 */
#include "attributes/AttributesViewController.h"

#include "app/Panes.h"
#include "attributes/AttributesMarkerExchange.h"
#include "document/LibraryDocument.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QToolButton>
#include <QVBoxLayout>

namespace nl {

namespace events = nl::document::events;

namespace {

// Shared by all sections, so setAnimationsEnabled acts on the whole program; setRowsShown reads it
// at the start of each change, and a slide already running is not affected.
bool animated = true;

constexpr int animationMilliseconds = 150;

} // namespace

// ---- SwitchButton ----

SwitchButton::SwitchButton(QWidget* parent) : QAbstractButton(parent) {
    // Being checkable lets QAbstractButton flip the state itself before it emits clicked;
    // paintEvent only reads it.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

QSize SwitchButton::sizeHint() const {
    return {26, 15};
}

void SwitchButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset keeps the one-pixel focus outline inside the widget. At the hinted 26
    // by 15 the track is 25 by 14 and the knob 12 wide, its left edge at 1.5 when off and at 12.5
    // when on.
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = track.height() / 2;
    const QPalette& colours = palette();
    QColor fill = isChecked() ? colours.color(QPalette::Highlight) : colours.color(QPalette::Mid);
    if (!isEnabled())
        fill.setAlphaF(0.4);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);
    const qreal knob = track.height() - 2;
    const qreal x = isChecked() ? track.right() - 1 - knob : track.left() + 1;
    painter.setBrush(colours.color(QPalette::Base));
    painter.drawEllipse(QRectF(x, track.top() + 1, knob, knob));
    if (hasFocus()) {
        painter.setPen(QPen(colours.color(QPalette::Highlight), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(track, radius, radius);
    }
}

// The probe button's picture: a reticle (a ring with four ticks), drawn in the palette's text
// colour and in its disabled one, so that no font has to hold a symbol for it.
QIcon reticleIcon(const QPalette& palette) {
    constexpr int side = 16;
    const auto draw = [&](const QColor& colour) {
        // 32 by 32 device pixels at ratio 2 leave the painter a 16 by 16 space, so the picture
        // stays sharp on dense screens. The ring lies 4.5 from the centre (8, 8) and each tick
        // runs from 2.5 to 7.5, crossing it: the right one goes from x 10.5 to 15.5.
        QPixmap pixmap(side * 2, side * 2);
        pixmap.setDevicePixelRatio(2);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(colour, 1.5));
        const QPointF centre(side / 2.0, side / 2.0);
        painter.drawEllipse(centre, 4.5, 4.5);
        for (const QPointF& direction : {QPointF(1, 0), QPointF(-1, 0), QPointF(0, 1), QPointF(0, -1)})
            painter.drawLine(centre + direction * 2.5, centre + direction * 7.5);
        return pixmap;
    };
    QIcon icon;
    icon.addPixmap(draw(palette.color(QPalette::Active, QPalette::ButtonText)), QIcon::Normal);
    icon.addPixmap(draw(palette.color(QPalette::Disabled, QPalette::ButtonText)), QIcon::Disabled);
    return icon;
}

// ---- AttributesViewController ----

AttributesViewController::AttributesViewController(QObject* parent) : ViewController(nullptr, parent) {
    buildView();
}

AttributesViewController::~AttributesViewController() {
    // The subscription's callback captures this, so it must go before the members do. A view that
    // was placed in a widget tree belongs to its parent; only one without a parent is deleted
    // here.
    document::NotificationCenter::defaultCenter().removeObserver(this);
    removeRows();
    if (QWidget* widget = view(); widget && !widget->parent())
        delete widget;
}

void AttributesViewController::setAnimationsEnabled(bool enabled) {
    animated = enabled;
}

bool AttributesViewController::animationsEnabled() {
    return animated;
}

void AttributesViewController::buildView() {
    auto* widget = new QWidget;
    widget->setObjectName(QStringLiteral("AttributesSection"));
    auto* outer = new QVBoxLayout(widget);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* header = new QWidget(widget);
    header->setObjectName(QStringLiteral("header"));
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(6, 4, rowsTrailingMargin, 4);
    headerLayout->setSpacing(4);
    m_title = new QLabel(header);
    m_title->setObjectName(QStringLiteral("title"));
    QFont bold = m_title->font();
    bold.setBold(true);
    m_title->setFont(bold);
    headerLayout->addWidget(m_title, 1);
    m_progress = new QProgressBar(header);
    m_progress->setObjectName(QStringLiteral("progressIndicator"));
    // An empty range makes QProgressBar show a busy indicator instead of a percentage.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedSize(16, 16);
    m_progress->hide();
    headerLayout->addWidget(m_progress);
    // Each call appends to the header layout, so the order of the calls is the order on screen:
    // probe, reset, tool, with the enable switch added last.
    auto makeButton = [&](const QString& name, const QString& text, const QString& tip) {
        auto* button = new QToolButton(header);
        button->setObjectName(name);
        button->setText(text);
        button->setToolTip(tip);
        button->setAutoRaise(true);
        headerLayout->addWidget(button);
        return button;
    };
    m_probeButton =
        makeButton(QStringLiteral("probeButton"), tr("Probe"), tr("Take the crosses of the canvas"));
    m_probeButton->setIcon(reticleIcon(m_probeButton->palette()));
    m_probeButton->setToolButtonStyle(Qt::ToolButtonIconOnly);
    m_resetButton = makeButton(QStringLiteral("resetButton"), QStringLiteral("↺"), tr("Reset"));
    m_toolButton = makeButton(QStringLiteral("toolButton"), QStringLiteral("✎"), QString());
    m_toolButton->setCheckable(true);
    m_enableButton = new SwitchButton(header);
    m_enableButton->setObjectName(QStringLiteral("enableButton"));
    headerLayout->addWidget(m_enableButton);
    outer->addWidget(header);

    m_stackView = new QWidget(widget);
    m_stackView->setObjectName(QStringLiteral("stackView"));
    m_rowsLayout = new QVBoxLayout(m_stackView);
    // The rows end where the header's buttons end, clear of the column's edge.
    m_rowsLayout->setContentsMargins(0, 0, rowsTrailingMargin, 0);
    m_rowsLayout->setSpacing(0);
    outer->addWidget(m_stackView);
    outer->addStretch(0);

    m_probeButton->hide();
    m_resetButton->hide();
    m_toolButton->hide();
    m_enableButton->hide();

    // The commands hang on clicked, not toggled: setChecked from code emits no clicked, so
    // updateHeader, expand and the rest can set the buttons without running a command. Each button
    // passes itself as sender, which tells switched that Qt has already flipped it.
    connect(m_enableButton, &QAbstractButton::clicked, this,
            [this] { toggleEnable(QVariant::fromValue<QObject*>(m_enableButton.data())); });
    connect(m_toolButton, &QAbstractButton::clicked, this,
            [this] { selectTool(QVariant::fromValue<QObject*>(m_toolButton.data())); });
    connect(m_probeButton, &QAbstractButton::clicked, this,
            [this] { probe(QVariant::fromValue<QObject*>(m_probeButton.data())); });
    connect(m_resetButton, &QAbstractButton::clicked, this,
            [this] { reset(QVariant::fromValue<QObject*>(m_resetButton.data())); });

    widget->installEventFilter(this);
    setView(widget);
}

bool AttributesViewController::eventFilter(QObject* watched, QEvent* event) {
    // The filter only watches: whatever it does here, the event goes on to the base class.
    if (watched == view()) {
        switch (event->type()) {
        case QEvent::Show:
            viewWillAppear();
            break;
        case QEvent::Hide:
            viewWillDisappear();
            break;
        case QEvent::LayoutRequest:
            updateProbeButton();
            break;
        default:
            break;
        }
    }
    return ViewController::eventFilter(watched, event);
}

std::shared_ptr<document::LibraryDocument> AttributesViewController::libraryDocument() {
    return std::dynamic_pointer_cast<document::LibraryDocument>(document());
}

app::CanvasPane* AttributesViewController::canvasViewController() {
    auto* window = qobject_cast<app::LibraryWindow*>(windowController());
    return window ? window->canvasViewController() : nullptr;
}

AttributesDelegate* AttributesViewController::delegate() const {
    // The raw pointer cannot show that its object has died, but the QPointer beside it can. The
    // flag tells a destroyed QObject delegate from one that never was a QObject.
    if (m_delegateIsObject && !m_delegateObject)
        return nullptr;
    return m_delegate;
}

void AttributesViewController::setDelegate(AttributesDelegate* delegate) {
    m_delegate = delegate;
    // A cross cast to an unrelated base, possible because AttributesDelegate is polymorphic; it
    // gives null for a null delegate and for one that is no QObject.
    auto* object = dynamic_cast<QObject*>(delegate);
    m_delegateIsObject = object != nullptr;
    m_delegateObject = object;
}

bool AttributesViewController::isSwitchable() const {
    return m_dataSource &&
           (m_dataSource->showEnableButton() || m_dataSource->tool() != AttributesDataSource::NoTool);
}

QList<AttributeView*> AttributesViewController::rows() const {
    QList<AttributeView*> result;
    for (const auto& row : m_rows)
        if (row)
            result.append(row);
    return result;
}

// Rows are cut off and deleted later: a change of source may run inside one of their signals.
void AttributesViewController::removeRows() {
    for (const auto& row : m_rows) {
        if (!row)
            continue;
        // The row is reset, taken from the layout and hidden at once, because deleteLater leaves
        // the object alive until control returns to the event loop and it must not show beside its
        // successors.
        row->reset();
        if (m_rowsLayout)
            m_rowsLayout->removeWidget(row);
        row->hide();
        row->deleteLater();
    }
    m_rows.clear();
}

void AttributesViewController::setDataSource(AttributesDataSource* source) {
    if (source == m_dataSource)
        return;
    m_dataSource = source;
    removeRows();
    if (source && m_stackView) {
        for (const RowDescriptor& descriptor : source->attributes()) {
            // Rows take the current view state at birth, so a source set during editing gets
            // editable rows without another setViewState.
            auto* row = new AttributeView(source, descriptor, m_stackView, m_viewState);
            m_rowsLayout->addWidget(row);
            m_rows.append(row);
        }
    }
    // Needed for a null source too: it clears the title, hides the buttons and resets the rows'
    // visibility, since a section without a source is not switchable.
    updateHeader();
}

void AttributesViewController::setViewState(int state) {
    m_viewState = state;
    const bool editing = state == AttributeView::EditingState;
    // The tool button is left out on purpose of this list: its enabled state does not depend on
    // the view state here.
    for (QAbstractButton* button : {static_cast<QAbstractButton*>(m_probeButton.data()),
                                    static_cast<QAbstractButton*>(m_enableButton.data()),
                                    static_cast<QAbstractButton*>(m_resetButton.data())})
        if (button)
            button->setEnabled(editing);
    for (AttributeView* row : rows())
        row->setViewState(state);
}

void AttributesViewController::setBusy(bool busy) {
    m_busy = busy;
    if (m_progress)
        m_progress->setVisible(busy);
}

void AttributesViewController::viewWillAppear() {
    // Besides refreshing the header this subscribes again, as hiding the view had ended the
    // subscription.
    updateHeader();
    updateProbeButton();
}

void AttributesViewController::viewWillDisappear() {
    document::NotificationCenter::defaultCenter().removeObserver(this);
    // Must fall together with the subscription; left true, it would keep updateHeader from
    // subscribing at the next show.
    m_observing = false;
}

void AttributesViewController::removeObservers() {
    ViewController::removeObservers();
    viewWillDisappear();
    // Done while the header still exists, so the rows are reset before their parent goes. The null
    // source also keeps updateHeader from subscribing anew. Below, the direct children take their
    // own children with them, and the view itself stays.
    setDataSource(nullptr);
    if (QWidget* widget = view()) {
        for (QWidget* child : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            child->hide();
            child->deleteLater();
        }
    }
}

void AttributesViewController::applyResetRule() {
    if (!m_resetButton)
        return;
    const bool showReset = m_dataSource && m_dataSource->showResetButton();
    // isSwitchable is true only with a source, so the enabled() call in that branch has one to
    // ask.
    m_resetButton->setVisible(isSwitchable() ? showReset && m_dataSource->enabled() : showReset);
}

void AttributesViewController::applyTitleColor(bool accent) {
    if (!m_title)
        return;
    QPalette colours = m_title->palette();
    // The plain colour comes from the view, because the title's own palette may still hold the
    // accent from an earlier call.
    const QPalette& base = view() ? view()->palette() : colours;
    colours.setColor(QPalette::WindowText, base.color(accent ? QPalette::Highlight : QPalette::WindowText));
    m_title->setPalette(colours);
}

QColor AttributesViewController::titleColor() const {
    return m_title ? m_title->palette().color(QPalette::WindowText) : QColor();
}

// Rows are visible only when shown is true and the priority is above 0. A section switched off by
// a click passes (true, 0): rowsShown() stays true while the rows are hidden. Both values are
// stored before any animation, so the getters give the target state and not the momentary one.
void AttributesViewController::setRowsShown(bool shown, int priority, bool animate) {
    m_rowsShown = shown;
    m_rowsPriority = priority;
    if (!m_stackView)
        return;
    const bool visible = shown && priority > rowsHiddenPriority;
    auto* running = m_stackView->findChild<QPropertyAnimation*>(QString(), Qt::FindDirectChildrenOnly);
    if (running) {
        // Stopping a slide before its end emits no finished, so its cleanup will not run; the
        // height limit is lifted here, or the rows would stay cut at the height they had reached.
        running->stop();
        running->deleteLater();
        m_stackView->setMaximumHeight(QWIDGETSIZE_MAX);
    }
    // Rows already in the wanted state need no slide. isVisibleTo asks only up to the section's
    // view, so the answer holds while the whole section is hidden. Rows switched on again during a
    // closing slide still count as visible and therefore open at once.
    if (!animate || !animated || !m_stackView->isVisibleTo(view()) == !visible) {
        m_stackView->setVisible(visible);
        return;
    }
    // The height slides between the rows' height and nothing; the logical state is set already.
    const int full = m_stackView->sizeHint().height();
    auto* animation = new QPropertyAnimation(m_stackView, "maximumHeight", m_stackView);
    animation->setDuration(animationMilliseconds);
    animation->setStartValue(visible ? 0 : m_stackView->height());
    animation->setEndValue(visible ? full : 0);
    QPointer<QWidget> stack = m_stackView;
    // The limit must be lifted at the end so that rows can grow later. The animation is a child of
    // the stack and its own context object, so it goes with the stack and no callback outlives it.
    connect(animation, &QPropertyAnimation::finished, animation, [stack, visible, animation] {
        if (stack) {
            stack->setVisible(visible);
            stack->setMaximumHeight(QWIDGETSIZE_MAX);
        }
        animation->deleteLater();
    });
    // Opening shows the rows before the slide; closing hides them only in the finished handler, or
    // there would be nothing to see shrinking.
    if (visible)
        m_stackView->setVisible(true);
    animation->start();
}

void AttributesViewController::tellDelegateOfEnableState() {
    if (AttributesDelegate* told = delegate())
        told->attributesDidChangeEnableState(this);
}

// Runs on every show and every change of source, so it has to give the same result when repeated.
// The delegate is told of the enable state each time, also when nothing was switched, and once per
// branch for a source with both a switch and a tool.
void AttributesViewController::updateHeader() {
    AttributesDataSource* source = m_dataSource;
    if (!m_title || !m_enableButton || !m_toolButton || !m_resetButton)
        return; // the header is gone (removeObservers)
    m_title->setText(source ? source->displayName() : QString());
    // updateProbeButton leaves the button alone for a source without a probe, so one left from the
    // previous source has to be hidden first; the call at the end brings it back where it belongs.
    if (m_probeButton)
        m_probeButton->hide();
    const bool enabled = source && source->enabled();
    const bool showEnable = source && source->showEnableButton();
    const int tool = source ? source->tool() : AttributesDataSource::NoTool;
    if (showEnable) {
        m_enableButton->show();
        m_enableButton->setChecked(enabled);
        // When disabled, the false alone hides the rows and the old priority is kept; when
        // enabled, the full priority is restored, which undoes an earlier collapse.
        setRowsShown(enabled, enabled ? rowsShownPriority : m_rowsPriority, false);
        applyResetRule();
        applyTitleColor(enabled);
        tellDelegateOfEnableState();
    } else {
        m_enableButton->hide();
        m_resetButton->setVisible(source && source->showResetButton());
    }
    if (tool != AttributesDataSource::NoTool) {
        m_toolButton->show();
        m_toolButton->setChecked(enabled);
        m_toolButton->setToolTip(tr("Show or hide %1 tool").arg(source->displayName().toLower()));
        setRowsShown(enabled, enabled ? rowsShownPriority : m_rowsPriority, false);
        applyResetRule();
        applyTitleColor(enabled);
        tellDelegateOfEnableState();
    } else {
        m_toolButton->hide();
        // With an enable switch applyResetRule has already decided, and this looser rule would
        // show the button in a section that is off.
        if (!showEnable)
            m_resetButton->setVisible(source && source->showResetButton());
    }
    if (!isSwitchable())
        setRowsShown(true, rowsShownPriority, false);
    // The flag prevents a second subscription when this runs again. A change of source needs no
    // new one, since the callback reads the current source.
    if (const auto doc = libraryDocument(); !m_observing && source && doc) {
        m_observing = true;
        document::subscribe<document::events::DidCanvasViewMarker>(
            this, doc, [this](const document::events::DidCanvasViewMarker&, const void* sender) {
                canvasMarkersChanged(sender);
            });
    }
    updateProbeButton();
}

void AttributesViewController::updateProbeButton() {
    updateProbeButton(canvasViewController());
}

void AttributesViewController::updateProbeButton(const app::CanvasPane* canvas) {
    if (!m_dataSource || !m_probeButton || !m_dataSource->showProbeButton())
        return;
    const bool enabled = m_dataSource->enabled();
    m_probeButton->setVisible(enabled);
    m_probeButton->setEnabled(enabled && canvas && canvas->hasCrosses());
}

void AttributesViewController::canvasMarkersChanged(const void* sender) {
    // Only this window's canvas counts; the notification's object is whoever posted it.
    const app::CanvasPane* canvas = canvasViewController();
    // The sender is a bare address and is only compared, never dereferenced.
    if (!canvas || sender != static_cast<const void*>(canvas))
        return;
    updateProbeButton(canvas);
}

void AttributesViewController::switched(QAbstractButton* button, const QVariant& sender) {
    if (!button)
        return;
    // A click arrives with the button already flipped; any other sender, such as a menu action,
    // has it flipped here. From off, both ways end with on being true.
    if (sender.value<QObject*>() != button)
        button->setChecked(!button->isChecked());
    const bool on = button->isChecked();
    // The source comes first because applyResetRule reads enabled() back from it.
    if (m_dataSource)
        m_dataSource->setEnabled(on);
    setRowsShown(true, on ? rowsShownPriority : rowsHiddenPriority, true);
    applyResetRule();
    applyTitleColor(on);
    tellDelegateOfEnableState();
}

void AttributesViewController::toggleEnable(QVariant sender) {
    switched(m_enableButton, sender);
}

void AttributesViewController::selectTool(QVariant sender) {
    switched(m_toolButton, sender);
    // Checked again after switched, since the delegate it told may have changed the section. With
    // the photometry tool the event carries 3 when switched on and 0 when switched off.
    if (!m_toolButton || !m_dataSource)
        return;
    if (const auto doc = libraryDocument())
        doc->post(events::DidSelectTool{m_toolButton->isChecked() ? std::uint64_t(m_dataSource->tool()) : 0}, this);
}

void AttributesViewController::probe(QVariant) {
    const auto doc = libraryDocument();
    if (!m_dataSource || !doc)
        return;
    // One exchange serves both events. The copy has to come first, so that the source holds the
    // crosses by the time it is asked for its markers.
    auto exchange = std::make_shared<AttributesMarkerExchange>(m_dataSource);
    doc->post(document::events::CopyMarker{exchange}, this);
    doc->post(document::events::ShowMarker{exchange}, this);
}

void AttributesViewController::reset(QVariant) {
    if (delegate() && m_dataSource) {
        if (m_dataSource->canResetAttributes())
            m_dataSource->resetAttributes();
        // Fetched anew rather than kept from the test above, because resetting the source runs its
        // slots and the delegate may be gone by then.
        if (AttributesDelegate* told = delegate())
            told->attributesReset(this);
    }
    reloadData();
}

// Unlike updateHeader this does not tell the delegate, so a delegate can call it from its own
// callback without being called again.
void AttributesViewController::reloadSwitch() {
    if (m_dataSource && m_dataSource->showEnableButton() && m_enableButton) {
        const bool enabled = m_dataSource->enabled();
        m_enableButton->setChecked(enabled);
        setRowsShown(enabled, enabled ? rowsShownPriority : m_rowsPriority, false);
        applyResetRule();
        applyTitleColor(enabled);
    }
}

void AttributesViewController::reloadData() {
    reloadSwitch();
    for (AttributeView* row : rows())
        row->reloadData();
}

// The enable switch has precedence over the tool button. As setChecked emits no clicked, neither
// the delegate nor the canvas hears of this; only the source's own signal may report it.
void AttributesViewController::expand() {
    QAbstractButton* button = m_dataSource && m_dataSource->showEnableButton()
                                  ? static_cast<QAbstractButton*>(m_enableButton.data())
                                  : static_cast<QAbstractButton*>(m_toolButton.data());
    if (button)
        button->setChecked(true);
    if (m_dataSource)
        m_dataSource->setEnabled(true);
    setRowsShown(true, rowsShownPriority, false);
    // The source has just been switched on, so its wish for a reset button is enough and enabled()
    // is not asked.
    if (m_resetButton)
        m_resetButton->setVisible(m_dataSource && m_dataSource->showResetButton());
    applyTitleColor(true);
}

void AttributesViewController::collapse() {
    QAbstractButton* button = m_dataSource && m_dataSource->showEnableButton()
                                  ? static_cast<QAbstractButton*>(m_enableButton.data())
                                  : static_cast<QAbstractButton*>(m_toolButton.data());
    if (button)
        button->setChecked(false);
    if (m_dataSource)
        m_dataSource->setEnabled(false);
    // Priority 0 hides the rows whatever the shown flag is, so the flag keeps its value; expand
    // sets both again.
    setRowsShown(m_rowsShown, rowsHiddenPriority, false);
    if (m_resetButton)
        m_resetButton->hide();
    applyTitleColor(false);
}

void AttributesViewController::setNextKeyViews(AttributesViewController* next) {
    if (!next)
        return;
    QWidget* last = nullptr;
    const QList<AttributeView*> ours = rows();
    // Searches backwards past rows that have no key view: if the last of three rows has none, the
    // second one's last key view is taken. The next section is searched forwards in the same way,
    // and the tab order stays as it is when either side finds nothing.
    for (auto it = ours.rbegin(); it != ours.rend() && !last; ++it)
        last = (*it)->lastKeyView();
    QWidget* first = nullptr;
    for (AttributeView* row : next->rows())
        if ((first = row->firstKeyView()))
            break;
    if (last && first)
        QWidget::setTabOrder(last, first);
}

} // namespace nl
