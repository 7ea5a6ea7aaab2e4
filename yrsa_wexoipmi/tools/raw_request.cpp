/*
 * Turns the command-line words into one request record, sends it through the library and prints
 * the answer or the failure. Parsing and the size check come before the library is touched, so a
 * bad command line returns 2 without opening a device. After that Initialize, IPMIRequest and
 * Release run in that order on one local object, and the same record carries the request out and
 * the answer back.
 */
#include "yrsa_wexoipmi/tools/raw_request.h"

#include "yrsa_wexoipmi/wexo_ipmi_interface.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <sstream>

namespace {

constexpr const char* kUsage = "usage: wexoipmi-raw [BYTE...]   (hexadecimal: netfn cmd data; default 06 01)\n";

// Splits each argument at white space, so "06 01" and two separate arguments give the same bytes.
// One bad word rejects the whole request: nullopt means unreadable input, while no words at all
// gives the default request.
std::optional<std::vector<uint8_t>> ParseBytes(const std::vector<std::string>& args) {
    std::vector<uint8_t> bytes;
    for (const std::string& arg : args) {
        std::istringstream words(arg);
        std::string word;
        while (words >> word) {
            std::string_view digits(word);
            // The prefix goes only when something follows it: "0x1f" becomes "1f", but a bare "0x"
            // stays, stops at the x and is refused below.
            if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
            unsigned value = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
            // At most two digits keeps the value within 0 to 255 for the cast below. The end check
            // refuses words that are only partly hexadecimal, such as "1g".
            if (digits.empty() || digits.size() > 2 || ec != std::errc() || end != digits.data() + digits.size()) {
                return std::nullopt;
            }
            bytes.push_back(static_cast<uint8_t>(value));
        }
    }
    if (bytes.empty()) bytes = {0x06, 0x01};
    return bytes;
}

std::string Hex(const uint8_t* bytes, size_t count) {
    std::string text;
    // Room for the longest piece: a blank, two digits and the terminating zero.
    char piece[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(piece, sizeof(piece), i == 0 ? "%02x" : " %02x", bytes[i]);
        text += piece;
    }
    return text;
}

}  // namespace

int RunWexoIpmiRaw(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    for (const std::string& arg : args) {
        if (arg == "-h" || arg == "--help") {
            out << kUsage;
            return 0;
        }
    }
    std::optional<std::vector<uint8_t>> request = ParseBytes(args);
    // The upper bound also protects the copy into the fixed RequestBuffer below.
    if (!request || request->size() < 2 || request->size() > kWexoIPMIMaxBufferLength) {
        err << "wexoipmi-raw: the request must be 2 to 255 hexadecimal bytes\n" << kUsage;
        return 2;
    }

    WexoIPMIInterfaceImpl ipmi;
    uint32_t status = ipmi.Initialize(&kWexoIPMIApplicationDefaultConfiguration);
    if (status != kWexoIPMISuccess) {
        err << "wexoipmi-raw: IPMI library initialisation failed (code " << status << "): "
            << (status == kWexoIPMIDriverNotLoaded ? "the IPMI kernel modules are missing and could not be loaded"
                                                   : "no IPMI device could be opened")
            << "\n";
        return 1;
    }

    // Zeroing leaves Configuration null, so the request runs with the session's configuration,
    // which was given the application default above.
    _WexoIPMICommandData record{};
    record.RequestLength = static_cast<uint32_t>(request->size());
    record.ResponseLength = kWexoIPMIMaxBufferLength;
    std::copy(request->begin(), request->end(), record.RequestBuffer);
    status = ipmi.IPMIRequest(&record);
    ipmi.Release();
    if (status != kWexoIPMISuccess) {
        err << "wexoipmi-raw: no usable response (code " << status << ")\n";
        return 1;
    }
    char header[96];
    std::snprintf(header, sizeof(header), "netfn 0x%02x cmd 0x%02x completion code 0x%02x\n", record.ResponseBuffer[0],
                  record.ResponseBuffer[1], record.ResponseBuffer[2]);
    out << header;
    // ResponseLength counts network function, command and completion code; the library keeps it within the buffer.
    uint32_t length = std::min(record.ResponseLength, kWexoIPMIMaxBufferLength);
    // The first three bytes are already in the header line. An answer of 5 bytes prints 2 data
    // bytes; one of exactly 3 prints no data line.
    if (length > 3) out << "data " << Hex(record.ResponseBuffer + 3, length - 3) << "\n";
    return 0;
}
