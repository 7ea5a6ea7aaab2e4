#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace parcelon {

struct XmlAttribute {
    std::string name;   // local name
    std::string value;  // character and predefined entity references resolved
};
using XmlAttributes = std::vector<XmlAttribute>;

enum class XmlEvent {
    StartElement,
    EndElement,     // also delivered for an empty element such as <a/>
    Text,           // character data that is not only white space, untrimmed
    CData,          // a CDATA section, never merged into Text
    EndOfDocument,
    Error,          // the reading stops here; what came before stays valid
};

struct XmlReaderOptions {
    // Writes "Error: " + the reader's message to the debug log when the reading fails.
    bool log_errors = true;
};

// Pull reader over UTF-8 text for every document the package executable reads. It keeps the current element path
// ("/" + local names), so readers decide by comparing whole paths. Comments, processing instructions, the document
// type and white space between elements are never delivered. Whatever encoding the XML declaration names is
// ignored: the text has already been decoded to UTF-8 (package.xml is stored as UTF-16 and says so).
// No external entity or DTD is ever loaded, and no entity the document declares is expanded.
//
// A fault ends the reading exactly at its place: every element, end tag and text that lies wholly before it is
// delivered first, then Error. A text or CDATA run that the fault interrupts is not delivered. Character data is
// delivered as one Text event per run between markup; CDATA sections that touch arrive as one CData event with
// their texts joined (a comment or processing instruction between them keeps them apart).
class XmlReader {
public:
    explicit XmlReader(std::string_view utf8_text, XmlReaderOptions options = {},
                       const std::source_location& caller = std::source_location::current());
    ~XmlReader();
    XmlReader(const XmlReader&) = delete;
    XmlReader& operator=(const XmlReader&) = delete;

    // Moves to the next event. After EndOfDocument or Error every further call returns the same event.
    XmlEvent next();

    // At a start event the path ends with the element just opened; at an end event that element is already gone.
    const std::string& path() const { return path_; }
    // Local name of the element of the last start or end event.
    const std::string& name() const { return name_; }
    // Local name of the innermost open element: the element itself at a start event, its parent at an end event;
    // empty at the top level.
    std::string_view open_element() const;
    // Attributes of the element of the last start event, in document order.
    const XmlAttributes& attributes() const { return attributes_; }
    // Text of the last Text or CData event.
    const std::string& text() const { return text_; }
    // Message of the Error event.
    const std::string& error() const { return error_; }

private:
    struct Impl;
    XmlEvent fail(std::string message);
    void open(std::string_view local_name);
    void close(std::string_view local_name);

    Impl* impl_ = nullptr;
    XmlReaderOptions options_;
    std::source_location caller_;
    std::string path_;
    std::string name_;
    XmlAttributes attributes_;
    std::string text_;
    std::string error_;
    std::optional<XmlEvent> finished_;
};

// Calls handle(name, value) for every attribute; an attribute the handler does not take (it returns false) is
// logged as "default() " + its name, the form every reader uses for attributes it does not know.
template <typename Handler>
void read_attributes(const XmlAttributes& attributes, Handler&& handle,
                     const std::source_location& caller = std::source_location::current());

void log_unknown_attribute(std::string_view name, const std::source_location& caller);

// Value forms of attributes shared by the readers.
// Strict unsigned decimal: an optional leading "+", then digits only, within the type's range.
std::optional<uint64_t> parse_strict_u64(std::string_view text);
std::optional<uint32_t> parse_strict_u32(std::string_view text);
// Strict flag: exactly "true" or "false".
std::optional<bool> parse_strict_flag(std::string_view text);
// Lenient flag: true for exactly "true", false for anything else.
inline bool parse_lenient_flag(std::string_view text) { return text == "true"; }

template <typename Handler>
void read_attributes(const XmlAttributes& attributes, Handler&& handle, const std::source_location& caller) {
    for (const auto& attribute : attributes) {
        if (!handle(std::string_view(attribute.name), attribute.value)) log_unknown_attribute(attribute.name, caller);
    }
}

}  // namespace parcelon
