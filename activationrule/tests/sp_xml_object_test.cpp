/*
 * Pins down how SPXMLObject reads and writes XML by feeding it short literal texts and comparing
 * exact results. Finding elements, attributes and children works on the raw text, so several
 * expected values differ from what an XML parser would give, and broken markup still yields
 * results. FilterDocument is the exception: it needs a document that parses. Where a search has
 * both a member form, run on text stored by SetXML or LoadFromFile, and a static form that takes
 * the text, both are held to the same expectations. Most tests run a table of cases whose name or
 * input is printed on failure.
 */
#include "activationrule/sp_xml_object.h"

#include "activationrule/sp_exception.h"
#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zpkg_test::ScratchDir;
using zpkg_test::write_file;

// Copies the library's list into a standard vector, so that one EXPECT_EQ compares length, order
// and content and gtest can print both sides.
std::vector<std::wstring> Plain(const SPUStringList& list) { return std::vector<std::wstring>(list.begin(), list.end()); }

TEST(SPXMLObjectElements, ElementsAreFoundByTextSearch) {
    struct Case {
        const char* name;
        std::wstring text;
        std::wstring tag;
        std::wstring withTags;  // GetElementXML
        std::wstring inner;     // GetElement
        // Expected from GetElementList: the elements with their tags, in the order of the text.
        // Its first entry equals withTags, and an empty list goes with an empty withTags.
        std::vector<std::wstring> list;
    };
    // After the tag name only a space, '>' or '/' is accepted here; a tab or a line break means no
    // match. Nesting is not counted: in "<A><A>x</A></A>" the outer start tag pairs with the first
    // "</A>", which leaves "<A>x" as the inner text. An "<A>" with no closing tag after it ends
    // the search, so the "<A/>" behind it is not listed either.
    const Case cases[] = {
        {"a longer name first", L"<P><ActivationRulesX/><ActivationRules a=\"1\"><Rule/></ActivationRules></P>",
         L"ActivationRules", L"<ActivationRules a=\"1\"><Rule/></ActivationRules>", L"<Rule/>",
         {L"<ActivationRules a=\"1\"><Rule/></ActivationRules>"}},
        {"self-closing", L"<P><ActivationRules /></P>", L"ActivationRules", L"<ActivationRules />", L"",
         {L"<ActivationRules />"}},
        {"no closing tag", L"<P><ActivationRules><Rule/></P>", L"ActivationRules", L"", L"", {}},
        {"name followed by a tab", L"<ActivationRules\tx=\"1\"></ActivationRules>", L"ActivationRules", L"", L"", {}},
        {"name followed by a line break", L"<ActivationRules\n></ActivationRules>", L"ActivationRules", L"", L"",
         {}},
        {"three elements, one self-closing", L"<R><A>1</A><A/><A k=\"v\">3</A></R>", L"A", L"<A>1</A>", L"1",
         {L"<A>1</A>", L"<A/>", L"<A k=\"v\">3</A>"}},
        {"the first closing tag ends the element", L"<A><A>x</A></A>", L"A", L"<A><A>x</A>", L"<A>x", {L"<A><A>x</A>"}},
        {"an unclosed element ends the list", L"<R><A>1</A><A>2<A/></R>", L"A", L"<A>1</A>", L"1", {L"<A>1</A>"}},
        {"tag names compare with case", L"<r><a>1</a></r>", L"A", L"", L"", {}},
    };
    for (const Case& c : cases) {
        // A fresh object for each case, so no text carries over from the one before.
        SPXMLObject document;
        document.SetXML(SPUString(c.text));
        EXPECT_EQ(std::wstring(document.GetElementXML(c.tag)), c.withTags) << c.name;
        EXPECT_EQ(std::wstring(document.GetElement(c.tag)), c.inner) << c.name;
        EXPECT_EQ(Plain(document.GetElementList(c.tag)), c.list) << c.name;
        // The static form gets the same text without a document and must cut out the same element
        // as the member form.
        EXPECT_EQ(std::wstring(SPXMLObject::GetElementXML(c.text, c.tag)), c.withTags) << c.name << " (text form)";
    }
}

