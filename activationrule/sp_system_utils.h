#pragma once

// System utilities of the activation-rule support library.

#include "activationrule/sp_string.h"

#include <cstddef>
#include <cstdint>

// True when the effective user id is 0.
bool IsRootUser();

// Flushes the file systems and restarts the machine at once (no service manager, no shutdown of services).
// Returns only when the restart was refused, with -1 and errno set.
int RebootSystem();

// "en".
SPString GetDefaultLanguage();

// The text read as hexadecimal (optional white space and "0x" first, as "%X" reads it); FFFFFFFFh when the text is
// empty or does not begin with a hexadecimal number. Values beyond 32 bits keep their low 32 bits.
uint32_t HexTextToInt(const SPUString& text);

// Columns of the terminal on descriptor 0; 80 when descriptor 0 is no terminal or reports no width.
int32_t GetConsoleWidth();

// The integer in decimal ("%d") into the buffer of the given size (cut and NUL-terminated); nothing for a null
// buffer or size 0.
void IntToText(int32_t value, char* buffer, size_t size);

// The number as "%0.1f" into the buffer of the given size; nothing for a null buffer or size 0.
void FloatToText(char* buffer, size_t size, float value);

// The text read as a decimal integer (strtol base 10, 0 when it holds no number); -1 (FFFFFFFFh) for a null pointer.
int32_t WideTextToInt(const wchar_t* text);

// vsnprintf into the buffer; returns 0.
int FormatText(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// UTF-16 text in the machine's byte order whose first unit is the byte-order mark FEFFh, `lengthBytes` long, as
// UTF-8 into the output (no terminating NUL). Returns the number of bytes written; 0 when the mark is missing, the
// length is odd, a surrogate is unpaired (also a pair cut off at the end) or the output would overflow.
size_t UTF16ToUTF8(const char16_t* text, size_t lengthBytes, char* output, size_t outputSize);
