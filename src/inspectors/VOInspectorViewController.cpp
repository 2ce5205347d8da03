#include "inspectors/VOInspectorViewController.h"

#include "app/Panes.h"
#include "attributes/MultiValue.h"
#include "attributes/owners/ArchiveAttributes.h"
#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"

namespace nl::inspectors {

VOInspectorViewController::VOInspectorViewController(const app::PaneContext& context, QObject* parent)
    : BaseInspectorViewController(context, parent) {
    setObjectName(QStringLiteral("VOInspectorViewController"));
    m_title = new QLineEdit;
    m_title->setObjectName(QStringLiteral("imageSearchType"));
    m_title->setReadOnly(true);
    m_title->setFrame(false);
    m_title->setAlignment(Qt::AlignCenter);
    QFont font = m_title->font();
    font.setBold(true);
    m_title->setFont(font);
    headerLayout()->addWidget(m_title);
    m_importProblem = new QLabel;
    m_importProblem->setObjectName(QStringLiteral("importProblem"));
    m_importProblem->setWordWrap(true);
    m_importProblem->setAlignment(Qt::AlignCenter);
    m_importProblem->setForegroundRole(QPalette::PlaceholderText);
    m_importProblem->hide();
    headerLayout()->addWidget(m_importProblem);

    m_source = new VOAttributesDataSource(this);
    setDataSources({m_source});
    loadSections();
    setViewState(0); // display only, for good
    subscribe<document::events::DidSelectImageSearchItems>(
        [this](const document::events::DidSelectImageSearchItems& event) {
            m_items = event.dictionaries;
            setNoSelectionShown(m_items.isEmpty());
            reloadData();
        });
    reloadTitle();
}

QVariantMap VOInspectorViewController::dictionary() const {
    return owners::archiveRowsDictionary(m_items, app::LibraryWindow::isAlternateLaunch());
}

void VOInspectorViewController::reload() {
    setNoSelectionShown(m_items.isEmpty());
    reloadTitle();
    fill(m_source, dictionary());
    setViewState(0);
}

void VOInspectorViewController::reloadTitle() {
    m_title->clear();
    // Why a selected image cannot be imported, said before anyone presses Import.
    QStringList problems;
    for (const QVariant& item : m_items)
        if (const QString problem = item.toMap().value(QStringLiteral("importProblem")).toString();
            !problem.isEmpty() && !problems.contains(problem))
            problems << problem;
    m_importProblem->setText(problems.join(QChar(u'\n')));
    m_importProblem->setVisible(!problems.isEmpty());
    if (m_items.isEmpty()) {
        m_title->setPlaceholderText(tr("No Selection"));
        return;
    }
    // Rows without a name leave the title empty, never "No Selection".
    m_title->setPlaceholderText(QString());
    std::optional<QString> remembered;
    for (const QVariant& item : m_items) {
        const QVariant name = item.toMap().value(QStringLiteral("name"));
        if (!remembered) {
            if (!name.isValid() || name.isNull())
                continue;
            remembered = name.toString();
            m_title->setText(*remembered);
            m_title->setCursorPosition(0);
            m_title->setPlaceholderText(QString());
        } else if (!name.isValid() || name.isNull() || name.toString() != *remembered) {
            m_title->clear();
            m_title->setPlaceholderText(multipleValuesPlaceholder());
            return;
        }
    }
}

} // namespace nl::inspectors
