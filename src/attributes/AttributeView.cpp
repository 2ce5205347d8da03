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

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDateTime>
#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QStringListModel>
#include <QTextEdit>
#include <QTimeZone>
#include <QUrl>
#include <QVBoxLayout>

namespace nl {

namespace {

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

void placeholder(QLineEdit* field, const QVariant& value) {
    field->setPlaceholderText(MultiValue::isMultiValue(value) ? multipleValuesPlaceholder() : QString());
}

// A number as an int, limited to the int range rather than wrapped into it.
int boundedInt(const QVariant& value) {
    return int(std::clamp<std::int64_t>(number_value::toInt64(value), INT_MIN, INT_MAX));
}

bool isDictionary(const QVariant& value) {
    return value.typeId() == QMetaType::QVariantMap;
}

} // namespace

AttributeView::AttributeView(AttributesDataSource* source, const RowDescriptor& row, QWidget* parent,
                             int viewState)
    : QWidget(parent), source_(source), key_(row.key), kind_(row.kind), viewState_(viewState) {
    outer_ = new QVBoxLayout(this);
    outer_->setContentsMargins(0, 0, 0, 0);
    outer_->setSpacing(0);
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
    return source_ ? source_->value(key_) : QVariant();
}

void AttributeView::write(const QVariant& value) {
    if (AttributesDataSource* source = source_)
        source->setValue(key_, value);
}

void AttributeView::reset() {
    if (source_)
        disconnect(source_, nullptr, this, nullptr);
    deleteControls();
}

void AttributeView::deleteControls() {
    lastEditedControl_ = nullptr;
    sublabelControl_ = nullptr; // made again only when the row still has them
    sliderControl_ = nullptr;
    QWidget* old = controls_;
    controls_ = nullptr;
    if (!old)
        return;
    // Cut the old controls off first: hiding a focused field ends its editing, and that must not
    // write into the source any more.
    for (QObject* child : old->findChildren<QObject*>()) {
        disconnect(child, nullptr, this, nullptr);
        child->removeEventFilter(this);
    }
    outer_->removeWidget(old);
    old->hide();
    old->deleteLater();
}

void AttributeView::reloadData() {
    if (!source_)
        return;
    for (const RowDescriptor& row : source_->attributes()) {
        if (row.key == key_) {
            reloadData(row);
            return;
        }
    }
}

void AttributeView::reloadData(const RowDescriptor& row) {
    // The kind and key are the row's own from its creation.
    RowDescriptor next = row;
    next.kind = kind_;
    next.key = key_;
    const QVariant value = currentValue();
    // The same descriptor makes the same controls: they stay and only show the new value.
    if (controls_ && next == row_ && showValueInPlace(value)) {
        applyHiddenByDescriptor();
        return;
    }
    deleteControls();
    row_ = std::move(next);
    readonly_ = row_.readonly;
    numberFormatter_ = RowNumberFormatter(row_);
    propertyFormatter_ = row_.isKind(RowKind::Text) ? propertyFormatterForKey(key_) : nullptr;

    controls_ = new QWidget(this);
    outer_->addWidget(controls_);
    buildControls(row_, value);
    applyViewState();
    applyHiddenByDescriptor();
}

void AttributeView::applyHiddenByDescriptor() {
    if (row_.hidden)
        hide();
    else if (hiddenByDescriptor_)
        show();
    hiddenByDescriptor_ = row_.hidden;
}

bool AttributeView::showValueInPlace(const QVariant& value) {
    // A build shows the slider only when the row is editable at that moment.
    if (sliderControl_ && sliderControl_->isHidden() == isEditable())
        return false;
    if (row_.hasControl()) {
        switch (kind_) {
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
            if (sliderControl_ && !number_value::isNumber(value)) {
                const QSignalBlocker quiet(sliderControl_.data());
                sliderControl_->setValue(0);
            }
            break;
        case RowKind::Date:
            showText(value);
            break;
        case RowKind::Hyperlink:
            if (!hyperlinkControl_)
                return false;
            hyperlinkControl_->setText(hyperlinkText(MultiValue::isMultiValue(value) ? QVariant() : value));
            break;
        case RowKind::List:
            if (!showListValueAsBuilt(value))
                return false;
            break;
        case RowKind::Rating:
            if (!ratingControl_)
                return false;
            ratingControl_->setRating(number_value::isNumber(value) ? boundedInt(value) : 0);
            break;
        case RowKind::ColorLabel:
            // A new indicator has no button down, which setting a value cannot bring back.
            if (!colorLabelControl_ || !number_value::isNumber(value))
                return false;
            colorLabelControl_->setIntValue(boundedInt(value));
            break;
        case RowKind::Colour:
        case RowKind::Files:
            break;
        case RowKind::RichText:
            // The note's document is made afresh with its content.
            return false;
        }
    }
    // What was typed before the refill is not an edit of the value shown now.
    lastEditedControl_ = nullptr;
    updateSuffix();
    return true;
}

// Builders.

QLabel* AttributeView::addLabelControl(const QString& text) {
    auto* label = new QLabel(text, controls_);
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
    auto* field = new QLineEdit(controls_);
    field->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    field->setFixedWidth(fieldWidth);
    showNumber(field, value);
    connectField(field);
    return field;
}

QLineEdit* AttributeView::addTextControl(const QVariant& value, const Formatter* formatter) {
    Q_UNUSED(formatter);
    auto* field = new QLineEdit(controls_);
    field->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    field->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    textControl_ = field;
    showText(value);
    connectField(field);
    return field;
}

QSlider* AttributeView::addSliderControl(const QVariant& value) {
    auto* slider = new QSlider(Qt::Horizontal, controls_);
    slider->setRange(0, sliderSteps);
    slider->setFixedHeight(sliderHeight);
    slider->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    slider->setEnabled(isEditing());
    slider->setVisible(isEditable());
    sliderControl_ = slider;
    if (number_value::isNumber(value))
        setSliderValue(number_value::toDouble(value));
    connect(slider, &QSlider::valueChanged, this, &AttributeView::sliderChanged);
    return slider;
}

QCheckBox* AttributeView::addBooleanControl(const QVariant& value, const QString& title) {
    auto* box = new QCheckBox(title, controls_);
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
    const QString text = row_.secondaryLabelName.isEmpty() ? QStringLiteral("Link") : row_.secondaryLabelName;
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
    auto* field = new QLineEdit(controls_);
    field->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    field->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    tokenControl_ = field;
    showText(value);
    connectField(field);
    completionModel_ = new QStringListModel(field);
    auto* completer = new QCompleter(completionModel_, field);
    completer->setWidget(field);
    completer->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    connect(completer, qOverload<const QString&>(&QCompleter::activated), this,
            &AttributeView::insertCompletion);
    tokenCompleter_ = completer;
    return field;
}

QTextEdit* AttributeView::addRichTextControl(const QVariant& value) {
    auto* text = new QTextEdit(controls_);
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
    auto* well = new QPushButton(controls_);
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
    auto* list = new QComboBox(controls_);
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
    auto* view = new QWidget(controls_);
    view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return view;
}

RatingControl* AttributeView::addRatingControl(const QVariant& value) {
    auto* rating = new RatingControl(controls_);
    if (number_value::isNumber(value))
        rating->setRating(boundedInt(value));
    connect(rating, &RatingControl::ratingSelected, this, &AttributeView::selectRating);
    return rating;
}

LabelIndicator* AttributeView::addColorLabelControl(const QVariant& value) {
    auto* indicator = new LabelIndicator(controls_);
    if (number_value::isNumber(value))
        indicator->setIntValue(boundedInt(value));
    indicator->setFixedHeight(colorLabelHeight);
    connect(indicator, &LabelIndicator::labelClicked, this, &AttributeView::selectColorLabel);
    return indicator;
}

void AttributeView::buildControls(const RowDescriptor& row, const QVariant& value) {
    QWidget* controls = controls_;
    auto* rows = new QVBoxLayout(controls);
    rows->setContentsMargins(0, margin, 0, margin);
    rows->setSpacing(margin);
    QHBoxLayout* first = line();
    rows->addLayout(first);

    labelControl_ = addLabelControl(row.label);
    const int labelWidth = row.effectiveLabelWidth();
    labelControl_->setFixedWidth(labelWidth);
    // A label wider than its column would lose its first letters to the right alignment: it keeps
    // its beginning, ends in an ellipsis and shows the whole text as its tooltip.
    const QFontMetrics metrics = labelControl_->fontMetrics();
    const bool cut = metrics.horizontalAdvance(row.label) > labelWidth;
    if (cut)
        labelControl_->setText(metrics.elidedText(row.label, Qt::ElideRight, labelWidth));
    if (!row.labelTooltip.isEmpty())
        labelControl_->setToolTip(row.labelTooltip);
    else if (cut)
        labelControl_->setToolTip(row.label);
    first->addWidget(labelControl_);
    if (!row.sublabel.isEmpty())
        sublabelControl_ = addSublabelControl(row.sublabel);
    auto addSublabel = [&] {
        if (sublabelControl_)
            first->addWidget(sublabelControl_);
    };

    const RowKind kind = row.kind;
    if (!row.hasControl()) {
        first->addStretch(1);
        return;
    }
    switch (kind) {
    case RowKind::CheckBox:
        booleanControl_ = addBooleanControl(value, row.label);
        labelControl_->setText(QString());
        first->addWidget(booleanControl_);
        first->addStretch(1);
        break;
    case RowKind::Number:
        if (row.hasSlider()) {
            sliderControl_ = addSliderControl(value);
            numberControl_ = addNumberControl(value);
            first->addWidget(numberControl_);
            first->addWidget(sliderControl_, 1);
            setTabOrder(numberControl_, sliderControl_);
        } else {
            numberControl_ = addNumberControl(value);
            first->addWidget(numberControl_);
            addSublabel();
            first->addStretch(1);
        }
        break;
    case RowKind::Text:
        if (row.hasSlider()) {
            sliderControl_ = addSliderControl(value);
            addTextControl(value, propertyFormatter_.get());
            textControl_->setFixedWidth(fieldWidth);
            first->addWidget(textControl_);
            first->addWidget(sliderControl_, 1);
            setTabOrder(textControl_, sliderControl_);
        } else {
            addTextControl(value, propertyFormatter_.get());
            first->addWidget(textControl_, 1);
            addSublabel();
        }
        break;
    case RowKind::Hyperlink:
        hyperlinkControl_ = addHyperlinkControl(MultiValue::isMultiValue(value) ? QVariant() : value);
        first->addWidget(hyperlinkControl_, 1);
        addSublabel();
        break;
    case RowKind::Tokens:
        addTokenControl(value);
        first->addWidget(tokenControl_, 1);
        break;
    case RowKind::Date:
        addTextControl(value, nullptr);
        first->addWidget(textControl_, 1);
        break;
    case RowKind::Colour:
        colorControl_ = addColorControl(QColor(0, 122, 255));
        first->addWidget(colorControl_);
        first->addStretch(1);
        break;
    case RowKind::Point:
    case RowKind::Size:
    case RowKind::Rectangle: {
        QLineEdit* a = addNumberControl(QVariant());
        QLineEdit* b = addNumberControl(QVariant());
        QLabel* separator = nullptr;
        if (kind == RowKind::Size) {
            wControl_ = a;
            hControl_ = b;
            separator = whLabelControl_ = addSuffixLabelControl(
                row.secondaryLabelName.isEmpty() ? QStringLiteral("x") : row.secondaryLabelName);
        } else {
            xControl_ = a;
            yControl_ = b;
            const QString name = kind == RowKind::Point && !row.secondaryLabelName.isEmpty()
                                     ? row.secondaryLabelName
                                     : QStringLiteral(",");
            separator = xyLabelControl_ = addSuffixLabelControl(name);
        }
        first->addWidget(a);
        first->addWidget(separator);
        first->addWidget(b);
        first->addStretch(1);
        setTabOrder(a, b);
        if (kind == RowKind::Rectangle) {
            QHBoxLayout* second = line();
            second->setContentsMargins(secondLineIndent, 0, 0, 0);
            wControl_ = addNumberControl(QVariant());
            hControl_ = addNumberControl(QVariant());
            whLabelControl_ = addSuffixLabelControl(QStringLiteral("x"));
            second->addWidget(wControl_);
            second->addWidget(whLabelControl_);
            second->addWidget(hControl_);
            second->addStretch(1);
            rows->addLayout(second);
            setTabOrder(b, wControl_);
            setTabOrder(wControl_, hControl_);
        }
        showCompound(value);
        break;
    }
    case RowKind::List:
        listControl_ = addListControl(value, row.values, row.titles);
        first->addWidget(listControl_, 1);
        break;
    case RowKind::RichText:
        richtextControl_ = addRichTextControl(value);
        first->addWidget(richtextControl_, 1);
        break;
    case RowKind::Files:
        filesControl_ = addFilesControl();
        first->addWidget(filesControl_, 1);
        break;
    case RowKind::Rating:
        ratingControl_ = addRatingControl(value);
        first->addWidget(ratingControl_);
        first->addStretch(1);
        break;
    case RowKind::ColorLabel:
        colorLabelControl_ = addColorLabelControl(value);
        first->addWidget(colorLabelControl_);
        first->addStretch(1);
        break;
    }
}

// Showing values.

void AttributeView::showNumber(QLineEdit* field, const QVariant& value) const {
    field->setText(number_value::isNumber(value) ? numberFormatter_.stringForObjectValue(value) : QString());
    placeholder(field, value);
}

void AttributeView::showText(const QVariant& value) {
    if (tokenControl_) {
        const bool list =
            value.typeId() == QMetaType::QStringList || value.typeId() == QMetaType::QVariantList;
        tokenControl_->setText(list ? textFromTokens(value.toStringList()) : QString());
        placeholder(tokenControl_, value);
        return;
    }
    if (!textControl_)
        return;
    QString text;
    if (row_.isKind(RowKind::Date)) {
        text = dateText(value);
    } else if (!MultiValue::isMultiValue(value) && !isNil(value)) {
        if (propertyFormatter_)
            text = propertyFormatter_->stringForObjectValue(value);
        if (text.isNull()) {
            if (value.metaType() == QMetaType::fromType<AttributedString>())
                text = value.value<AttributedString>().string();
            else if (number_value::isNumber(value))
                text = numberFormatter_.stringForObjectValue(value);
            else
                text = value.toString();
        }
    }
    textControl_->setText(text);
    placeholder(textControl_, value);
}

void AttributeView::showCompound(const QVariant& value) {
    QLineEdit* fields[4] = {xControl_, yControl_, wControl_, hControl_};
    double numbers[4] = {};
    const bool dictionary = isDictionary(value);
    if (dictionary) {
        const QVariantMap map = value.toMap();
        if (row_.isKind(RowKind::Point)) {
            const Point p = PointFromDictionary(map);
            numbers[0] = p.x;
            numbers[1] = p.y;
        } else if (row_.isKind(RowKind::Size)) {
            const Size s = SizeFromDictionary(map);
            numbers[2] = s.width;
            numbers[3] = s.height;
        } else {
            const Rect r = RectFromDictionary(map);
            numbers[0] = r.origin.x;
            numbers[1] = r.origin.y;
            numbers[2] = r.size.width;
            numbers[3] = r.size.height;
        }
    }
    static const char* const rectangleNames[4] = {"origin.x", "origin.y", "size.width", "size.height"};
    static const char* const plainNames[4] = {"x", "y", "width", "height"};
    for (int i = 0; i < 4; ++i) {
        QLineEdit* field = fields[i];
        if (!field)
            continue;
        if (dictionary) {
            showNumber(field, numbers[i]);
        } else if (isNil(value)) {
            showNumber(field, QVariant());
        } else {
            // The selection disagrees: every field gets a marker of its own.
            const char* name = row_.isKind(RowKind::Rectangle) ? rectangleNames[i] : plainNames[i];
            showNumber(field, MultiValue::variant(key_ + QLatin1Char('.') + QLatin1String(name)));
        }
    }
}

void AttributeView::showListValue(const QVariant& value) {
    QComboBox* list = listControl_;
    if (!list)
        return;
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
    }
}

