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
    EXPECT_FALSE(root->hasAttribute(QStringLiteral("xmlns")));

    const auto items = root->childElements();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->name(), QStringLiteral("item"));
    EXPECT_EQ(items[0]->attributeValue(QStringLiteral("name")), QStringLiteral("one"));
    EXPECT_EQ(items[0]->attributeValue(QStringLiteral("x:flag")), QStringLiteral("yes"));
    EXPECT_EQ(items[0]->textContent(), QStringLiteral("text & more <raw> "));
    EXPECT_EQ(items[1]->textContent(), QStringLiteral("deeptail"));
    EXPECT_FALSE(items[1]->attribute(QStringLiteral("missing")).has_value());
    for (const XmlChild& child : root->children())
        EXPECT_NE(child.kind, XmlChild::Kind::Comment);
}

TEST(HeaderXml, RefusesEntitiesDoctypesAndMalformedInput) {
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
    };
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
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
    const QString awkward = QStringLiteral("a<b>&\"c\" 'd'\ttab\nline\r\x01\x1f\xfffe end \U0001F52D");
    child->setAttribute(QStringLiteral("value"), awkward);
    child->appendText(awkward);
    root->appendElement(QStringLiteral("empty"));
    child->setAttribute(QStringLiteral("value"), awkward + QStringLiteral("!")); // replaces

    const QByteArray bytes = XmlDocument(root).serialize();
    EXPECT_TRUE(bytes.startsWith(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"));
    EXPECT_FALSE(bytes.contains("\n<kxif")) << "no indentation";
    EXPECT_TRUE(bytes.contains("<!-- note -->"));

    const auto parsed = XmlDocument::parse(bytes);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().debugDescription().toStdString();
    const auto elements = parsed->root()->childElements();
    ASSERT_EQ(elements.size(), 2u);
    // Characters XML cannot hold are left out; everything else survives, in attributes too.
    const QString expected = QStringLiteral("a<b>&\"c\" 'd'\ttab\nline\r end \U0001F52D");
    EXPECT_EQ(elements[0]->attributeValue(QStringLiteral("value")), expected + QStringLiteral("!"));
    EXPECT_EQ(elements[0]->textContent(), QString(expected).replace(u'\r', u'\n'));
    EXPECT_EQ(parsed->root()->attributes().size(), 1);
}

} // namespace
} // namespace nl::headerxml
