/*
 * Loads a source folder's automatic import settings into check boxes and pop-ups, then reads the
 * edited values back as one choice for the document to store. Album and stack items carry a uuid
 * as item data, and the getters turn it back into an object of the folder's context; fixed items
 * carry none and so read as null. The album pop-up drives the stack pop-up, whose list depends on
 * the chosen album. The view holds the source folder weakly, so its methods must cope with a
 * folder that has gone. The dialog around the view stores the choice when it finishes, unless it
 * was cancelled.
 */
#include "app/WatchSettingsSheet.h"

#include "document/LibraryDocument.h"
#include "model/ContextOperations.h"

#include <algorithm>

#include <QCheckBox>
#include <QCollator>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace nl::app {

namespace {

// The translation context is part of the lookup key, and the dialog's own title and buttons use it
// too, so a changed context string would lose the translations of both classes.
QString localized(const char* text) {
    return QCoreApplication::translate("WatchFolderViewController", text);
}

// An empty result covers two cases: no current item, and a fixed item, whose missing data converts
// to an empty string.
QString itemUUID(const QComboBox* menu) {
    const int index = menu->currentIndex();
    return index < 0 ? QString() : menu->itemData(index).toString();
}

// An empty uuid is refused before the search because fixed items and separators have no data:
// their empty strings would match it and be taken for a remembered choice.
int indexOfUUID(const QComboBox* menu, const QString& uuid) {
    if (uuid.isEmpty())
        return -1;
    for (int i = 0; i < menu->count(); ++i)
        if (menu->itemData(i).toString() == uuid)
            return i;
    return -1;
}

// Fixed items sit at the top; a separator follows them when other items follow.
void insertFixedItem(QComboBox* menu, const QString& title) {
    // The count has to be tested before the title goes in. With items A and B the separator lands
    // at 0 and the title then pushes it to 1, giving title, separator, A, B; an empty menu gets
    // the title alone.
    if (menu->count() > 0)
        menu->insertSeparator(0);
    menu->insertItem(0, title);
}

} // namespace

WatchFolderViewController::WatchFolderViewController(QWidget* parent)
    : QWidget(parent), m_enableButton(new QCheckBox(this)), m_albumPopUpButton(new QComboBox(this)),
      m_stackButton(new QCheckBox(localized("Stack automatically imported images"), this)),
      m_stackPopUpButton(new QComboBox(this)),
      m_createAlbumButton(new QCheckBox(localized("Create albums for new subfolders"), this)),
      m_folderPopUpButton(new QComboBox(this)) {
    setObjectName(QStringLiteral("WatchFolderViewController"));
    m_enableButton->setObjectName(QStringLiteral("enableButton"));
    m_albumPopUpButton->setObjectName(QStringLiteral("albumPopUpButton"));
    m_stackButton->setObjectName(QStringLiteral("stackButton"));
    m_stackPopUpButton->setObjectName(QStringLiteral("stackPopUpButton"));
    m_createAlbumButton->setObjectName(QStringLiteral("createAlbumButton"));
    m_folderPopUpButton->setObjectName(QStringLiteral("folderPopUpButton"));
    for (QComboBox* menu : {m_albumPopUpButton, m_stackPopUpButton, m_folderPopUpButton}) {
        // The width follows the length set below instead of the items, so a long album path does
        // not widen the sheet.
        menu->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        menu->setMinimumContentsLength(24);
    }

    auto* form = new QFormLayout;
    form->addRow(localized("Import into:"), m_albumPopUpButton);
    form->addRow(m_stackButton);
    form->addRow(localized("Stack:"), m_stackPopUpButton);
    form->addRow(m_createAlbumButton);
    form->addRow(localized("Create albums in:"), m_folderPopUpButton);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_enableButton);
    layout->addLayout(form);

    // toggled also fires when code changes a check box, which is why setSourceFolder blocks these
    // signals while loading.
    connect(m_enableButton, &QCheckBox::toggled, this, [this] { enableWatchSourceFolder(); });
    // activated fires for the user's choices alone, so filling the pop-up or setting its index
    // does not rebuild the stack list.
    connect(m_albumPopUpButton, &QComboBox::activated, this, [this] { selectAlbum(); });
    connect(m_stackButton, &QCheckBox::toggled, this, [this] { createStack(); });
    connect(m_createAlbumButton, &QCheckBox::toggled, this, [this] { createAlbum(); });
}