bool AttributeView::showListValueAsBuilt(const QVariant& value) {
    QComboBox* list = listControl_;
    // A list that had to add an item for a value outside its own is made again.
    if (!list || list->count() != (row_.titles.isEmpty() ? 1 : int(row_.titles.size())))
        return false;
    int index = 0; // where a new list stands without a value to select
    if (!row_.values) {
        if (number_value::isNumber(value))
            index = boundedInt(value) < list->count() ? boundedInt(value) : -1;
    } else if (!isNil(value)) {
        const QVariantList& values = *row_.values;
        int found = -1;
        for (qsizetype i = 0; i < values.size() && i < row_.titles.size(); ++i) {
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
    if (row_.isKind(RowKind::Text) && propertyFormatter_) {
        const QString text = propertyFormatter_->stringForObjectValue(value);
        if (!text.isNull())
            return text;
    }
    return numberFormatter_.stringForObjectValue(value);
}

double AttributeView::sliderValue() const {
    if (!sliderControl_ || !row_.hasSlider())
        return 0;
    const double lo = *row_.minimum;
    const double hi = *row_.maximum;
    return lo + (hi - lo) * sliderControl_->value() / double(sliderSteps);
}

void AttributeView::setSliderValue(double value) {
    if (!sliderControl_ || !row_.hasSlider() || !std::isfinite(value))
        return;
    const double lo = *row_.minimum;
    const double hi = *row_.maximum;
    double fraction = hi > lo ? (value - lo) / (hi - lo) : 0;
    if (!std::isfinite(fraction))
        fraction = 0;
    const QSignalBlocker quiet(sliderControl_.data());
    sliderControl_->setValue(int(std::lround(std::clamp(fraction, 0.0, 1.0) * sliderSteps)));
}

// View state.

void AttributeView::setViewState(int state) {
    viewState_ = state;
    if (!isEditing()) {
        QWidget* focus = QApplication::focusWidget();
        if (focus && controls_ && controls_->isAncestorOf(focus))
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
    const QColor base = readonly_ ? QColor::fromRgbF(0.93f, 0.93f, 0.93f)
                                  : QApplication::palette(field).color(QPalette::Base);
    palette.setColor(QPalette::Base, editing ? base : QColor(Qt::transparent));
    field->setPalette(palette);
    field->setFocusPolicy(editing ? Qt::StrongFocus : Qt::NoFocus);
}

void AttributeView::applyViewState() {
    const bool editing = isEditing();
    for (QLineEdit* field : {numberControl_.data(), textControl_.data(), tokenControl_.data(),
                             xControl_.data(), yControl_.data(), wControl_.data(), hControl_.data()})
        applyFieldState(field);
    updateSuffix();
    if (booleanControl_)
        booleanControl_->setEnabled(editing);
    if (sliderControl_)
        sliderControl_->setEnabled(editing);
    if (colorControl_)
        colorControl_->setEnabled(editing);
    if (colorLabelControl_)
        colorLabelControl_->setEnabled(editing);
    if (richtextControl_)
        richtextControl_->setReadOnly(!editing);
    if (listControl_)
        listControl_->setEnabled(editing && listControl_->count() > 1);
    if (ratingControl_) {
        ratingControl_->setEnabled(editing);
        ratingControl_->setEditable(editing);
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
    rule(xyLabelControl_, xControl_, yControl_);
    rule(whLabelControl_, wControl_, hControl_);
}

QWidget* AttributeView::firstKeyView() const {
    const QWidget* order[] = {booleanControl_,   numberControl_, textControl_, tokenControl_,
                              richtextControl_,  colorControl_,  xControl_,    yControl_,
                              wControl_,         hControl_,      listControl_, ratingControl_,
                              colorLabelControl_};
    for (const QWidget* w : order) {
        if (w)
            return const_cast<QWidget*>(w);
    }
    return nullptr;
}

QWidget* AttributeView::lastKeyView() const {
    const QWidget* order[] = {colorLabelControl_, ratingControl_, listControl_, hControl_,
                              wControl_,          yControl_,      xControl_,    colorControl_,
                              richtextControl_,   tokenControl_,  textControl_, numberControl_,
                              booleanControl_};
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
    if (key == key_)
        updateValue(newValue);
}

void AttributeView::updateValue(const QVariant& value) {
    switch (kind_) {
    case RowKind::CheckBox:
        if (QCheckBox* box = booleanControl_) {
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
        if (numberControl_)
            showNumber(numberControl_, value);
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
    lastEditedControl_ = field;
    if (field == tokenControl_)
        updateCompletions();
}

void AttributeView::fieldEditingFinished(QLineEdit* field) {
    if (!field || field != lastEditedControl_)
        return;
    lastEditedControl_ = nullptr;
    commitField(field);
}

void AttributeView::revertField(QLineEdit* field) {
    const QVariant value = currentValue();
    if (field == numberControl_)
        showNumber(field, value);
    else if (field == textControl_ || field == tokenControl_)
        showText(value);
    else
        showCompound(value);
    updateSuffix();
}

void AttributeView::commitField(QLineEdit* field) {
    const QPointer<AttributeView> self(this);
    const QString text = field->text();
    const RowKind kind = kind_;

    if (kind == RowKind::Point || kind == RowKind::Size || kind == RowKind::Rectangle) {
        QVariant parsed;
        if (!numberFormatter_.getObjectValue(parsed, text)) {
            revertField(field);
            return;
        }
        const double number = number_value::toDouble(parsed); // no value reads as 0
        const QVariant current = currentValue();
        const QVariantMap map = isDictionary(current) ? current.toMap() : QVariantMap();
        if (kind == RowKind::Point) {
            Point p = PointFromDictionary(map);
            (field == xControl_ ? p.x : p.y) = number;
            write(DictionaryFromPoint(p));
        } else if (kind == RowKind::Size) {
            Size s = SizeFromDictionary(map);
            (field == wControl_ ? s.width : s.height) = number;
            write(DictionaryFromSize(s));
        } else {
            Rect r = RectFromDictionary(map);
            if (field == xControl_)
                r.origin.x = number;
            else if (field == yControl_)
                r.origin.y = number;
            else if (field == wControl_)
                r.size.width = number;
            else
                r.size.height = number;
            write(DictionaryFromRect(r));
        }
        return;
    }

    QVariant value;
    if (text.trimmed().isEmpty()) {
        value = QVariant();
    } else if (kind == RowKind::Number) {
        if (!numberFormatter_.getObjectValue(value, text)) {
            revertField(field);
            return;
        }
    } else if (kind == RowKind::Text) {
        if (propertyFormatter_) {
            if (!propertyFormatter_->getObjectValue(value, text)) {
                revertField(field);
                return;
            }
        } else {
            value = text;
        }
        if (number_value::isNumber(value) && row_.hasSlider()) {
            const double number = number_value::toDouble(value);
            if (number < *row_.minimum || number > *row_.maximum) {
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
    if (number_value::isNumber(value) && sliderControl_) {
        const double number = number_value::toDouble(value);
        if (sliderValue() != number)
            setSliderValue(number);
    }
    write(value);
    if (self && kind == RowKind::Number && numberControl_ == field && number_value::isNumber(value))
        showNumber(field, value); // the formatter's own text for what was typed
}

void AttributeView::checkBoxChanged() {
    QCheckBox* box = booleanControl_;
    if (!box)
        return;
    const bool on = box->checkState() == Qt::Checked;
    box->setTristate(false);
    box->setChecked(on);
    write(on);
}

void AttributeView::sliderChanged() {
    if (!sliderControl_)
        return;
    const double value = sliderValue();
    QLineEdit* field = numberControl_ ? numberControl_.data() : textControl_.data();
    const QString text = textForSlider(value);
    if (field && field->text() == text)
        return;
    if (field) {
        field->setText(text);
        field->setPlaceholderText(QString());
    }
    write(value);
}

void AttributeView::popupChanged(int index) {
    QComboBox* list = listControl_;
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
    if (rating != old)
        write(rating);
}

void AttributeView::selectColorLabel() {
    if (!colorLabelControl_)
        return;
    const int label = colorLabelControl_->intValue();
    const QVariant current = currentValue();
    const auto old = number_value::isNumber(current) ? number_value::toInt64(current) : 0;
    if (label != old)
        write(label);
}

void AttributeView::richTextEditingFinished() {
    QTextEdit* edit = richtextControl_;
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
    if (event->type() == QEvent::FocusOut && watched == richtextControl_)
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
    if (!source_ || !source_->offersTokenValues())
        return {};
    QStringList kept;
    for (const QString& candidate : source_->tokenValues(key_)) {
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
    QLineEdit* field = tokenControl_;
    if (!field || !completionModel_ || !tokenCompleter_)
        return;
    const QString text = field->text();
    const qsizetype comma = text.lastIndexOf(QLatin1Char(','));
    const QString typed = text.mid(comma + 1).trimmed();
    const QStringList earlier = tokensFromText(text.left(std::max<qsizetype>(comma, 0)));
    const QStringList candidates = typed.isEmpty() ? QStringList() : completionsForSubstring(typed, earlier);
    completionModel_->setStringList(candidates);
    if (candidates.isEmpty()) {
        tokenCompleter_->popup()->hide();
        return;
    }
    tokenCompleter_->setCompletionPrefix(QString());
    tokenCompleter_->complete();
}

void AttributeView::insertCompletion(const QString& completion) {
    QLineEdit* field = tokenControl_;
    if (!field)
        return;
    const QString text = field->text();
    const qsizetype comma = text.lastIndexOf(QLatin1Char(','));
    QStringList tokens = tokensFromText(text.left(std::max<qsizetype>(comma, 0)));
    tokens.append(completion);
    field->setText(textFromTokens(tokens));
    lastEditedControl_ = field;
}

} // namespace nl
