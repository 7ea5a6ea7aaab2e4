#pragma once

// Routines the Redfish library's classes share: the library's one log call, a JSON member as text, response
// header parsing, decimal-to-hex text, two text clean-ups, and the wipe for credentials held in memory.
//
// Rule for every caller of LogPrintf: outside text (response bodies, header values, texts from the controller) is
// only ever an argument of a "%s" conversion, never the format. The format attribute lets the compiler check the
// calls; the library builds with -Wformat=2, which refuses a format that is not a literal.

#include <cjson/cJSON.h>

#include <map>
#include <memory>
#include <string>

// One module-log line (CLogger) with the source file and line: the formatted message, cut to 4095 characters.
// Writes nothing while the module log is not open.
void LogPrintf(const char* sourceFile, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));

#define KLYV_LOG(...) LogPrintf(__FILE__, __LINE__, __VA_ARGS__)

// The member of `object` whose name equals `name` ignoring letter case, as text: a string without its quotes (with
// cJSON's escapes), a number, true or false in printed form, an object or array in formatted print; empty for a
// missing member, JSON null and the empty string.
std::string GetJsonValueText(const cJSON* object, const char* name);

// Owner of a parsed or built cJSON tree, and of a text cJSON printed.
struct CJsonDeleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, CJsonDeleter>;
struct CJsonTextDeleter {
    void operator()(char* text) const { cJSON_free(text); }
};

// cJSON's formatted print of the item; empty when it cannot be printed.
std::string JsonPrinted(const cJSON* item);

// The member of an object (cJSON's lookup, whatever the case of the name); null for anything but an object.
const cJSON* JsonMember(const cJSON* object, const char* name);

// Response header text to a map of name to value, replacing `headers` as a whole. Only the last header block counts:
// a status line ("HTTP/...") drops what the lines before it gave, so a text that still holds a redirect's or an
// interim answer's block before the final one gives the final answer's headers. Lines without a colon and empty
// lines are skipped; the first colon splits; line feeds, carriage returns and spaces are removed from both sides
// (tabs stay); within the block the first occurrence of a name wins. Names are compared bytewise.
void ParseHeaderText(const std::string& headerText, std::map<std::string, std::string>& headers);

// The unsigned 32-bit decimal number at the start of the text (leading white space skipped, reading stops at the
// first non-digit; 0 when none can be read) in "%04x" form: 2300 gives "08fc", "" gives "0000".
std::string DecimalTextToHex(const std::string& text);

// The text without its enclosing double quotes, when it is longer than one character and starts and ends with one.
std::string StripQuotes(const std::string& text);

// The text without line feeds, carriage returns and spaces.
std::string StripNewlinesAndSpaces(const std::string& text);

// Overwrites every byte of the text with zero in a way the compiler may not drop, then empties it. For every copy
// of a credential or token before it is released.
void WipeText(std::string& text);
