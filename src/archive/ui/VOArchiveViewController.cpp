#include "archive/ui/VOArchiveViewController.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace nl::archive {

namespace {

struct ArchiveBox {
    int tag;
    const char* title;
    int group; // 0 neither, 1 ground-based, 2 space-based
};

constexpr ArchiveBox archiveBoxes[] = {
    {0, QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "Library"), 0},
    {1, QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "Digitized Sky Survey"), 1},
    {2, QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "Sloan Digital Sky Survey"), 1},
    {4, QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "ESO Archive"), 1},
    {7, QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "2MASS"), 1},
    {8, QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "Keck Observatory Archive"), 1},
    {11, QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "Palomar Transient Factory"), 1},
    {12, QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "Gemini Observatory Archive"), 1},
    {13, QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "SkyMapper"), 1},
    {14, QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "Zwicky Transient Facility"), 1},
    {5, QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "Hubble Space Telescope"), 2},
    {6, QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "Hubble Legacy Archive"), 2},
    {9, QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "WISE"), 2},
    {10, QT_TRANSLATE_NOOP("nl::archive::VOArchiveViewController", "Spitzer Heritage Archive"), 2},
};

} // namespace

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
    for (const ArchiveBox& entry : archiveBoxes) {
        auto* box = new QCheckBox(tr(entry.title));
        box->setObjectName(QStringLiteral("archive%1").arg(entry.tag));
        box->setProperty("tag", entry.tag);
        connect(box, &QCheckBox::clicked, this, [this] { selectArchive(); });
        m_boxes.append(box);
        if (entry.group == 0)
            column->insertWidget(0, box);
        else
            grid->addWidget(box, rows[entry.group]++, entry.group - 1);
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
    std::uint64_t mask = 0;
    for (const QCheckBox* box : m_boxes)
        if (box->isChecked())
            mask |= std::uint64_t(1) << (box->property("tag").toInt() % 32);
    return mask;
}

void VOArchiveViewController::setImageSearchType(std::uint64_t mask) {
    for (QCheckBox* box : m_boxes)
        box->setChecked((mask >> box->property("tag").toInt()) & 1);
    updateButtons();
}

void VOArchiveViewController::setAvailableImageSearchTypes(std::uint64_t mask) {
    for (QCheckBox* box : m_boxes) {
        const bool available = (mask >> box->property("tag").toInt()) & 1;
        box->setEnabled(available);
        box->setToolTip(available ? QString() : tr("This archive is not configured."));
    }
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
