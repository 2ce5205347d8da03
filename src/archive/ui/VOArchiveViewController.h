#pragma once

// The archive chooser of the search pane: one check box per image source (its bit index as the
// box's "tag" property), and all / none buttons for the ground-based (0x7996) and the space-based
// (0x660) archives. The mask is not stored: it is read from and written to the boxes. Every change
// the user makes (one box or a whole group) is told at once through `changedImageSearchType`; a
// source whose archive is off shows unticked and disabled. Boxes, titles and groups come from
// `ImageSearchSources.h`. Main thread only.

#include "archive/ImageSearchSources.h"
#include "widgets/ViewController.h"

#include <QCheckBox>
#include <QList>
#include <QPushButton>

namespace nl::archive {

class VOArchiveViewController : public ViewController {
    Q_OBJECT
public:
    static constexpr std::uint64_t groundBased = imageSearchGroupMask(ArchiveGroup::GroundBased);
    static constexpr std::uint64_t spaceBased = imageSearchGroupMask(ArchiveGroup::SpaceBased);

    explicit VOArchiveViewController(QObject* parent = nullptr);

    // The OR of 1 << (tag mod 32) over the boxes that are on, and the chosen bits of archives
    // that are off.
    std::uint64_t imageSearchType() const;
    // Turns each box on when its bit is set, off otherwise (tells no one); the box of an archive
    // that is off stays off and disabled, and its bit is kept in the mask.
    void setImageSearchType(std::uint64_t mask);
    // Enables the boxes of these bits only; the others are shown off, with the setting that turns
    // them on as tooltip.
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
    std::uint64_t m_keptUnavailable = 0; // chosen bits of archives that are off
};

} // namespace nl::archive
