/*
 * Looks up, changes and builds XML held as wide text, and filters whole documents by attribute
 * values. Lookups by tag and attribute are plain text searches: FindOpenTag and ExtractElement cut
 * out elements, GetElementList collects them, and GetAttributeTexts and GetAttributeValues narrow
 * them to attributes for the typed getters. Those getters read m_text, so SetXML or LoadFromFile
 * has to run first; functions that take a text work on that alone. Found values come back still
 * escaped, while SPXMLAttribute holds its value plain. FilterDocument alone parses the text,
 * through libxml2.
 */
#include "activationrule/sp_xml_object.h"

#include "activationrule/sp_module_file.h"
#include "activationrule/sp_split.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <set>

namespace {

constexpr size_t npos = std::wstring::npos;

std::wstring ClosingTag(const std::wstring& tag) { return L"</" + tag + L">"; }

bool IsSelfClosing(const std::wstring& openTag) {
    return openTag.size() >= 2 && openTag[openTag.size() - 2] == L'/';
}

// The opening tag of the first element named `tag` at or behind `from`, from its "<" through its ">", or an empty
// text. "<Rule" also matches the start of "<RuleSet ...>"; such candidates are passed over by comparing the whole
// name.
std::wstring FindOpenTag(const std::wstring& text, const std::wstring& tag, size_t from) {
    const std::wstring pattern = L"<" + tag;
    size_t at = text.find(pattern, from);
    while (at != npos) {
        const size_t end = text.find(L'>', at);
        if (end == npos) return std::wstring();  // cut off before its ">": no tag
        // The tag ends at the first ">", so attribute values have to carry that character as
        // "&gt;", the way EscapeXML writes it.
        std::wstring candidate = text.substr(at, end - at + 1);
        if (SPXMLObject::GetTagName(candidate) == tag) return candidate;
        at = text.find(pattern, end + 1);
    }
    return std::wstring();
}

// Cuts out the first matching element, with its tags or just what lies between them; empty when
// there is none or its closing tag is absent. The first closing tag of that name ends the element:
// nesting is not counted here as it is in FindMatchingClose.
std::wstring ExtractElement(const std::wstring& text, const std::wstring& tag, size_t from, bool withTags) {
    const std::wstring openTag = FindOpenTag(text, tag, from);
    if (openTag.empty()) return std::wstring();
    if (IsSelfClosing(openTag)) return withTags ? openTag : std::wstring();
    const std::wstring closeTag = ClosingTag(tag);
    const size_t openAt = text.find(openTag, from);
    const size_t closeAt = text.find(closeTag, openAt);
    if (closeAt == npos) return std::wstring();
    if (withTags) return text.substr(openAt, closeAt + closeTag.size() - openAt);
    const size_t innerAt = openAt + openTag.size();
    if (closeAt < innerAt) return std::wstring();  // the closing text sat inside the opening tag
    return text.substr(innerAt, closeAt - innerAt);
}

// Where the search for the next element starts, behind the one found from `from`; npos when there is none.
size_t NextElementPosition(const std::wstring& text, const std::wstring& tag, size_t from) {
    const std::wstring openTag = FindOpenTag(text, tag, from);
    if (openTag.empty()) return npos;
    if (IsSelfClosing(openTag)) {
        const size_t at = text.find(openTag, from);
        return at == npos ? npos : at + openTag.size();
    }
    const std::wstring closeTag = ClosingTag(tag);
    const size_t closeAt = text.find(closeTag, from);
    return closeAt == npos ? npos : closeAt + closeTag.size();
}

// Position of the ">" that ends the element whose tag is the first one read at or behind `from`, counting nested
// elements of any name; npos when it does not end. Comments, declarations and processing instructions are not
// tags here, and a self-closing tag is a whole element that neither opens nor closes anything.
size_t FindMatchingClose(const std::wstring& text, size_t from) {
    std::wstring name;
    bool haveName = false;
    long depth = 0;
    for (size_t at = text.find(L'<', from); at != npos; at = text.find(L'<', at + 1)) {
        if (at + 1 < text.size() && (text[at + 1] == L'!' || text[at + 1] == L'?')) continue;
        const size_t end = text.find(L'>', at);
        if (end == npos) return npos;
        const bool closing = at + 1 < text.size() && text[at + 1] == L'/';
        const size_t nameAt = closing ? at + 2 : at + 1;
        const size_t nameEnd = std::min(text.find_first_of(L" />", nameAt), end);
        const std::wstring tagName = text.substr(nameAt, nameEnd - nameAt);
        const bool selfClosing = !closing && text[end - 1] == L'/';
        if (!haveName) {
            // A lone closing tag counts as a whole item; GetChildElementList meets the root's own
            // closing tag this way after the last child.
            if (closing || selfClosing) return end;
            name = tagName;
            haveName = true;
        } else if (closing) {
            // Only a closing tag at depth 0 can end the element. In "<a><b></b></a>" the opening b
            // raises the depth to 1, its closing tag lowers it to 0, and "</a>" then matches.
            if (depth == 0 && tagName == name) return end;
            --depth;
        } else if (!selfClosing) {
            ++depth;
        }
        at = end;
    }
    return npos;
}

// Continues behind the inserted text, so a replacement is never searched itself. The find text
// must not be empty, or the loop would not end.
std::wstring Replaced(std::wstring text, const std::wstring& find, const std::wstring& replacement) {
    for (size_t at = text.find(find); at != npos; at = text.find(find, at + replacement.size())) {
        text.replace(at, find.size(), replacement);
    }
    return text;
}

// Replaces `entity` by `character` until none is left. A replacement can only form a new entity starting at its
// own position (the character is never "&" inside an entity), so the search resumes there instead of at the start.
void UnescapeEntity(std::wstring& text, const std::wstring& entity, wchar_t character) {
    for (size_t at = text.find(entity); at != npos; at = text.find(entity, at)) {
        text.replace(at, entity.size(), 1, character);
    }
}

std::string LowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct XPathContextFree {
    void operator()(xmlXPathContext* context) const { xmlXPathFreeContext(context); }
};
struct XPathObjectFree {
    void operator()(xmlXPathObject* object) const { xmlXPathFreeObject(object); }
};
struct XmlCharFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;
using XPathContextPtr = std::unique_ptr<xmlXPathContext, XPathContextFree>;
using XPathObjectPtr = std::unique_ptr<xmlXPathObject, XPathObjectFree>;
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharFree>;

// A bad expression is the caller's business, not something for standard error.
void IgnoreXPathError(void*, xmlError*) {}

// Element nodes the expression selects; none when it does not evaluate to a node set.
std::vector<xmlNode*> SelectElements(xmlXPathContext* context, const std::string& expression) {
    std::vector<xmlNode*> nodes;
    XPathObjectPtr result(xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression.c_str()), context));
    if (!result || result->type != XPATH_NODESET || !result->nodesetval) return nodes;
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
        xmlNode* node = result->nodesetval->nodeTab[i];
        // An expression can also select attributes, text or namespace nodes, which are left out
        // here. The pointers stay valid after the result is freed because the nodes belong to the
        // document.
        if (node && node->type == XML_ELEMENT_NODE) nodes.push_back(node);
    }
    return nodes;
}

