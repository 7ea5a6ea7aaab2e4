/*
 * Obtains the text of a package description, from a file or from memory, passes it to
 * get_brand_details and parses it into a PackageModel. Both entry points end with the same steps:
 * the brand call on a string they own, an XmlReader over that string, then parse_package_elements.
 * Only the file route can report an error.
 */
#include "yrsa_context_evaluator/package_loader.h"

#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_common_utility/text_codec.h"
#include "yrsa_lockdown_mgr/brand_details.h"
#include "yrsa_logger/package_log.h"

#include <system_error>

namespace parcelon {

PackageXmlLoad read_package_xml(const std::string& path) {
    PackageXmlLoad load;
    std::string bytes;
    if (int err = sysio::read_file(path, bytes)) {
        load.error = "cannot read " + path + ": " + std::generic_category().message(err);
        return load;
    }
    if (bytes.size() < 2) {
        load.error = path + " is too short to hold a UTF-16 byte-order mark (" + std::to_string(bytes.size()) +
                     " bytes)";
        return load;
    }
    Utf16Decoded decoded = decode_utf16_with_bom(bytes, true);
    switch (decoded.error) {
    case Utf16Error::None:
        break;
    case Utf16Error::OddLength:
        load.error = path + " is not UTF-16 text: its length (" + std::to_string(bytes.size()) + " bytes) is odd";
        return load;
    case Utf16Error::UnpairedSurrogate:
        load.error = path + " is not UTF-16 text: it holds an unpaired surrogate";
        return load;
    }
    // The reader is given a view of this string, so the text must have its final form before the
    // reader is built.
    get_brand_details(decoded.text);
    XmlReader reader(decoded.text);
    load.model = parse_package_elements(reader);
    return load;
}

PackageModel parse_package_xml_text(std::string_view text) {
    std::string copy(text);
    log_message(" update_brand_details start", LogKind::DebugOnly);
    get_brand_details(copy);
    log_message(" update_brand_details end", LogKind::DebugOnly);
    XmlReader reader(copy);
    return parse_package_elements(reader);
}

}  // namespace parcelon
