/*
 * Tests the pull reader by turning its events into lines of text and comparing whole lists, so
 * that a missing, extra or misplaced event shows. The trace helper drives a reader until it
 * reports the end or an error. The attribute-handler test uses a reader directly, and the number
 * and flag tests need none. Two tests use a scratch folder, one for an entity's target and one for
 * captured error output.
 */
#include "yrsa_common_utility/xml_reader.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace parcelon;

namespace {

// Every event as one line: "S <path> <open element> {attrs}", "E <name> <path> <open element>", "T <text>",
// "C <cdata>", "END", "ERR".
std::vector<std::string> trace(std::string_view xml, std::string* error = nullptr) {
    XmlReader reader(xml);
    std::vector<std::string> lines;
    for (;;) {
        switch (reader.next()) {
        case XmlEvent::StartElement: {
            std::string line = "S " + reader.path() + " " + std::string(reader.open_element());
            for (const auto& a : reader.attributes()) line += " " + a.name + "=" + a.value;
            lines.push_back(line);
            break;
        }
        case XmlEvent::EndElement:
            // By now the path has dropped the closed element: once B ends inside /R/A, the path
            // reads /R/A, and only the name still tells what ended.
            lines.push_back("E " + reader.name() + " " + reader.path() + " " + std::string(reader.open_element()));
            break;
        case XmlEvent::Text:
            lines.push_back("T " + reader.text());
            break;
        case XmlEvent::CData:
            lines.push_back("C " + reader.text());
            break;
        case XmlEvent::EndOfDocument:
            lines.push_back("END");
            // The final event is sticky: asking again must return it rather than start over or run
            // on.
            EXPECT_EQ(reader.next(), XmlEvent::EndOfDocument);
            return lines;
        case XmlEvent::Error:
            lines.push_back("ERR");
            if (error) *error = reader.error();
            EXPECT_FALSE(reader.error().empty());
            EXPECT_EQ(reader.next(), XmlEvent::Error);
            return lines;
        }
    }
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(XmlReader, PathsFollowNestingAndEmptyElementsGetTheirEnd) {
    // A self-closed tag yields the same start and end pair as a written-out empty element. At the
    // root's end the path and the open element are both empty, which leaves two blanks after "E
    // R".
    EXPECT_EQ(trace("<?xml version=\"1.0\"?><R><A x=\"1\"><B/></A><A></A></R>"),
              (Lines{"S /R R", "S /R/A A x=1", "S /R/A/B B", "E B /R/A A", "E A /R R", "S /R/A A", "E A /R R", "E R  ",
                     "END"}));
}

TEST(XmlReader, LocalNamesOnlyForElementsAndAttributes) {
    // The declaration of prefix p arrives as an attribute named p, ahead of k, because the reader
    // lists namespace declarations before the ordinary attributes.
    EXPECT_EQ(trace("<p:R xmlns:p=\"urn:x\" p:k=\"v\"><p:A/></p:R>"),
              (Lines{"S /R R p=urn:x k=v", "S /R/A A", "E A /R R", "E R  ", "END"}));
}

TEST(XmlReader, TextCDataCommentsAndWhiteSpace) {
    struct Case {
        const char* name;
        const char* xml;
        Lines expected;
    };
    // Character data is gathered into a run until other markup or the other kind of data arrives.
    // A text run of nothing but white space is dropped, while one with other characters keeps its
    // blanks; CDATA sections that touch fall into one run.
    const Case cases[] = {
        {"white space between elements is not delivered", "<R>\n  <A/>\n  \t</R>",
         {"S /R R", "S /R/A A", "E A /R R", "E R  ", "END"}},
        {"text keeps its blanks, references are resolved", "<R>  a &amp; b&#x41;&lt;  </R>",
         {"S /R R", "T   a & bA<  ", "E R  ", "END"}},
        {"CDATA is its own event and keeps markup", "<R><![CDATA[x <b>&amp;</b>]]></R>",
         {"S /R R", "C x <b>&amp;</b>", "E R  ", "END"}},
        {"comments and processing instructions are skipped", "<!-- c --><R><!-- in --><?pi x?>t</R>",
         {"S /R R", "T t", "E R  ", "END"}},
        {"attribute references are resolved", "<R a=\"&quot;1&quot; &amp; &#233;\"/>",
         {"S /R R a=\"1\" & \xC3\xA9", "E R  ", "END"}},
        {"CDATA sections that touch are joined", "<R><![CDATA[first]]><![CDATA[second]]></R>",
         {"S /R R", "C firstsecond", "E R  ", "END"}},
        {"a comment keeps CDATA sections apart", "<R><![CDATA[first]]><!-- x --><![CDATA[second]]></R>",
         {"S /R R", "C first", "C second", "E R  ", "END"}},
        {"text and CDATA are separate events", "<R>a<![CDATA[b]]>c</R>", {"S /R R", "T a", "C b", "T c", "E R  ", "END"}},
    };
    for (const auto& c : cases) EXPECT_EQ(trace(c.xml), c.expected) << c.name;
}

TEST(XmlReader, DeclaredUtf16IsReadAsTheUtf8ItHasBeenDecodedTo) {
    EXPECT_EQ(trace("<?xml version=\"1.0\" encoding=\"utf-16\"?><R n=\"\xC3\xA9\"/>"),
              (Lines{"S /R R n=\xC3\xA9", "E R  ", "END"}));
}

TEST(XmlReader, MalformedInputEndsTheReadingWithAnErrorRightAtTheFault) {
    struct Case {
        const char* name;
        std::string xml;
        Lines before;  // everything that lies before the fault, delivered before the error
    };
    // A text run still being gathered when the fault is met is delivered, but an unfinished tag or
    // CDATA section is not. In the mismatched case, A gets no end event either, since its own end
    // tag never came.
    const Case cases[] = {
        {"mismatched end tag", "<R><A x=\"1\"></B></R>", {"S /R R", "S /R/A A x=1"}},
        {"end of input inside the root", "<R><A>text", {"S /R R", "S /R/A A", "T text"}},
        {"empty text", "", {}},
        {"not XML", "hello", {}},
        {"invalid UTF-8", "<R>\xFF\xFE</R>", {"S /R R"}},
        // The text is UTF-8: bytes that look like UTF-16 are not taken for it.
        {"UTF-16 with its mark", std::string("\xFF\xFE<\0R\0/\0>\0", 10), {}},
        {"UTF-16 without a mark", std::string("<\0R\0/\0>\0", 8), {}},
        {"second root", "<R/><S/>", {"S /R R", "E R  "}},
        {"unquoted attribute", "<R><A x=1/></R>", {"S /R R"}},
        {"text and CDATA before a broken tag", "<R>before<![CDATA[kept]]><A x=1/></R>", {"S /R R", "T before", "C kept"}},
        {"unfinished CDATA section", "<R><A/><![CDATA[cut", {"S /R R", "S /R/A A", "E A /R R"}},
        {"text before a broken end tag", "<R><M>Failed</M</R>", {"S /R R", "S /R/M M", "T Failed"}},
    };
    for (const auto& c : cases) {
        std::string error;
        Lines expected = c.before;
        expected.push_back("ERR");
        EXPECT_EQ(trace(c.xml, &error), expected) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

TEST(XmlReader, EverythingBeforeAFaultIsDeliveredAtAnySize) {
    // The parser must not read ahead of what it delivers: the last element before the fault arrives, however many
    // came before it.
    for (int count : {1, 100, 10000}) {
        SCOPED_TRACE(count);
        std::string xml = "<R>";
        for (int i = 0; i < count; ++i) xml += "<Pad n=\"" + std::to_string(i) + "\">" + std::to_string(i) + "</Pad>";
        // Giving one attribute twice is a fatal error, so this element never becomes an event.
        xml += "<Broken a=\"1\" a=\"2\"/></R>";
        std::string error;
        Lines lines = trace(xml, &error);
        // One start for R, then a start, a text and an end for each Pad, and the final ERR: with
        // 100 Pads that is 302 lines.
        ASSERT_EQ(lines.size(), 2u + 3u * count);
        EXPECT_EQ(lines[0], "S /R R");
        const std::string last = std::to_string(count - 1);
        EXPECT_EQ(lines[lines.size() - 4], "S /R/Pad Pad n=" + last);
        EXPECT_EQ(lines[lines.size() - 3], "T " + last);
        EXPECT_EQ(lines[lines.size() - 2], "E Pad /R R");
        EXPECT_EQ(lines.back(), "ERR");
        EXPECT_NE(error.find("redefined"), std::string::npos) << error;
    }
}

TEST(XmlReader, ExternalEntitiesAreNeverFetched) {
    zpkg_test::ScratchDir scratch;
    zpkg_test::write_file(scratch / "secret", "SECRET");
    // The entity points at a file that exists, so fetching it would put SECRET into the trace;
    // with a missing file the test would prove nothing.
    std::string xml = "<!DOCTYPE R [<!ENTITY e SYSTEM \"file://" + (scratch / "secret") +
                      "\">]><R a=\"x\">&e;</R>";
    std::string all;
    for (const auto& line : trace(xml)) all += line + "\n";
    EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
}

TEST(XmlReader, ReaderErrorsNeverReachStandardError) {
    // libxml2 prints to stderr by default; the readers must keep a malformed document's complaints in the log.
    int saved = ::dup(2);
    zpkg_test::ScratchDir scratch;
    std::string path = scratch / "stderr";
    // The capture works on descriptor 2 itself, so that what the library writes there lands in the
    // file, whichever stream it goes through.
    FILE* sink = std::fopen(path.c_str(), "w");
    ASSERT_NE(sink, nullptr);
    ::dup2(fileno(sink), 2);
    trace("<R><A></B>");
    trace("<!DOCTYPE R [<!ENTITY e SYSTEM \"http://127.0.0.1:9/x\">]><R>&e;</R>");
    // Flushing must come before the descriptor is restored, or buffered text would go to the real
    // standard error and the test would miss it.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(sink);
    EXPECT_EQ(zpkg_test::read_file(path), "");
}

TEST(XmlReader, ReadAttributesPassesEachAttributeToTheHandler) {
    XmlReader reader("<R a=\"1\" b=\"2\" c=\"3\"/>");
    ASSERT_EQ(reader.next(), XmlEvent::StartElement);
    std::vector<std::string> taken;
    // The handler turns b down by returning false; c still arrives, so a refusal does not end the
    // walk.
    read_attributes(reader.attributes(), [&](std::string_view name, const std::string& value) {
        if (name == "b") return false;
        taken.push_back(std::string(name) + value);
        return true;
    });
    EXPECT_EQ(taken, (std::vector<std::string>{"a1", "c3"}));
}

TEST(XmlValues, StrictNumbersAndFlags) {
    EXPECT_EQ(parse_strict_u64("42"), 42u);
    EXPECT_EQ(parse_strict_u64("+42"), 42u);
    EXPECT_EQ(parse_strict_u64("18446744073709551615"), UINT64_MAX);
    // One leading plus is dropped and the rest must be decimal digits to the very end, so "++1"
    // and "1 " fail. The last value is 2 to the power of 64, one more than fits.
    for (const char* bad : {"", "+", "-1", "++1", " 1", "1 ", "0x10", "abc", "18446744073709551616"})
        EXPECT_EQ(parse_strict_u64(bad), std::nullopt) << bad;
    EXPECT_EQ(parse_strict_u32("4294967295"), UINT32_MAX);
    EXPECT_EQ(parse_strict_u32("4294967296"), std::nullopt);

    EXPECT_EQ(parse_strict_flag("true"), true);
    EXPECT_EQ(parse_strict_flag("false"), false);
    for (const char* bad : {"TRUE", "1", "yes", " true", ""}) EXPECT_EQ(parse_strict_flag(bad), std::nullopt) << bad;
    EXPECT_TRUE(parse_lenient_flag("true"));
    // The lenient form answers plain yes or no, so text the strict form refuses, such as "1",
    // reads as false.
    for (const char* other : {"TRUE", "1", "True", ""}) EXPECT_FALSE(parse_lenient_flag(other)) << other;
}
