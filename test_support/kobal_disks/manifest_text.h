#pragma once

// Reading the drop boxes' manifests, shared by the simulated controller's checks of a hand-over.

#include <libxml/tree.h>
#include <openssl/evp.h>

#include <string>

namespace kobal_disks {

// Lower-case hexadecimal digest of the bytes with libcrypto's algorithm; empty when libcrypto failed.
std::string hex_digest(const EVP_MD* algorithm, const std::string& bytes);
// The text of the element's first child element of that name; empty when there is none.
std::string child_text(xmlNodePtr element, const char* name);

}  // namespace kobal_disks
