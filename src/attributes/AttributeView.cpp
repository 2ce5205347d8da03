#include "attributes/AttributeView.h"

#include "attributes/MultiValue.h"
#include "attributes/RatingControl.h"
#include "foundation/math/MathFunctions.h"
#include "foundation/text/AttributedString.h"
#include "foundation/values/NumberValue.h"
#include "foundation/values/VariantProperty.h"
#include "widgets/LabelIndicator.h"
#include "widgets/RichTextDocument.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDateTime>
#include <QDesktopServices>
#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSlider>
#include <QStringListModel>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTextEdit>
#include <QTimeZone>
#include <QUrl>
#include <QVBoxLayout>

namespace nl {

namespace {

// A pop-up list that keeps a modest width whatever its titles (a master's name with its details
// can be long) and shows a title that does not fit cut off with an ellipsis, whole in its tooltip.
class ElidingComboBox final : public QComboBox {
public:
    explicit ElidingComboBox(QWidget* parent) : QComboBox(parent) {
        setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        setMinimumContentsLength(minimumCharacters);
        connect(this, &QComboBox::currentTextChanged, this,
                [this](const QString& text) { setToolTip(text); });
    }

    static constexpr int minimumCharacters = 10;

protected:
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        QStyleOptionComboBox option;
        initStyleOption(&option);
        painter.drawComplexControl(QStyle::CC_ComboBox, option);
        const QRect field =
            style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
        // No item chosen: the placeholder, in its own colour.
        if (currentIndex() < 0 && !placeholderText().isEmpty()) {
            option.palette.setBrush(QPalette::ButtonText, option.palette.placeholderText());
            option.currentText = placeholderText();
        }
        option.currentText = option.fontMetrics.elidedText(option.currentText, Qt::ElideRight, field.width());
        painter.drawControl(QStyle::CE_ComboBoxLabel, option);
    }
};

const QString dateFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");
const QString adjustmentPrefix = QStringLiteral("adjustment.");
// List items: the stored value, and whether the item has one (else it stands for its index).
constexpr int itemValueRole = Qt::UserRole;
constexpr int itemHasValueRole = Qt::UserRole + 1;

bool isNil(const QVariant& value) {
    return !value.isValid() || value.isNull();
}

QString dateText(const QVariant& value) {
    if (value.typeId() != QMetaType::QDateTime)
        return {};
    return value.toDateTime().toTimeZone(QTimeZone::utc()).toString(dateFormat);
}

std::unique_ptr<Formatter> propertyFormatterForKey(const QString& key) {
    std::unique_ptr<Formatter> formatter = VariantProperty::formatterForName(key);
    if (!formatter && key.startsWith(adjustmentPrefix))
        formatter = VariantProperty::formatterForName(key.mid(adjustmentPrefix.size()));
    return formatter;
}

QHBoxLayout* line(QWidget* parent = nullptr) {
    auto* layout = new QHBoxLayout(parent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(AttributeView::gap);
    return layout;
}

// The text the row last showed in a field, kept with the field.
constexpr const char* shownTextProperty = "nlShownText";

void showFieldText(QLineEdit* field, const QString& text) {
    field->setText(text);
    field->setProperty(shownTextProperty, text);
}

// Where the number ends in a field's text that is a number alone or a number with a short unit
// after it ("384 px", "0.0°"); nothing for any other text, such as free text that holds a number
// ("NGC 7000 nebula", "2 nights").
std::optional<qsizetype> numberEnd(const QString& shown) {
    static const QRegularExpression number(QStringLiteral("^\\s*[-+]?\\d[\\d\\s.,]*$"));
    constexpr qsizetype kLongestUnit = 4;
    qsizetype end = shown.size();
    while (end > 0 && !shown[end - 1].isDigit())
        --end;
    if (end == 0 || shown.size() - end > kLongestUnit || !number.match(shown.left(end)).hasMatch())
        return std::nullopt;
    return end;
}

// The text typed into a field that showed a number and its unit. A number typed in or after the
// unit, where a click into the field may leave the caret ("384 px" and 300 reading "384 px300" or
// "384 300px"), is the new number: "300 px". A second side typed after the number and its unit
// ("512 px" and " x 384") goes on with the number: "512 x 384 px". Digits typed into the number
// stay where they were typed.
QString typedText(const QLineEdit* field) {
    const QString shown = field->property(shownTextProperty).toString();
    const QString text = field->text();
    const auto end = numberEnd(shown);
    if (!end || *end == shown.size() || text.size() <= shown.size())
        return text;
    // Only text inserted at one place into the shown text is read anew.
    qsizetype at = 0;
    while (at < shown.size() && text[at] == shown[at])
        ++at;
    const qsizetype inserted = text.size() - shown.size();
    if (at <= *end || QStringView(text).mid(at + inserted) != QStringView(shown).mid(at))
        return text;
    const QString typed = text.mid(at, inserted).trimmed();
    static const QRegularExpression secondSide(QStringLiteral("^[xX\\x{00D7}]"));
    if (secondSide.match(typed).hasMatch())
        return shown.left(*end) + text.mid(at, inserted) + shown.mid(*end);
    return typed + shown.mid(*end);
}

// A field for a number: a click into it while it shows its value selects the number (without its
// unit), as a spin box selects its value, so that what is typed replaces it; this also holds for
// the field that keeps the focus after Return. A click into the selection, a click while the user
// is typing, and the clicks after one that placed the caret, place the caret; a drag selects.
class NumberField : public QLineEdit {
public:
    explicit NumberField(QWidget* parent) : QLineEdit(parent) {
        connect(this, &QLineEdit::editingFinished, this, [this] { m_caretPlaced = false; });
    }
    void setSelectsNumberOnClick(bool selects) { m_selectsNumber = selects; }

protected:
    void focusOutEvent(QFocusEvent* event) override {
        QLineEdit::focusOutEvent(event);
        m_caretPlaced = false;
    }
    void mousePressEvent(QMouseEvent* event) override {
        m_hadSelection = hasSelectedText();
        QLineEdit::mousePressEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        QLineEdit::mouseReleaseEvent(event);
        if (!m_selectsNumber || event->button() != Qt::LeftButton || isReadOnly() || hasSelectedText())
            return;
        const auto end = numberEnd(text());
        if (!end || m_hadSelection || m_caretPlaced || text() != property(shownTextProperty).toString()) {
            m_caretPlaced = true;
            return;
        }
        setSelection(0, *end);
    }

private:
    bool m_selectsNumber = true;
    bool m_hadSelection = false;
    bool m_caretPlaced = false;
};

void placeholder(QLineEdit* field, const QVariant& value) {
    field->setPlaceholderText(MultiValue::isMultiValue(value) ? multipleValuesPlaceholder() : QString());
}

// A list whose items stand for their indexes, over versions that differ: no item is chosen (the
// first one would pass for their common value) and the placeholder says why.
void showMultipleValues(QComboBox* list) {
    list->setPlaceholderText(multipleValuesPlaceholder());
    list->setCurrentIndex(-1);
}

// A number as an int, limited to the int range rather than wrapped into it.
int boundedInt(const QVariant& value) {
    return int(std::clamp<std::int64_t>(number_value::toInt64(value), INT_MIN, INT_MAX));
}

bool isDictionary(const QVariant& value) {
    return value.typeId() == QMetaType::QVariantMap;
}

// The x, y, width and height fields of point, size and rectangle rows (indexes 0 to 3): whether
// the kind has the field, and its path in the row's dictionary.
bool hasField(RowKind kind, int i) {
    return kind == RowKind::Rectangle || (kind == RowKind::Point ? i < 2 : i >= 2);
}

QStringList fieldPath(RowKind kind, int i) {
    static const char* const names[4] = {"x", "y", "width", "height"};
    const QString name = QLatin1String(names[i]);
    if (kind == RowKind::Rectangle)
        return {QLatin1String(i < 2 ? "origin" : "size"), name};
    return {name};
}

QVariant fieldValue(const QVariantMap& map, const QStringList& path) {
    QVariant value = map;
    for (const QString& name : path)
        value = value.toMap().value(name);
    return value;
}

void setFieldValue(QVariantMap& map, const QStringList& path, const QVariant& value) {
    if (path.size() == 1) {
        map.insert(path.front(), value);
        return;
    }
    QVariantMap inner = map.value(path.front()).toMap();
    setFieldValue(inner, path.mid(1), value);
    map.insert(path.front(), inner);
}

// A point, size or rectangle value as its row shows it: each field a number, or a marker of its
// own ("key.x", "key.size.width") where the selection disagrees on it. A value that is no
// dictionary (and not nil) marks every field; nil is all zeros.
QVariantMap compoundFields(RowKind kind, const QString& key, const QVariant& value) {
    const bool dictionary = isDictionary(value);
    const QVariantMap map = dictionary ? value.toMap() : QVariantMap();
    QVariantMap fields = kind == RowKind::Point  ? DictionaryFromPoint(PointFromDictionary(map))
                         : kind == RowKind::Size ? DictionaryFromSize(SizeFromDictionary(map))
                                                 : DictionaryFromRect(RectFromDictionary(map));
    const bool marked = !dictionary && !isNil(value);
    for (int i = 0; i < 4; ++i) {
        if (!hasField(kind, i))
            continue;
        const QStringList path = fieldPath(kind, i);
        if (marked || MultiValue::isMultiValue(fieldValue(map, path)))
            setFieldValue(fields, path, MultiValue::variant(key + QLatin1Char('.') + path.join(u'.')));
    }
    return fields;
}

} // namespace

AttributeView::AttributeView(AttributesDataSource* source, const RowDescriptor& row, QWidget* parent,
                             int viewState)
    : QWidget(parent), m_source(source), m_key(row.key), m_kind(row.kind), m_viewState(viewState) {
    m_outer = new QVBoxLayout(this);
    m_outer->setContentsMargins(0, 0, 0, 0);
    m_outer->setSpacing(0);
    if (source)
        connect(source, &AttributesDataSource::valueChanged, this, &AttributeView::observeValue);
    reloadData(row);
}

AttributeView::~AttributeView() {
    // The controls outlive this part of the row (QWidget deletes them later), and a focused field
    // that goes ends its editing: nothing of that may reach the row any more.
    for (QObject* child : findChildren<QObject*>()) {
        disconnect(child, nullptr, this, nullptr);
        child->removeEventFilter(this);
    }
}

QVariant AttributeView::currentValue() const {
    return m_source ? m_source->value(m_key) : QVariant();
}

void AttributeView::write(const QVariant& value) {
    if (AttributesDataSource* source = m_source)
        source->setValue(m_key, value);
}

void AttributeView::reset() {
    if (m_source)
        disconnect(m_source, nullptr, this, nullptr);
    deleteControls();
}

void AttributeView::deleteControls() {
    m_lastEditedControl = nullptr;
    m_noteControl = nullptr;
    m_sublabelControl = nullptr; // made again only when the row still has them
    m_sliderControl = nullptr;
    m_wrappedTextControl = nullptr;
    QWidget* old = m_controls;
    m_controls = nullptr;
    if (!old)
        return;
    // Cut the old controls off first: hiding a focused field ends its editing, and that must not
    // write into the source any more.
    for (QObject* child : old->findChildren<QObject*>()) {
        disconnect(child, nullptr, this, nullptr);
        child->removeEventFilter(this);
    }
    m_outer->removeWidget(old);
    old->hide();
    old->deleteLater();
}

void AttributeView::reloadData() {
    if (!m_source)
        return;
    for (const RowDescriptor& row : m_source->attributes()) {
        if (row.key == m_key) {
            reloadData(row);
            return;
        }
    }
}

void AttributeView::reloadData(const RowDescriptor& row) {
    // The kind and key are the row's own from its creation.
    RowDescriptor next = row;
    next.kind = m_kind;
    next.key = m_key;
    const QVariant value = currentValue();
    // The same descriptor makes the same controls: they stay and only show the new value.
    if (m_controls && next == m_row && showValueInPlace(value)) {
        m_shownValue = value;
        applyHiddenByDescriptor();
        return;
    }
    m_shownValue = value;
    deleteControls();
    m_row = std::move(next);
    m_readonly = m_row.readonly;
    m_numberFormatter = RowNumberFormatter(m_row);
    m_propertyFormatter = m_row.isKind(RowKind::Text) ? propertyFormatterForKey(m_key) : nullptr;

    m_controls = new QWidget(this);
    m_outer->addWidget(m_controls);
    buildControls(m_row, value);
    applyViewState();
    applyHiddenByDescriptor();
}

void AttributeView::applyHiddenByDescriptor() {
    if (m_row.hidden)
        hide();
    else if (m_hiddenByDescriptor)
        show();
    m_hiddenByDescriptor = m_row.hidden;
}

bool AttributeView::showValueInPlace(const QVariant& value) {
    // What the note said was about the value shown.
    if (!AttributesDataSource::valuesEqual(value, m_shownValue))
        hideNote();
    // A build shows the slider only when the row is editable at that moment.
    if (m_sliderControl && m_sliderControl->isHidden() == isEditable())
        return false;
    // A refill that brings the value shown already (the owner reloading after a write, a new
    // rendering) leaves a field the user is typing into as it is, and the typing still counts.
    QWidget* typing =
        AttributesDataSource::valuesEqual(value, m_shownValue) ? m_lastEditedControl.data() : nullptr;
    m_keptTyping = typing;
    const auto keepNone = qScopeGuard([this] { m_keptTyping = nullptr; });
    if (m_row.hasControl()) {
        switch (m_kind) {
        case RowKind::CheckBox:
        case RowKind::Tokens:
        case RowKind::Point:
        case RowKind::Size:
        case RowKind::Rectangle:
            updateValue(value);
            break;
        case RowKind::Number:
        case RowKind::Text:
            updateValue(value);
            // A new slider starts at its lower end when there is no number to show.
            if (m_sliderControl && !number_value::isNumber(value)) {
                const QSignalBlocker quiet(m_sliderControl.data());
                m_sliderControl->setValue(0);
            }
            break;
        case RowKind::Date:
            showText(value);
            break;
        case RowKind::Hyperlink:
            if (!m_hyperlinkControl)
                return false;
            m_hyperlinkControl->setText(hyperlinkText(MultiValue::isMultiValue(value) ? QVariant() : value));
            break;
        case RowKind::List:
            if (!showListValueAsBuilt(value))
                return false;
            break;
        case RowKind::Rating:
            if (!m_ratingControl)
                return false;
            m_ratingControl->setRating(number_value::isNumber(value) ? boundedInt(value) : 0);
            m_ratingControl->setMixed(m_source && m_source->valueIsMean(m_key));
            break;
        case RowKind::ColorLabel:
            // A new indicator has no button down, which setting a value cannot bring back.
            if (!m_colorLabelControl || !number_value::isNumber(value))
                return false;
            m_colorLabelControl->setIntValue(boundedInt(value));
            break;
        case RowKind::Colour:
        case RowKind::Files:
            break;
        case RowKind::RichText:
            // The note's document is made afresh with its content.
            return false;
        }
    }
    // What was typed before the refill of another value is not an edit of the value shown now.
    m_lastEditedControl = typing;
    updateSuffix();
    return true;
}

// Builders.

QLabel* AttributeView::addLabelControl(const QString& text) {
    auto* label = new QLabel(text, m_controls);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QLabel* AttributeView::addSublabelControl(const QString& text) {
    QLabel* label = addLabelControl(text);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

QLabel* AttributeView::addSuffixLabelControl(const QString& text) {
    QLabel* label = addSublabelControl(text);
    label->setFixedWidth(separatorWidth);
    return label;
}

void AttributeView::connectField(QLineEdit* field) {
    connect(field, &QLineEdit::textEdited, this, [this, field] { fieldEdited(field); });
    connect(field, &QLineEdit::editingFinished, this, [this, field] { fieldEditingFinished(field); });
}

QLineEdit* AttributeView::addNumberControl(const QVariant& value) {
    auto* field = new NumberField(m_controls);
    field->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    field->setFixedWidth(fieldWidth);
    showNumber(field, value);
    connectField(field);
    return field;
}

QLineEdit* AttributeView::addTextControl(const QVariant& value, const Formatter* formatter) {
    Q_UNUSED(formatter);
    auto* field = new NumberField(m_controls);
    // Only a text row that shows numbers (through its key's formatter, or between bounds).
    field->setSelectsNumberOnClick(m_propertyFormatter || m_row.hasSlider());
    field->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    field->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_textControl = field;
    showText(value);
    connectField(field);
    return field;
}

QSlider* AttributeView::addSliderControl(const QVariant& value) {
    auto* slider = new QSlider(Qt::Horizontal, m_controls);
    slider->setRange(0, sliderSteps);
    slider->setFixedHeight(sliderHeight);
    slider->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    slider->setEnabled(isEditing());
    slider->setVisible(isEditable());
    m_sliderControl = slider;
    if (number_value::isNumber(value))
        setSliderValue(number_value::toDouble(value));
    connect(slider, &QSlider::valueChanged, this, &AttributeView::sliderChanged);
    return slider;
}

QCheckBox* AttributeView::addBooleanControl(const QVariant& value, const QString& title) {
    auto* box = new QCheckBox(title, m_controls);
    if (number_value::isNumber(value)) {
        box->setChecked(number_value::toBool(value));
    } else if (!isNil(value)) {
        box->setTristate(true);
        box->setCheckState(Qt::PartiallyChecked);
    }
    connect(box, &QCheckBox::clicked, this, &AttributeView::checkBoxChanged);
    return box;
}

QString AttributeView::hyperlinkText(const QVariant& url) const {
    if (url.typeId() != QMetaType::QUrl)
        return {};
    const QString text =
        m_row.secondaryLabelName.isEmpty() ? QStringLiteral("Link") : m_row.secondaryLabelName;
    return QStringLiteral("<a href=\"%1\">%2</a>")
        .arg(QString::fromUtf8(url.toUrl().toEncoded()).toHtmlEscaped(), text.toHtmlEscaped());
}

QLabel* AttributeView::addHyperlinkControl(const QVariant& url) {
    auto* label = addLabelControl(QString());
    label->setTextFormat(Qt::RichText);
    label->setText(hyperlinkText(url));
    label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Only web addresses are opened: a stored link must not start other programs.
    connect(label, &QLabel::linkActivated, this, [](const QString& href) {
        const QUrl target(href);
        if (target.scheme() == QLatin1String("https") || target.scheme() == QLatin1String("http"))
            QDesktopServices::openUrl(target);
    });
    return label;
}

QLineEdit* AttributeView::addTokenControl(const QVariant& value) {
    auto* field = new QLineEdit(m_controls);
    field->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    field->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_tokenControl = field;
    showText(value);
    connectField(field);
    m_completionModel = new QStringListModel(field);
    auto* completer = new QCompleter(m_completionModel, field);
    completer->setWidget(field);
    completer->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    connect(completer, qOverload<const QString&>(&QCompleter::activated), this,
            &AttributeView::insertCompletion);
    m_tokenCompleter = completer;
    return field;
}

QTextEdit* AttributeView::addRichTextControl(const QVariant& value) {
    auto* text = new QTextEdit(m_controls);
    text->setAcceptRichText(true);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    text->setMinimumHeight(richTextMinimumHeight);
    text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    if (value.metaType() == QMetaType::fromType<AttributedString>())
        rich_text_document::setContent(*text->document(), value.value<AttributedString>());
    text->setPlaceholderText(MultiValue::isMultiValue(value) ? multipleValuesPlaceholder()
                                                             : QStringLiteral("Add a note…"));
    text->document()->setModified(false);
    text->installEventFilter(this);
    return text;
}

QPushButton* AttributeView::addColorControl(const QColor& colour) {
    auto* well = new QPushButton(m_controls);
    well->setFlat(true);
    well->setFixedSize(colourWellWidth, colourWellHeight);
    well->setFocusPolicy(Qt::NoFocus);
    well->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; border: none; }").arg(colour.name()));
    well->setProperty("colour", colour);
    return well;
}

QComboBox* AttributeView::addListControl(const QVariant& value, const std::optional<QVariantList>& values,
                                         const QStringList& titles) {
    auto* list = new ElidingComboBox(m_controls);
    list->view()->setTextElideMode(Qt::ElideRight);
    for (qsizetype i = 0; i < titles.size(); ++i) {
        list->addItem(titles[i]);
        if (values && i < values->size()) {
            list->setItemData(int(i), values->at(i), itemValueRole);
            list->setItemData(int(i), true, itemHasValueRole);
        }
    }
    if (titles.isEmpty())
        list->addItem(QStringLiteral("None"));
    if (!values) {
        if (number_value::isNumber(value))
            list->setCurrentIndex(boundedInt(value) < list->count() ? boundedInt(value) : -1);
        else if (MultiValue::isMultiValue(value))
            showMultipleValues(list);
    } else if (!isNil(value)) {
        int found = -1;
        for (qsizetype i = 0; i < values->size() && i < titles.size(); ++i) {
            if (AttributesDataSource::valuesEqual(values->at(i), value)) {
                found = int(i);
                break;
            }
        }
        if (found >= 0) {
            list->setCurrentIndex(found);
        } else if (!values->isEmpty()) {
            list->insertItem(0, QStringLiteral("Other"));
            list->setItemData(0, value, itemValueRole);
            list->setItemData(0, true, itemHasValueRole);
            list->setCurrentIndex(0);
        } else {
            list->setCurrentIndex(0);
        }
    }
    list->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(list, &QComboBox::activated, this, &AttributeView::popupChanged);
    return list;
}

QWidget* AttributeView::addFilesControl() {
    auto* view = new QWidget(m_controls);
    view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return view;
}

RatingControl* AttributeView::addRatingControl(const QVariant& value) {
    auto* rating = new RatingControl(m_controls);
    if (number_value::isNumber(value))
        rating->setRating(boundedInt(value));
    rating->setMixed(m_source && m_source->valueIsMean(m_key));
    connect(rating, &RatingControl::ratingSelected, this, &AttributeView::selectRating);
    return rating;
}

LabelIndicator* AttributeView::addColorLabelControl(const QVariant& value) {
    auto* indicator = new LabelIndicator(m_controls);
    if (number_value::isNumber(value))
        indicator->setIntValue(boundedInt(value));
    indicator->setFixedHeight(colorLabelHeight);
    connect(indicator, &LabelIndicator::labelClicked, this, &AttributeView::selectColorLabel);
    return indicator;
}

void AttributeView::buildControls(const RowDescriptor& row, const QVariant& value) {
    QWidget* controls = m_controls;
    auto* rows = new QVBoxLayout(controls);
    rows->setContentsMargins(0, margin, 0, margin);
    rows->setSpacing(margin);
    QHBoxLayout* first = line();
    rows->addLayout(first);

    m_labelControl = addLabelControl(row.label);
    const int labelWidth = row.effectiveLabelWidth();
    m_labelControl->setFixedWidth(labelWidth);
    // A label wider than its column wraps onto more lines at its spaces when each word fits; one
    // that cannot would lose its first letters to the right alignment: it keeps its beginning,
    // ends in an ellipsis and shows the whole text as its tooltip.
    const QFontMetrics metrics = m_labelControl->fontMetrics();
    bool cut = false;
    if (metrics.horizontalAdvance(row.label) > labelWidth) {
        const QStringList words = row.label.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const bool wraps = words.size() > 1 && std::ranges::all_of(words, [&](const QString& word) {
                               return metrics.horizontalAdvance(word) <= labelWidth;
                           });
        if (wraps) {
            m_labelControl->setWordWrap(true);
            const QRect lines = metrics.boundingRect(QRect(0, 0, labelWidth, 10000),
                                                     Qt::TextWordWrap | Qt::AlignRight, row.label);
            m_labelControl->setMinimumHeight(lines.height());
        } else {
            cut = true;
            m_labelControl->setText(metrics.elidedText(row.label, Qt::ElideRight, labelWidth));
        }
    }
    if (!row.labelTooltip.isEmpty())
        m_labelControl->setToolTip(row.labelTooltip);
    else if (cut)
        m_labelControl->setToolTip(row.label);
    first->addWidget(m_labelControl);
    if (!row.sublabel.isEmpty())
        m_sublabelControl = addSublabelControl(row.sublabel);
    auto addSublabel = [&] {
        if (m_sublabelControl)
            first->addWidget(m_sublabelControl);
    };

    const RowKind kind = row.kind;
    if (!row.hasControl()) {
        first->addStretch(1);
        return;
    }
    switch (kind) {
    case RowKind::CheckBox:
        m_booleanControl = addBooleanControl(value, row.label);
        m_labelControl->setText(QString());
        first->addWidget(m_booleanControl);
        first->addStretch(1);
        break;
    case RowKind::Number:
        if (row.hasSlider()) {
            m_sliderControl = addSliderControl(value);
            m_numberControl = addNumberControl(value);
            first->addWidget(m_numberControl);
            first->addWidget(m_sliderControl, 1);
            setTabOrder(m_numberControl, m_sliderControl);
        } else {
            m_numberControl = addNumberControl(value);
            first->addWidget(m_numberControl);
            addSublabel();
            first->addStretch(1);
        }
        break;
    case RowKind::Text:
        if (row.hasSlider()) {
            m_sliderControl = addSliderControl(value);
            addTextControl(value, m_propertyFormatter.get());
            m_textControl->setFixedWidth(fieldWidth);
            first->addWidget(m_textControl);
            first->addWidget(m_sliderControl, 1);
            setTabOrder(m_textControl, m_sliderControl);
        } else if (row.showsWrappedText()) {
            auto* label = new QLabel(m_controls);
            label->setWordWrap(true);
            label->setTextFormat(Qt::PlainText);
            label->setTextInteractionFlags(Qt::TextSelectableByMouse);
            label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
            m_wrappedTextControl = label;
            showText(value);
            first->addWidget(label, 1);
            addSublabel();
        } else {
            addTextControl(value, m_propertyFormatter.get());
            first->addWidget(m_textControl, 1);
            addSublabel();
        }
        break;
    case RowKind::Hyperlink:
        m_hyperlinkControl = addHyperlinkControl(MultiValue::isMultiValue(value) ? QVariant() : value);
        first->addWidget(m_hyperlinkControl, 1);
        addSublabel();
        break;
    case RowKind::Tokens:
        addTokenControl(value);
        first->addWidget(m_tokenControl, 1);
        break;
    case RowKind::Date:
        addTextControl(value, nullptr);
        first->addWidget(m_textControl, 1);
        break;
    case RowKind::Colour:
        m_colorControl = addColorControl(QColor(0, 122, 255));
        first->addWidget(m_colorControl);
        first->addStretch(1);
        break;
    case RowKind::Point:
    case RowKind::Size:
    case RowKind::Rectangle: {
        QLineEdit* a = addNumberControl(QVariant());
        QLineEdit* b = addNumberControl(QVariant());
        QLabel* separator = nullptr;
        if (kind == RowKind::Size) {
            m_wControl = a;
            m_hControl = b;
            separator = m_whLabelControl = addSuffixLabelControl(
                row.secondaryLabelName.isEmpty() ? QStringLiteral("x") : row.secondaryLabelName);
        } else {
            m_xControl = a;
            m_yControl = b;
            const QString name = kind == RowKind::Point && !row.secondaryLabelName.isEmpty()
                                     ? row.secondaryLabelName
                                     : QStringLiteral(",");
            separator = m_xyLabelControl = addSuffixLabelControl(name);
        }
        first->addWidget(a);
        first->addWidget(separator);
        first->addWidget(b);
        first->addStretch(1);
        setTabOrder(a, b);
        if (kind == RowKind::Rectangle) {
            QHBoxLayout* second = line();
            second->setContentsMargins(secondLineIndent, 0, 0, 0);
            m_wControl = addNumberControl(QVariant());
            m_hControl = addNumberControl(QVariant());
            m_whLabelControl = addSuffixLabelControl(QStringLiteral("x"));
            second->addWidget(m_wControl);
            second->addWidget(m_whLabelControl);
            second->addWidget(m_hControl);
            second->addStretch(1);
            rows->addLayout(second);
            setTabOrder(b, m_wControl);
            setTabOrder(m_wControl, m_hControl);
        }
        showCompound(value);
        break;
    }
    case RowKind::List:
        m_listControl = addListControl(value, row.values, row.titles);
        first->addWidget(m_listControl, 1);
        break;
    case RowKind::RichText:
        m_richtextControl = addRichTextControl(value);
        first->addWidget(m_richtextControl, 1);
        break;
    case RowKind::Files:
        m_filesControl = addFilesControl();
        first->addWidget(m_filesControl, 1);
        break;
    case RowKind::Rating:
        m_ratingControl = addRatingControl(value);
        first->addWidget(m_ratingControl);
        first->addStretch(1);
        break;
    case RowKind::ColorLabel:
        m_colorLabelControl = addColorLabelControl(value);
        first->addWidget(m_colorLabelControl);
        first->addStretch(1);
        break;
    }
}

// Showing values.

void AttributeView::showNumber(QLineEdit* field, const QVariant& value) const {
    if (field == m_keptTyping)
        return;
    // The same text again leaves the field as it is: a refill while the user tabbed into it keeps
    // the text selected, so that typing replaces it.
    const QString text =
        number_value::isNumber(value) ? m_numberFormatter.stringForObjectValue(value) : QString();
    if (field->text() != text)
        field->setText(text);
    field->setProperty(shownTextProperty, text);
    placeholder(field, value);
}

void AttributeView::showText(const QVariant& value) {
    if (m_keptTyping && (m_keptTyping == m_tokenControl || m_keptTyping == m_textControl))
        return;
    if (m_tokenControl) {
        const bool list =
            value.typeId() == QMetaType::QStringList || value.typeId() == QMetaType::QVariantList;
        m_tokenControl->setText(list ? textFromTokens(value.toStringList()) : QString());
        if (!m_tokenControl->hasFocus())
            m_tokenControl->setCursorPosition(0);
        placeholder(m_tokenControl, value);
        return;
    }
    if (!m_textControl && !m_wrappedTextControl)
        return;
    QString text;
    if (m_row.isKind(RowKind::Date)) {
        text = dateText(value);
    } else if (!MultiValue::isMultiValue(value) && !isNil(value)) {
        if (m_propertyFormatter)
            text = m_propertyFormatter->stringForObjectValue(value);
        if (text.isNull()) {
            if (value.metaType() == QMetaType::fromType<AttributedString>())
                text = value.value<AttributedString>().string();
            else if (number_value::isNumber(value))
                text = m_numberFormatter.stringForObjectValue(value);
            else
                text = value.toString();
        }
    }
    if (m_wrappedTextControl) {
        m_wrappedTextControl->setText(text);
        return;
    }
    showFieldText(m_textControl, text);
    // A long value shows its beginning, unless the user is in the field.
    if (!m_textControl->hasFocus())
        m_textControl->setCursorPosition(0);
    placeholder(m_textControl, value);
}

void AttributeView::showCompound(const QVariant& value) {
    QLineEdit* fields[4] = {m_xControl, m_yControl, m_wControl, m_hControl};
    // Where the selection disagrees, on the whole value or on one field, a field gets a marker.
    const QVariantMap shown = compoundFields(m_kind, m_key, value);
    for (int i = 0; i < 4; ++i) {
        if (fields[i] && hasField(m_kind, i))
            showNumber(fields[i], isNil(value) ? QVariant() : fieldValue(shown, fieldPath(m_kind, i)));
    }
}

void AttributeView::showListValue(const QVariant& value) {
    QComboBox* list = m_listControl;
    if (!list)
        return;
    list->setPlaceholderText(QString());
    if (isNil(value)) {
        list->setCurrentIndex(-1);
        return;
    }
    for (int i = 0; i < list->count(); ++i) {
        if (list->itemData(i, itemHasValueRole).toBool() &&
            AttributesDataSource::valuesEqual(list->itemData(i, itemValueRole), value)) {
            list->setCurrentIndex(i);
            return;
        }
    }
    // An index beyond the titles selects nothing, as a build does (a stack type the list has no
    // title for).
    if (number_value::isNumber(value)) {
        const auto index = number_value::toInt64(value);
        list->setCurrentIndex(index >= 0 && index < list->count() ? int(index) : -1);
    } else if (MultiValue::isMultiValue(value)) {
        showMultipleValues(list);
    }
}

bool AttributeView::showListValueAsBuilt(const QVariant& value) {
    QComboBox* list = m_listControl;
    // A list that had to add an item for a value outside its own is made again.
    if (!list || list->count() != (m_row.titles.isEmpty() ? 1 : int(m_row.titles.size())))
        return false;
    list->setPlaceholderText(QString());
    int index = 0; // where a new list stands without a value to select
    if (!m_row.values) {
        if (number_value::isNumber(value)) {
            index = boundedInt(value) < list->count() ? boundedInt(value) : -1;
        } else if (MultiValue::isMultiValue(value)) {
            showMultipleValues(list);
            return true;
        }
    } else if (!isNil(value)) {
        const QVariantList& values = *m_row.values;
        int found = -1;
        for (qsizetype i = 0; i < values.size() && i < m_row.titles.size(); ++i) {
            if (AttributesDataSource::valuesEqual(values.at(i), value)) {
                found = int(i);
                break;
            }
        }
        if (found < 0 && !values.isEmpty())
            return false;
        index = std::max(found, 0);
    }
    list->setCurrentIndex(index);
    return true;
}

QString AttributeView::textForSlider(double value) const {
    if (m_row.isKind(RowKind::Text) && m_propertyFormatter) {
        const QString text = m_propertyFormatter->stringForObjectValue(value);
        if (!text.isNull())
            return text;
    }
    return m_numberFormatter.stringForObjectValue(value);
}

double AttributeView::sliderValue() const {
    if (!m_sliderControl || !m_row.hasSlider())
        return 0;
    const double lo = *m_row.minimum;
    const double hi = *m_row.maximum;
    return lo + (hi - lo) * m_sliderControl->value() / double(sliderSteps);
}

void AttributeView::setSliderValue(double value) {
    if (!m_sliderControl || !m_row.hasSlider() || !std::isfinite(value))
        return;
    const double lo = *m_row.minimum;
    const double hi = *m_row.maximum;
    double fraction = hi > lo ? (value - lo) / (hi - lo) : 0;
    if (!std::isfinite(fraction))
        fraction = 0;
    const QSignalBlocker quiet(m_sliderControl.data());
    m_sliderControl->setValue(int(std::lround(std::clamp(fraction, 0.0, 1.0) * sliderSteps)));
}

// View state.

void AttributeView::setViewState(int state) {
    m_viewState = state;
    if (!isEditing()) {
        QWidget* focus = QApplication::focusWidget();
        if (focus && m_controls && m_controls->isAncestorOf(focus))
            focus->clearFocus();
    }
    applyViewState();
}

void AttributeView::applyFieldState(QLineEdit* field) const {
    if (!field)
        return;
    const bool editing = isEditing();
    field->setReadOnly(!editing);
    field->setFrame(editing);
    QPalette palette = field->palette();
    const QColor base = m_readonly ? QColor::fromRgbF(0.93f, 0.93f, 0.93f)
                                   : QApplication::palette(field).color(QPalette::Base);
    palette.setColor(QPalette::Base, editing ? base : QColor(Qt::transparent));
    field->setPalette(palette);
    field->setFocusPolicy(editing ? Qt::StrongFocus : Qt::NoFocus);
}

void AttributeView::applyViewState() {
    const bool editing = isEditing();
    for (QLineEdit* field : {m_numberControl.data(), m_textControl.data(), m_tokenControl.data(),
                             m_xControl.data(), m_yControl.data(), m_wControl.data(), m_hControl.data()})
        applyFieldState(field);
    updateSuffix();
    if (m_booleanControl)
        m_booleanControl->setEnabled(editing);
    if (m_sliderControl)
        m_sliderControl->setEnabled(editing);
    if (m_colorControl)
        m_colorControl->setEnabled(editing);
    if (m_colorLabelControl)
        m_colorLabelControl->setEnabled(editing);
    if (m_richtextControl)
        m_richtextControl->setReadOnly(!editing);
    if (m_listControl)
        m_listControl->setEnabled(editing && m_listControl->count() > 1);
    if (m_ratingControl) {
        m_ratingControl->setEnabled(editing);
        m_ratingControl->setEditable(editing);
    }
}

void AttributeView::updateSuffix() {
    auto rule = [this](QLabel* separator, QLineEdit* a, QLineEdit* b) {
        if (!separator || !a || !b)
            return;
        const bool empty = a->text().isEmpty() && b->text().isEmpty();
        // Keeps its room when hidden, so the second field does not move.
        QSizePolicy policy = separator->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        separator->setSizePolicy(policy);
        separator->setVisible(isEditing() || !empty);
    };
    rule(m_xyLabelControl, m_xControl, m_yControl);
    rule(m_whLabelControl, m_wControl, m_hControl);
}

QWidget* AttributeView::firstKeyView() const {
    const QWidget* order[] = {m_booleanControl,   m_numberControl, m_textControl, m_tokenControl,
                              m_richtextControl,  m_colorControl,  m_xControl,    m_yControl,
                              m_wControl,         m_hControl,      m_listControl, m_ratingControl,
                              m_colorLabelControl};
    for (const QWidget* w : order) {
        if (w)
            return const_cast<QWidget*>(w);
    }
    return nullptr;
}

QWidget* AttributeView::lastKeyView() const {
    const QWidget* order[] = {m_colorLabelControl, m_ratingControl, m_listControl, m_hControl,
                              m_wControl,          m_yControl,      m_xControl,    m_colorControl,
                              m_richtextControl,   m_tokenControl,  m_textControl, m_numberControl,
                              m_booleanControl};
    for (const QWidget* w : order) {
        if (w)
            return const_cast<QWidget*>(w);
    }
    return nullptr;
}

// Following the source.

void AttributeView::observeValue(const QString& key, const QVariant& oldValue, const QVariant& newValue) {
    Q_UNUSED(oldValue);
    if (key == AttributesDataSource::needsDisplayKey) {
        if (newValue.toBool())
            reloadData();
        return;
    }
    if (key == m_key)
        updateValue(newValue);
}

void AttributeView::updateValue(const QVariant& value) {
    m_shownValue = value;
    switch (m_kind) {
    case RowKind::CheckBox:
        if (QCheckBox* box = m_booleanControl) {
            if (number_value::isNumber(value)) {
                box->setTristate(false);
                box->setChecked(number_value::toBool(value));
            } else if (isNil(value)) {
                box->setTristate(false);
                box->setChecked(false);
            } else {
                box->setTristate(true);
                box->setCheckState(Qt::PartiallyChecked);
            }
        }
        break;
    case RowKind::Number:
        if (m_numberControl)
            showNumber(m_numberControl, value);
        if (number_value::isNumber(value))
            setSliderValue(number_value::toDouble(value));
        break;
    case RowKind::Text:
        showText(value);
        if (number_value::isNumber(value))
            setSliderValue(number_value::toDouble(value));
        break;
    case RowKind::Tokens:
        showText(value);
        break;
    case RowKind::Point:
    case RowKind::Size:
    case RowKind::Rectangle:
        showCompound(value);
        break;
    case RowKind::List:
        showListValue(value);
        break;
    default:
        // Links, dates, colours, rich text, files, ratings and labels show a new value at the
        // next rebuild.
        break;
    }
    updateSuffix();
}

// Edits.

void AttributeView::fieldEdited(QLineEdit* field) {
    m_lastEditedControl = field;
    hideNote();
    if (field == m_tokenControl)
        updateCompletions();
}

void AttributeView::fieldEditingFinished(QLineEdit* field) {
    if (!field || field != m_lastEditedControl)
        return;
    m_lastEditedControl = nullptr;
    commitField(field);
}

void AttributeView::revertField(QLineEdit* field) {
    const QVariant value = currentValue();
    if (field == m_numberControl)
        showNumber(field, value);
    else if (field == m_textControl || field == m_tokenControl)
        showText(value);
    else
        showCompound(value);
    updateSuffix();
}

void AttributeView::refuseField(QLineEdit* field) {
    const QString typed = field->text().trimmed();
    revertField(field);
    // A number outside the row's bounds names them.
    RowNumberFormatter unbounded = m_numberFormatter;
    unbounded.setMinimum(std::nullopt);
    unbounded.setMaximum(std::nullopt);
    QVariant number;
    const auto bound = [this](double value) { return m_numberFormatter.stringForObjectValue(value); };
    QString range;
    if (unbounded.getObjectValue(number, typed) && number.isValid()) {
        const auto low = m_numberFormatter.minimum();
        const auto high = m_numberFormatter.maximum();
        range = low && high ? tr("from %1 to %2").arg(bound(*low), bound(*high))
                : low       ? tr("at least %1").arg(bound(*low))
                : high      ? tr("at most %1").arg(bound(*high))
                            : QString();
    }
    if (range.isEmpty())
        showNote(tr("\u201C%1\u201D does not read as a number, so the value stays.").arg(typed));
    else
        showNote(tr("\u201C%1\u201D is out of range (%2), so the value stays.").arg(typed, range));
}

Size AttributeView::withinMaximumSize(Size size) const {
    if (!m_row.isKind(RowKind::Size) || !m_row.maximumSize)
        return size;
    const Size& most = *m_row.maximumSize;
    if (most.width > 0)
        size.width = std::min(size.width, most.width);
    if (most.height > 0)
        size.height = std::min(size.height, most.height);
    return size;
}

QString AttributeView::sizeText(Size size) const {
    RowNumberFormatter plain = m_numberFormatter;
    plain.setSuffix(QString());
    return QStringLiteral("%1 \u00D7 %2%3")
        .arg(plain.stringForObjectValue(size.width), plain.stringForObjectValue(size.height), m_row.suffix);
}

void AttributeView::showNote(const QString& text) {
    if (!m_controls)
        return;
    if (!m_noteControl) {
        auto* rows = qobject_cast<QVBoxLayout*>(m_controls->layout());
        if (!rows)
            return;
        m_noteControl = addSublabelControl(QString());
        m_noteControl->setWordWrap(true);
        m_noteControl->setContentsMargins(m_row.effectiveLabelWidth() + gap, 0, 0, 0);
        rows->addWidget(m_noteControl);
    }
    m_noteControl->setText(text);
    m_noteControl->show();
}

void AttributeView::hideNote() {
    if (m_noteControl)
        m_noteControl->hide();
}

void AttributeView::commitField(QLineEdit* field) {
    const QPointer<AttributeView> self(this);
    const QString text = typedText(field);
    const RowKind kind = m_kind;

    if (kind == RowKind::Size) {
        // Both sides typed at once, "512 x 384", into either field.
        static const QRegularExpression units(QStringLiteral("\\s*px\\b"),
                                              QRegularExpression::CaseInsensitiveOption);
        static const QRegularExpression separator(QStringLiteral("(?<![pP])[xX\\x{00D7}]"));
        const QStringList sides = QString(text).remove(units).split(separator);
        if (sides.size() == 2) {
            QVariant width;
            QVariant height;
            if (!m_numberFormatter.getObjectValue(width, sides[0]) ||
                !m_numberFormatter.getObjectValue(height, sides[1]) || !width.isValid() ||
                !height.isValid()) {
                refuseField(field);
                return;
            }
            const Size typed{number_value::toDouble(width), number_value::toDouble(height)};
            const Size size = withinMaximumSize(typed);
            write(DictionaryFromSize(size));
            if (!self || size == typed)
                return;
            showCompound(currentValue()); // also where that was its value already
            showNote(tr("The picture is %1, so %2 is cut to %3.")
                         .arg(sizeText(*m_row.maximumSize), sizeText(typed), sizeText(size)));
            return;
        }
    }
    if (kind == RowKind::Point || kind == RowKind::Size || kind == RowKind::Rectangle) {
        QVariant parsed;
        if (!m_numberFormatter.getObjectValue(parsed, text)) {
            refuseField(field);
            return;
        }
        const double typed = number_value::toDouble(parsed); // no value reads as 0
        double number = typed;
        if (kind == RowKind::Size && field == m_wControl)
            number = withinMaximumSize({typed, 0}).width;
        else if (kind == RowKind::Size && field == m_hControl)
            number = withinMaximumSize({0, typed}).height;
        // The field typed over the current value; over a selection that disagrees, the other
        // fields stay markers, so that each object keeps its own (the owner lays the edit over it).
        QVariantMap fields = compoundFields(kind, m_key, currentValue());
        QLineEdit* const controls[4] = {m_xControl, m_yControl, m_wControl, m_hControl};
        for (int i = 0; i < 4; ++i)
            if (controls[i] == field && hasField(kind, i))
                setFieldValue(fields, fieldPath(kind, i), number);
        write(fields);
        if (self && number != typed) {
            // The field shows what was written, also where that was its value already.
            showCompound(currentValue());
            showNote((field == m_wControl ? tr("The picture is %1, so a width of %2 is cut to %3.")
                                          : tr("The picture is %1, so a height of %2 is cut to %3."))
                         .arg(sizeText(*m_row.maximumSize), m_numberFormatter.stringForObjectValue(typed),
                              m_numberFormatter.stringForObjectValue(number)));
        }
        return;
    }

    QVariant value;
    if (text.trimmed().isEmpty()) {
        value = QVariant();
    } else if (kind == RowKind::Number) {
        if (!m_numberFormatter.getObjectValue(value, text)) {
            refuseField(field);
            return;
        }
    } else if (kind == RowKind::Text) {
        if (m_propertyFormatter) {
            if (!m_propertyFormatter->getObjectValue(value, text)) {
                revertField(field);
                return;
            }
        } else {
            value = text;
        }
        if (number_value::isNumber(value) && m_row.hasSlider()) {
            const double number = number_value::toDouble(value);
            if (number < *m_row.minimum || number > *m_row.maximum) {
                revertField(field);
                return;
            }
        }
    } else if (kind == RowKind::Tokens) {
        value = tokensFromText(text);
    } else if (kind == RowKind::Date) {
        QDateTime date = QDateTime::fromString(text.trimmed(), dateFormat);
        if (!date.isValid()) {
            revertField(field);
            return;
        }
        date.setTimeZone(QTimeZone::utc());
        value = date;
    }
    if (number_value::isNumber(value) && m_sliderControl) {
        const double number = number_value::toDouble(value);
        if (sliderValue() != number)
            setSliderValue(number);
    }
    write(value);
    if (self && kind == RowKind::Number && m_numberControl == field && number_value::isNumber(value))
        showNumber(field, value); // the formatter's own text for what was typed
}

void AttributeView::checkBoxChanged() {
    QCheckBox* box = m_booleanControl;
    if (!box)
        return;
    const bool on = box->checkState() == Qt::Checked;
    box->setTristate(false);
    box->setChecked(on);
    write(on);
}

void AttributeView::sliderChanged() {
    if (!m_sliderControl)
        return;
    const double value = sliderValue();
    QLineEdit* field = m_numberControl ? m_numberControl.data() : m_textControl.data();
    const QString text = textForSlider(value);
    if (field && field->text() == text)
        return;
    if (field) {
        showFieldText(field, text);
        field->setPlaceholderText(QString());
    }
    write(value);
}

void AttributeView::popupChanged(int index) {
    QComboBox* list = m_listControl;
    if (!list || index < 0)
        return;
    QVariant value;
    QVariant current = currentValue();
    if (list->itemData(index, itemHasValueRole).toBool()) {
        value = list->itemData(index, itemValueRole);
        if (isNil(value)) {
            write(QVariant());
            return;
        }
    } else {
        value = index;
        if (isNil(current))
            current = 0;
    }
    if (!AttributesDataSource::valuesEqual(value, current))
        write(value);
}

void AttributeView::selectRating(int rating) {
    const QVariant current = currentValue();
    const auto old = number_value::isNumber(current) ? number_value::toInt64(current) : 0;
    // Over items rated differently the number shown is their mean: the rating picked is news to
    // some of them even when it equals it.
    if (rating != old || (m_source && m_source->valueIsMean(m_key)))
        write(rating);
}

void AttributeView::selectColorLabel() {
    if (!m_colorLabelControl)
        return;
    const int label = m_colorLabelControl->intValue();
    const QVariant current = currentValue();
    const auto old = number_value::isNumber(current) ? number_value::toInt64(current) : 0;
    if (label != old)
        write(label);
}

void AttributeView::richTextEditingFinished() {
    QTextEdit* edit = m_richtextControl;
    if (!edit || edit->isReadOnly() || !edit->document()->isModified())
        return;
    const AttributedString text = rich_text_document::content(*edit->document());
    edit->document()->setModified(false);
    const QVariant current = currentValue();
    if (MultiValue::isMultiValue(current)) {
        if (!text.string().isEmpty())
            write(QVariant::fromValue(text));
        return;
    }
    if (current.metaType() == QMetaType::fromType<AttributedString>() &&
        current.value<AttributedString>() == text)
        return;
    write(QVariant::fromValue(text));
}

bool AttributeView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusOut && watched == m_richtextControl)
        richTextEditingFinished();
    return QWidget::eventFilter(watched, event);
}

