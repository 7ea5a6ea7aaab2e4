#pragma once

// Split functions of the activation-rule support library. Each clears the output list first and leaves it empty
// for a null or empty input.

#include "activationrule/sp_string.h"

// Tokens separated by runs of any of the delimiter characters, as strtok would give them (without its hidden
// state); empty tokens never occur. Null delimiters count as none.
void SplitText(const char* text, const char* delimiters, SPStringList& list);
void SplitText(const wchar_t* text, const wchar_t* delimiters, SPUStringList& list);

// Items of a list separated by single NULs and ended by an empty item (two NULs in a row).
void SplitMultiString(const char* items, SPStringList& list);
void SplitMultiString(const wchar_t* items, SPUStringList& list);
