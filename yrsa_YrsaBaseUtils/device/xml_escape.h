#pragma once

#include <string>
#include <string_view>

// The one escaping routine of the result documents (inventory, update and their kin), for attribute values and
// element content alike. Values reach these documents from drives (model, serial number, revision) and from
// package.xml; a single "&" or "<" among them must not make the reader drop the whole document.
//
// - & < > " ' become entity references.
// - Tab, line feed and carriage return become character references, so they survive attribute-value
//   normalisation and the document stays on one line.
// - What XML 1.0 cannot carry is dropped: other control characters below U+0020, U+FFFE, U+FFFF, surrogate code
//   points and every byte that is not part of a well-formed UTF-8 sequence (the documents declare UTF-8).
std::string XmlEscape(std::string_view value);
