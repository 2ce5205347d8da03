// The rich-text converter between an attributed string and a text edit's document: the styles a
// note keeps survive the way into the document and back, and a document's plain text comes back
// without runs.

#include "widgets/RichTextDocument.h"

#include <QTextDocument>

#include <gtest/gtest.h>

namespace nl {
namespace {

using A = AttributedString;

TEST(RichTextDocumentTest, BoldItalicColourAndALinkComeBackAsTheyWent) {
    const QString text = QStringLiteral("Seeing was bold, clouds italic, M 42 red, see the log.\nSecond line");
    auto at = [&](const QString& part) { return text.indexOf(part); };
    const QList<AttributeRun> runs{
        {at("bold"), 4, {{A::boldAttribute, true}}},
        {at("italic"), 6, {{A::italicAttribute, true}}},
        {at("M 42"), 4, {{A::foregroundColorAttribute, QStringLiteral("#ff0000")}}},
        {at("the log"), 7, {{A::linkAttribute, QStringLiteral("https://example.org/log")}}},
        {at("Second"), 6, {{A::boldAttribute, true}, {A::italicAttribute, true}}},
    };
    const AttributedString note(text, runs);
    QTextDocument document;
    rich_text_document::setContent(document, note);
    EXPECT_EQ(document.toPlainText(), text);
    EXPECT_FALSE(document.isModified());
    EXPECT_EQ(rich_text_document::content(document), note);
}

TEST(RichTextDocumentTest, PlainTextHasNoRuns) {
    QTextDocument document;
    document.setPlainText(QStringLiteral("just words\nand more"));
    const AttributedString back = rich_text_document::content(document);
    EXPECT_EQ(back.string(), QStringLiteral("just words\nand more"));
    EXPECT_TRUE(back.runs().isEmpty());
}

} // namespace
} // namespace nl