// Null once the source folder is gone; the pop-ups then fill without albums or stacks and the
// getters return null.
std::shared_ptr<graph::Context> WatchFolderViewController::context() const {
    const auto folder = m_sourceFolder.lock();
    return folder ? folder->managedObjectContext() : nullptr;
}

QString WatchFolderViewController::folderName() const {
    const auto folder = m_sourceFolder.lock();
    return folder ? folder->name() : QString();
}

// Changes the shown text alone: "Trips/Rome" becomes "Trips", a space, U+232A and "Rome". Sorting
// works on the unchanged path.
QString WatchFolderViewController::albumTitle(const QString& path) {
    QString title = path;
    title.replace(QLatin1Char('/'), QStringLiteral(" \u232A"));
    return title;
}

// The folder is remembered first because the update methods below read it from the member. A null
// folder clears the reference and leaves the controls as they were.
void WatchFolderViewController::setSourceFolder(const std::shared_ptr<MOSourceFolder>& folder) {
    m_sourceFolder = folder;
    if (!folder)
        return;
    // Without the blockers, setChecked would run the handlers on half-loaded controls, and
    // createStack could enable its pop-up although watching is off. The direct call at the end
    // sets the enabled states once everything is loaded.
    const QSignalBlocker blockEnable(m_enableButton), blockStack(m_stackButton), blockAlbum(m_createAlbumButton);
    m_enableButton->setText(localized("Watch Source Folder “%1”").arg(folder->name()));
    // Watching counts as on when the folder has an automatic import date; beginSheet applies the
    // same test.
    m_enableButton->setChecked(!folder->autoImportDate().isNull());
    const int options = folder->options();
    // Bit 1 stands for stacking and bit 2 for creating albums, so 3 checks both boxes. options()
    // packs them the same way, and the two must stay in step.
    m_stackButton->setChecked(options & 1);
    m_createAlbumButton->setChecked(options & 2);
    updateAlbumPopUpButton();
    updateStackPopUpButton(MOFolder::folderWithUUID(folder->autoImportAlbumUUID(), folder->managedObjectContext()));
    updateFolderPopUpButton();
    enableWatchSourceFolder();
}

// ---- Filling the pop-ups ----

void WatchFolderViewController::populateMenuWithAlbums(QComboBox* menu, const std::shared_ptr<graph::Context>& context,
                                                       const AlbumItemBlock& block) {
    // Cleared before the context is tested, so that a missing context leaves an empty menu and not
    // the previous items.
    menu->clear();
    if (!context)
        return;
    auto albums = contextops::fetchObjectsForEntity<MOAlbum>(context, QStringLiteral("folderState == %@ OR folderState == %@"),
                                                             {1, 4});
    // Pairing the path with its album reads it once per album instead of in every comparison.
    std::vector<std::pair<QString, std::shared_ptr<MOAlbum>>> sorted;
    for (const auto& album : albums)
        if (album)
            sorted.emplace_back(album->path(), album);
    // Comparison follows the locale and ignores case; the stable sort keeps paths that compare
    // equal in the order they were fetched.
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const auto& a, const auto& b) { return collator.compare(a.first, b.first) < 0; });
    // The block picks title and uuid, and leaves an album out by returning nothing.
    for (const auto& [path, album] : sorted)
        if (const auto item = block(album))
            menu->addItem(item->title, item->uuid);
}

void WatchFolderViewController::populateMenuWithStacks(QComboBox* menu, const std::shared_ptr<MOFolder>& album,
                                                       const std::shared_ptr<graph::Context>& context,
                                                       const StackItemBlock& block) {
    menu->clear();
    if (!context)
        return;
    // Three cases: an album lists its own stacks, a null album lists the stacks that belong to no
    // album, and a folder that is not an album lists none.
    std::vector<std::shared_ptr<MOStack>> stacks;
    if (const auto asAlbum = std::dynamic_pointer_cast<MOAlbum>(album))
        stacks = asAlbum->stacks();
    else if (!album)
        stacks = contextops::fetchObjectsForEntity<MOStack>(context, QStringLiteral("album == nil"));
    std::vector<std::pair<QString, std::shared_ptr<MOStack>>> sorted;
    // A stack without a stack version is dropped: it has no name to sort by, and
    // updateStackPopUpButton's block uses that version unchecked.
    for (const auto& stack : stacks)
        if (const auto version = stack ? stack->stackVersion() : nullptr)
            sorted.emplace_back(version->name(), stack);
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const auto& a, const auto& b) { return collator.compare(a.first, b.first) < 0; });
    for (const auto& [name, stack] : sorted)
        if (const auto item = block(stack))
            menu->addItem(item->title, item->uuid);
}

