/*
 * Offers the rule code independent helpers that keep no state between calls: a root check and a
 * restart of the machine, the terminal width, and conversions between numbers, wide text, UTF-16
 * and UTF-8, where wide text passes through SPNarrow before the C number functions read it.
 */
#include "activationrule/sp_system_utils.h"

#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

bool IsRootUser() { return ::geteuid() == 0; }

int RebootSystem() {
    ::sync();
    // reboot() does not write back cached file data, so the sync above has to come first.
    return ::reboot(RB_AUTOBOOT);
}

SPString GetDefaultLanguage() { return SPString("en"); }

uint32_t HexTextToInt(const SPUString& text) {
    if (text.empty()) return 0xFFFFFFFFu;
    const std::string narrow = SPNarrow(text);
    const char* start = narrow.c_str();
    char* end = nullptr;
    const unsigned long value = std::strtoul(start, &end, 16);
    // strtoul returns 0 both for "0" and for text without digits; only an unmoved end pointer
    // tells them apart.
    if (end == start) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(value);
}

int32_t GetConsoleWidth() {
    struct winsize size {};
    // A terminal that was never given a size reports 0 columns; no caller can wrap text to that.
    if (::ioctl(0, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
    return size.ws_col;
}

void IntToText(int32_t value, char* buffer, size_t size) {
    if (buffer && size > 0) std::snprintf(buffer, size, "%d", value);
}

void FloatToText(char* buffer, size_t size, float value) {
    if (buffer && size > 0) std::snprintf(buffer, size, "%0.1f", static_cast<double>(value));
}

int32_t WideTextToInt(const wchar_t* text) {
    if (!text) return -1;
    const std::string narrow = SPNarrow(text);
    return static_cast<int32_t>(std::strtol(narrow.c_str(), nullptr, 10));
}

int FormatText(char* buffer, size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, size, format, arguments);
    va_end(arguments);
    return 0;
}

size_t UTF16ToUTF8(const char16_t* text, size_t lengthBytes, char* output, size_t outputSize) {
    if (!text || lengthBytes < 2 || lengthBytes % 2 != 0 || text[0] != 0xFEFF) return 0;
    const size_t units = lengthBytes / 2;
    std::string utf8;
    for (size_t i = 1; i < units; ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= units || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return 0;
            // Each half carries ten bits: D83Dh DE00h gives 10000h + F400h + 200h = 1F600h. The
            // extra ++i keeps the low half from being read as an unpaired one.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return 0;
        }
        if (c == 0) {
            utf8.push_back('\0');  // SPNarrow would stop there
        } else {
            utf8 += SPNarrow(std::wstring(1, static_cast<wchar_t>(c)));
        }
    }
    if (utf8.empty()) return 0;
    // The size is known only after the whole conversion, so a failed call leaves the output
    // untouched.
    if (!output || utf8.size() > outputSize) return 0;
    utf8.copy(output, utf8.size());
    return utf8.size();
}
