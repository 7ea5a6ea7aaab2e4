#pragma once

#include "activationrule/sp_string.h"

#include <cstdint>

// Error codes of the support library's file reader.
inline constexpr int32_t kSPErrorFileCannotBeOpened = 6046;
inline constexpr int32_t kSPErrorFileNotFound = 6047;

// The support library's exception: an error code and a (possibly empty) wide message. Callers of the rule
// library catch it at their plain-function boundary.
class SPException {
public:
    SPException(int32_t code, const SPUString& message);
    SPException(int32_t code, const char* message);     // UTF-8; null gives an empty message
    SPException(int32_t code, const wchar_t* message);  // null gives an empty message
    SPException(const SPException&) = default;
    SPException& operator=(const SPException&) = default;
    virtual ~SPException();

    int32_t GetCode() const { return m_code; }
    SPUString GetMessage() const { return m_message; }
    SPString GetMessageNarrow() const { return m_message.ToNarrow(); }
    // Valid as long as the exception object lives.
    const wchar_t* GetMessageChars() const { return m_message.c_str(); }

private:
    int32_t m_code;
    SPUString m_message;
};