// Tokens.

QStringList AttributeView::tokensFromText(const QString& text) {
    QStringList tokens;
    for (const QString& part : text.split(QLatin1Char(','))) {
        const QString token = part.trimmed();
        if (!token.isEmpty())
            tokens.append(token);
    }
    return tokens;
}

QString AttributeView::textFromTokens(const QStringList& tokens) {
    return tokens.join(QStringLiteral(", "));
}

QStringList AttributeView::completionsForSubstring(const QString& substring,
                                                   const QStringList& tokens) const {
    if (!m_source || !m_source->offersTokenValues())
        return {};
    QStringList kept;
    for (const QString& candidate : m_source->tokenValues(m_key)) {
        if (!candidate.startsWith(substring, Qt::CaseInsensitive))
            continue;
        const bool present = std::any_of(tokens.begin(), tokens.end(), [&](const QString& token) {
            return token.compare(candidate, Qt::CaseInsensitive) == 0;
        });
        if (!present)
            kept.append(candidate);
    }
    return kept;
}

void AttributeView::updateCompletions() {
    QLineEdit* field = m_tokenControl;
    if (!field || !m_completionModel || !m_tokenCompleter)
        return;
    const QString text = field->text();
    const qsizetype comma = text.lastIndexOf(QLatin1Char(','));
    const QString typed = text.mid(comma + 1).trimmed();
    const QStringList earlier = tokensFromText(text.left(std::max<qsizetype>(comma, 0)));
    const QStringList candidates = typed.isEmpty() ? QStringList() : completionsForSubstring(typed, earlier);
    m_completionModel->setStringList(candidates);
    if (candidates.isEmpty()) {
        m_tokenCompleter->popup()->hide();
        return;
    }
    m_tokenCompleter->setCompletionPrefix(QString());
    m_tokenCompleter->complete();
}

void AttributeView::insertCompletion(const QString& completion) {
    QLineEdit* field = m_tokenControl;
    if (!field)
        return;
    const QString text = field->text();
    const qsizetype comma = text.lastIndexOf(QLatin1Char(','));
    QStringList tokens = tokensFromText(text.left(std::max<qsizetype>(comma, 0)));
    tokens.append(completion);
    field->setText(textFromTokens(tokens));
    m_lastEditedControl = field;
}

} // namespace nl