TEST(SPXMLObjectElements, TagNameSkipsProcessingInstructions) {
    struct Case {
        std::wstring text;
        std::wstring name;
    };
    // Declarations and processing instructions are passed over, several in a row too, until the
    // first start tag. A closing tag or plain text gives an empty name rather than an error.
    const Case cases[] = {
        {L"<?xml version=\"1.0\"?>\r\n<Root a=\"1\"><B/></Root>", L"Root"},
        {L"<?xml?><?pi x?><Root/>", L"Root"},
        {L"<a/>", L"a"},
        {L"</a>", L""},
        {L"no tag", L""},
    };
    for (const Case& c : cases) EXPECT_EQ(std::wstring(SPXMLObject::GetTagName(c.text)), c.name) << SPNarrow(c.text);
    SPXMLObject document;
    // The narrow overload takes its bytes as UTF-8: C5 81 must arrive as the single character
    // U+0141.
    document.SetXML(std::string("<?xml version=\"1.0\"?><\xC5\x81 x=\"1\"/>"));
    EXPECT_EQ(std::wstring(document.GetTagName()), L"\u0141");
}

// Unlike GetElementList, the child search does count nesting: the C inside the first C stays part
// of its parent's text and is not listed by itself. Each result also keeps the blank that stood
// before the child, hence the leading spaces in the expected values.
TEST(SPXMLObjectElements, ChildListHoldsDirectChildrenOfTheFirstElement) {
    const std::wstring text =
        L"<?xml version=\"1.0\"?>\n<R> <C><!-- x --><X/><C>inner</C></C> <D>d</D> <C/> <C a=\"1\">y</C></R>";
    EXPECT_EQ(Plain(SPXMLObject::GetChildElementList(text, L"C")),
              (std::vector<std::wstring>{L" <C><!-- x --><X/><C>inner</C></C>", L" <C/>", L" <C a=\"1\">y</C>"}));
    EXPECT_EQ(Plain(SPXMLObject::GetChildElementList(text, L"D")), std::vector<std::wstring>{L" <D>d</D>"});
    // A child that is not closed gives an empty list, not a partial one.
    EXPECT_TRUE(SPXMLObject::GetChildElementList(L"<R><C>unclosed</R>", L"C").empty());
}

