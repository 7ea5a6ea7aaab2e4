#pragma once

// A document held as one wide text and questioned by plain text search, without building a tree. The searches
// are deliberately simple and the rule code relies on exactly these answers:
// - an element runs from its opening tag to the FIRST closing tag of its name behind it (an element holding
//   another of the same name ends at the inner one's closing tag);
// - a tag name ends only at a space, "/" or ">" (a name followed by a tab or a line break is not that name);
// - an opening tag without a closing tag is no element (and ends a list).
// Queries never throw for missing elements or attributes: they answer an empty text or an empty list.
// The static forms work on the text given as first argument, the member forms on the object's own text.

#include "activationrule/sp_string.h"

#include <cstdint>
#include <string>
#include <vector>

// One attribute for building element texts. The value is held unescaped.
class SPXMLAttribute {
public:
    SPXMLAttribute() = default;
    explicit SPXMLAttribute(const SPString& name);
    SPXMLAttribute(const SPString& name, int32_t value);              // "%.4X"
    SPXMLAttribute(const SPString& name, int32_t value, SPDecimal);   // "%.4d"
    SPXMLAttribute(const SPString& name, const char* escapedValue);   // unescaped on the way in
    virtual ~SPXMLAttribute();

    void SetValue(const SPUString& escapedValue);  // unescaped on the way in
    SPUString GetValue() const { return m_value; }
    const SPString& GetName() const { return m_name; }
    // ` name="escaped value" ` (with a space before and after) when both name and value are set, else empty.
    SPUString GetText() const;

private:
    SPString m_name;
    SPUString m_value;
};

class SPXMLObject {
public:
    SPXMLObject() = default;
    SPXMLObject(const SPXMLObject&) = default;
    SPXMLObject& operator=(const SPXMLObject&) = default;
    virtual ~SPXMLObject();

    void SetXML(const SPUString& text) { m_text = text; }
    void SetXML(const std::string& utf8Text);
    SPUString GetXML() const { return m_text; }
    // Replaces the text with the file's (see SPModuleFile); on SPException the text stays as it was.
    void LoadFromFile(const SPString& name);

    // Name of the first tag that is not a processing instruction; empty for a closing tag.
    SPUString GetTagName() const { return GetTagName(m_text); }
    static SPUString GetTagName(const SPUString& text);

    // Inner text of the first element with the tag (empty for a self-closing one).
    SPUString GetElement(const SPUString& tag) const { return GetElement(m_text, tag); }
    static SPUString GetElement(const SPUString& text, const SPUString& tag);
    // Text of the first element with the tag, tags included (the tag alone for a self-closing one).
    SPUString GetElementXML(const SPUString& tag) const { return GetElementXML(m_text, tag); }
    static SPUString GetElementXML(const SPUString& text, const SPUString& tag);
    // Texts, tags included, of every element with the tag in document order.
    SPUStringList GetElementList(const SPUString& tag) const { return GetElementList(m_text, tag); }
    static SPUStringList GetElementList(const SPUString& text, const SPUString& tag);
    // Texts of the direct children with the tag of the text's first element (each may begin with the white space
    // before it).
    static SPUStringList GetChildElementList(const SPUString& text, const SPUString& tag);

    // For each element with the tag whose text holds the attribute name: `attribute="value"`. The name is found
    // anywhere in the element's text, also inside another name, a value or the content.
    static SPUStringList GetAttributeTexts(const SPUString& text, const SPUString& tag, const SPUString& attribute);
    // The non-empty values of those texts.
    SPUStringList GetAttributeValues(const SPUString& tag, const SPUString& attribute) const {
        return GetAttributeValues(m_text, tag, attribute);
    }
    static SPUStringList GetAttributeValues(const SPUString& text, const SPUString& tag,
                                            const SPUString& attribute);
    // The first such value, or an empty text.
    SPUString GetAttribute(const SPUString& tag, const SPUString& attribute) const;
    SPString GetAttribute(const SPString& tag, const SPString& attribute) const;
    // The first value as a decimal integer / a number; 0 when there is none.
    int32_t GetAttributeInt(const SPUString& tag, const SPUString& attribute) const;
    int32_t GetAttributeInt(const SPString& tag, const SPString& attribute) const;
    float GetAttributeFloat(const SPUString& tag, const SPUString& attribute) const;
    float GetAttributeFloat(const SPString& tag, const SPString& attribute) const;
    // For each element with the tag whose key attribute equals the key value ignoring the case of A-Z, the
    // element's value of the wanted attribute (when it has one).
    SPUStringList GetAttributeValuesWhere(const SPUString& tag, const SPUString& wanted, const SPUString& key,
                                          const SPUString& keyValue) const;
    SPUString GetAttributeWhere(const SPUString& tag, const SPUString& wanted, const SPUString& key,
                                const SPUString& keyValue) const;
    SPString GetAttributeWhere(const SPString& tag, const SPString& wanted, const SPString& key,
                               const SPString& keyValue) const;

    // The CDATA content of the first element with the tag, trimmed of spaces; its inner text without a CDATA
    // section.
    SPUString GetCDATA(const SPUString& tag) const { return GetCDATA(m_text, tag); }
    static SPUString GetCDATA(const SPUString& text, const SPUString& tag);

    // Every element with the tag with the content put before its closing tag (a self-closing one is opened up),
    // joined without separators.
    static SPUString AppendToElements(const SPUString& text, const SPUString& tag, const SPUString& content);

    // "&" (unless it already begins one of the five predefined entities), "<", ">", '"' and "'" as entities.
    static SPUString EscapeXML(const SPUString& text);
    // The five predefined entities back to characters, each repeated until none is left (so "&amp;lt;" gives
    // "<").
    static SPUString UnescapeXML(const SPUString& text);
    // "<name" + attribute texts + ">" + content + "</name>".
    static SPUString MakeElement(const SPUString& name, const std::vector<SPXMLAttribute>& attributes,
                                 const SPUString& content);

    // A new document with the root of this one, holding the nodes the XPath expression selects whose attribute
    // (compared in lower case) is one of the accepted values (separated by "," or ";"), and then every
    // OperatingSystem and System element under the root. Empty when this text is no well-formed document.
    SPUString FilterDocument(const char* accepted, const char* xpath, const char* attribute) const;

private:
    SPUString m_text;
};
