// The XML document model as the platform's parser fills it. The same table runs in the Linux
// suite (libxml2) and under Wine in the Windows suite (MSXML), so the two parsers are held to
// one tree for the same bytes.
#include "config/xml_document.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/text.h"

namespace upman::xml {
namespace {

/// A node in a few characters: an element as name@line, text and CDATA as "...", a comment or
/// processing instruction as #.
std::string Describe(const Node& node) {
    const std::string name = node.ElementName();
    if (!name.empty()) return name + "@" + std::to_string(node.Line());
    // Only text and CDATA carry text of their own; comments and instructions carry none.
    const std::string text = platform::ToUtf8(node.Text());
    return text.empty() ? "#" : "\"" + text + "\"";
}

std::string DescribeTree(const Node& node);

std::string DescribeChildren(const std::vector<Node>& children) {
    std::string out;
    for (const Node& child : children) out += (out.empty() ? "" : ",") + DescribeTree(child);
    return out;
}

std::string DescribeTree(const Node& node) {
    std::string out = Describe(node);
    if (node.ElementName().empty()) return out;
    const auto children = node.Children();
    if (!children.empty()) out += "(" + DescribeChildren(children) + ")";
    return out;
}

struct XmlCase {
    std::string name;
    std::string document;
    /// The document's nodes described, or nothing when the parse must refuse the document.
    std::optional<std::string> tree;
    /// The root element's text content, where the case is about it.
    std::optional<std::string> rootText = std::nullopt;
    /// The line a refused document's error names, where the case is about it.
    std::optional<int> errorLine = std::nullopt;
};

class XmlDocumentTest : public ::testing::TestWithParam<XmlCase> {};

TEST_P(XmlDocumentTest, ParsesToTheSameTree) {
    const XmlCase& c = GetParam();
    auto parser = Parser::Create();
    ASSERT_TRUE(parser.has_value());
    const auto document = parser->Parse(
        std::span(reinterpret_cast<const std::uint8_t*>(c.document.data()), c.document.size()));
    if (!c.tree) {
        EXPECT_FALSE(document.has_value());
        EXPECT_FALSE(parser->LastError().message.empty());
        if (c.errorLine) {
            EXPECT_EQ(parser->LastError().line, *c.errorLine);
        }
        return;
    }
    ASSERT_TRUE(document.has_value()) << parser->LastError().message;
    EXPECT_EQ(DescribeChildren(document->Children()), *c.tree);
    if (c.rootText) {
        for (const Node& node : document->Children()) {
            if (!node.ElementName().empty()) {
                EXPECT_EQ(platform::ToUtf8(node.Text()), *c.rootText);
            }
        }
    }
}

std::string Nested(unsigned depth) {
    std::string open;
    std::string close;
    for (unsigned i = 0; i < depth; ++i) {
        open += "<e>";
        close += "</e>";
    }
    return open + close;
}

std::string NestedTree(unsigned depth) {
    std::string tree = "e@1";
    for (unsigned i = 1; i < depth; ++i) tree = "e@1(" + tree + ")";
    return tree;
}

/// An element u on the second line with the attributes a0 to a<count-1>, each of value. (The
/// tag is on one line: libxml2 numbers an element by the line its tag ends on, XmlLite by the
/// line it starts on.)
std::string WithAttributes(unsigned count, std::string value = "") {
    std::string text = "\n<u";
    for (unsigned i = 0; i < count; ++i) text += " a" + std::to_string(i) + "=\"" + value + "\"";
    return text + "/>";
}

/// A root u holding count empty elements a, and its tree.
std::string WithElements(std::size_t count) {
    std::string text = "<u>";
    for (std::size_t i = 1; i < count; ++i) text += "<a/>";
    return text + "</u>";
}
std::string ElementsTree(std::size_t count) {
    std::string tree = "u@1(";
    for (std::size_t i = 1; i < count; ++i) tree += i == 1 ? "a@1" : ",a@1";
    return tree + ")";
}

/// A document of exactly size bytes: a root holding text.
std::string OfSize(std::size_t size) {
    return "<u>" + std::string(size - 7, 'x') + "</u>";
}

/// The same text as UTF-16LE with its byte-order mark.
std::string Utf16(std::string_view ascii) {
    std::string out = "\xFF\xFE";
    for (const char c : ascii) out += std::string{c, '\0'};
    return out;
}

const XmlCase CASES[] = {
    {"BlankTextIsNoNode", "<update>\n  <title>x</title>\n\t<a/>\n</update>",
     "update@1(title@2(\"x\"),a@3)"},
    {"TextKeepsItsOwnWhiteSpace", "<t>  a b  </t>", "t@1(\"  a b  \")"},
    {"CommentsAndInstructionsAreNodes", "<u><!--c--><?pi x?><a/></u>", "u@1(#,#,a@1)"},
    {"TheDeclarationIsNoNodeButATopLevelCommentIs", "<?xml version=\"1.0\"?>\n<!--c-->\n<u/>",
     "#,u@3"},
    {"CdataIsANodeAndPartOfTheText", "<t>a<![CDATA[<b>]]>&amp;c</t>", "t@1(\"a\",\"<b>\",\"&c\")",
     "a<b>&c"},
    {"ReferencesAreResolved", "<t>&#x41;&#66;&lt;&gt;&quot;&apos;</t>", "t@1(\"AB<>\"'\")"},
    {"TextOfNestedElementsConcatenates", "<u><a>1<b>2</b></a><!--x-->3</u>",
     "u@1(a@1(\"1\",b@1(\"2\")),#,\"3\")", "123"},
    {"QualifiedNamesKeepTheirPrefix", "<p:u xmlns:p=\"urn:x\"><p:t/></p:u>", "p:u@1(p:t@1)"},
    {"DefaultNamespaceLeavesNamesBare", "<u xmlns=\"urn:x\"><t/></u>", "u@1(t@1)"},
    {"Windows1252Decodes", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><t>\x80 \x93q\x94</t>",
     "t@1(\"\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D\")"},
    {"Latin1Decodes", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><t>\xE9</t>",
     "t@1(\"\xC3\xA9\")"},
    {"Utf16WithByteOrderMarkDecodes", std::string("\xFF\xFE<\0t\0>\0\xE9\0<\0/\0t\0>\0", 18),
     "t@1(\"\xC3\xA9\")"},
    {"DocumentTypeIsRefused", "<!DOCTYPE u [<!ENTITY e \"x\">]><u>&e;</u>", std::nullopt},
    {"UndeclaredPrefixIsRefused", "<u><x:t/></u>", std::nullopt},
    {"UndeclaredAttributePrefixIsRefused", "<u x:a=\"1\"/>", std::nullopt},
    {"EmptyPrefixedNamespaceIsRefused", "<u xmlns:x=\"\"/>", std::nullopt},
    {"UndeclaringTheDefaultNamespaceIsAllowed", "<u xmlns=\"urn:y\" b=\"1\"><t xmlns=\"\"/></u>",
     "u@1(t@1)"},
    {"MismatchedTagsAreRefused", "<u><t></u></t>", std::nullopt},
    {"BrokenUtf8IsRefused", "<t>\xC3\x28</t>", std::nullopt},
    {"UndefinedWindows1252ByteIsRefused",
     "<?xml version=\"1.0\" encoding=\"windows-1252\"?><t>\x81</t>", std::nullopt},
    {"TextAfterTheRootIsRefused", "<u/>tail", std::nullopt},
    {"NulByteInTextIsRefused", std::string("<t>a\0b</t>", 9), std::nullopt},
    {"NulByteAfterTheRootIsRefused", std::string("<t/>\0", 5), std::nullopt},
    {"NulByteInATagIsRefused", std::string("<t a=\"1\"\0/>", 11), std::nullopt},
    {"ControlCharacterIsRefused", "<t>a\x01b</t>", std::nullopt},
    {"UndefinedEntityIsRefused", "<t>a&foo;b</t>", std::nullopt},
    {"UndefinedEntityInAnAttributeIsRefused", "<t a=\"&foo;\"/>", std::nullopt},
    {"ReferenceToASurrogateIsRefused", "<t>&#xD800;</t>", std::nullopt},
    {"ReferenceToNulIsRefused", "<t>&#0;</t>", std::nullopt},
    {"ReferenceBeyondUnicodeIsRefused", "<t>&#x110000;</t>", std::nullopt},
    {"ReferencesInCommentsAndCdataAreText", "<t><!-- &foo; --><![CDATA[&#xD800;]]></t>",
     "t@1(#,\"&#xD800;\")"},
    {"AstralCharacterParses", "<t>\xF0\x9F\x98\x80</t>", "t@1(\"\xF0\x9F\x98\x80\")"},
    {"NestingToTheLimitParses", Nested(MAX_ELEMENT_DEPTH), NestedTree(MAX_ELEMENT_DEPTH)},
    {"NestingOneBeyondTheLimitIsRefused", Nested(MAX_ELEMENT_DEPTH + 1), std::nullopt},
    {"NestingBeyondTheLimitIsRefused", Nested(MAX_ELEMENT_DEPTH + 50), std::nullopt},
    // An element is on the line its start tag ends on, as libxml2 counts.
    {"AnElementIsOnTheLineItsStartTagEnds", "<u>\n<a\n b=\"1\"\n/><!--\n-->\n<c\n>t</c></u>",
     "u@1(a@4,#,c@7(\"t\"))"},
    {"AGreaterThanSignInAnAttributeEndsNoTag", "<u a=\"1>2\"\n b='>'\n><t/></u>", "u@3(t@3)"},
    {"WhiteSpaceByReferenceIsNoNode", "<u>&#32;&#xA;<a/>\n<b\n/>&#x9;x</u>",
     "u@1(a@1,b@3,\"\tx\")"},
    {"NestingBeyondTheLimitIsRefusedInUtf16", Utf16(Nested(MAX_ELEMENT_DEPTH + 1)), std::nullopt},
    {"SiblingsDoNotDeepen",
     "<u>" + Nested(MAX_ELEMENT_DEPTH - 1) + Nested(MAX_ELEMENT_DEPTH - 1) + "</u>",
     "u@1(" + NestedTree(MAX_ELEMENT_DEPTH - 1) + "," + NestedTree(MAX_ELEMENT_DEPTH - 1) + ")"},
    {"AttributesUpToTheLimitParse", WithAttributes(MAX_ATTRIBUTES), "u@2"},
    {"AttributesBeyondTheLimitAreRefused", WithAttributes(MAX_ATTRIBUTES + 1), std::nullopt,
     std::nullopt, 2},
    {"AttributesBeyondTheLimitAreRefusedInUtf16", Utf16(WithAttributes(MAX_ATTRIBUTES + 1)),
     std::nullopt},
    {"EqualsSignsAndBracketsInValuesAreNoAttributes", WithAttributes(MAX_ATTRIBUTES, "a=b>c='d'=e"),
     "u@2"},
    {"MarkupInCommentsCdataAndInstructionsIsNoElement",
     "<u><!--" + Nested(MAX_ELEMENT_DEPTH + 1) + "--><![CDATA[" + Nested(MAX_ELEMENT_DEPTH + 1) +
         "]]><?pi " + Nested(MAX_ELEMENT_DEPTH + 1) + "?></u>",
     "u@1(#,\"" + Nested(MAX_ELEMENT_DEPTH + 1) + "\",#)"},
    {"ElementsUpToTheLimitParse", WithElements(MAX_ELEMENTS), ElementsTree(MAX_ELEMENTS)},
    {"ElementsBeyondTheLimitAreRefused", WithElements(MAX_ELEMENTS + 1), std::nullopt},
    {"DocumentOfTheLargestSizeParses", OfSize(MAX_DOCUMENT_BYTES),
     "u@1(\"" + std::string(MAX_DOCUMENT_BYTES - 7, 'x') + "\")"},
    {"DocumentBeyondTheLargestSizeIsRefused", OfSize(MAX_DOCUMENT_BYTES + 1), std::nullopt},
    {"EncodingThatHidesMarkupIsRefused",
     "<?xml version=\"1.0\" encoding=\"UTF-7\"?><u>+ADw-a/+AD4-</u>", std::nullopt},
};

/// Attributes are found by qualified name; namespace declarations are none, and an attribute
/// that is there with an empty value is told apart from one that is not there.
TEST(XmlDocument, AttributesByQualifiedName) {
    const std::string text =
        "<u xmlns=\"urn:y\" xmlns:p=\"urn:x\" p:a=\"1\" b=\"\" c=\"y\tz &amp; w\" "
        "e=\"a&#10;b\"/>";
    auto parser = Parser::Create();
    ASSERT_TRUE(parser.has_value());
    const auto document =
        parser->Parse(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(document.has_value()) << parser->LastError().message;
    const Node root = document->Children().at(0);
    EXPECT_EQ(root.Attribute("p:a"), u"1");
    EXPECT_EQ(root.Attribute("b"), u"");
    // A literal tab becomes a space; a reference to a line feed stays one.
    EXPECT_EQ(root.Attribute("c"), u"y z & w");
    EXPECT_EQ(root.Attribute("e"), u"a\nb");
    for (const char* absent : {"a", "xmlns", "xmlns:p", "P:A", "d"}) {
        EXPECT_FALSE(root.Attribute(absent).has_value()) << absent;
    }
}

/// Every kind of node has the line libxml2 gives it: where an element's start tag, a comment, an
/// instruction or a text ends; a CDATA section has the line of the node before it. The XML
/// declaration is no node, and white space by reference makes no text either.
TEST(XmlDocument, LinesOfEveryKindOfNode) {
    const std::string text =
        "<?xml version=\"1.0\"?>\n<!--\n-->\n<u>&#32;\n<a\n/>x\ny<?p\n?><![CDATA[\n]]>\n<b/>z</u>";
    auto parser = Parser::Create();
    ASSERT_TRUE(parser.has_value());
    const auto document =
        parser->Parse(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(document.has_value()) << parser->LastError().message;
    std::string lines;
    const auto add = [&lines](const Node& node) {
        lines += (lines.empty() ? "" : ",") + std::to_string(node.Line());
    };
    for (const Node& node : document->Children()) {
        add(node);
        for (const Node& child : node.Children()) add(child);
    }
    // The comment, u; then inside u: a, "x\ny", the instruction, the CDATA section, b, "z".
    EXPECT_EQ(lines, "3,4,6,7,8,8,10,10");
}

INSTANTIATE_TEST_SUITE_P(Documents, XmlDocumentTest, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace upman::xml
