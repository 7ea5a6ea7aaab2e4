#pragma once

#include <cstdint>
#include <string>

// Text operations on what drives, controllers and package.xml hand us. All of them are pure and never fail.
// White space and case follow the "C" locale: blank, \t, \n, \v, \f, \r; only A-Z change case.
class CStringUtils {
public:
    // The text without leading and trailing white space; a text of white space only gives the empty text.
    static std::string trim_string(const std::string& text);

    // A copy with A-Z lower-cased; every other byte (digits, punctuation, bytes above 127) kept as it is.
    static std::string toLowerCase(std::string text);

    // The hexadecimal number at the start of the text, read the way an input stream in hex mode reads an
    // unsigned 64-bit value: leading white space skipped, optional sign (a minus negates modulo 2^64), optional
    // 0x/0X, digits up to the first other character. No digits give 0; a value wider than 64 bits gives all ones.
    static uint64_t Hex2Dec(std::string text);
};
