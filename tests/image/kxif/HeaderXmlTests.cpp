/*
 * Checks the XML layer under the headers: parsing bytes into a tree of elements, building such
 * trees in code, and serialising them. Many tests go round in a circle, from text or a built tree
 * to bytes and back to a tree, because a header must read back with the same content. The others
 * check what is refused: entities, document types, encodings other than UTF-8, names XML does not
 * allow, and nesting past the limit. Parsing and serialising report failure through their result,
 * which has to be checked before the value is used.
 */
#include "image/kxif/HeaderXml.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

namespace nl::headerxml {
namespace {

TEST(HeaderXml, ParsesElementsByLocalNameAndDropsComments) {
    const QByteArray text = R"(<?xml version="1.0" encoding="UTF-8"?>
<root xmlns="urn:a" xmlns:x="urn:x" version="1.0">
  <!-- a comment -->
  <x:item name="one" x:flag="yes">text &amp; more<![CDATA[ <raw> ]]></x:item>
  <?ignored instruction?>
  <item name="two"><inner>deep</inner>tail</item>
</root>)";
    const auto document = XmlDocument::parse(text);
    ASSERT_TRUE(document.has_value()) << document.error().debugDescription().toStdString();
    const auto root = document->root();
    EXPECT_EQ(root->name(), QStringLiteral("root"));
    EXPECT_EQ(root->attributeValue(QStringLiteral("version")), QStringLiteral("1.0"));
    // Namespace declarations are kept apart from the attributes, so xmlns is not found among them.
    EXPECT_FALSE(root->hasAttribute(QStringLiteral("xmlns")));

    const auto items = root->childElements();
    ASSERT_EQ(items.size(), 2u);
    // An element loses its prefix, so x:item and item have the same name, while an attribute keeps
    // its prefix as part of its name.
    EXPECT_EQ(items[0]->name(), QStringLiteral("item"));
    EXPECT_EQ(items[0]->attributeValue(QStringLiteral("name")), QStringLiteral("one"));
    EXPECT_EQ(items[0]->attributeValue(QStringLiteral("x:flag")), QStringLiteral("yes"));
    // CDATA joins the text around it, with its own spaces kept and its angle brackets as plain
    // characters.
    EXPECT_EQ(items[0]->textContent(), QStringLiteral("text & more <raw> "));
    // The text of nested elements is included in document order: "deep" from inner, then "tail".
    EXPECT_EQ(items[1]->textContent(), QStringLiteral("deeptail"));
    EXPECT_FALSE(items[1]->attribute(QStringLiteral("missing")).has_value());
    for (const XmlChild& child : root->children())
        EXPECT_NE(child.kind, XmlChild::Kind::Comment);
}

TEST(HeaderXml, RefusesEntitiesDoctypesAndMalformedInput) {
    // Besides entities, the list holds crossed tags, a second root, input without a root, a
    // repeated attribute and an undeclared prefix. The literal with \x17 is split because the b
    // after it would otherwise be read as another hex digit of the escape.
    const char* inputs[] = {
        // Internal entities (the exponential kind) and external ones are never expanded.
        R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaa"><!ENTITY b "&a;&a;&a;&a;">]><r>&b;</r>)",
        R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY e SYSTEM "file:///etc/passwd">]><r>&e;</r>)",
        R"(<!DOCTYPE r SYSTEM "http://example.invalid/r.dtd"><r/>)",
        "<r>&undeclared;</r>",
        "<r><a></r>",
        "<r/><second/>",
        "",
        "   ",
        "<?xml version=\"1.0\"?>",
        "\xff\xfe<\x00r\x00",
        "<r attr=\"1\" attr=\"2\"/>",
        "<p:r/>",
        // Names the stream reader would let through but XML does not allow.
        "<r xmlns:x=\"urn:x\" x:a\x17"
        "b=\"1\"/>",
        "<r a\x01=\"1\"/>",
    };
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        // The array is built up to the first zero byte, so the input that begins with \xff\xfe
        // reaches the parser as three bytes.
        const auto document = XmlDocument::parse(QByteArray(input));
        ASSERT_FALSE(document.has_value());
        EXPECT_EQ(document.error().code(), Error::fileReadCorruptFile);
        EXPECT_FALSE(document.error().localizedDescription().isEmpty());
    }
}

