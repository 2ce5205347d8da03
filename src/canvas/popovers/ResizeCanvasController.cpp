#include "canvas/popovers/ResizeCanvasController.h"

#include "app/VersionImagePairs.h"
#include "document/LibraryDocument.h"
#include "image/MOImage.h"
#include "model/MOVersion.h"
#include "model/VersionRenderer.h"
#include "renderoptions/OptionKeys.h"

#include <algorithm>
#include <limits>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QIntValidator>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace nl::canvas {

namespace {

constexpr std::int64_t kLargest = std::numeric_limits<std::int32_t>::max();

// An option's whole number, kept within the sizes a canvas can have.
std::int64_t sizeOption(const QVariant& value) {
    bool ok = false;
    const double v = value.toDouble(&ok);
    if (!ok || !(v > 0))
        return 0;
    return v >= double(kLargest) ? kLargest : std::int64_t(v);
}

} // namespace

ResizeCanvasController::ResizeCanvasController(const std::shared_ptr<document::LibraryDocument>& document,
                                               const std::vector<std::shared_ptr<MOVersion>>& versions,
                                               QWidget* parent)
    : QDialog(parent), m_document(document) {
    setObjectName(QStringLiteral("ResizeCanvas"));
    setWindowTitle(tr("Resize Canvas"));
    setWindowModality(Qt::WindowModal);

    // The versions given, each once. A stack version does not bring its members: a stack is made
    // on its members' own canvas and its canvas holds what its own steps make of the stacked
    // picture, so the stack's size given to its members would cut their pictures (a binned stack
    // would show a quarter of its field).
    VersionSet given;
    for (const auto& v : versions)
        if (v && given.insert(v).second)
            m_versions.push_back(v);

    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_width = new QLineEdit;
    m_width->setObjectName(QStringLiteral("widthTextField"));
    m_height = new QLineEdit;
    m_height->setObjectName(QStringLiteral("heightTextField"));
    for (QLineEdit* field : {m_width, m_height}) {
        field->setValidator(new QIntValidator(0, int(kLargest), field));
        connect(field, &QLineEdit::textChanged, this, [this] { updateOkButton(); });
    }
    form->addRow(tr("Width:"), m_width);
    form->addRow(tr("Height:"), m_height);
    layout->addLayout(form);
    m_autoFit = new QCheckBox(tr("Fit all layers"));
    m_autoFit->setObjectName(QStringLiteral("autoFitLayers"));
    connect(m_autoFit, &QCheckBox::toggled, this, [this] { updateTextFields(); });
    layout->addWidget(m_autoFit);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    connect(this, &QDialog::finished, this, [this](int result) {
        if (auto ended = std::exchange(m_ended, nullptr))
            ended(result == QDialog::Accepted);
    });

    // Auto fit starts off each time the sheet opens.
    m_autoFit->setChecked(false);
    updateTextFields();
}

ResizeCanvasController::~ResizeCanvasController() = default;

std::shared_ptr<VersionRenderer> ResizeCanvasController::renderEngine() const {
    const auto document = m_document.lock();
    return document ? document->renderEngine() : nullptr;
}

void ResizeCanvasController::open(std::function<void(bool accepted)> ended) {
    m_ended = std::move(ended);
    QDialog::open();
}

std::optional<std::int32_t> ResizeCanvasController::sizeValue(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return 0;
    bool ok = false;
    const qlonglong value = trimmed.toLongLong(&ok);
    if (!ok || value < 0 || value > kLargest)
        return std::nullopt;
    return std::int32_t(value);
}

void ResizeCanvasController::updateOkButton() {
    m_ok->setEnabled(sizeValue(m_width->text()) && sizeValue(m_height->text()));
}

Rect ResizeCanvasController::optimalFrame(std::vector<std::shared_ptr<MOVersion>>* unfitted) const {
    Rect frame;
    const auto engine = renderEngine();
    if (!engine)
        return frame;
    const QString widthPrefix = renderoptions::key::optimalWidth.name;
    const QString heightPrefix = renderoptions::key::optimalHeight.name;
    for (const auto& v : m_versions) {
        // The size each layer has after the version's own steps, before it is placed on the
        // canvas.
        Rect fit;
        const QVariantMap options = engine->renderOptions(v);
        for (auto it = options.cbegin(); it != options.cend(); ++it) {
            if (it.key().startsWith(widthPrefix))
                fit.size.width = std::max(fit.size.width, double(sizeOption(it.value())));
            else if (it.key().startsWith(heightPrefix))
                fit.size.height = std::max(fit.size.height, double(sizeOption(it.value())));
        }
        if (fit.size.width <= 0 && fit.size.height <= 0 && unfitted)
            unfitted->push_back(v);
        frame.size.width = std::max(frame.size.width, fit.size.width);
        frame.size.height = std::max(frame.size.height, fit.size.height);
    }
    return frame;
}

