#include "image/kxif/HeaderXml.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace nl::headerxml {

namespace {

// XML 1.0 allows tab, line feed, carriage return, U+0020 to U+D7FF, U+E000 to U+FFFD and the
// supplementary planes (as surrogate pairs here).
QString xmlSafe(const QString& text) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    auto allowedAt = [&](qsizetype k, qsizetype& width) {
        const char16_t c = text.at(k).unicode();
        width = 1;
        if (c == 0x9 || c == 0xA || c == 0xD)
            return true;
        if (c < 0x20 || c == 0xFFFE || c == 0xFFFF)
            return false;
        if (QChar::isHighSurrogate(c)) {
            if (k + 1 < n && QChar::isLowSurrogate(text.at(k + 1).unicode())) {
                width = 2;
                return true;
            }
            return false;
        }
        return !QChar::isLowSurrogate(c);
    };
    // Most texts need no change: find the first offending character first.
    qsizetype width = 1;
    while (i < n && allowedAt(i, width))
        i += width;
    if (i == n)
        return text;
    QString result = text.left(i);
    result.reserve(n);
    while (i < n) {
        if (allowedAt(i, width))
            result.append(text.mid(i, width));
        i += width;
    }
    return result;
}

void writeElement(QXmlStreamWriter& writer, const XmlElement& element) {
    writer.writeStartElement(xmlSafe(element.name()));
    if (!element.defaultNamespace().isEmpty())
        writer.writeDefaultNamespace(element.defaultNamespace());
    for (const auto& [name, value] : element.attributes())
        writer.writeAttribute(xmlSafe(name), xmlSafe(value));
    for (const XmlChild& child : element.children()) {
        switch (child.kind) {
        case XmlChild::Kind::Element:
            if (child.element)
                writeElement(writer, *child.element);
            break;
        case XmlChild::Kind::Text:
            writer.writeCharacters(xmlSafe(child.text));
            break;
        case XmlChild::Kind::Comment:
            writer.writeComment(xmlSafe(child.text));
            break;
        }
    }
    writer.writeEndElement();
}

void appendTextContent(const XmlElement& element, QString& out) {
    for (const XmlChild& child : element.children()) {
        if (child.kind == XmlChild::Kind::Text)
            out += child.text;
        else if (child.kind == XmlChild::Kind::Element && child.element)
            appendTextContent(*child.element, out);
    }
}

Error parseError(const QString& message, const QXmlStreamReader& reader) {
    return Error::cocoa(Error::fileReadCorruptFile, QStringLiteral("%1 (line %2, column %3)")
                                                        .arg(message)
                                                        .arg(reader.lineNumber())
                                                        .arg(reader.columnNumber()));
}

} // namespace

std::optional<QString> XmlElement::attribute(const QString& name) const {
    for (const auto& [key, value] : m_attributes) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

void XmlElement::setAttribute(const QString& name, const QString& value) {
    for (auto& [key, existing] : m_attributes) {
        if (key == name) {
            existing = value;
            return;
        }
    }
    m_attributes.append({name, value});
}

std::vector<std::shared_ptr<XmlElement>> XmlElement::childElements() const {
    std::vector<std::shared_ptr<XmlElement>> result;
    for (const XmlChild& child : m_children) {
        if (child.kind == XmlChild::Kind::Element && child.element)
            result.push_back(child.element);
    }
    return result;
}

std::shared_ptr<XmlElement> XmlElement::appendElement(const QString& name) {
    auto element = std::make_shared<XmlElement>(name);
    appendElement(element);
    return element;
}

void XmlElement::appendElement(std::shared_ptr<XmlElement> element) {
    m_children.push_back(XmlChild{XmlChild::Kind::Element, std::move(element), QString()});
}

void XmlElement::appendText(const QString& text) {
    // Adjacent character data is one text node.
    if (!m_children.empty() && m_children.back().kind == XmlChild::Kind::Text) {
        m_children.back().text += text;
        return;
    }
    m_children.push_back(XmlChild{XmlChild::Kind::Text, nullptr, text});
}

void XmlElement::appendComment(const QString& text) {
    m_children.push_back(XmlChild{XmlChild::Kind::Comment, nullptr, text});
}

QString XmlElement::textContent() const {
    QString out;
    appendTextContent(*this, out);
    return out;
}

Expected<XmlDocument> XmlDocument::parse(QByteArrayView bytes) {
    // The reader keeps a reference to its input; the caller's bytes outlive it.
    const QByteArray input = QByteArray::fromRawData(bytes.data(), bytes.size());
    QXmlStreamReader reader(input);
    reader.setNamespaceProcessing(true);
    std::shared_ptr<XmlElement> root;
    std::vector<std::shared_ptr<XmlElement>> open;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            auto element = std::make_shared<XmlElement>(reader.name().toString());
            for (const QXmlStreamAttribute& attribute : reader.attributes())
                element->setAttribute(attribute.qualifiedName().toString(), attribute.value().toString());
            if (open.empty())
                root = element;
            else
                open.back()->appendElement(element);
            open.push_back(std::move(element));
            break;
        }
        case QXmlStreamReader::EndElement:
            if (!open.empty())
                open.pop_back();
            break;
        case QXmlStreamReader::Characters:
            if (!open.empty())
                open.back()->appendText(reader.text().toString());
            break;
        case QXmlStreamReader::DTD:
            return fail(parseError(QStringLiteral("Document type declarations are not allowed"), reader));
        case QXmlStreamReader::EntityReference:
            return fail(parseError(QStringLiteral("Entity references are not allowed"), reader));
        default:
            break; // declaration, comments, processing instructions
        }
    }
    if (reader.hasError())
        return fail(parseError(reader.errorString(), reader));
    if (!root)
        return fail(parseError(QStringLiteral("The document has no root element"), reader));
    return XmlDocument(std::move(root));
}

QByteArray XmlDocument::serialize() const {
    QByteArray bytes;
    QXmlStreamWriter writer(&bytes);
    writer.setAutoFormatting(false);
    writer.writeStartDocument(QStringLiteral("1.0"), true);
    if (m_root)
        writeElement(writer, *m_root);
    writer.writeEndDocument();
    return bytes;
}

} // namespace nl::headerxml