void WatchFolderViewController::updateFolderList(QComboBox* menu, const QString& selectedUUID,
                                                 const QString& fixedTitle) {
    populateMenuWithAlbums(menu, context(), [](const std::shared_ptr<MOAlbum>& album) -> std::optional<PopUpItem> {
        if (!album->isEditableFolder())
            return std::nullopt;
        return PopUpItem{albumTitle(album->path()), album->uuid()};
    });
    // Has to come before the search below, because it shifts the items: an album at index 0 moves
    // to 2, behind the title and the separator.
    insertFixedItem(menu, fixedTitle);
    const int remembered = indexOfUUID(menu, selectedUUID);
    // An empty uuid, or one whose album is not listed, falls back to the fixed item at index 0.
    menu->setCurrentIndex(remembered >= 0 ? remembered : 0);
}

// Choosing "Inbox" makes album() return null, which in turn lists the stacks without an album.
void WatchFolderViewController::updateAlbumPopUpButton() {
    const auto folder = m_sourceFolder.lock();
    updateFolderList(m_albumPopUpButton, folder ? folder->autoImportAlbumUUID() : QString(), localized("Inbox"));
}

void WatchFolderViewController::updateFolderPopUpButton() {
    const auto folder = m_sourceFolder.lock();
    updateFolderList(m_folderPopUpButton, folder ? folder->autoImportFolderUUID() : QString(), localized("None"));
}

void WatchFolderViewController::updateStackPopUpButton(const std::shared_ptr<MOFolder>& album) {
    const auto folder = m_sourceFolder.lock();
    const QString storedUUID = folder ? folder->autoImportStackUUID() : QString();
    const QString name = folderName();
    populateMenuWithStacks(m_stackPopUpButton, album, context(),
                           [](const std::shared_ptr<MOStack>& stack) -> std::optional<PopUpItem> {
                               return PopUpItem{stack->stackVersion()->name(), stack->uuid()};
                           });
    // A stack already named like the source folder becomes the default and no "New" item is added.
    // For a folder "Import" without such a stack, "New “Import”" goes to the top; it has no uuid,
    // so stack() returns null for it.
    int nameItem = m_stackPopUpButton->findText(name, Qt::MatchExactly);
    if (nameItem < 0) {
        insertFixedItem(m_stackPopUpButton, localized("New “%1”").arg(name));
        nameItem = 0;
    }
    // Searched after the insertion, since that shifts the indexes. The stored stack wins over the
    // default if the given album lists it.
    const int remembered = indexOfUUID(m_stackPopUpButton, storedUUID);
    m_stackPopUpButton->setCurrentIndex(remembered >= 0 ? remembered : nameItem);
}

// ---- Actions ----

void WatchFolderViewController::enableWatchSourceFolder() {
    // The two dependent pop-ups need both watching and their own check box. Disabled controls keep
    // their values, so switching watching off and on again loses nothing.
    const bool on = m_enableButton->isChecked();
    m_albumPopUpButton->setEnabled(on);
    m_stackButton->setEnabled(on);
    m_createAlbumButton->setEnabled(on);
    m_folderPopUpButton->setEnabled(on && m_createAlbumButton->isChecked());
    m_stackPopUpButton->setEnabled(on && m_stackButton->isChecked());
}

// Runs even when the user picks the same album again, which puts the stack pop-up back to the
// stored stack or the default.
void WatchFolderViewController::selectAlbum() {
    updateStackPopUpButton(album());
}

// Need not look at the enable box: the stack check box is itself disabled while watching is off,
// so the user cannot toggle it then.
void WatchFolderViewController::createStack() {
    m_stackPopUpButton->setEnabled(m_stackButton->isChecked());
}

void WatchFolderViewController::createAlbum() {
    m_folderPopUpButton->setEnabled(m_createAlbumButton->isChecked());
}

// ---- Results ----

bool WatchFolderViewController::enabled() const {
    return m_enableButton->isChecked();
}

unsigned WatchFolderViewController::options() const {
    // Bits other than these two are not carried over from the folder's stored options.
    return (m_stackButton->isChecked() ? 1u : 0u) | (m_createAlbumButton->isChecked() ? 2u : 0u);
}

