/*
 * Shows a window-modal sheet in which the note of a folder, or of one or several versions, is read
 * and edited. The constructor builds the widgets and then fills them from the note manager.
 * Opening shows the window and registers a pending edit with the document, and each way of ending
 * the sheet leads to one function that withdraws the registration, hides the window and tells the
 * callback whether to save. Nothing here writes to the note manager; the edited text is available
 * through attributedString. saveWhenClosing has to come before open, because open registers the
 * pending edit with the document set there.
 */
#include "inspectors/NoteController.h"

#include "document/DocumentActions.h"
#include "document/LibraryDocument.h"
#include "inspectors/TextFind.h"
#include "model/MOFolder.h"
#include "model/MOVersion.h"
#include "model/NoteManager.h"
#include "render/previews/RenderPreviews.h"
#include "widgets/RichTextDocument.h"

#include <optional>
#include <vector>

#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

namespace nl::inspectors {

namespace {

// Calls the class's tr because a free function has none of its own, which keeps the string in the
// class's translation context.
QString multipleValuesText() {
    return NoteController::tr("Multiple Values…");
}

// The note of a folder or version: nothing without one, or when it cannot be read (the manager
// logs that).
std::optional<AttributedString> noteOfObject(const NoteManager& notes, const QString& uuid) {
    if (!notes.hasNote(uuid))
        return std::nullopt;
    auto read = notes.readNote(uuid);
    if (!read)
        return std::nullopt;
    return std::move(*read);
}

} // namespace

NoteController::NoteController(const std::shared_ptr<NoteManager>& notes, const browser::NoteTarget& target,
                               QWidget* parent, std::shared_ptr<render::RenderEngine> engine)
    : m_notes(notes), m_engine(std::move(engine)), m_window(new QDialog(parent)) {
    QDialog* window = m_window;
    window->setObjectName(QStringLiteral("noteSheet"));
    window->setWindowModality(Qt::WindowModal);

    m_title = new QLabel(window);
    m_title->setObjectName(QStringLiteral("noteTitle"));
    QFont titleFont = m_title->font();
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    m_icon = new QLabel(window);
    m_icon->setObjectName(QStringLiteral("noteIcon"));
    m_icon->setFixedSize(48, 48);
    m_icon->setAlignment(Qt::AlignCenter);
    m_name = new QLineEdit(window);
    m_name->setObjectName(QStringLiteral("noteName"));
    m_name->setReadOnly(true);
    m_findField = new QLineEdit(window);
    m_findField->setObjectName(QStringLiteral("noteFindField"));
    m_findField->setPlaceholderText(tr("Find"));
    m_findField->setClearButtonEnabled(true);
    connect(m_findField, &QLineEdit::returnPressed, this, [this] { findNext(); });

    m_text = new QTextEdit(window);
    m_text->setObjectName(QStringLiteral("noteText"));
    m_text->setAcceptRichText(true);
    m_text->setPlaceholderText(tr("Add a note…"));
    m_text->setMinimumSize(420, 240);

    auto* stamp = new QToolButton(window);
    stamp->setObjectName(QStringLiteral("noteTimeStampButton"));
    stamp->setText(tr("Insert Time Stamp"));
    stamp->setPopupMode(QToolButton::InstantPopup);
    auto* stamps = new QMenu(stamp);
    const QString styles[] = {tr("Short Date"), tr("Short Date and Time"), tr("Time"), tr("Long Date"),
                              tr("Long Date and Time")};
    // The position in styles is the tag passed to insertTimeStamp, so the titles must stay in tag
    // order: "Time" is third and sends 2.
    for (int tag = 0; tag < 5; ++tag)
        connect(stamps->addAction(styles[tag]), &QAction::triggered, this,
                [this, tag] { insertTimeStamp(tag); });
    stamp->setMenu(stamps);

    auto* buttons = new QDialogButtonBox(window);
    auto* cancelButton = buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
    m_save = buttons->addButton(tr("Save"), QDialogButtonBox::AcceptRole);
    m_save->setObjectName(QStringLiteral("noteSaveButton"));
    cancelButton->setAutoDefault(false);
    m_save->setAutoDefault(false);
    connect(m_save, &QPushButton::clicked, this, &NoteController::save);
    connect(cancelButton, &QPushButton::clicked, this, &NoteController::cancel);
    // Escape and the window's close button cancel.
    connect(window, &QDialog::rejected, this, [this] { finish(Cancel); });

    auto* header = new QGridLayout;
    header->addWidget(m_icon, 0, 0, 2, 1);
    header->addWidget(m_title, 0, 1);
    header->addWidget(m_findField, 0, 2);
    header->addWidget(m_name, 1, 1, 1, 2);
    header->setColumnStretch(1, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(stamp);
    bottom->addStretch(1);
    bottom->addWidget(buttons);
    auto* layout = new QVBoxLayout(window);
    layout->addLayout(header);
    layout->addWidget(m_text, 1);
    layout->addLayout(bottom);

    auto* findShortcut = new QShortcut(QKeySequence::Find, window);
    connect(findShortcut, &QShortcut::activated, this, [this] {
        m_findField->setFocus(Qt::ShortcutFocusReason);
        m_findField->selectAll();
    });
    auto* nextShortcut = new QShortcut(QKeySequence::FindNext, window);
    connect(nextShortcut, &QShortcut::activated, this, [this] { findNext(); });

    fill(target);
    // Filling counts as a modification of the document. Clearing the flag afterwards makes
    // isModified mean an edit by the user, which save depends on.
    m_text->document()->setModified(false);
    m_text->setFocus();
}

// The pending edit goes first so that the document does not keep an entry for a dead controller.
// The dialog is a child of the widget handed in and may already have been destroyed with it;
// deleting a null pointer then does nothing.
NoteController::~NoteController() {
    forgetPendingEdit();
    delete m_window.data();
}

void NoteController::saveWhenClosing(const std::shared_ptr<document::LibraryDocument>& document) {
    m_document = document;
}

// An id of 0 means that nothing is registered, so repeated calls are harmless. The id is reset
// even when the document is gone and there is nothing left to remove it from.
void NoteController::forgetPendingEdit() {
    if (m_pendingEdit == 0)
        return;
    if (const auto document = m_document.lock())
        document->removePendingEdit(m_pendingEdit);
    m_pendingEdit = 0;
}

// A folder takes precedence: versions in the same target are ignored when one is set.
void NoteController::fill(const browser::NoteTarget& target) {
    if (!target.folder) {
        fillVersions(target.versions);
        m_window->setWindowTitle(m_title->text());
        return;
    }
    const MOFolder& folder = *target.folder;
    m_title->setText(QStringLiteral("%1 Note").arg(folder.folderTypeName()));
    m_window->setWindowTitle(m_title->text());
    // The folder's own picture (the navigators provide them), else the desktop's folder icon.
    const QImage picture = folder.image();
    m_icon->setPixmap(
        picture.isNull()
            ? QIcon::fromTheme(QStringLiteral("folder"), m_window->style()->standardIcon(QStyle::SP_DirIcon))
                  .pixmap(40, 40)
            : QPixmap::fromImage(picture).scaled(40, 40, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    m_icon->setToolTip(folder.folderTypeName());
    m_name->setText(folder.name());
    m_name->setCursorPosition(0); // a long name shows its beginning
    if (!m_notes)
        return;
    if (const auto note = noteOfObject(*m_notes, folder.uuid()))
        showNote(*note);
}

void NoteController::fillVersions(const std::vector<std::shared_ptr<MOVersion>>& versions) {
    const QStyle* style = m_window->style();
    QIcon icon;
    if (versions.size() == 1) {
        const auto& version = versions.front();
        // A version without a master is treated as a stack. It keeps the generic picture, since
        // the thumbnail request below is made for non-stacks.
        const bool stack = !version->master();
        m_title->setText(stack ? tr("Stack Note") : tr("Image Note"));
        icon = stack ? QIcon::fromTheme(QStringLiteral("view-list-icons"),
                                        style->standardIcon(QStyle::SP_DirIcon))
                     : QIcon::fromTheme(QStringLiteral("image-x-generic"),
                                        style->standardIcon(QStyle::SP_FileIcon));
        m_icon->setToolTip(stack ? tr("Stack") : version->name());
        if (!stack && m_engine) {
            // The image's own thumbnail replaces the generic picture once it is read.
            render::RenderPictures::requestThumbnail(
                m_engine, version, -1, [icon = QPointer<QLabel>(m_icon)](QImage image) {
                    // The answer can come after the sheet is gone, hence the guarded pointer to
                    // the label. A null image leaves the generic picture in place.
                    if (!icon || image.isNull())
                        return;
                    icon->setPixmap(QPixmap::fromImage(image).scaled(40, 40, Qt::KeepAspectRatio,
                                                                     Qt::SmoothTransformation));
                });
        }
    } else {
        // An empty list also comes here and gets the plural title, then leaves before front() is
        // used below.
        m_title->setText(tr("Images Note"));
        icon = QIcon::fromTheme(QStringLiteral("folder-pictures"), style->standardIcon(QStyle::SP_DirIcon));
        m_icon->setToolTip(tr("Multiple Images"));
    }
    m_icon->setPixmap(icon.pixmap(40, 40));
    if (versions.empty())
        return;

    // The name: common, or multiple at the first one that differs.
    const QString name = versions.front()->name();
    // QString compares a null and an empty string as equal, so the loop compares isNull too: a
    // null name beside an empty one counts as multiple.
    bool multipleNames = false;
    for (const auto& version : versions)
        if (version->name() != name || version->name().isNull() != name.isNull()) {
            multipleNames = true;
            break;
        }
    if (multipleNames)
        m_name->setPlaceholderText(multipleValuesText());
    else
        m_name->setText(name);
    m_name->setCursorPosition(0);

    // The note: common, none, or multiple.
    if (!m_notes)
        return;
    // A missing note and an unreadable one both give nullopt, which equals another nullopt but
    // differs from every note. With notes none, none, "A" the third version differs from the
    // first, so the sheet shows the placeholder instead of a text.
    const std::optional<AttributedString> first = noteOfObject(*m_notes, versions.front()->uuid());
    for (const auto& version : versions)
        if (noteOfObject(*m_notes, version->uuid()) != first) {
            // Remembered for save, which must tell an untouched placeholder from a text the user
            // has emptied.
            m_multipleNotes = true;
            break;
        }
    if (m_multipleNotes)
        m_text->setPlaceholderText(multipleValuesText());
    else if (first)
        showNote(*first);
}

void NoteController::showNote(const AttributedString& note) {
    QTextDocument& document = *m_text->document();
    rich_text_document::setContent(document, note);
    // The view's own colours, whatever the stored note carries; bold, fonts and links stay.
    struct Coloured {
        int position;
        int length;
        QTextCharFormat format;
    };
    // Runs are collected first and changed afterwards, because setting a format can split or merge
    // the fragments being iterated. Their positions stay valid in the second pass since no
    // characters are added or removed.
    std::vector<Coloured> coloured;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            QTextCharFormat format = fragment.charFormat();
            if (!format.hasProperty(QTextFormat::ForegroundBrush) &&
                !format.hasProperty(QTextFormat::BackgroundBrush))
                continue;
            format.clearForeground();
            format.clearBackground();
            coloured.push_back({fragment.position(), fragment.length(), format});
        }
    QTextCursor cursor(&document);
    for (const Coloured& run : coloured) {
        // Positions count from the start of the document: a run at 5 with length 3 is selected
        // from 5 to 8.
        cursor.setPosition(run.position);
        cursor.setPosition(run.position + run.length, QTextCursor::KeepAnchor);
        // setCharFormat replaces the whole format. Merging would leave the old colours, because a
        // merge does not remove properties that are absent from the new format.
        cursor.setCharFormat(run.format);
    }
}

AttributedString NoteController::attributedString() const {
    return rich_text_document::content(*m_text->document());
}

// Returns at once; the outcome arrives through the callback. An earlier registration is dropped
// first, so opening again does not leave two entries with the document. The registered function
// holds the controller weakly and does nothing once it is gone.
void NoteController::open(std::function<void(bool saved)> ended) {
    m_ended = std::move(ended);
    forgetPendingEdit();
    if (const auto document = m_document.lock())
        m_pendingEdit = document->addPendingEdit([self = QPointer<NoteController>(this)] {
            if (self)
                self->save();
        });
    m_window->open();
}

void NoteController::save() {
    // Untouched differing notes are not replaced by the empty text.
    finish(m_multipleNotes && !m_text->document()->isModified() ? Cancel : Save);
}

void NoteController::cancel() {
    finish(Cancel);
}

// When the document runs the pending edit, save leads here, so removePendingEdit can be called
// from inside the registered function.
void NoteController::finish(int response) {
    forgetPendingEdit();
    if (m_window && m_window->isVisible())
        m_window->hide();
    // The callback is moved to a local and the member cleared before the call, so a second ending
    // finds nothing to run. No member is used after the call.
    auto ended = std::move(m_ended);
    m_ended = nullptr;
    if (ended)
        ended(response == Save);
}

bool NoteController::findNext() {
    return findNextWrapping(*m_text, m_findField->text());
}

// The name field is read-only and therefore passed over; with the focus in the find field the
// stamp goes there. In either place it replaces the current selection. An empty stamp text changes
// nothing.
void NoteController::insertTimeStamp(int tag) {
    const QString text = document::actions::timeStampText(tag, QDateTime::currentDateTime());
    if (text.isEmpty())
        return;
    // The field being edited, else the note.
    if (auto* field = qobject_cast<QLineEdit*>(m_window->focusWidget()); field && !field->isReadOnly()) {
        field->insert(text);
        return;
    }
    m_text->textCursor().insertText(text);
}

// Returns null without a document or when the target has neither folder nor versions. The document
// is set before the sheet is handed out, so that the caller's open can register the pending edit.
std::unique_ptr<browser::NoteSheet> makeNoteSheet(const std::shared_ptr<document::LibraryDocument>& document,
                                                  const browser::NoteTarget& target, QWidget* parent) {
    if (!document || (!target.folder && target.versions.empty()))
        return nullptr;
    auto sheet = std::make_unique<NoteController>(document->noteManager(), target, parent,
                                                  render::RenderPictures::engineOf(*document));
    sheet->saveWhenClosing(document);
    return sheet;
}

} // namespace nl::inspectors
