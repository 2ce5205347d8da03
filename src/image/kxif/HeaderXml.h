#pragma once

// A small XML element tree for the headers of the block-based image formats (KXIF and XISF):
// parsed from header bytes with QXmlStreamReader and serialised with QXmlStreamWriter, so the
// writers can build a header, change attributes between serialisations (the attachment offsets
// are only known once the header's length is), and the readers can walk a parsed header freely.
//
// Parsing is deliberately narrow: document type declarations and entity references are refused
// (no external or internal entities are ever resolved), elements nested deeper than
// maximumDepth are refused, namespaces are processed and then ignored (elements are known by
// their local names, attributes by their names as written), comments and processing
// instructions are dropped. Each element keeps the namespace declarations written on it, so that
// a prefixed attribute keeps its prefix bound when the tree is written back: what parse() gives,
// serialize() writes so that parse() gives it again.
//
// Trees are freed without recursion, so no depth of a built tree can exhaust the stack there.
//
// Plain values owned by whoever builds or parses them; one thread at a time per tree.

#include "platform/Error.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

namespace nl::headerxml {

class XmlElement;

// One child of an element: an element, character data or a comment.
struct XmlChild {
    enum class Kind { Element, Text, Comment };
    Kind kind = Kind::Element;
    std::shared_ptr<XmlElement> element; // Kind::Element
    QString text;                        // Kind::Text and Kind::Comment
};

// How deeply elements may nest in a parsed document (the root is at depth 1).
inline constexpr int maximumDepth = 512;

class XmlElement {
public:
    explicit XmlElement(QString name) : m_name(std::move(name)) {}
    // Frees the descendants one after the other, not recursively.
    ~XmlElement();
    XmlElement(const XmlElement&) = delete;
    XmlElement& operator=(const XmlElement&) = delete;

    // The local name (prefixes and namespaces are not part of it).
    const QString& name() const { return m_name; }

    // Attributes keep their order of insertion; setting an existing one replaces its value.
    std::optional<QString> attribute(const QString& name) const;
    bool hasAttribute(const QString& name) const { return attribute(name).has_value(); }
    // The value, or an empty string when the attribute is absent.
    QString attributeValue(const QString& name) const { return attribute(name).value_or(QString()); }
    void setAttribute(const QString& name, const QString& value);
    const QList<std::pair<QString, QString>>& attributes() const { return m_attributes; }

    // The default namespace declared on this element when written (none when empty).
    QString defaultNamespace() const { return namespaceDeclaration(QString()).value_or(QString()); }
    void setDefaultNamespace(const QString& uri) { declareNamespace(QString(), uri); }
    // The namespace declarations of this element, (prefix, URI) in order; the prefix of the
    // default namespace is empty. Declaring a prefix again replaces its URI.
    const QList<std::pair<QString, QString>>& namespaceDeclarations() const { return m_namespaces; }
    std::optional<QString> namespaceDeclaration(const QString& prefix) const;
    void declareNamespace(const QString& prefix, const QString& uri);

    const std::vector<XmlChild>& children() const { return m_children; }
    // The element children, in order.
    std::vector<std::shared_ptr<XmlElement>> childElements() const;
    // A new child element appended at the end.
    std::shared_ptr<XmlElement> appendElement(const QString& name);
    void appendElement(std::shared_ptr<XmlElement> element);
    void appendText(const QString& text);
    void appendComment(const QString& text);
    // The character data of the element and all its descendants, in document order.
    QString textContent() const;

    // Same name, attributes (names, values and order) and children (kinds, texts and elements,
    // compared the same way, comments included); namespace declarations are not compared.
    bool sameContent(const XmlElement& other) const;

private:
    QString m_name;
    QList<std::pair<QString, QString>> m_namespaces;
    QList<std::pair<QString, QString>> m_attributes;
    std::vector<XmlChild> m_children;
};

class XmlDocument {
public:
    XmlDocument() = default;
    explicit XmlDocument(std::shared_ptr<XmlElement> root) : m_root(std::move(root)) {}

    const std::shared_ptr<XmlElement>& root() const { return m_root; }

    // Parses one UTF-8 document. Fails with a Cocoa 259 error whose description is the parser's
    // message (with line and column) for bytes that are not UTF-8 (or hold NUL), a declaration
    // naming another encoding, malformed XML, a missing root element, a document type
    // declaration, an entity reference, elements nested deeper than maximumDepth, or an element,
    // attribute or prefix name that is not an XML name (which could not be written back).
    [[nodiscard]] static Expected<XmlDocument> parse(QByteArrayView bytes);

    // The document as UTF-8: the declaration <?xml version="1.0" encoding="UTF-8"
    // standalone="yes"?>, then the root without indentation. Carriage returns in character data
    // are written as "&#13;" (a raw one would read back as a line feed); namespace URIs are
    // escaped like attribute values. Characters that XML 1.0
    // cannot hold at all (control characters other than tab, line feed and carriage return,
    // unpaired surrogates, U+FFFE and U+FFFF) are left out of character data, attribute values
    // and comments, and a comment's "--" is broken up, so that the result always parses. An
    // element, attribute or namespace prefix whose name is not an XML name (empty, holding a
    // control character or white space, more than one colon) cannot be written: that fails with
    // a Cocoa 512 error naming it, rather than writing another name or dropping it.
    [[nodiscard]] Expected<QByteArray> serialize() const;

private:
    std::shared_ptr<XmlElement> m_root;
};

} // namespace nl::headerxml