void ResizeCanvasController::fitAllLayers() {
    const auto shown = [](double v) {
        return QString::number(std::clamp<std::int64_t>(std::int64_t(v), 0, kLargest));
    };
    const auto show = [this, shown](const Rect& frame) {
        m_width->setText(shown(frame.size.width));
        m_height->setText(shown(frame.size.height));
    };
    m_width->setEnabled(false);
    m_height->setEnabled(false);
    std::vector<std::shared_ptr<MOVersion>> unfitted;
    auto fit = std::make_shared<Rect>(optimalFrame(&unfitted));
    show(*fit);
    const auto document = m_document.lock();
    const auto engine = renderEngine();
    if (unfitted.empty() || !document || !engine)
        return;
    // A version whose steps recorded no size is fitted to its rendered image's layers (placed on
    // its present canvas), each asked for with a request of its own: the engine keeps no pixels
    // of a version the window does not show. Until they are all in, OK waits.
    m_ok->setEnabled(false);
    app::VersionImagePairRequest request;
    request.window = this;
    request.engine = engine;
    request.clock = document->options().clock;
    const int fitting = ++m_fitting;
    app::versionImageSequenceProgressSheet(
        request, std::move(unfitted), tr("Fit all layers"),
        [fit](const std::shared_ptr<MOVersion>&, const std::shared_ptr<MOImage>& image) {
            const Rect layers = image->unionFrame();
            fit->size.width = std::max(fit->size.width, layers.size.width);
            fit->size.height = std::max(fit->size.height, layers.size.height);
            return Expected<void>();
        },
        [self = QPointer<ResizeCanvasController>(this), fit, fitting, show](Expected<void> outcome) {
            if (!self || self->m_fitting != fitting || !self->m_autoFit->isChecked())
                return;
            if (!outcome) { // stopped, or a render that failed (shown already): the sizes as they are
                self->m_autoFit->setChecked(false);
                return;
            }
            show(*fit);
            self->updateOkButton();
        });
}

void ResizeCanvasController::updateTextFields() {
    ++m_fitting; // a fit under way no longer shows
    m_width->setPlaceholderText(QString());
    m_height->setPlaceholderText(QString());
    if (m_autoFit->isChecked()) {
        fitAllLayers();
        return;
    }
    m_width->setEnabled(true);
    m_height->setEnabled(true);
    if (m_versions.empty()) {
        m_width->clear();
        m_height->clear();
        return;
    }
    const auto& first = m_versions.front();
    const int w = first->canvasWidth();
    const int h = first->canvasHeight();
    m_width->setText(QString::number(w));
    m_height->setText(QString::number(h));
    // Each dimension in which the versions differ is marked, so that OK on the shown values never
    // gives every version the first one's size in a dimension the user did not touch.
    const bool widthsDiffer =
        std::ranges::any_of(m_versions, [w](const auto& v) { return v->canvasWidth() != w; });
    const bool heightsDiffer =
        std::ranges::any_of(m_versions, [h](const auto& v) { return v->canvasHeight() != h; });
    for (auto [field, differ] : {std::pair{m_width, widthsDiffer}, std::pair{m_height, heightsDiffer}})
        if (differ) {
            field->clear();
            field->setPlaceholderText(tr("Multiple Values…"));
        }
}

bool ResizeCanvasController::hasChanges() const {
    const std::optional<std::int32_t> w = sizeValue(m_width->text());
    const std::optional<std::int32_t> h = sizeValue(m_height->text());
    // A field that holds no size changes nothing.
    if (!w || !h || (*w == 0 && *h == 0))
        return false;
    for (const auto& v : m_versions) {
        if (m_autoFit->isChecked()) {
            if (v->canvasWidth() != *w || v->canvasHeight() != *h)
                return true;
        } else if ((*w != 0 && v->canvasWidth() != *w) || (*h != 0 && v->canvasHeight() != *h)) {
            return true;
        }
    }
    return false;
}

void ResizeCanvasController::apply() {
    const std::optional<std::int32_t> w = sizeValue(m_width->text());
    const std::optional<std::int32_t> h = sizeValue(m_height->text());
    if (!w || !h)
        return;
    const auto engine = renderEngine();
    for (const auto& v : m_versions) {
        bool changed = false;
        if (*w != 0 && v->canvasWidth() != *w) {
            v->setCanvasWidth(*w);
            changed = true;
        }
        if (*h != 0 && v->canvasHeight() != *h) {
            v->setCanvasHeight(*h);
            changed = true;
        }
        if (changed && engine)
            engine->syncAttributes(v);
    }
}

} // namespace nl::canvas