// Accepted values: the first is ended by ",", the others by "," or ";" (the order in which the callers' lists
// were written).
std::set<std::string> AcceptedTokens(const char* accepted) {
    std::set<std::string> tokens;
    if (!accepted) return tokens;
    const std::string_view text(accepted);
    size_t start = text.find_first_not_of(',');
    if (start == text.npos) return tokens;
    size_t end = text.find(',', start);
    if (end == text.npos) end = text.size();
    // "A;B,C" gives "a;b" and "c", since ";" does not end the first value; "A,B;C" gives "a", "b"
    // and "c". Lower case here matches the lower-cased attribute values in FilterDocument.
    tokens.insert(LowerAscii(std::string(text.substr(start, end - start))));
    SPStringList rest;
    SplitText(std::string(text.substr(end)).c_str(), ",;", rest);
    for (const SPString& token : rest) tokens.insert(LowerAscii(token));
    return tokens;
}

}  // namespace

// ---- SPXMLAttribute ----

SPXMLAttribute::SPXMLAttribute(const SPString& name) : m_name(name) {}
SPXMLAttribute::SPXMLAttribute(const SPString& name, int32_t value) : m_name(name), m_value(value) {}
// Stores the number as decimal text with at least four digits: 255 becomes "0255", which
// GetAttributeInt reads back as 255. The overload above writes "00FF" instead.
SPXMLAttribute::SPXMLAttribute(const SPString& name, int32_t value, SPDecimal)
    : m_name(name), m_value(value, kSPDecimal) {}
