#include "browser/ResetWindowController.h"

#include "app/Panes.h"
#include "app/VersionImagePairs.h"
#include "document/AlertPresenter.h"
#include "document/LibraryDocument.h"
#include "image/MOImage.h"
#include "model/ContextOperations.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/MOVersion.h"
#include "model/NoteManager.h"
#include "platform/UndoManager.h"
#include "platform/graph/Context.h"

#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

namespace nl::browser {

namespace {

// The slider counts tenths of a magnitude.
constexpr int SliderScale = 10;
constexpr int SliderMaximum = 25 * SliderScale;

std::optional<AttributedString> readNote(const NoteManager& notes, const QString& uuid) {
    if (!notes.hasNote(uuid))
        return std::nullopt;
    auto note = notes.readNote(uuid);
    return note ? std::optional<AttributedString>(*note) : std::nullopt;
}

// To the nearest tenth, halves away from zero.
QString magnitudeText(double value) {
    return QString::asprintf("%.1f", std::round(value * 10.0) / 10.0);
}

} // namespace

ResetWindowController::ResetWindowController(const std::shared_ptr<document::LibraryDocument>& document,
                                             const VersionSet& versions, QWidget* parent)
    : QDialog(parent), m_document(document), m_versions(MOVersion::uuidsFromVersions(versions)) {
    setObjectName(QStringLiteral("ResetWindow"));
    setWindowTitle(tr("Reset"));
    setWindowModality(Qt::WindowModal);

    m_tags = new QComboBox;
    m_tags->setObjectName(QStringLiteral("tagPopupButton"));
    m_tags->addItems(
        {tr("Keep Tags"), tr("Update Automatic Tags"), tr("Remove Automatic Tags"), tr("Remove All Tags")});
    m_notes = new QComboBox;
    m_notes->setObjectName(QStringLiteral("notesPopupButton"));
    m_notes->addItems(
        {tr("Keep Note"), tr("Append Master Note"), tr("Replace with Master Note"), tr("Clear Note")});
    m_metadata = new QComboBox;
    m_metadata->setObjectName(QStringLiteral("metadataPopupButton"));
    m_metadata->addItems(
        {tr("Keep Metadata"), tr("Fill Missing Metadata from Master"), tr("Replace with Master Metadata")});
    m_slider = new QSlider(Qt::Horizontal);
    m_slider->setObjectName(QStringLiteral("tagMagnitudeLimitSlider"));
    m_slider->setRange(0, SliderMaximum);
    m_slider->setTickInterval(SliderScale);
    m_slider->setTickPosition(QSlider::TicksBelow);
    m_sliderLabel = new QLabel;
    m_sliderLabel->setObjectName(QStringLiteral("tagMagnitudeLimitTextField"));
    m_sliderLabel->setMinimumWidth(40);
    m_sync = new QCheckBox(tr("Read the master files again first"));
    m_sync->setObjectName(QStringLiteral("syncMasterButton"));

    auto* sliderRow = new QHBoxLayout;
    sliderRow->addWidget(m_slider, 1);
    sliderRow->addWidget(m_sliderLabel);
    auto* form = new QFormLayout;
    form->addRow(tr("Tags:"), m_tags);
    form->addRow(tr("Magnitude limit:"), sliderRow);
    form->addRow(tr("Note:"), m_notes);
    form->addRow(tr("Metadata:"), m_metadata);
    form->addRow(QString(), m_sync);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->button(QDialogButtonBox::Ok)->setText(tr("Reset"));
    auto* layout = new QVBoxLayout(this);
    auto* message = new QLabel(tr("Reset the selected versions towards their master:"));
    layout->addWidget(message);
    layout->addLayout(form);
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::accepted, this, &ResetWindowController::ok);
    connect(buttons, &QDialogButtonBox::rejected, this, &ResetWindowController::cancel);
    connect(m_tags, &QComboBox::currentIndexChanged, this, &ResetWindowController::selectTagUpdate);
    connect(m_slider, &QSlider::valueChanged, this, &ResetWindowController::selectMagnitudeLimit);

    // As the window loads: the slider off, at the user default.
    const double limit = MOVersion::tagMagnitudeLimit();
    m_slider->setValue(int(std::lround(limit * SliderScale)));
    m_sliderLabel->setText(magnitudeText(limit));
    m_slider->setEnabled(false);
}

ResetWindowController::~ResetWindowController() = default;

ResetChoices ResetWindowController::choices() const {
    ResetChoices c;
    c.tags = m_tags->currentIndex();
    c.notes = m_notes->currentIndex();
    c.metadata = m_metadata->currentIndex();
    c.magnitudeLimit = double(m_slider->value()) / SliderScale;
    c.syncMaster = m_sync->isChecked();
    return c;
}

void ResetWindowController::selectTagUpdate() {
    m_slider->setEnabled(m_tags->currentIndex() == 1);
}

void ResetWindowController::selectMagnitudeLimit() {
    m_sliderLabel->setText(magnitudeText(double(m_slider->value()) / SliderScale));
}

VersionSet ResetWindowController::versions() const {
    const auto document = m_document.lock();
    return document ? MOVersion::versionsWithUUIDs(m_versions, document->managedObjectContext())
                    : VersionSet{};
}

