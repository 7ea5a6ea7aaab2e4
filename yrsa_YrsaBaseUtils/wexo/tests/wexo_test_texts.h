/*
 * Short conversions that let tests build WexoString and WexoFile values from std::string and read
 * text back as UTF-8.
 */
#pragma once

#include "yrsa_YrsaBaseUtils/wexo/wexo_file.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_string.h"

#include <string>

namespace wexo_test {

inline std::string text(const WexoString& s) { return s.GetUTF8String(); }
inline WexoString S(const std::string& s) { return WexoString(s.c_str()); }
inline WexoFile F(const std::string& path) { return WexoFile(S(path)); }

}  // namespace wexo_test