// The value arrives escaped and is kept plain; GetText escapes it again on output.
SPXMLAttribute::SPXMLAttribute(const SPString& name, const char* escapedValue)
    : m_name(name), m_value(SPXMLObject::UnescapeXML(SPUString(escapedValue))) {}
SPXMLAttribute::~SPXMLAttribute() = default;

void SPXMLAttribute::SetValue(const SPUString& escapedValue) { m_value = SPXMLObject::UnescapeXML(escapedValue); }

SPUString SPXMLAttribute::GetText() const {
    // An attribute with an empty value is left out altogether. The spaces at both ends of the text
    // keep it apart from the element name and the next attribute.
    if (m_name.empty() || m_value.empty()) return SPUString();
    return SPUString(L" " + m_name.ToWide() + L"=\"" + SPXMLObject::EscapeXML(m_value) + L"\" ");
}

// ---- SPXMLObject ----

SPXMLObject::~SPXMLObject() = default;

void SPXMLObject::SetXML(const std::string& utf8Text) { m_text = SPUString(utf8Text); }

void SPXMLObject::LoadFromFile(const SPString& name) {
    const SPModuleFile file(name);
    m_text = file.GetText();
}

// Reads the name from the first "<" up to a space, "/" or ">", passing over names that begin with
// "?": "<?xml version="1.0"?><Rule id="1">" gives "Rule". A closing tag gives an empty name
// because its "/" comes first.
SPUString SPXMLObject::GetTagName(const SPUString& text) {
    for (size_t at = text.find(L'<'); at != npos; at = text.find(L'<', at + 1)) {
        const size_t end = text.find_first_of(L" />", at + 1);
        const SPUString name = SPUString(text.substr(at + 1, end == npos ? npos : end - at - 1)).Trim();
        if (name.empty() || name[0] != L'?') return name;
    }
    return SPUString();
}

SPUString SPXMLObject::GetElement(const SPUString& text, const SPUString& tag) {
    return SPUString(ExtractElement(text, tag, 0, false));
}

SPUString SPXMLObject::GetElementXML(const SPUString& text, const SPUString& tag) {
    return SPUString(ExtractElement(text, tag, 0, true));
}

// Collects the elements in document order with their tags. "<a>1</a><b/><a/>" and tag "a" give
// "<a>1</a>" and "<a/>": the search resumes at position 8, behind the first closing tag, and
// passes over "<b/>".
SPUStringList SPXMLObject::GetElementList(const SPUString& text, const SPUString& tag) {
    SPUStringList list;
    size_t from = 0;
    for (std::wstring element = ExtractElement(text, tag, from, true); !element.empty();
         element = ExtractElement(text, tag, from, true)) {
        list.emplace_back(std::move(element));
        from = NextElementPosition(text, tag, from);
        if (from == npos) break;
    }
    return list;
}

// Collects direct children of the root only. Each round takes one child with its whole subtree, so
// deeper elements are not compared: "<r><a><b/></a><b/></r>" and tag "b" give just the second
// "<b/>".
SPUStringList SPXMLObject::GetChildElementList(const SPUString& text, const SPUString& tag) {
    SPUStringList list;
    size_t rootAt = text.find(L'<');
    while (rootAt != npos && rootAt + 1 < text.size() && text[rootAt + 1] == L'?') {
        rootAt = text.find(L'<', rootAt + 1);
    }
    if (rootAt == npos) return list;
    const size_t rootEnd = text.find(L'>', rootAt);
    if (rootEnd == npos) return list;
    for (size_t at = rootEnd + 1;;) {
        const size_t end = FindMatchingClose(text, at);
        if (end == npos) break;
        SPUString child(text.substr(at, end - at + 1));
        // The last piece is the root's closing tag, whose name reads as empty and so matches no
        // real tag.
        if (GetTagName(child) == tag) list.push_back(std::move(child));
        at = end + 1;
    }
    return list;
}