TEST(HeaderXml, SerialisesCompactlyAndReadsBackWhatItWrote) {
    auto root = std::make_shared<XmlElement>(QStringLiteral("kxif"));
    root->setDefaultNamespace(QStringLiteral("urn:example"));
    root->setAttribute(QStringLiteral("version"), QStringLiteral("1.0"));
    root->appendComment(QStringLiteral(" note "));
    auto child = root->appendElement(QStringLiteral("property"));
    // Mixes markup characters, both kinds of quotes, white space that attributes would normally
    // lose, three characters XML cannot hold (U+0001, U+001F, U+FFFE) and one outside the 16-bit
    // range, which takes two UTF-16 units that must stay together.
    const QString awkward = QStringLiteral("a<b>&\"c\" 'd'\ttab\nline\r\x01\x1f\xfffe end \U0001F52D");
    child->setAttribute(QStringLiteral("value"), awkward);
    child->appendText(awkward);
    root->appendElement(QStringLiteral("empty"));
    // The exclamation mark tells the later value from the first one and from the element's text.
    child->setAttribute(QStringLiteral("value"), awkward + QStringLiteral("!")); // replaces

    const auto serialized = XmlDocument(root).serialize();
    ASSERT_TRUE(serialized.has_value());
    const QByteArray& bytes = *serialized;
    EXPECT_TRUE(bytes.startsWith(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"));
    // White space added between elements would be read back as text and change the tree.
    EXPECT_FALSE(bytes.contains("\n<kxif")) << "no indentation";
    EXPECT_TRUE(bytes.contains("<!-- note -->"));

    const auto parsed = XmlDocument::parse(bytes);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().debugDescription().toStdString();
    const auto elements = parsed->root()->childElements();
    ASSERT_EQ(elements.size(), 2u);
    // Characters XML cannot hold are left out; everything else survives, carriage returns in
    // attributes and in character data too.
    const QString expected = QStringLiteral("a<b>&\"c\" 'd'\ttab\nline\r end \U0001F52D");
    EXPECT_EQ(elements[0]->attributeValue(QStringLiteral("value")), expected + QStringLiteral("!"));
    EXPECT_EQ(elements[0]->textContent(), expected);
    // Only version counts as an attribute; the default namespace set above does not.
    EXPECT_EQ(parsed->root()->attributes().size(), 1);
}

// What the parser gives, the serialiser writes so that the parser gives the same tree again.
TEST(HeaderXml, WritesBackWhatItParsedUnchanged) {
    // An XML parser turns a raw carriage return into a line feed, so one that came from &#13; must
    // be written as a reference again to survive. Likewise "]]>" may not stand unescaped in text,
    // and losing a prefix's declaration would make the second parse fail.
    const char* documents[] = {
        // A prefixed attribute keeps the declaration of its prefix, also one made on an ancestor.
        R"(<r xmlns="urn:d" xmlns:x="urn:x"><a x:flag="yes" y="1"><b x:deep="2"/></a></r>)",
        R"(<x:r xmlns:x="urn:x" x:v="1"><x:c/></x:r>)",
        R"(<r><a xmlns:p="urn:p" xmlns:q="urn:q" p:one="1" q:two="2"/></r>)",
        R"(<r xml:lang="en"/>)",
        // Carriage returns, written raw or as references, in text and in attributes.
        "<r a=\"x&#13;y\">line&#13;\nnext&#13;</r>",
        "<r>\r\n</r>",
        // Text around elements, white space only, CDATA and escapes.
        "<r>  <a>t&amp;&lt;&gt;</a> <![CDATA[x]]>]]&gt; \t</r>",
        "<r a=\"&#9;&#10;&quot;'\"/>",
    };
    for (const char* text : documents) {
        SCOPED_TRACE(text);
        const auto parsed = XmlDocument::parse(QByteArray(text));
        ASSERT_TRUE(parsed.has_value()) << parsed.error().debugDescription().toStdString();
        const auto written = parsed->serialize();
        ASSERT_TRUE(written.has_value()) << written.error().debugDescription().toStdString();
        const auto again = XmlDocument::parse(*written);
        ASSERT_TRUE(again.has_value()) << written->toStdString();
        // Trees are compared and not bytes, since one tree can be written in several ways: a CDATA
        // section with x means the same as a plain x.
        EXPECT_TRUE(parsed->root()->sameContent(*again->root())) << written->toStdString();
    }
    // The comparison itself tells trees apart.
    const auto a = XmlDocument::parse(QByteArray("<r a=\"1\">x</r>"));
    // Each variant differs from the first document in one thing: attribute value, text, attribute
    // name, element name or an extra child.
    for (const char* other : {"<r a=\"2\">x</r>", "<r a=\"1\">y</r>", "<r b=\"1\">x</r>", "<s a=\"1\">x</s>",
                              "<r a=\"1\">x<c/></r>"}) {
        EXPECT_FALSE(a->root()->sameContent(*XmlDocument::parse(QByteArray(other))->root())) << other;
    }
}

// Namespace URIs are attribute values like any other: what needs escaping is escaped, and tabs,
// carriage returns and line feeds come back as they were (not as spaces).
TEST(HeaderXml, NamespaceURIsSurviveBeingWrittenBack) {
    // Written without escaping, the quote in the second URI would end the value early and turn the
    // rest into an attribute named injected. In the third, &amp;amp; stands for the text "&amp;",
    // so a missing or doubled escape would change it.
    const char* documents[] = {
        R"(<r xmlns="&amp;"/>)",
        R"(<r xmlns="a&quot; injected=&quot;1"/>)",
        R"(<r xmlns:p="&lt;p&gt; &amp;amp;" p:a="1"/>)",
        "<r xmlns=\"a&#9;b&#13;c&#10;d\"><c xmlns:q=\"&#13;\" q:x=\"2\"/></r>",
    };
    for (const char* text : documents) {
        SCOPED_TRACE(text);
        const auto parsed = XmlDocument::parse(QByteArray(text));
        ASSERT_TRUE(parsed.has_value()) << parsed.error().debugDescription().toStdString();
        const auto written = parsed->serialize();
        ASSERT_TRUE(written.has_value());
        const auto again = XmlDocument::parse(*written);
        ASSERT_TRUE(again.has_value()) << written->toStdString();
        EXPECT_EQ(again->root()->namespaceDeclarations(), parsed->root()->namespaceDeclarations())
            << written->toStdString();
        EXPECT_EQ(again->root()->attributes(), parsed->root()->attributes()) << written->toStdString();
        EXPECT_TRUE(parsed->root()->sameContent(*again->root()));
        // The last document declares a prefix on a child, so declarations are compared one level
        // down as well.
        for (std::size_t i = 0; i < parsed->root()->childElements().size(); ++i)
            EXPECT_EQ(again->root()->childElements()[i]->namespaceDeclarations(),
                      parsed->root()->childElements()[i]->namespaceDeclarations());
    }
    // A tab typed directly into an attribute is normalised to a space by XML; given as a reference
    // it stays a tab.
    const auto tab = XmlDocument::parse(QByteArray("<r xmlns=\"a&#9;b&#13;c\"/>"));
    EXPECT_EQ(tab->root()->defaultNamespace(), QStringLiteral("a\tb\rc"));
}

// Headers are UTF-8 only: a header in another encoding, declared or not, is refused with a
// message that says so rather than decoded into text that cannot be written back.
TEST(HeaderXml, ReadsOnlyUTF8) {
    // The text is in the machine's own byte order and begins with a byte order mark. The case
    // below leaves out the closing zero, which is not part of the document.
    static const char16_t utf16[] = u"\ufeff<?xml version=\"1.0\" encoding=\"UTF-16\"?><r/>";
    // Explicit lengths keep the zero bytes of the UTF-16 cases, which would otherwise cut the
    // arrays short. The message must name UTF-7 where that was declared, and UTF-8 in the other
    // cases.
    const struct {
        const char* what;
        QByteArray bytes;
        const char* message;
    } refused[] = {
        {"declared UTF-7", QByteArray("<?xml version=\"1.0\" encoding=\"UTF-7\"?><r a=\"+2D3-\"/>"), "UTF-7"},
        {"declared Latin-1", QByteArray("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a=\"\xe9\"/>"),
         "UTF-8"},
        {"declared UTF-16, written as UTF-16",
         QByteArray(reinterpret_cast<const char*>(utf16), sizeof(utf16) - sizeof(char16_t)), "UTF-8"},
        {"UTF-16 without a declaration", QByteArray("<\0r\0/\0>\0", 8), "UTF-8"},
        {"bytes that are not UTF-8", QByteArray("<r a=\"\xe9t\xe9\"/>"), "UTF-8"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const auto document = XmlDocument::parse(c.bytes);
        ASSERT_FALSE(document.has_value());
        EXPECT_EQ(document.error().code(), Error::fileReadCorruptFile);
        EXPECT_TRUE(document.error().localizedDescription().contains(QLatin1String(c.message)))
            << document.error().localizedDescription().toStdString();
    }
    // The encoding's name is accepted in either case and without its hyphen. A byte order mark may
    // come first, and a header without a declaration is taken as UTF-8.
    for (const char* accepted : {"<?xml version=\"1.0\" encoding=\"utf-8\"?><r a=\"\xc3\xa9\"/>",
                                 "<?xml version=\"1.0\" encoding=\"utf8\"?><r/>",
                                 "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-8\"?><r/>",
                                 "<?xml version=\"1.0\"?><r/>", "<r/>"}) {
        SCOPED_TRACE(accepted);
        EXPECT_TRUE(XmlDocument::parse(QByteArray(accepted)).has_value());
    }
}

// A name that XML cannot hold is refused, never changed or dropped: a header that reads back
// with an attribute missing or renamed would be a different header.
TEST(HeaderXml, RefusesToWriteNamesThatAreNotXMLNames) {
    // A null prefix means that no namespace is declared, whereas the null attribute name is itself
    // the value under test.
    const struct {
        const char* what;
        QString element, attribute, prefix;
    } cases[] = {
        {"control character in an attribute name", QStringLiteral("r"), QStringLiteral("na\x01me"), {}},
        {"attribute name of control characters only", QStringLiteral("r"), QStringLiteral("\x02"), {}},
        {"empty attribute name", QStringLiteral("r"), QString(), {}},
        {"space in an attribute name", QStringLiteral("r"), QStringLiteral("a b"), {}},
        {"two colons", QStringLiteral("r"), QStringLiteral("a:b:c"), {}},
        {"digit first", QStringLiteral("r"), QStringLiteral("1a"), {}},
        {"control character in an element name", QStringLiteral("r\x1f"), QStringLiteral("a"), {}},
        {"colon in an element name", QStringLiteral("p:r"), QStringLiteral("a"), {}},
        {"control character in a prefix", QStringLiteral("r"), QStringLiteral("a"), QStringLiteral("p\x03")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto root = std::make_shared<XmlElement>(QStringLiteral("root"));
        // The bad name sits on a child of a valid root, so a fault deeper in the tree must fail
        // the whole document.
        auto child = root->appendElement(c.element);
        child->setAttribute(c.attribute, QStringLiteral("v"));
        if (!c.prefix.isNull())
            child->declareNamespace(c.prefix, QStringLiteral("urn:p"));
        // Building the tree reports nothing about the names; the refusal appears only when it is
        // serialised.
        const auto written = XmlDocument(root).serialize();
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().code(), Error::fileWriteUnknown);
        EXPECT_TRUE(written.error().localizedDescription().contains(QStringLiteral("cannot hold")));
    }
    // Names XML allows, non-ASCII letters among them, are written as they are.
    auto root = std::make_shared<XmlElement>(QStringLiteral("r\u00e9sum\u00e9"));
    // The middle dot U+00B7 is allowed inside a name, though not as its first character.
    root->setAttribute(QStringLiteral("_a-b.c\u00b7d"), QStringLiteral("1"));
    // The xml prefix is bound by the standard, so it needs no declaration.
    root->setAttribute(QStringLiteral("xml:lang"), QStringLiteral("fr"));
    // XML forbids two hyphens in a row inside a comment and a hyphen at its end, so this text
    // cannot be written as it is. The parser drops comments, so what is checked is that the result
    // still parses.
    root->appendComment(QStringLiteral("a -- b -"));
    const auto written = XmlDocument(root).serialize();
    ASSERT_TRUE(written.has_value());
    const auto parsed = XmlDocument::parse(*written);
    ASSERT_TRUE(parsed.has_value()) << written->toStdString();
    EXPECT_EQ(parsed->root()->name(), root->name());
    EXPECT_EQ(parsed->root()->attributes(), root->attributes());
}

// Deep nesting is refused past the limit when parsing, and a deep tree is freed without
// recursion (a chain of a million elements would overflow the stack otherwise).
TEST(HeaderXml, LimitsNestingAndFreesDeepTrees) {
    // Gives a chain of elements, one inside the other: nested(2) is "<e><e></e></e>".
    auto nested = [](int depth) {
        QByteArray text;
        for (int i = 0; i < depth; ++i)
            text += "<e>";
        for (int i = 0; i < depth; ++i)
            text += "</e>";
        return text;
    };
    // The limit itself is still accepted; one level more is refused.
    EXPECT_TRUE(XmlDocument::parse(nested(maximumDepth)).has_value());
    const auto tooDeep = XmlDocument::parse(nested(maximumDepth + 1));
    ASSERT_FALSE(tooDeep.has_value());
    EXPECT_EQ(tooDeep.error().code(), Error::fileReadCorruptFile);
    EXPECT_TRUE(tooDeep.error().localizedDescription().contains(QStringLiteral("nested deeper than 512")));
    // At 7 bytes a level this is 1.4 million bytes of input, which must also end in an error and
    // not in an exhausted stack.
    EXPECT_FALSE(XmlDocument::parse(nested(200000)).has_value());

    auto root = std::make_shared<XmlElement>(QStringLiteral("r"));
    auto last = root;
    // The limit applies to parsing, so a tree built in code can go deeper. appendElement returns
    // the new child, which makes last move down one level each time.
    for (int i = 0; i < 1000000; ++i)
        last = last->appendElement(QStringLiteral("e"));
    last->appendText(QStringLiteral("bottom"));
    // A part of the tree held elsewhere outlives the rest, whole.
    auto kept = root->childElements().front()->childElements().front();
    // With this reference gone, the deepest element is held only by its parent, like the others
    // below kept.
    last.reset();
    // Collecting the text has to reach through a million levels too, so it cannot use one stack
    // frame per level.
    EXPECT_EQ(root->textContent(), QStringLiteral("bottom"));
    // This frees only the root and its first child, because kept still owns the chain below. The
    // remaining 999,999 elements are freed when kept goes out of scope.
    root.reset();
    EXPECT_EQ(kept->textContent(), QStringLiteral("bottom"));
}

} // namespace
} // namespace nl::headerxml
