#include "yrsa_common_utility/xml_reader.h"

#include "yrsa_logger/package_log.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>

namespace parcelon {

namespace {

#if LIBXML_VERSION >= 21200
using ErrorArg = const xmlError*;
#else
using ErrorArg = xmlError*;
#endif

std::string as_text(const xmlChar* value) { return value ? reinterpret_cast<const char*>(value) : ""; }

bool only_white_space(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

template <typename T>
std::optional<T> parse_strict_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// The document is parsed by libxml2's SAX parser with our own callbacks, whose events are queued for the caller
// to pull. A callback runs the moment the parser has read its markup, so the events queued when a fault is met
// are exactly those of the text before it. (libxml2's own pull reader parses ahead and throws away the nodes it
// has built but not yet handed out when it meets a fault.) The whole document is parsed at the first pull: the
// queue costs a few times the document's size, and every document this reader reads is held in memory anyway.
struct XmlReader::Impl {
    struct Event {
        XmlEvent kind;
        std::string name;  // StartElement, EndElement
        XmlAttributes attributes;
        std::string text;  // Text, CData
    };

    std::string text;
    bool too_large = false;
    bool parsed = false;
    std::deque<Event> events;
    // The parser hands character data over in pieces, so a run is complete only when the next markup arrives.
    std::optional<XmlEvent> run_kind;
    std::string run_text;
    bool saw_element = false;
    bool stopped = false;  // a fatal error: the parser delivers nothing more
    std::string fatal_error;

    static Impl* self(void* context) { return static_cast<Impl*>(context); }

    void end_run() {
        if (!run_kind) return;
        // White space between elements is layout, not content.
        if (*run_kind == XmlEvent::CData || !only_white_space(run_text))
            events.push_back({*run_kind, {}, {}, std::move(run_text)});
        run_kind.reset();
        run_text.clear();
    }

    void add_to_run(XmlEvent kind, const xmlChar* chars, int length) {
        if (stopped || length < 0) return;
        if (run_kind != kind) end_run();
        run_kind = kind;
        run_text.append(reinterpret_cast<const char*>(chars), static_cast<size_t>(length));
    }

    static void on_start(void* context, const xmlChar* local_name, const xmlChar*, const xmlChar*, int namespace_count,
                         const xmlChar** namespaces, int attribute_count, int, const xmlChar** attributes) {
        Impl* impl = self(context);
        if (impl->stopped) return;
        impl->end_run();
        Event event{XmlEvent::StartElement, as_text(local_name), {}, {}};
        // Namespace declarations first, as attributes named by their prefix ("xmlns" for the default namespace).
        for (int i = 0; i < namespace_count; ++i) {
            const xmlChar* prefix = namespaces[2 * i];
            event.attributes.push_back({prefix ? as_text(prefix) : "xmlns", as_text(namespaces[2 * i + 1])});
        }
        // Five pointers per attribute: local name, prefix, namespace, start and end of the value.
        for (int i = 0; i < attribute_count; ++i) {
            const xmlChar** a = attributes + 5 * i;
            event.attributes.push_back(
                {as_text(a[0]), std::string(reinterpret_cast<const char*>(a[3]), static_cast<size_t>(a[4] - a[3]))});
        }
        impl->saw_element = true;
        impl->events.push_back(std::move(event));
    }

    static void on_end(void* context, const xmlChar* local_name, const xmlChar*, const xmlChar*) {
        Impl* impl = self(context);
        if (impl->stopped) return;
        impl->end_run();
        impl->events.push_back({XmlEvent::EndElement, as_text(local_name), {}, {}});
    }

    static void on_characters(void* context, const xmlChar* chars, int length) {
        self(context)->add_to_run(XmlEvent::Text, chars, length);
    }

    // The parser hands over a CDATA section only once it has found the section's end, and in one piece.
    static void on_cdata(void* context, const xmlChar* chars, int length) {
        self(context)->add_to_run(XmlEvent::CData, chars, length);
    }

    // Comments and processing instructions are not delivered, but they end a text run.
    static void on_comment(void* context, const xmlChar*) { self(context)->end_run(); }
    static void on_instruction(void* context, const xmlChar*, const xmlChar*) { self(context)->end_run(); }

    static void on_error(void* context, ErrorArg error) {
        Impl* impl = self(context);
        // Errors below fatal (a namespace prefix without declaration, for one) leave the parser going, as they
        // always have; the first fatal error is the cause and ends the reading at its place.
        if (error == nullptr || error->level < XML_ERR_FATAL || impl->stopped) return;
        std::string message = as_text(reinterpret_cast<const xmlChar*>(error->message));
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
        if (error->line > 0) message += " (line " + std::to_string(error->line) + ")";
        // The text run read up to the fault is what the document holds there; CDATA sections in it are whole.
        impl->end_run();
        impl->fatal_error = std::move(message);
        impl->stopped = true;
    }

    void parse() {
        parsed = true;
        if (text.empty()) {
            stopped = true;
            fatal_error = "Document is empty";
            return;
        }
        xmlParserCtxtPtr parser = xmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size()));
        auto* sax = static_cast<xmlSAXHandler*>(xmlMalloc(sizeof(xmlSAXHandler)));
        if (parser == nullptr || sax == nullptr) {
            if (parser) xmlFreeParserCtxt(parser);
            if (sax) xmlFree(sax);
            stopped = true;
            fatal_error = "the XML reader failed";
            return;
        }
        // Only these callbacks exist: no entity declaration is kept and no DTD or external entity is ever loaded,
        // so substituting entities (which also makes "&amp;" in an attribute "&" rather than "&#38;") can only
        // resolve the predefined entities and character references.
        std::memset(sax, 0, sizeof *sax);
        sax->initialized = XML_SAX2_MAGIC;
        sax->startElementNs = &Impl::on_start;
        sax->endElementNs = &Impl::on_end;
        sax->characters = &Impl::on_characters;
        sax->ignorableWhitespace = &Impl::on_characters;
        sax->cdataBlock = &Impl::on_cdata;
        sax->comment = &Impl::on_comment;
        sax->processingInstruction = &Impl::on_instruction;
        sax->serror = &Impl::on_error;
        xmlFree(parser->sax);
        parser->sax = sax;
        parser->userData = this;
        // The text is UTF-8 whatever its first bytes look like: libxml2 must not detect UTF-16 or another encoding
        // from them (a reader that is handed UTF-16 bytes learns so from the error and decodes them itself).
        xmlSwitchEncoding(parser, XML_CHAR_ENCODING_UTF8);
#if LIBXML_VERSION < 21100
        // Before 2.11 only a named encoding stops the detection at the start of the document.
        if (parser->encoding == nullptr) parser->encoding = xmlStrdup(BAD_CAST "UTF-8");
#endif
        // IGNORE_ENC makes a declared "utf-16" harmless: the text has already been decoded to UTF-8.
        xmlCtxtUseOptions(parser, XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_NOENT);
        xmlParseDocument(parser);
        if (!stopped) end_run();
        if (parser->myDoc) xmlFreeDoc(parser->myDoc);
        xmlFreeParserCtxt(parser);
    }
};

XmlReader::XmlReader(std::string_view utf8_text, XmlReaderOptions options, const std::source_location& caller)
    : impl_(new Impl), options_(options), caller_(caller) {
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
    if (utf8_text.size() > static_cast<size_t>(INT_MAX)) {
        impl_->too_large = true;
        return;
    }
    impl_->text.assign(utf8_text);
}

XmlReader::~XmlReader() { delete impl_; }

std::string_view XmlReader::open_element() const {
    auto slash = path_.rfind('/');
    return slash == std::string::npos ? std::string_view() : std::string_view(path_).substr(slash + 1);
}

void XmlReader::open(std::string_view local_name) {
    path_ += '/';
    path_ += local_name;
}

void XmlReader::close(std::string_view local_name) {
    std::string_view path(path_);
    if (path.size() > local_name.size() && path.ends_with(local_name) &&
        path[path.size() - local_name.size() - 1] == '/') {
        path_.resize(path.size() - local_name.size() - 1);
    } else {
        path_.clear();
    }
}

XmlEvent XmlReader::fail(std::string message) {
    error_ = std::move(message);
    if (options_.log_errors) log_message("Error: " + error_, LogKind::DebugOnly, caller_);
    finished_ = XmlEvent::Error;
    return XmlEvent::Error;
}

XmlEvent XmlReader::next() {
    if (finished_) return *finished_;
    if (impl_->too_large) return fail("the document cannot be read (too large)");
    if (!impl_->parsed) impl_->parse();
    if (impl_->events.empty()) {
        if (impl_->stopped) return fail(impl_->fatal_error.empty() ? "the XML reader failed" : impl_->fatal_error);
        if (!impl_->saw_element) return fail("the document has no root element");
        finished_ = XmlEvent::EndOfDocument;
        return XmlEvent::EndOfDocument;
    }
    Impl::Event event = std::move(impl_->events.front());
    impl_->events.pop_front();
    switch (event.kind) {
    case XmlEvent::StartElement:
        name_ = std::move(event.name);
        attributes_ = std::move(event.attributes);
        open(name_);
        break;
    case XmlEvent::EndElement:
        name_ = std::move(event.name);
        close(name_);
        break;
    default:
        text_ = std::move(event.text);
        break;
    }
    return event.kind;
}

void log_unknown_attribute(std::string_view name, const std::source_location& caller) {
    log_message("default() " + std::string(name), LogKind::DebugOnly, caller);
}

std::optional<uint64_t> parse_strict_u64(std::string_view text) { return parse_strict_unsigned<uint64_t>(text); }
std::optional<uint32_t> parse_strict_u32(std::string_view text) { return parse_strict_unsigned<uint32_t>(text); }

std::optional<bool> parse_strict_flag(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

}  // namespace parcelon