SPUStringList SPXMLObject::GetAttributeTexts(const SPUString& text, const SPUString& tag,
                                             const SPUString& attribute) {
    // Takes at most one text per element, from the attribute name through its closing quote.
    // Elements without the attribute add nothing, so positions here do not line up with those of
    // GetElementList.
    SPUStringList texts;
    for (const SPUString& element : GetElementList(text, tag)) {
        const size_t at = element.find(attribute);
        if (at == npos) continue;
        const size_t openQuote = element.find(L'"', at);
        const size_t closeQuote = openQuote == npos ? npos : element.find(L'"', openQuote + 1);
        size_t end;
        if (closeQuote == npos) {
            end = element.size();
        } else {
            // A ">" before the closing quote means the name stood without a quoted value of its own.
            const size_t tagEnd = element.find(L'>', at);
            end = (tagEnd != npos && tagEnd < closeQuote + 1) ? element.find_first_of(L"/>", at) : closeQuote + 1;
        }
        if (end > at) texts.emplace_back(element.substr(at, end - at));
    }
    return texts;
}

SPUStringList SPXMLObject::GetAttributeValues(const SPUString& text, const SPUString& tag,
                                              const SPUString& attribute) {
    SPUStringList values;
    for (const SPUString& attributeText : GetAttributeTexts(text, tag, attribute)) {
        const size_t equals = attributeText.find(L'=');
        if (equals == npos) continue;
        const size_t quote = attributeText.find(L'"', equals);
        if (quote == npos) continue;
        const size_t start = quote + 1;
        // Drops the closing quote: in id="7" the value starts at 4 and ends before 5. For an empty
        // value, id="", start equals end and nothing is listed, so callers see it as missing.
        const size_t end = attributeText.size() - 1;
        if (end > start) values.emplace_back(attributeText.substr(start, end - start));
    }
    return values;
}

SPUString SPXMLObject::GetAttribute(const SPUString& tag, const SPUString& attribute) const {
    // Elements without the value were skipped, so this is the value of the first element that has
    // one, not necessarily of the first element with that tag.
    SPUStringList values = GetAttributeValues(m_text, tag, attribute);
    return values.empty() ? SPUString() : values.front();
}

SPString SPXMLObject::GetAttribute(const SPString& tag, const SPString& attribute) const {
    return GetAttribute(tag.ToWide(), attribute.ToWide()).ToNarrow();
}

int32_t SPXMLObject::GetAttributeInt(const SPUString& tag, const SPUString& attribute) const {
    return GetAttributeInt(tag.ToNarrow(), attribute.ToNarrow());
}

int32_t SPXMLObject::GetAttributeInt(const SPString& tag, const SPString& attribute) const {
    const SPString value = GetAttribute(tag, attribute);
    // A missing attribute gives 0, the same as a value of "0". Base 10 reads leading zeros as
    // plain digits, so "0012" is 12; a hexadecimal text such as "00FF" gives 0.
    return value.empty() ? 0 : static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10));
}

float SPXMLObject::GetAttributeFloat(const SPUString& tag, const SPUString& attribute) const {
    return GetAttributeFloat(tag.ToNarrow(), attribute.ToNarrow());
}

float SPXMLObject::GetAttributeFloat(const SPString& tag, const SPString& attribute) const {
    const SPString value = GetAttribute(tag, attribute);
    // strtod takes the decimal point of the current C locale. A missing attribute gives 0, as does
    // a text that holds no number.
    return value.empty() ? 0.0f : static_cast<float>(std::strtod(value.c_str(), nullptr));
}

