/*
 * Builds an exception from its code and a message given as a string object, UTF-8 or wide
 * characters.
 */
#include "activationrule/sp_exception.h"

SPException::SPException(int32_t code, const SPUString& message) : m_code(code), m_message(message) {}

SPException::SPException(int32_t code, const char* message) : m_code(code), m_message(message) {}

// std::wstring cannot be built from null.
SPException::SPException(int32_t code, const wchar_t* message)
    : m_code(code), m_message(message ? message : L"") {}

SPException::~SPException() = default;