void ResetWindowController::applyWithCompletionHandler(Completion completion) {
    m_noteChanges.clear();
    m_skipped = 0;
    if (!m_sync->isChecked()) {
        resetAll(versions());
        reportSkipped();
        completion(true);
        return;
    }
    syncMasters([self = QPointer<ResetWindowController>(this), completion = std::move(completion)] {
        if (!self)
            return;
        self->reportSkipped();
        completion(false);
    });
}

void ResetWindowController::resetAll(const VersionSet& versions) {
    for (const auto& version : versions)
        resetVersion(version);
}

bool ResetWindowController::resetVersion(const std::shared_ptr<MOVersion>& version) {
    if (!version || !version->isEditableVersion())
        return false;
    const auto master = version->master();
    const auto masterVersion = master ? master->masterVersion() : nullptr;
    if (!masterVersion) {
        ++m_skipped;
        return false;
    }
    const ResetChoices c = choices();
    reset::applyTags(*version, c.tags, c.magnitudeLimit);
    const auto document = m_document.lock();
    if (const auto notes = document ? document->noteManager() : nullptr; notes && c.notes != 0) {
        const auto before = readNote(*notes, version->uuid());
        const auto after = reset::note(c.notes, before, readNote(*notes, masterVersion->uuid()));
        if (after && (*after != before.value_or(AttributedString()))) {
            // Errors are dropped: the note stays as it was.
            if (notes->writeNote(*after, version->uuid()))
                m_noteChanges[version->uuid()] = {before, after->string().isEmpty()
                                                              ? std::nullopt
                                                              : std::optional<AttributedString>(*after)};
        }
    }
    reset::applyMetadata(*version, *masterVersion, c.metadata);
    return true;
}

void ResetWindowController::reportSkipped() {
    const auto document = m_document.lock();
    if (!m_skipped || !document || !document->alertPresenter())
        return;
    document::Alert alert;
    alert.messageText = tr("%n version(s) could not be reset.", nullptr, m_skipped);
    alert.informativeText = tr("Their masters have no master version to reset them from.");
    alert.buttons = {tr("OK")};
    document->alertPresenter()->present(alert, document->mainWindowController().get(),
                                        [](document::AlertResponse) {});
}

void ResetWindowController::syncMasters(std::function<void()> then) {
    const auto document = m_document.lock();
    auto* window = app::libraryWindowOf(document);
    const VersionSet found = versions();
    if (!window || found.empty())
        return;
    std::vector<std::shared_ptr<MOVersion>> list(found.begin(), found.end());
    // Each master image is asked for with a request of its own (the engine keeps no pixels of a
    // version the window does not show) and let go once what the master version takes from it
    // is copied: its attributes and its size, without pixels.
    auto request = app::versionImagePairRequest(*window);
    request.masterImages = true;
    auto masters = std::make_shared<std::vector<std::pair<QString, std::shared_ptr<MOImage>>>>();
    app::versionImageSequenceProgressSheet(
        request, std::move(list), tr("Preparing…"),
        [masters](const std::shared_ptr<MOVersion>& version, const std::shared_ptr<MOImage>& image) {
            auto attributes = std::make_shared<MOImage>();
            attributes->setCanvasSize(image->canvasSize());
            attributes->setImageType(image->imageType());
            attributes->setProperties(image->properties());
            masters->emplace_back(version->uuid(), std::move(attributes));
            return Expected<void>();
        },
        [self = QPointer<ResetWindowController>(this), weakDocument = m_document, masters,
         then = std::move(then)](Expected<void> outcome) {
            const auto document = weakDocument.lock();
            const auto context = document ? document->managedObjectContext() : nullptr;
            if (!outcome || !self || !context)
                return; // stopped, or a master that could not be read (shown already)
            const auto manager = context->undoManager();
            // The file records are written back later on the main queue: registration stays off
            // from the first read to the last reset.
            if (manager)
                manager->disableUndoRegistration();
            auto finish = [self, context, manager, masters, then] {
                contextops::disableUndoRegistrationUsingBlockAndWait(context, [&] {
                    for (const auto& [uuid, image] : *masters) {
                        const auto version = MOVersion::versionWithUUID(uuid, context);
                        const auto master = version ? version->master() : nullptr;
                        if (const auto masterVersion = master ? master->masterVersion() : nullptr)
                            masterVersion->copyAttributesFromImage(*image);
                    }
                    if (self)
                        self->resetAll(self->versions());
                });
                if (manager)
                    manager->enableUndoRegistration();
                then();
            };
            auto pending = std::make_shared<int>(0);
            auto done = [pending, finish] {
                if (--*pending == 0)
                    finish();
            };
            std::vector<std::shared_ptr<MOMasterFile>> files;
            for (const auto& [uuid, image] : *masters)
                if (const auto version = MOVersion::versionWithUUID(uuid, context))
                    if (const auto master = version->master(); master && master->file())
                        files.push_back(master->file());
            *pending = int(files.size()) + 1;
            for (const auto& file : files)
                file->syncFile([done](Expected<void>) { done(); }); // errors are dropped
            done();
        });
}

} // namespace nl::browser
