#pragma once

// AttributesViewController: one section of the inspector pane. It shows one data source as a
// header (the source's title, an enable switch, a tool button, a probe button, a reset button and
// a busy spinner) above a column of rows, one AttributeView per row descriptor of the source.
//
// Header rules (enabled is the source's enabled()):
// - The enable switch shows for sources with showEnableButton(), checked when enabled; the tool
//   button for sources with a tool() other than NoTool, checked when enabled. Such a section is
//   switchable: its rows show only while the source is enabled, its title is drawn in the accent
//   colour (the palette's highlight) while enabled and in the text colour otherwise, and its reset
//   button shows while enabled (when the source has showResetButton()). A section that is not
//   switchable always shows its rows, keeps the text colour and shows its reset button exactly
//   when the source asks for one.
// - The probe button shows for sources with showProbeButton() while they are enabled. Two events
//   enable it, the later one winning: setViewState enables it exactly in the editing state; the
//   probe update enables it exactly when the source is enabled and the window's canvas has crosses.
//   The probe update runs when the view is shown or laid out and on the canvas's marker
//   notification (only one posted by this window's canvas, for this section's document).
// - setViewState enables the enable, probe and reset buttons exactly in the editing state and
//   passes the state to every row.
//
// Commands: switching the enable switch (or the action toggleEnable from a menu, which flips the
// switch) sets the source's enabled(), shows or hides the rows and tells the delegate; the tool
// button does the same and posts DidSelectToolNotification with the source's tool (0 when switched
// off); the probe button posts CopyMarkerNotification and then ShowMarkerNotification with the
// section's source as consumer and provider, so the canvas hands its crosses to the source and
// then shows the source's markers; the reset button resets the source (when the section has a
// delegate) and reloads.
//
// The canvas is reached only through the window controller's app::CanvasPane. Owned by its
// inspector; the view belongs to the widget tree it is placed in. Main thread only.

#include "attributes/AttributeView.h"
#include "attributes/AttributesDataSource.h"
#include "widgets/ViewController.h"

#include <memory>

#include <QAbstractButton>
#include <QColor>
#include <QLabel>
#include <QList>
#include <QPointer>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace nl::app {
class CanvasPane;
}
namespace nl::document {
class LibraryDocument;
class MarkerConsumer;
class MarkerProvider;
struct Notification;
} // namespace nl::document

namespace nl {

class AttributesViewController;

// Told of a section's enable changes and resets. A delegate that is also a QObject is forgotten
// when it is destroyed; any other delegate must outlive the section or be cleared.
class AttributesDelegate {
public:
    virtual ~AttributesDelegate() = default;
    virtual void attributesDidChangeEnableState(AttributesViewController* section) { Q_UNUSED(section); }
    virtual void attributesReset(AttributesViewController* section) { Q_UNUSED(section); }
};

// The enable switch: a checkable button drawn as a sliding switch.
class SwitchButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit SwitchButton(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class AttributesViewController : public ViewController {
    Q_OBJECT
public:
    // Visibility priorities of the rows in the section (shown, not visible).
    // The space after the rows' trailing edge, as after the header's buttons.
    static constexpr int rowsTrailingMargin = 6;
    static constexpr int rowsShownPriority = 1000;
    static constexpr int rowsHiddenPriority = 0;

    explicit AttributesViewController(QObject* parent = nullptr);
    ~AttributesViewController() override;

    // Whether switching rows on and off animates their height (on by default; tests turn it off).
    static void setAnimationsEnabled(bool enabled);
    static bool animationsEnabled();

    AttributesDataSource* dataSource() const { return m_dataSource; }
    // A different source replaces every row (the old ones are reset and deleted later); the same
    // source changes nothing; null empties the section.
    void setDataSource(AttributesDataSource* source);
    AttributesDelegate* delegate() const;
    void setDelegate(AttributesDelegate* delegate);
    int viewState() const { return m_viewState; }
    void setViewState(int state);
    bool busy() const { return m_busy; }
    void setBusy(bool busy);

    // The window's canvas (null when the window has none or the section is in no window).
    app::CanvasPane* canvasViewController();

    // Shown or hidden again by the view's show and hide events; callable directly.
    void viewWillAppear();
    void viewWillDisappear();
    // The probe update for the window's canvas.
    void updateProbeButton();

    // Commands, also reached by name through the window's action routing.
    Q_INVOKABLE void toggleEnable(QVariant sender);
    Q_INVOKABLE void selectTool(QVariant sender);
    Q_INVOKABLE void probe(QVariant sender);
    Q_INVOKABLE void reset(QVariant sender);

    // Switch state, rows, reset button and title from the source, then every row.
    void reloadData();
    // The switch, the rows' visibility, the reset button and the title colour after the source's
    // enabled state was loaded (the first part of reloadData, without rebuilding the rows).
    void reloadSwitch();
    // Switches the section on or off without animation.
    void expand();
    void collapse();
    // The last key view of this section leads to the first one of the next.
    void setNextKeyViews(AttributesViewController* next);

    void removeObservers() override;

    // The header and rows (null once removeObservers dropped them).
    QLabel* titleLabel() const { return m_title; }
    QProgressBar* progressIndicator() const { return m_progress; }
    SwitchButton* enableButton() const { return m_enableButton; }
    QToolButton* toolButton() const { return m_toolButton; }
    QToolButton* probeButton() const { return m_probeButton; }
    QToolButton* resetButton() const { return m_resetButton; }
    QWidget* stackView() const { return m_stackView; }
    QList<AttributeView*> rows() const;
    // The title's colour; whether the rows are shown and their visibility priority.
    QColor titleColor() const;
    bool rowsShown() const { return m_rowsShown; }
    int rowsVisibilityPriority() const { return m_rowsPriority; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::shared_ptr<document::LibraryDocument> libraryDocument();
    bool isSwitchable() const;
    void buildView();
    void removeRows();
    void updateHeader();
    void updateProbeButton(const app::CanvasPane* canvas);
    void applyResetRule();
    void applyTitleColor(bool accent);
    void setRowsShown(bool shown, int priority, bool animated);
    void switched(QAbstractButton* button, const QVariant& sender);
    void tellDelegateOfEnableState();
    void canvasMarkersChanged(const void* sender);

    QPointer<AttributesDataSource> m_dataSource;
    AttributesDelegate* m_delegate = nullptr;
    QPointer<QObject> m_delegateObject;
    bool m_delegateIsObject = false;
    int m_viewState = AttributeView::DisplayState;
    bool m_busy = false;
    bool m_observing = false;
    bool m_rowsShown = true;
    int m_rowsPriority = rowsShownPriority;

    QPointer<QLabel> m_title;
    QPointer<QProgressBar> m_progress;
    QPointer<SwitchButton> m_enableButton;
    QPointer<QToolButton> m_toolButton;
    QPointer<QToolButton> m_probeButton;
    QPointer<QToolButton> m_resetButton;
    QPointer<QWidget> m_stackView;
    QPointer<QVBoxLayout> m_rowsLayout;
    QList<QPointer<AttributeView>> m_rows;
};

} // namespace nl
