#include "image/kxif/HeaderXml.h"

#include <QStringView>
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

// A comment that XML can hold: "--" may not occur in it, nor may it end with "-".
QString commentSafe(const QString& text) {
    QString safe = xmlSafe(text);
    while (safe.contains(QLatin1String("--")))
        safe.replace(QLatin1String("--"), QLatin1String("- -"));
    if (safe.endsWith(u'-'))
        safe.append(u' ');
    return safe;
}

bool isNameStart(char32_t c) {
    return c == U'_' || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool isNameCharacter(char32_t c) {
    return isNameStart(c) || c == U'-' || c == U'.' || (c >= U'0' && c <= U'9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Whether `name` is an XML name without a colon (a local name or a prefix).
bool isLocalName(QStringView name) {
    if (name.isEmpty())
        return false;
    bool first = true;
    for (const char32_t c : name.toUcs4()) {
        if (!(first ? isNameStart(c) : isNameCharacter(c)))
            return false;
        first = false;
    }
    return true;
}

// A local name, or a prefix and a local name joined by one colon.
bool isQualifiedName(QStringView name) {
    const qsizetype colon = name.indexOf(u':');
    if (colon < 0)
        return isLocalName(name);
    return isLocalName(name.left(colon)) && isLocalName(name.mid(colon + 1));
}

// The name with control characters shown as \xNN, for messages.
QString printable(const QString& name) {
    QString shown;
    for (const QChar c : name) {
        if (c.unicode() < 0x20)
            shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

Error nameError(const QString& what, const QString& name) {
    const QString shown = printable(name);
    return Error::cocoa(Error::fileWriteUnknown,
                        QStringLiteral("The file header cannot hold the %1 name “%2”.").arg(what, shown));
}

// Character data, with carriage returns as character references.
void writeText(QXmlStreamWriter& writer, const QString& text) {
    const QString safe = xmlSafe(text);
    qsizetype from = 0;
    for (qsizetype at = safe.indexOf(u'\r'); at >= 0; at = safe.indexOf(u'\r', from)) {
        if (at > from)
            writer.writeCharacters(safe.mid(from, at - from));
        writer.writeEntityReference(QStringLiteral("#13"));
        from = at + 1;
    }
    if (from < safe.size())
        writer.writeCharacters(safe.mid(from));
}

// The start tag of an element: its name, namespace declarations and attributes.
Expected<void> writeStart(QXmlStreamWriter& writer, const XmlElement& element) {
    if (!isLocalName(element.name()))
        return fail(nameError(QStringLiteral("element"), element.name()));
    writer.writeStartElement(element.name());
    // Declarations go out as attributes: the writer's own namespace calls write the URI without
    // escaping it, so "&", "<" or a quote in it would make the header unreadable (or add an
    // attribute), and a tab or carriage return would come back as a space.
    for (const auto& [prefix, uri] : element.namespaceDeclarations()) {
        if (!prefix.isEmpty() && !isLocalName(prefix))
            return fail(nameError(QStringLiteral("namespace prefix"), prefix));
        writer.writeAttribute(prefix.isEmpty() ? QStringLiteral("xmlns") : QStringLiteral("xmlns:") + prefix,
                              xmlSafe(uri));
    }
    for (const auto& [name, value] : element.attributes()) {
        if (!isQualifiedName(name))
            return fail(nameError(QStringLiteral("attribute"), name));
        writer.writeAttribute(name, xmlSafe(value));
    }
    return {};
}

// Writes the element and its descendants, walking the tree with a stack of its own.
Expected<void> writeElement(QXmlStreamWriter& writer, const XmlElement& root) {
    struct Frame {
        const XmlElement* element;
        std::size_t next;
    };
    if (auto started = writeStart(writer, root); !started)
        return started;
    std::vector<Frame> stack{{&root, 0}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const auto& children = frame.element->children();
        if (frame.next == children.size()) {
            writer.writeEndElement();
            stack.pop_back();
            continue;
        }
        const XmlChild& child = children[frame.next++];
        switch (child.kind) {
        case XmlChild::Kind::Element:
            if (child.element) {
                if (auto started = writeStart(writer, *child.element); !started)
                    return started;
                stack.push_back({child.element.get(), 0});
            }
            break;
        case XmlChild::Kind::Text:
            writeText(writer, child.text);
            break;
        case XmlChild::Kind::Comment:
            writer.writeComment(commentSafe(child.text));
            break;
        }
    }
    return {};
}

Error parseError(const QString& message, const QXmlStreamReader& reader) {
    return Error::cocoa(Error::fileReadCorruptFile, QStringLiteral("%1 (line %2, column %3)")
                                                        .arg(message)
                                                        .arg(reader.lineNumber())
                                                        .arg(reader.columnNumber()));
}

} // namespace

XmlElement::~XmlElement() {
    // Children whose last owner is this tree are emptied before they go, so that destroying one
    // never reaches further down.
    std::vector<std::shared_ptr<XmlElement>> pending;
    auto takeChildren = [&pending](XmlElement& element) {
        for (XmlChild& child : element.m_children) {
            if (child.element)
                pending.push_back(std::move(child.element));
        }
        element.m_children.clear();
    };
    takeChildren(*this);
    while (!pending.empty()) {
        std::shared_ptr<XmlElement> element = std::move(pending.back());
        pending.pop_back();
        if (element.use_count() == 1)
            takeChildren(*element);
    }
}

std::optional<QString> XmlElement::namespaceDeclaration(const QString& prefix) const {
    for (const auto& [key, uri] : m_namespaces) {
        if (key == prefix)
            return uri;
    }
    return std::nullopt;
}

void XmlElement::declareNamespace(const QString& prefix, const QString& uri) {
    for (auto& [key, existing] : m_namespaces) {
        if (key == prefix) {
            existing = uri;
            return;
        }
    }
    m_namespaces.append({prefix, uri});
}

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
    // Depth first, children in order, without recursion.
    std::vector<std::pair<const XmlElement*, std::size_t>> stack{{this, 0}};
    while (!stack.empty()) {
        auto& [element, next] = stack.back();
        if (next == element->m_children.size()) {
            stack.pop_back();
            continue;
        }
        const XmlChild& child = element->m_children[next++];
        if (child.kind == XmlChild::Kind::Text)
            out += child.text;
        else if (child.kind == XmlChild::Kind::Element && child.element)
            stack.emplace_back(child.element.get(), 0);
    }
    return out;
}

bool XmlElement::sameContent(const XmlElement& other) const {
    std::vector<std::pair<const XmlElement*, const XmlElement*>> pending{{this, &other}};
    while (!pending.empty()) {
        const auto [a, b] = pending.back();
        pending.pop_back();
        if (a->m_name != b->m_name || a->m_attributes != b->m_attributes ||
            a->m_children.size() != b->m_children.size())
            return false;
        for (std::size_t i = 0; i < a->m_children.size(); ++i) {
            const XmlChild& x = a->m_children[i];
            const XmlChild& y = b->m_children[i];
            if (x.kind != y.kind || x.text != y.text || bool(x.element) != bool(y.element))
                return false;
            if (x.element)
                pending.emplace_back(x.element.get(), y.element.get());
        }
    }
    return true;
}

Expected<XmlDocument> XmlDocument::parse(QByteArrayView bytes) {
    // Headers are UTF-8. The stream reader would decode a header in whatever its declaration
    // names (UTF-16, UTF-7, Latin-1 …), and what such a decoding makes need not survive being
    // written back as UTF-8, so anything else is refused before it is read. NUL is UTF-8 but not
    // XML; refusing it here also refuses UTF-16 and UTF-32 text without a declaration.
    if (!bytes.isValidUtf8() || bytes.contains('\0'))
        return fail(
            Error::cocoa(Error::fileReadCorruptFile, QStringLiteral("The file header is not UTF-8 text.")));
    // The reader keeps a reference to its input; the caller's bytes outlive it.
    const QByteArray input = QByteArray::fromRawData(bytes.data(), bytes.size());
    QXmlStreamReader reader(input);
    reader.setNamespaceProcessing(true);
    std::shared_ptr<XmlElement> root;
    std::vector<std::shared_ptr<XmlElement>> open;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            if (open.size() >= std::size_t(maximumDepth))
                return fail(parseError(
                    QStringLiteral("Elements are nested deeper than %1 levels").arg(maximumDepth), reader));
            // The stream reader lets some characters through in names that XML does not allow
            // (control characters among them); such a name could not be written back.
            auto badName = [&](QStringView name) {
                return fail(parseError(
                    QStringLiteral("“%1” is not an XML name").arg(printable(name.toString())), reader));
            };
            if (!isLocalName(reader.name()) || (!reader.prefix().isEmpty() && !isLocalName(reader.prefix())))
                return badName(reader.qualifiedName());
            auto element = std::make_shared<XmlElement>(reader.name().toString());
            for (const QXmlStreamNamespaceDeclaration& declaration : reader.namespaceDeclarations()) {
                if (!declaration.prefix().isEmpty() && !isLocalName(declaration.prefix()))
                    return badName(declaration.prefix());
                element->declareNamespace(declaration.prefix().toString(),
                                          declaration.namespaceUri().toString());
            }
            for (const QXmlStreamAttribute& attribute : reader.attributes()) {
                if (!isQualifiedName(attribute.qualifiedName()))
                    return badName(attribute.qualifiedName());
            }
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
        case QXmlStreamReader::StartDocument: {
            // Writers of XISF spell it "UTF-8" or "utf8".
            const QStringView encoding = reader.documentEncoding();
            if (!encoding.isEmpty() && encoding.compare(u"UTF-8", Qt::CaseInsensitive) != 0 &&
                encoding.compare(u"UTF8", Qt::CaseInsensitive) != 0)
                return fail(parseError(QStringLiteral("The header declares the character encoding "
                                                      "“%1”; only UTF-8 is read")
                                           .arg(printable(encoding.toString())),
                                       reader));
            break;
        }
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

Expected<QByteArray> XmlDocument::serialize() const {
    QByteArray bytes;
    QXmlStreamWriter writer(&bytes);
    writer.setAutoFormatting(false);
    writer.writeStartDocument(QStringLiteral("1.0"), true);
    if (m_root) {
        if (auto written = writeElement(writer, *m_root); !written)
            return fail(written.error());
    }
    writer.writeEndDocument();
    return bytes;
}

} // namespace nl::headerxml