SPUStringList SPXMLObject::GetAttributeValuesWhere(const SPUString& tag, const SPUString& wanted,
                                                   const SPUString& key, const SPUString& keyValue) const {
    SPUStringList found;
    // Searching each element on its own keeps the key and the wanted value together; separate
    // searches of m_text could pair values of different elements.
    for (const SPUString& element : GetElementList(m_text, tag)) {
        for (const SPUString& value : GetAttributeValues(element, tag, key)) {
            // The value is compared as it is written in the document, so keyValue has to be
            // escaped the same way; the case of A-Z is ignored.
            if (value.Compare(keyValue, kSPCompareNoCase) != 0) continue;
            SPUStringList wantedValues = GetAttributeValues(element, tag, wanted);
            if (!wantedValues.empty()) found.push_back(std::move(wantedValues.front()));
        }
    }
    return found;
}

SPUString SPXMLObject::GetAttributeWhere(const SPUString& tag, const SPUString& wanted, const SPUString& key,
                                         const SPUString& keyValue) const {
    SPUStringList found = GetAttributeValuesWhere(tag, wanted, key, keyValue);
    return found.empty() ? SPUString() : found.front();
}

SPString SPXMLObject::GetAttributeWhere(const SPString& tag, const SPString& wanted, const SPString& key,
                                        const SPString& keyValue) const {
    return GetAttributeWhere(tag.ToWide(), wanted.ToWide(), key.ToWide(), keyValue.ToWide()).ToNarrow();
}

SPUString SPXMLObject::GetCDATA(const SPUString& text, const SPUString& tag) {
    const SPUString inner = GetElement(text, tag);
    const size_t start = inner.find(L"<![CDATA[");
    if (start == npos) return inner;
    const size_t end = inner.find(L"]]>", start + 9);
    if (end == npos) return inner;
    // 9 is the length of "<![CDATA[", so this is just what lies between the markers, without outer
    // spaces. Text without a complete section is returned whole and untrimmed above.
    return inner.Substring(start + 9, end - start - 9).Trim();
}

// Returns the changed elements joined together, not the whole document: text outside them is
// dropped. The content goes in unescaped, as the last child, so it has to be XML already.
SPUString SPXMLObject::AppendToElements(const SPUString& text, const SPUString& tag, const SPUString& content) {
    const std::wstring closeTag = ClosingTag(tag);
    std::wstring joined;
    for (SPUString element : GetElementList(text, tag)) {
        const size_t closeAt = element.find(closeTag);
        if (closeAt != npos) {
            element.insert(closeAt, content);
        } else {
            // Without a closing tag the element can only be self-closing, so its last two
            // characters are "/>": "<a/>" with "<b/>" becomes "<a><b/></a>".
            element.replace(element.size() - 2, 2, L">" + content + closeTag);  // opens up "<tag .../>"
        }
        joined += element;
    }
    return SPUString(std::move(joined));
}

// Leaves the five entities alone where they already stand, so escaping a text twice changes
// nothing more: "a & b &lt;" becomes "a &amp; b &lt;" both times. Another reference such as
// "&#10;" gets its "&" escaped.
SPUString SPXMLObject::EscapeXML(const SPUString& text) {
    static const wchar_t* const kEntities[] = {L"&amp;", L"&lt;", L"&gt;", L"&quot;", L"&apos;"};
    std::wstring escaped = text;
    for (size_t at = escaped.find(L'&'); at != npos; at = escaped.find(L'&', at + 1)) {
        bool isEntity = false;
        for (const wchar_t* entity : kEntities) {
            if (escaped.compare(at, std::wcslen(entity), entity) == 0) isEntity = true;
        }
        if (!isEntity) escaped.replace(at, 1, L"&amp;");
    }
    escaped = Replaced(escaped, L"<", L"&lt;");
    escaped = Replaced(escaped, L">", L"&gt;");
    escaped = Replaced(escaped, L"\"", L"&quot;");
    escaped = Replaced(escaped, L"'", L"&apos;");
    return SPUString(std::move(escaped));
}

