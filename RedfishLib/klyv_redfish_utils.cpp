/*
 * Gives the library's classes shared helpers for logging, for turning JSON and response headers
 * into plain text, and for wiping secrets. Each function works on its arguments alone and keeps no
 * state between calls. Text printed by cJSON is held by an owner that frees it on each return
 * path, and callers get std::string copies. GetJsonValueText relies on StripQuotes, and
 * ParseHeaderText passes both halves of a header line through StripNewlinesAndSpaces.
 */
#include "RedfishLib/klyv_redfish_utils.h"

#include "yrsa_YrsaBaseUtils/platform/logger.h"

#include <cctype>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <strings.h>

namespace {

constexpr size_t kLogMessageRoom = 4096;

bool IsBlankOrLineEnd(char c) { return c == '\n' || c == '\r' || c == ' '; }

}  // namespace

void LogPrintf(const char* sourceFile, int line, const char* format, ...) {
    CLogger* logger = CLogger::GetInstance();
    if (logger == nullptr || format == nullptr) return;

    char message[kLogMessageRoom] = {};
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    logger->log(sourceFile, static_cast<uint32_t>(line), std::string(message));
}

std::string JsonPrinted(const cJSON* item) {
    std::unique_ptr<char, CJsonTextDeleter> text(cJSON_Print(item));
    return text ? std::string(text.get()) : std::string();
}

const cJSON* JsonMember(const cJSON* object, const char* name) {
    return cJSON_IsObject(object) ? cJSON_GetObjectItem(object, name) : nullptr;
}

std::string GetJsonValueText(const cJSON* object, const char* name) {
    if (object == nullptr || name == nullptr) return {};
    const cJSON* member = cJSON_GetObjectItem(object, name);
    if (member == nullptr) return {};
    std::unique_ptr<char, CJsonTextDeleter> printed(cJSON_Print(member));
    if (!printed) return {};
    const std::string text(printed.get());
    // JSON null prints as the bare word null, while a string holding that word prints with its
    // quotes, so the string passes this test and is returned.
    if (text == "null") return {};
    return StripQuotes(text);
}

void ParseHeaderText(const std::string& headerText, std::map<std::string, std::string>& headers) {
    // Collected apart and swapped in at the end, so entries from an earlier answer vanish even
    // when this text holds no header.
    std::map<std::string, std::string> parsed;
    size_t start = 0;
    while (start < headerText.size()) {
        size_t end = headerText.find('\n', start);
        if (end == std::string::npos) end = headerText.size();
        const std::string line = headerText.substr(start, end - start);
        start = end + 1;

        // A status line begins the header block of another answer (a redirect's or an interim one's came before):
        // only the last answer's headers are its own.
        if (line.compare(0, 5, "HTTP/") == 0) parsed.clear();
        // For "ETag: a b:c" the name is "ETag" and the value "ab:c". A status line such as
        // "HTTP/1.1 200 OK" has no colon, so it is skipped here after clearing the map.
        const size_t colon = line.find(':');
        if (line.empty() || colon == std::string::npos) continue;
        // emplace keeps an existing entry: within one block the first of a repeated header wins.
        parsed.emplace(StripNewlinesAndSpaces(line.substr(0, colon)), StripNewlinesAndSpaces(line.substr(colon + 1)));
    }
    headers.swap(parsed);
}

std::string DecimalTextToHex(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    // from_chars accepts neither leading white space nor a plus sign, so both are stepped over
    // first. A minus sign is not skipped, and "-5" therefore reads as 0.
    if (at < text.size() && text[at] == '+') ++at;
    uint32_t value = 0;
    const char* first = text.data() + at;
    const char* last = text.data() + text.size();
    // Leading white space and a plus sign as a stream read them; an overlong number reads as none.
    if (std::from_chars(first, last, value).ec != std::errc()) value = 0;
    char hex[16] = {};
    // Four digits are the minimum, not a limit: 70000 gives "11170".
    std::snprintf(hex, sizeof hex, "%04x", value);
    return hex;
}

std::string StripQuotes(const std::string& text) {
    // The size test keeps a lone quote from counting as both the opening and the closing one,
    // which would also make size() - 2 wrap around.
    if (text.size() > 1 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
    return text;
}

std::string StripNewlinesAndSpaces(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (!IsBlankOrLineEnd(c)) out.push_back(c);
    return out;
}

void WipeText(std::string& text) {
    // Must come before clear(), which sets the length to 0 and can leave the old characters in the
    // buffer.
    if (!text.empty()) ::explicit_bzero(text.data(), text.size());
    text.clear();
}
