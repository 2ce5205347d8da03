#include "inspectors/HeaderController.h"

#include "app/Panes.h"
#include "foundation/system/FileOperations.h"
#include "image/engine/NLIImageMetadata.h"
#include "image/fits/FITSKeyword.h"
#include "image/xisf/XISFReaderEngine.h"
#include "inspectors/TextFind.h"
#include "model/MOFile.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/MOVersion.h"
#include "platform/Dispatch.h"
#include "platform/FileCoordinator.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QTextCursor>
#include <QUrl>
#include <QVBoxLayout>

namespace nl::inspectors {

namespace {

constexpr int cardLength = 80;

} // namespace

HeaderController::HeaderController(const std::shared_ptr<MOVersion>& version, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("headerSheet"));
    setWindowTitle(tr("FITS Header"));
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);

    m_findField = new QLineEdit(this);
    m_findField->setObjectName(QStringLiteral("headerFindField"));
    m_findField->setPlaceholderText(tr("Find"));
    m_findField->setClearButtonEnabled(true);
    connect(m_findField, &QLineEdit::returnPressed, this, [this] { findNext(); });

    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("headerMessage"));
    m_message->setWordWrap(true);
    m_message->setTextFormat(Qt::PlainText);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_message->hide();

    m_textView = new QPlainTextEdit(this);
    m_textView->setObjectName(QStringLiteral("headerText"));
    m_textView->setReadOnly(true);
    m_textView->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_textView->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    m_textView->setFont(font);
    const int width = QFontMetrics(font).horizontalAdvance(QString(cardLength, QLatin1Char('M')));
    m_textView->setMinimumSize(width + 2 * m_textView->frameWidth() + 24, 360);

    auto* buttons = new QDialogButtonBox(this);
    auto* close = buttons->addButton(tr("Close"), QDialogButtonBox::RejectRole);
    close->setObjectName(QStringLiteral("headerCloseButton"));
    connect(close, &QPushButton::clicked, this, [this] { done(Abort); });
    // Return in the find field finds; it never ends the sheet.
    close->setAutoDefault(false);

    auto* findRow = new QHBoxLayout;
    findRow->addStretch(1);
    findRow->addWidget(m_findField);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(findRow);
    layout->addWidget(m_message);
    layout->addWidget(m_textView, 1);
    layout->addWidget(buttons);

    auto* findShortcut = new QShortcut(QKeySequence::Find, this);
    connect(findShortcut, &QShortcut::activated, this, &HeaderController::find);
    auto* nextShortcut = new QShortcut(QKeySequence::FindNext, this);
    connect(nextShortcut, &QShortcut::activated, this, [this] { findNext(); });

    // What to read is taken here, on the main thread; the reading runs on a global queue.
    int masterType = -1;
    QString path;
    bool hasFile = false;
    if (const auto master = version ? version->master() : nullptr) {
        masterType = master->masterType();
        if (const auto file = master->file(); file && (masterType == 1 || masterType == 3)) {
            hasFile = true;
            // Where it is, or where it was when it no longer resolves: the read then says it is gone.
            path = file->path();
        }
    }
    if (!hasFile) {
        // Shown after the constructor returns, as a read would be.
        dispatch::Queue::main()->async([self = QPointer<HeaderController>(this)] {
            if (self)
                self->show(QString());
        });
        return;
    }
    dispatch::Queue::global(dispatch::QoS::UserInitiated)
        ->async([self = QPointer<HeaderController>(this), masterType, path] {
            Expected<QString> text = headerTextOfFile(masterType, path);
            dispatch::Queue::main()->async([self, text = std::move(text)] {
                if (self)
                    self->show(text);
            });
        });
}

void HeaderController::show(const Expected<QString>& text) {
    if (text) {
        m_message->clear();
        m_message->hide();
        m_textView->setPlainText(cardLines(*text));
    } else {
        const Error& error = text.error();
        QString why = error.localizedDescription();
        if (!error.localizedRecoverySuggestion().isEmpty())
            why += QLatin1Char(' ') + error.localizedRecoverySuggestion();
        m_message->setText(tr("The header cannot be shown. %1").arg(why));
        m_message->show();
        m_textView->clear();
    }
    m_loaded = true;
    emit loaded();
}

Expected<QString> HeaderController::headerTextOfFile(int masterType, const QString& path) {
    if (masterType != 1 && masterType != 3)
        return QString();
    Expected<QString> text = QString();
    FileCoordinator::coordinate({{path, FileCoordinator::Access::Read}}, [&] {
        // Missing, or there but refused: said as the canvas says it.
        if (auto unreadable = foundation::fileReadError(path)) {
            text = fail(std::move(*unreadable));
            return;
        }
        if (masterType == 1) {
            text = FITSKeyword::fitsKeywordsStringWithContentsOfURL(path);
            return;
        }
        XISFReaderEngine engine;
        if (auto opened = engine.openURL(QUrl::fromLocalFile(path)); !opened) {
            text = fail(opened.error());
            return;
        }
        const auto metadata = engine.imageMetadataAtIndex(0);
        text = metadata ? FITSKeyword::fitsHeaderString(metadata->fitsKeywords()) : QString();
        (void)engine.close();
    });
    return text;
}

QString HeaderController::cardLines(const QString& text) {
    QString lines;
    lines.reserve(text.size() + text.size() / cardLength + 1);
    for (qsizetype at = 0; at < text.size(); at += cardLength) {
        lines += QStringView(text).mid(at, cardLength);
        lines += QLatin1Char('\n');
    }
    return lines;
}

void HeaderController::find() {
    m_findField->setFocus(Qt::ShortcutFocusReason);
    m_findField->selectAll();
}

bool HeaderController::findNext() {
    return findNextWrapping(*m_textView, m_findField->text());
}

HeaderController* openHeaderSheet(const std::shared_ptr<document::LibraryDocument>& document,
                                  const std::shared_ptr<MOVersion>& version) {
    auto* window = document ? app::libraryWindowOf(document) : nullptr;
    if (!window || !version)
        return nullptr;
    auto* sheet = new HeaderController(version, window->mainWindow());
    sheet->open();
    return sheet;
}

} // namespace nl::inspectors
