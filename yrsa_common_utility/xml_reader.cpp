#include "yrsa_common_utility/xml_reader.h"

#include "yrsa_logger/package_log.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <charconv>
#include <climits>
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

struct XmlReader::Impl {
    std::string text;  // the reader parses from this memory, so it lives as long as the reader
    xmlTextReaderPtr reader = nullptr;
    std::string fatal_error;
    std::string any_error;

    static void on_error(void* arg, ErrorArg error) {
        auto* impl = static_cast<Impl*>(arg);
        if (error == nullptr || error->level < XML_ERR_ERROR) return;
        std::string message = as_text(reinterpret_cast<const xmlChar*>(error->message));
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
        if (error->line > 0) message += " (line " + std::to_string(error->line) + ")";
        // The first fatal error is the cause; later ones are the parser giving up.
        std::string& slot = error->level == XML_ERR_FATAL ? impl->fatal_error : impl->any_error;
        if (slot.empty()) slot = std::move(message);
    }
};

XmlReader::XmlReader(std::string_view utf8_text, XmlReaderOptions options, const std::source_location& caller)
    : impl_(new Impl), options_(options), caller_(caller) {
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
    if (utf8_text.size() > static_cast<size_t>(INT_MAX)) return;
    impl_->text.assign(utf8_text);
    // Network access and DTD loading stay off, and entities are not substituted, so a document can never make the
    // reader fetch anything. The explicit UTF-8 with IGNORE_ENC makes a declared "utf-16" harmless.
    impl_->reader = xmlReaderForMemory(impl_->text.c_str(), static_cast<int>(impl_->text.size()), nullptr, "UTF-8",
                                       XML_PARSE_NONET | XML_PARSE_IGNORE_ENC);
    if (impl_->reader) xmlTextReaderSetStructuredErrorHandler(impl_->reader, &Impl::on_error, impl_);
}

XmlReader::~XmlReader() {
    if (impl_->reader) xmlFreeTextReader(impl_->reader);
    delete impl_;
}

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
    if (pending_end_) {
        pending_end_ = false;
        close(name_);
        return XmlEvent::EndElement;
    }
    if (!impl_->reader) return fail("the document cannot be read (too large or out of memory)");
    xmlTextReaderPtr r = impl_->reader;
    for (;;) {
        int rc = xmlTextReaderRead(r);
        if (rc < 0) {
            if (!impl_->fatal_error.empty()) return fail(impl_->fatal_error);
            if (!impl_->any_error.empty()) return fail(impl_->any_error);
            return fail("the XML reader failed");
        }
        if (rc == 0) {
            if (!saw_element_) return fail("the document has no root element");
            finished_ = XmlEvent::EndOfDocument;
            return XmlEvent::EndOfDocument;
        }
        switch (xmlTextReaderNodeType(r)) {
        case XML_READER_TYPE_ELEMENT: {
            name_ = as_text(xmlTextReaderConstLocalName(r));
            attributes_.clear();
            if (xmlTextReaderHasAttributes(r) == 1) {
                while (xmlTextReaderMoveToNextAttribute(r) == 1)
                    attributes_.push_back({as_text(xmlTextReaderConstLocalName(r)), as_text(xmlTextReaderConstValue(r))});
                xmlTextReaderMoveToElement(r);
            }
            pending_end_ = xmlTextReaderIsEmptyElement(r) == 1;
            saw_element_ = true;
            open(name_);
            return XmlEvent::StartElement;
        }
        case XML_READER_TYPE_END_ELEMENT:
            name_ = as_text(xmlTextReaderConstLocalName(r));
            close(name_);
            return XmlEvent::EndElement;
        case XML_READER_TYPE_TEXT: {
            std::string value = as_text(xmlTextReaderConstValue(r));
            if (only_white_space(value)) continue;
            text_ = std::move(value);
            return XmlEvent::Text;
        }
        case XML_READER_TYPE_CDATA:
            text_ = as_text(xmlTextReaderConstValue(r));
            return XmlEvent::CData;
        default:
            continue;  // comments, processing instructions, white space, document type, entity references
        }
    }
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
