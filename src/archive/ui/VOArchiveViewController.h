#pragma once

// The archive chooser of the search pane: one check box per image source (its bit index as the
// box's "tag" property), and all / none buttons for the ground-based (0x7996) and the space-based
// (0x660) archives. The mask is not stored: it is read from and written to the boxes. Every change
// the user makes (one box or a whole group) is told at once through `changedImageSearchType`; a
// source whose archive is not configured is disabled. Main thread only.

#include "widgets/ViewController.h"

#include <QCheckBox>
#include <QList>
#include <QPushButton>

namespace nl::archive {

class VOArchiveViewController : public ViewController {
    Q_OBJECT
public:
    static constexpr std::uint64_t groundBased = 0x7996;
    static constexpr std::uint64_t spaceBased = 0x660;

    explicit VOArchiveViewController(QObject* parent = nullptr);

    // The OR of 1 << (tag mod 32) over the boxes that are on.
    std::uint64_t imageSearchType() const;
    // Turns each box on when its bit is set, off otherwise (tells no one).
    void setImageSearchType(std::uint64_t mask);
    // Enables the boxes of these bits only.
    void setAvailableImageSearchTypes(std::uint64_t mask);
    // Enables each group button when it would change something.
    void updateButtons();

    const QList<QCheckBox*>& archiveCheckBoxes() const { return m_boxes; }
    QCheckBox* checkBoxWithTag(int tag) const;
    QPushButton* selectAllGroundBased() const { return m_allGround; }
    QPushButton* selectNoneGroundBased() const { return m_noneGround; }
    QPushButton* selectAllSpaceBased() const { return m_allSpace; }
    QPushButton* selectNoneSpaceBased() const { return m_noneSpace; }

signals:
    void changedImageSearchType(quint64 mask);

private:
    void selectArchive();
    void changeGroup(std::uint64_t group, bool on);

    QList<QCheckBox*> m_boxes;
    QPushButton* m_allGround = nullptr;
    QPushButton* m_noneGround = nullptr;
    QPushButton* m_allSpace = nullptr;
    QPushButton* m_noneSpace = nullptr;
};

} // namespace nl::archive