TEST(SPXMLObjectAttributes, ValuesAreCutFromTheElementText) {
    SPXMLObject document;
    document.SetXML(SPUString(L"<R><D id=\"1\" n=\"a\"/><D n=\"b\"></D><D id=\"3\"/><E n=\"x\"/></R>"));
    // The second D has no id and adds nothing, not even an empty entry. Three D elements give two
    // values, so a position in this list does not tell which element the value came from.
    EXPECT_EQ(Plain(document.GetAttributeValues(L"D", L"id")), (std::vector<std::wstring>{L"1", L"3"}));
    EXPECT_EQ(Plain(document.GetAttributeValues(L"D", L"n")), (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_TRUE(document.GetAttributeValues(L"D", L"missing").empty());
    // GetAttributeTexts returns the whole name="value" piece, where GetAttributeValues returns
    // only what stands between the quotes.
    EXPECT_EQ(Plain(SPXMLObject::GetAttributeTexts(document.GetXML(), L"D", L"n")),
              (std::vector<std::wstring>{L"n=\"a\"", L"n=\"b\""}));
    EXPECT_EQ(std::wstring(document.GetAttribute(L"D", L"id")), L"1");
    EXPECT_EQ(std::string(document.GetAttribute(SPString("E"), SPString("n"))), "x");
    // A missing element gives an empty string, the same answer as an attribute with an empty value
    // would give.
    EXPECT_EQ(std::wstring(document.GetAttribute(L"Z", L"id")), L"");

    // The name is searched in the whole element text, so it is also found inside a longer name.
    EXPECT_EQ(Plain(SPXMLObject::GetAttributeValues(L"<D xid=\"9\" id=\"1\"/>", L"D", L"id")),
              std::vector<std::wstring>{L"9"});
    // A name with no quoted value of its own ends at the tag's end.
    EXPECT_EQ(Plain(SPXMLObject::GetAttributeTexts(L"<D flag>x=\"1\"</D>", L"D", L"flag")),
              std::vector<std::wstring>{L"flag"});

    SPXMLObject numbers;
    numbers.SetXML(std::string("<N i=\"0042\" f=\"2.5\" bad=\"x\"/>"));
    // The digits are read as decimal in spite of the leading zeros: "0042" is 42, where an octal
    // reading would give 34. A missing attribute and one that is not a number both give 0, so a
    // caller cannot tell them from a real zero.
    EXPECT_EQ(numbers.GetAttributeInt(L"N", L"i"), 42);
    EXPECT_EQ(numbers.GetAttributeInt(SPString("N"), SPString("missing")), 0);
    EXPECT_EQ(numbers.GetAttributeInt(L"N", L"bad"), 0);
    EXPECT_FLOAT_EQ(numbers.GetAttributeFloat(L"N", L"f"), 2.5f);
    EXPECT_FLOAT_EQ(numbers.GetAttributeFloat(SPString("N"), SPString("missing")), 0.0f);
}

TEST(SPXMLObjectAttributes, WhereMatchesTheKeyValueIgnoringCase) {
    SPXMLObject document;
    document.SetXML(SPUString(
        L"<R><Dev id=\"abc\" ver=\"1\"/><Dev id=\"x\" ver=\"2\"/><Dev id=\"ABC\"/><Dev id=\"Abc\" ver=\"4\"/></R>"));
    // The id matches "abc", "ABC" and "Abc", but the element with "ABC" has no ver and is left
    // out, which gives 1 and 4. The single-value form below returns the first of these.
    EXPECT_EQ(Plain(document.GetAttributeValuesWhere(L"Dev", L"ver", L"id", L"ABC")),
              (std::vector<std::wstring>{L"1", L"4"}));
    EXPECT_EQ(std::wstring(document.GetAttributeWhere(L"Dev", L"ver", L"id", L"aBc")), L"1");
    EXPECT_EQ(std::string(document.GetAttributeWhere(SPString("Dev"), SPString("ver"), SPString("id"),
                                                     SPString("X"))),
              "2");
    EXPECT_EQ(std::wstring(document.GetAttributeWhere(L"Dev", L"ver", L"id", L"none")), L"");
}

TEST(SPXMLObjectText, CdataAndAppendedContent) {
    // With a CDATA section the blanks around it and inside it are both trimmed. The next check
    // shows that text without such a section comes back untouched, blanks included.
    EXPECT_EQ(std::wstring(SPXMLObject::GetCDATA(L"<R><S> <![CDATA[  x<y ]]> </S></R>", L"S")), L"x<y");
    EXPECT_EQ(std::wstring(SPXMLObject::GetCDATA(L"<R><S> plain </S></R>", L"S")), L" plain ");
    // The result holds only the matching elements, joined together; R and B are gone. A
    // self-closing element is opened up to take the content, so <A k="v"/> becomes <A k="v">+</A>.
    EXPECT_EQ(std::wstring(SPXMLObject::AppendToElements(L"<R><A>1</A><B/><A k=\"v\"/></R>", L"A", L"+")),
              L"<A>1+</A><A k=\"v\">+</A>");
}

TEST(SPXMLObjectText, EntitiesAndAttributeTexts) {
    struct Case {
        std::wstring text;
        std::wstring escaped;
    };
    // An ampersand that already starts one of the predefined entities is kept, so escaping twice
    // does no harm. In "&foo;" the name is unknown, and its ampersand is escaped.
    const Case escapes[] = {
        {L"a&amp;b<c", L"a&amp;b&lt;c"},
        {L"\"'&>", L"&quot;&apos;&amp;&gt;"},
        {L"&lt;&foo;&", L"&lt;&amp;foo;&amp;"},
    };
    for (const Case& c : escapes) EXPECT_EQ(std::wstring(SPXMLObject::EscapeXML(c.text)), c.escaped) << SPNarrow(c.text);
    // Here the field named escaped holds the unescaped result. "&amp;" is resolved repeatedly and
    // before the others: "&amp;amp;amp;" shrinks to "&", and "&amp;quot;" first becomes "&quot;"
    // and then a quotation mark.
    const Case unescapes[] = {
        {L"&amp;quot;", L"\""},
        {L"&amp;lt;", L"<"},
        {L"&amp;amp;amp;", L"&"},
        {L"&lt;&gt;&apos;&quot;", L"<>'\""},
        {L"&unknown;", L"&unknown;"},
    };
    for (const Case& c : unescapes) {
        EXPECT_EQ(std::wstring(SPXMLObject::UnescapeXML(c.text)), c.escaped) << SPNarrow(c.text);
    }

    struct AttributeCase {
        const char* name;
        SPXMLAttribute attribute;
        std::wstring text;
    };
    SPXMLAttribute set("s");
    set.SetValue(L"&lt;tag&gt;");
    // Numbers are written in hexadecimal unless kSPDecimal is given, padded to four digits: 26 is
    // 1A in hexadecimal, so "001A", against "0026". An attribute without a value yields no text at
    // all; the others carry a blank on both sides.
    const AttributeCase attributes[] = {
        {"escaped on the way out", SPXMLAttribute("n", "a<b"), L" n=\"a&lt;b\" "},
        {"unescaped on the way in", SPXMLAttribute("n", "a&amp;b"), L" n=\"a&amp;b\" "},
        {"empty value", SPXMLAttribute("n", ""), L""},
        {"name only", SPXMLAttribute("n"), L""},
        {"hexadecimal number", SPXMLAttribute("n", 26), L" n=\"001A\" "},
        {"decimal number", SPXMLAttribute("n", 26, kSPDecimal), L" n=\"0026\" "},
        {"value set later", set, L" s=\"&lt;tag&gt;\" "},
    };
    for (const AttributeCase& c : attributes) EXPECT_EQ(std::wstring(c.attribute.GetText()), c.text) << c.name;
    EXPECT_EQ(std::wstring(set.GetValue()), L"<tag>");

    // The attribute m has no value and disappears. The blank before '>' is the one that ends the
    // text of n.
    EXPECT_EQ(std::wstring(SPXMLObject::MakeElement(L"E", {SPXMLAttribute("n", 1), SPXMLAttribute("m")}, L"c")),
              L"<E n=\"0001\" >c</E>");
}

TEST(SPXMLObjectFile, LoadReplacesTheTextOrLeavesItOnError) {
    ScratchDir dir;
    // The file is UTF-16 with a byte order mark, so the load has to decode it before the search
    // below can find anything.
    write_file(dir / "package.xml", zpkg_test::utf16le_with_bom("<P><ActivationRules/></P>"));
    SPXMLObject document;
    document.SetXML(SPUString(L"<old/>"));
    try {
        document.LoadFromFile(SPString(dir / "missing.xml"));
        ADD_FAILURE() << "a missing file loaded";
    } catch (const SPException& error) {
        EXPECT_EQ(error.GetCode(), kSPErrorFileNotFound);
    }
    // The failed load must not have cleared or replaced the earlier text.
    EXPECT_EQ(std::wstring(document.GetXML()), L"<old/>");
    document.LoadFromFile(SPString(dir / "package.xml"));
    EXPECT_EQ(Plain(document.GetElementList(L"ActivationRules")), std::vector<std::wstring>{L"<ActivationRules/>"});

    const SPXMLObject copy(document);
    EXPECT_EQ(std::wstring(copy.GetXML()), L"<P><ActivationRules/></P>");
}

TEST(SPXMLObjectFilter, KeepsAcceptedNodesAndTheSystemElements) {
    const std::wstring text =
        L"<?xml version=\"1.0\" encoding=\"utf-16\"?>\r\n"
        L"<Pkg><Dev type=\"NVMe\" id=\"1\"/><Dev type=\"sas\" id=\"2\"/><Dev type=\"nvme\" n=\"\u0141\"><X/></Dev>"
        L"<Dev id=\"4\"/><Other><OperatingSystem os=\"LIN\"/></Other><System id=\"5\"/></Pkg>";
    // The output is written anew, not cut from the input: the encoding is gone from the
    // declaration, the line break is a plain "\n", and U+0141 appears as "&#x141;".
    const std::wstring head = L"<?xml version=\"1.0\"?>\n<Pkg>";
    const std::wstring dev1 = L"<Dev type=\"NVMe\" id=\"1\"/>";
    const std::wstring dev2 = L"<Dev type=\"sas\" id=\"2\"/>";
    const std::wstring dev3 = L"<Dev type=\"nvme\" n=\"&#x141;\"><X/></Dev>";
    // OperatingSystem and System are kept whatever the filter accepts. OperatingSystem moves up
    // directly under Pkg, because the Other element around it is dropped.
    const std::wstring tail = L"<OperatingSystem os=\"LIN\"/><System id=\"5\"/></Pkg>\n";
    struct Case {
        const char* accepted;
        const char* xpath;
        std::wstring expected;
    };
    // Types compare without regard to case, and a Dev without a type is dropped in each case. An
    // XPath that finds nothing and one that is malformed end alike, with the system elements
    // alone.
    const Case cases[] = {
        {"nvme", "//Dev", head + dev1 + dev3 + tail},
        {"SAS,nvme", "//Dev", head + dev1 + dev2 + dev3 + tail},
        {"x,y;NVMe", "//Dev", head + dev1 + dev3 + tail},
        // The first value ends only at a comma.
        {"x;nvme", "//Dev", head + tail},
        {"nvme", "//Missing", head + tail},
        {"nvme", "//[broken", head + tail},
    };
    // One document serves all cases, which also proves that filtering leaves the stored text
    // alone: the first case drops the "sas" element and the second expects it back.
    SPXMLObject document;
    document.SetXML(SPUString(text));
    for (const Case& c : cases) {
        EXPECT_EQ(std::wstring(document.FilterDocument(c.accepted, c.xpath, "type")), c.expected)
            << c.accepted << " " << c.xpath;
    }

    SPXMLObject broken;
    broken.SetXML(SPUString(L"<Pkg><Dev></Pkg>"));
    EXPECT_EQ(std::wstring(broken.FilterDocument("nvme", "//Dev", "type")), L"");
}

TEST(SPXMLObjectFilter, NeverLoadsExternalEntities) {
    ScratchDir dir;
    write_file(dir / "secret.txt", "SECRET-CONTENT");
    SPXMLObject document;
    // The document type declares the entity x as the content of the scratch file, and the Dev
    // element then refers to it.
    document.SetXML("<!DOCTYPE Pkg [<!ENTITY x SYSTEM \"file://" + dir / "secret.txt" +
                    "\">]><Pkg><Dev type=\"nvme\">&x;</Dev></Pkg>");
    const SPUString filtered = document.FilterDocument("nvme", "//Dev", "type");
    // Shows that the document was parsed and the node accepted. Without this, an empty result
    // would pass the next check too.
    EXPECT_NE(filtered.find(L"<Dev type=\"nvme\">"), std::wstring::npos) << filtered;
    EXPECT_EQ(filtered.find(L"SECRET"), std::wstring::npos) << filtered;
}

}  // namespace
