#pragma once

// The library window's split layout: the sidebar, the centre pane and the inspector column in a
// QSplitter. It keeps the pane widths and the inspectors' collapse state in the window's
// restorable state, collapses and expands the sidebar for the persona (the window controller asks)
// and answers "toggleInspectors". Owned by the library window controller. Main thread only.

#include "widgets/ViewController.h"

#include <QList>
#include <QVariantMap>

class QSplitter;

namespace nl::app {

class MainSplitViewController : public ViewController {
    Q_OBJECT
public:
    MainSplitViewController(ViewController* sidebar, ViewController* center, ViewController* inspectors);
    QSplitter* splitter() const;
    bool isSidebarCollapsed() const;
    bool isInspectorsCollapsed() const;
    void setSidebarCollapsed(bool collapsed);
    void setInspectorsCollapsed(bool collapsed);
    void showSidebar() { setSidebarCollapsed(false); }
    void showInspectors() { setInspectorsCollapsed(false); }
    Q_INVOKABLE void toggleInspectors(QVariant sender);
    bool validateAction(const QByteArray& name, QObject* item) override;
    const QVariantMap& stateDictionary() const { return m_state; }

protected:
    void encodeOwnState(QVariantMap& coder) const override;
    void restoreOwnState(const QVariantMap& coder) override;

private:
    void initDefaultState();
    int paneWidth(int index) const;
    void placeDivider(int index, int position);

    mutable QVariantMap m_state;
    QList<int> m_lastSizes; // widths before a collapse, to expand to
};

} // namespace nl::app
