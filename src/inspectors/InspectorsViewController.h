#pragma once

// InspectorsViewController: the inspector column on the right of the library window. Two tabs: the
// library's ("version") with a row of eight top-inspector buttons over the shown inspector and a
// row of six bottom-pane buttons over a bottom area that folds away; and the image search's
// ("imageSearch") with the archive result's inspector over the result's preview.
//
// - Tags and bits: app/Panes.h (inspector_tags, inspectorBit). inspectorType() is the bit of the
//   shown top inspector OR the bit of the chosen bottom pane, kept while the area is folded.
// - Inspectors come from factories registered by tag in the pane registry (registerInspector, a
//   service of the registry the column is made from); a tag without one shows
//   a placeholder titled with its name. The bottom panes are the version preview, the canvas's
//   magnifier, histogram, channel and layer panes (through the pane registry) and the attachments
//   pane (tag 14, registered like an inspector).
// - showInspector (the buttons', menu items' and canvas's action; the sender a number or an item
//   with a tag) records the usage event and switches; tags outside 1…14 change and record nothing.
//   A top switch first ends an edit in the column (a field of the column loses the keyboard; one
//   elsewhere in the window keeps it) and posts DidChangeInspectorNotification once the inspector
//   shows; in the image-search persona it only moves the buttons. A bottom switch unfolds the
//   area (animated, then the pane reloads and shows), switches panes, or folds the area when the
//   lit button is pressed again.
//   A press during the unfold only changes which pane shows at its end (the lit one folds again),
//   so one pane at most is ever shown. The bottom area sits under a splitter: the user drags it
//   taller or shorter and it unfolds to that height next time; the pane fills the area.
// - Following the library: a folder selected with no version selected shows the folder inspector;
//   a focus change leaves the folder or stack inspector for the stack inspector (a stack's version)
//   or the overview.
//
// Main thread only.

#include "app/Panes.h"

#include <array>
#include <functional>
#include <map>
#include <memory>

#include <QPointer>
#include <QVariantAnimation>
class QSplitter;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace nl::document {
class LibraryDocument;
struct Notification;
} // namespace nl::document

namespace nl::browser {
class PreviewViewController;
}

namespace nl::inspectors {

using InspectorFactory = std::function<ViewController*(const app::PaneContext& context)>;

// The inspectors by tag: a service of the pane registry.
struct InspectorFactories {
    std::map<int, InspectorFactory> byTag;
};

class InspectorsViewController : public app::InspectorsPane {
    Q_OBJECT
public:
    // The inspector of a tag (1…8, 14 or 101) in every column made afterwards from this registry;
    // replaces an earlier factory. Main thread, before the first window opens.
    static void registerInspector(app::PaneRegistry& registry, int tag, InspectorFactory factory);
    // Whether unfolding and folding the bottom area animate (on by default; tests turn it off).
    static void setAnimationsEnabled(bool enabled);
    // The height the bottom area first unfolds to; the user can then drag the splitter above it,
    // and the area unfolds to that height afterwards.
    static constexpr int bottomAreaHeight = 260;
    // The least height the bottom area keeps while the user drags it.
    static constexpr int minimumBottomAreaHeight = 80;

    explicit InspectorsViewController(const app::PaneContext& context, QObject* parent = nullptr);
    ~InspectorsViewController() override;

    void setPersona(Persona persona) override;
    // ImageSearch while its tab is shown, else the window's persona.
    Persona persona();
    quint64 inspectorType() const override;

    Q_INVOKABLE void showInspector(QVariant sender);
    bool validateAction(const QByteArray& name, QObject* item) override;
    void showTopInspectorWithTag(int tag);
    void showBottomInspectorWithTag(int tag);
    // Uncollapses the column in the window's split view.
    void showInspector();
    // The controller of a tag (1…14, 101), null for any other.
    ViewController* viewControllerWithTag(int tag) const;

    ViewController* currentTopInspectorViewController() const { return viewControllerWithTag(m_topTag); }
    ViewController* currentBottomInspectorViewController() const {
        return viewControllerWithTag(m_bottomTag);
    }
    int currentTopTag() const { return m_topTag; }
    int currentBottomTag() const { return m_bottomTag; }
    bool isBottomAreaShown() const { return m_bottomShown; }
    bool isAnimating() const { return m_animation != nullptr; }

    // Views, named as the tests find them.
    QStackedWidget* tabView() const { return m_tabs; }
    QToolButton* buttonWithTag(int tag) const;
    QWidget* bottomContainerView() const { return m_bottomContainer; }
    // The splitter between the top area and the bottom area (with its button row).
    QSplitter* bottomSplitter() const { return m_splitter; }
    // The height the bottom area unfolds to: bottomAreaHeight until the user drags the splitter.
    int unfoldedBottomHeight() const { return m_bottomHeight; }

    void removeObservers() override;

private:
    ViewController* makeInspector(int tag);
    QToolButton* makeButton(int tag, const QString& title, QWidget* row);
    void setRowState(int first, int last, int lit);
    void reload(ViewController* controller);
    void setBottomPaneShown(int tag, bool shown);
    void animateBottomArea(bool unfold, std::function<void()> completion);
    // Gives the bottom area h pixels (0 folds it) through the splitter.
    void setBottomAreaHeight(int h);
    void rememberDraggedHeight();
    // The payloads' UUIDs (empty: none).
    void didSelectFolder(const QString& folderUUID);
    void didFocusVersion(const QString& versionUUID);

    std::map<int, QPointer<ViewController>> m_controllers;
    std::map<int, QPointer<QWidget>> m_bottomContainers;
    std::map<int, QPointer<QToolButton>> m_buttons;
    QPointer<browser::PreviewViewController> m_archivePreview;
    QStackedWidget* m_tabs = nullptr;
    QWidget* m_topArea = nullptr;
    QWidget* m_bottomContainer = nullptr;
    QWidget* m_bottomRow = nullptr;
    QSplitter* m_splitter = nullptr;
    QPointer<QVariantAnimation> m_animation;
    int m_topTag = app::inspector_tags::Overview;
    int m_bottomTag = app::inspector_tags::Preview;
    bool m_bottomShown = false;
    // The pane an unfold in progress shows when it ends (0: no unfold running).
    int m_unfoldingTag = 0;
    int m_bottomHeight = bottomAreaHeight;
};

} // namespace nl::inspectors
