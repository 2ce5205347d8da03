#include "archive/ui/VOArchiveViewController.h"

#include "archive/ArchiveEndpoints.h"
#include "archive/ImageSearchSources.h"

#include <bit>
#include <string>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace nl::archive {

VOArchiveViewController::VOArchiveViewController(QObject* parent) : ViewController(nullptr, parent) {
    setObjectName(QStringLiteral("VOArchiveViewController"));
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("archiveChooser"));
    auto* column = new QVBoxLayout(root);
    auto* grid = new QGridLayout;
    column->addLayout(grid);
    const QString groupTitles[] = {QString(), tr("Ground-based"), tr("Space-based")};
    int rows[3] = {0, 1, 1};
    for (int group = 1; group <= 2; ++group) {
        auto* title = new QLabel(groupTitles[group]);
        QFont font = title->font();
        font.setBold(true);
        title->setFont(font);
        grid->addWidget(title, 0, group - 1);
    }
    for (const ImageSearchSource& source : imageSearchSourceTable) {
        const int tag = std::countr_zero(source.bit);
        const int group = int(source.group);
        auto* box = new QCheckBox(tr(std::string(source.title).c_str()));
        box->setObjectName(QStringLiteral("archive%1").arg(tag));
        box->setProperty("tag", tag);
        connect(box, &QCheckBox::clicked, this, [this] { selectArchive(); });
        m_boxes.append(box);
        if (source.group == ArchiveGroup::None)
            column->insertWidget(0, box);
        else
            grid->addWidget(box, rows[group]++, group - 1);
    }
    auto makeButton = [&](const QString& title, const QString& name, QHBoxLayout* row) {
        auto* button = new QPushButton(title);
        button->setObjectName(name);
        button->setAutoDefault(false);
        row->addWidget(button);
        return button;
    };
    auto* groundButtons = new QHBoxLayout;
    auto* spaceButtons = new QHBoxLayout;
    m_allGround = makeButton(tr("All"), QStringLiteral("selectAllGroundBased"), groundButtons);
    m_noneGround = makeButton(tr("None"), QStringLiteral("selectNoneGroundBased"), groundButtons);
    m_allSpace = makeButton(tr("All"), QStringLiteral("selectAllSpaceBased"), spaceButtons);
    m_noneSpace = makeButton(tr("None"), QStringLiteral("selectNoneSpaceBased"), spaceButtons);
    groundButtons->addStretch(1);
    spaceButtons->addStretch(1);
    grid->addLayout(groundButtons, std::max(rows[1], rows[2]), 0);
    grid->addLayout(spaceButtons, std::max(rows[1], rows[2]), 1);
    connect(m_allGround, &QPushButton::clicked, this, [this] { changeGroup(groundBased, true); });
    connect(m_noneGround, &QPushButton::clicked, this, [this] { changeGroup(groundBased, false); });
    connect(m_allSpace, &QPushButton::clicked, this, [this] { changeGroup(spaceBased, true); });
    connect(m_noneSpace, &QPushButton::clicked, this, [this] { changeGroup(spaceBased, false); });
    setView(root);
    updateButtons();
}

std::uint64_t VOArchiveViewController::imageSearchType() const {
    std::uint64_t mask = m_keptUnavailable;
    for (const QCheckBox* box : m_boxes)
        if (box->isChecked())
            mask |= std::uint64_t(1) << (box->property("tag").toInt() % 32);
    return mask;
}

void VOArchiveViewController::setImageSearchType(std::uint64_t mask) {
    m_keptUnavailable = 0;
    for (QCheckBox* box : m_boxes) {
        const int tag = box->property("tag").toInt();
        const bool on = (mask >> tag) & 1;
        if (box->isEnabled() || !on) {
            box->setChecked(on);
        } else {
            // An archive that is off shows unticked; the user's choice waits until it is on.
            box->setChecked(false);
            m_keptUnavailable |= std::uint64_t(1) << tag;
        }
    }
    updateButtons();
}

void VOArchiveViewController::setAvailableImageSearchTypes(std::uint64_t mask) {
    const std::uint64_t chosen = imageSearchType();
    for (QCheckBox* box : m_boxes) {
        const int tag = box->property("tag").toInt();
        const bool available = (mask >> tag) & 1;
        box->setEnabled(available);
        const ImageSearchSource* source = imageSearchSource(std::uint64_t(1) << tag);
        box->setToolTip(
            available || !source || !source->address
                ? QString()
                : tr("This archive is off. Set its address under %1 in the settings to turn it on.")
                      .arg(ArchiveEndpoints::settingsKey(source->address->service)));
    }
    setImageSearchType(chosen);
}

QCheckBox* VOArchiveViewController::checkBoxWithTag(int tag) const {
    for (QCheckBox* box : m_boxes)
        if (box->property("tag").toInt() == tag)
            return box;
    return nullptr;
}

void VOArchiveViewController::updateButtons() {
    const std::uint64_t mask = imageSearchType();
    m_allGround->setEnabled((mask & groundBased) != groundBased);
    m_allSpace->setEnabled((mask & spaceBased) != spaceBased);
    m_noneGround->setEnabled((mask & groundBased) != 0);
    m_noneSpace->setEnabled((mask & spaceBased) != 0);
}

void VOArchiveViewController::selectArchive() {
    updateButtons();
    emit changedImageSearchType(imageSearchType());
}

void VOArchiveViewController::changeGroup(std::uint64_t group, bool on) {
    const std::uint64_t mask = imageSearchType();
    setImageSearchType(on ? (mask | group) : (mask & ~group));
    emit changedImageSearchType(imageSearchType());
}

} // namespace nl::archive