std::shared_ptr<MOFolder> WatchFolderViewController::album() const {
    const QString uuid = itemUUID(m_albumPopUpButton);
    const auto c = context();
    return uuid.isEmpty() || !c ? nullptr : MOFolder::folderWithUUID(uuid, c);
}

std::shared_ptr<MOStack> WatchFolderViewController::stack() const {
    const QString uuid = itemUUID(m_stackPopUpButton);
    const auto c = context();
    if (uuid.isEmpty() || !c)
        return nullptr;
    const auto stack = MOStack::stackWithUUID(uuid, c);
    if (!stack)
        return nullptr;
    const auto chosen = album();
    const auto owner = stack->album();
    // Refuses a stack that does not belong to the chosen album, as can happen when the list was
    // built for a stored album the album pop-up does not offer. Two nulls match by pointer (Inbox
    // and a stack without album), one null does not; different objects still match when their
    // object ids are equal.
    if (owner.get() != chosen.get() && !(owner && chosen && owner->objectID() == chosen->objectID()))
        return nullptr;
    return stack;
}

std::shared_ptr<MOFolder> WatchFolderViewController::folder() const {
    const QString uuid = itemUUID(m_folderPopUpButton);
    const auto c = context();
    return uuid.isEmpty() || !c ? nullptr : MOFolder::folderWithUUID(uuid, c);
}

// Values are passed by position, so their order must match the fields of WatchSettingsChoice.
// Stack and folder are reported even while their check boxes are off; enabled and options tell
// whether they apply.
document::WatchSettingsChoice WatchFolderViewController::choice() const {
    return {enabled(), options(), album(), stack(), folder()};
}

// ---- The sheet ----

WatchFolderWindowController::WatchFolderWindowController(QWidget* window)
    : QDialog(window), m_content(new WatchFolderViewController(this)) {
    setObjectName(QStringLiteral("WatchFolderWindowController"));
    setWindowTitle(localized("Watch Settings"));
    // Window modality blocks the parent window, so without a parent the dialog blocks the whole
    // application instead.
    setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* cancelButton = buttons->addButton(localized("Cancel"), QDialogButtonBox::RejectRole);
    QPushButton* okButton = buttons->addButton(localized("OK"), QDialogButtonBox::AcceptRole);
    okButton->setDefault(true);
    connect(cancelButton, &QPushButton::clicked, this, [this] { cancel(); });
    connect(okButton, &QPushButton::clicked, this, [this] { ok(); });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_content);
    layout->addSpacing(8);
    layout->addWidget(buttons);
}

void WatchFolderWindowController::cancel() {
    // Must be set before done(), which emits finished: the handler in beginSheet reads the
    // response from there.
    m_response = WatchSheetAbort;
    done(QDialog::Rejected);
}

void WatchFolderWindowController::ok() {
    m_response = WatchSheetStop;
    done(QDialog::Accepted);
}

// Returns at once with the sheet open; the outcome arrives through the completion. The returned
// pointer becomes null when the closed sheet deletes itself.
QPointer<WatchFolderWindowController>
WatchFolderWindowController::beginSheet(QWidget* window, const std::shared_ptr<document::LibraryDocument>& document,
                                        const std::shared_ptr<MOSourceFolder>& folder,
                                        std::function<void(int response)> completion) {
    auto* sheet = new WatchFolderWindowController(window);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->contentViewController()->setSourceFolder(folder);
    // Taken before the user can edit, so that storing receives the earlier state beside the new
    // choice.
    const bool wasEnabled = folder && !folder->autoImportDate().isNull();
    // Weak references keep an open sheet from prolonging the life of the document or the folder.
    std::weak_ptr<document::LibraryDocument> weakDocument = document;
    std::weak_ptr<MOSourceFolder> weakFolder = folder;
    connect(sheet, &QDialog::finished, sheet,
            [sheet, weakDocument, weakFolder, wasEnabled, completion = std::move(completion)](int) {
                const int response = sheet->response();
                const auto doc = weakDocument.lock();
                const auto edited = weakFolder.lock();
                // Nothing is stored after Cancel or when the document or folder has gone, but the
                // completion still runs. Storing comes first, so the completion runs after the
                // settings were handed over.
                if (doc && edited && response != WatchSheetAbort)
                    document::storeWatchSettings(*doc, edited, sheet->contentViewController()->choice(), wasEnabled,
                                                 false);
                if (completion)
                    completion(response);
            });
    sheet->open();
    return sheet;
}

} // namespace nl::app