SPUString SPXMLObject::UnescapeXML(const SPUString& text) {
    std::wstring plain = text;
    // "&amp;" goes first, so doubly escaped text is resolved fully: "&amp;lt;" becomes "&lt;" and
    // then "<".
    UnescapeEntity(plain, L"&amp;", L'&');
    UnescapeEntity(plain, L"&lt;", L'<');
    UnescapeEntity(plain, L"&gt;", L'>');
    UnescapeEntity(plain, L"&quot;", L'"');
    UnescapeEntity(plain, L"&apos;", L'\'');
    return SPUString(std::move(plain));
}

SPUString SPXMLObject::MakeElement(const SPUString& name, const std::vector<SPXMLAttribute>& attributes,
                                   const SPUString& content) {
    std::wstring element = L"<" + name;
    for (const SPXMLAttribute& attribute : attributes) element += attribute.GetText();
    // Attribute values were escaped by GetText, but content goes in as it is because it can hold
    // child elements; plain text has to pass EscapeXML before.
    element += L">" + content + ClosingTag(name);
    return SPUString(std::move(element));
}

// Builds a new document whose root takes only the name of the source root. Below it stand copies
// of the XPath matches whose attribute value is accepted, then the OperatingSystem and System
// elements. A text that does not parse gives an empty result.
SPUString SPXMLObject::FilterDocument(const char* accepted, const char* xpath, const char* attribute) const {
    const std::string utf8 = SPNarrow(m_text);
    // xmlReadMemory takes the length as an int, which a longer text would not fit.
    if (utf8.size() > static_cast<size_t>(INT_MAX)) return SPUString();
    // The text is UTF-8 now whatever its declaration says (package.xml declares UTF-16); no DTD, entity or
    // network access.
    DocPtr source(xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC));
    if (!source) return SPUString();
    xmlNode* root = xmlDocGetRootElement(source.get());
    if (!root) return SPUString();

    DocPtr filtered(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
    if (!filtered) return SPUString();
    xmlNode* filteredRoot = xmlNewDocNode(filtered.get(), nullptr, root->name, nullptr);
    if (!filteredRoot) return SPUString();
    xmlDocSetRootElement(filtered.get(), filteredRoot);

    // The context points into source and is declared after it, so it is freed first.
    XPathContextPtr context(xmlXPathNewContext(source.get()));
    if (!context) return SPUString();
    context->error = IgnoreXPathError;

    const auto add = [&](xmlNode* node) {
        // A node belongs to one document, so it is copied with its whole subtree (the 1) and the
        // copy is handed to the filtered document.
        if (xmlNode* copy = xmlDocCopyNode(node, filtered.get(), 1)) xmlAddChild(filteredRoot, copy);
    };
    if (xpath && attribute) {
        const std::set<std::string> tokens = AcceptedTokens(accepted);
        for (xmlNode* node : SelectElements(context.get(), xpath)) {
            // xmlGetProp returns a copy that has to be freed, or null when the attribute is
            // missing. The whole value must equal a token; a null accepted list matches nothing.
            XmlCharPtr value(xmlGetProp(node, reinterpret_cast<const xmlChar*>(attribute)));
            if (value && tokens.count(LowerAscii(reinterpret_cast<const char*>(value.get()))) != 0) add(node);
        }
    }
    // These are added whatever the accepted list says, at any depth below the root. An element the
    // first selection already copied is copied again here.
    const std::string rootName = reinterpret_cast<const char*>(root->name);
    for (const char* element : {"//OperatingSystem", "//System"}) {
        for (xmlNode* node : SelectElements(context.get(), "//" + rootName + element)) add(node);
    }

    xmlChar* dumped = nullptr;
    int dumpedSize = 0;
    xmlDocDumpMemory(filtered.get(), &dumped, &dumpedSize);
    // The buffer comes from libxml2's allocator; the owner frees it on both returns below.
    XmlCharPtr owner(dumped);
    if (!dumped || dumpedSize <= 0) return SPUString();
    return SPUString(SPWiden(std::string_view(reinterpret_cast<const char*>(dumped),
                                               static_cast<size_t>(dumpedSize))));
}
