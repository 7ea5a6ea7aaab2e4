#pragma once

// Reads result documents back the way their consumers do: xmllint for well-formedness, libxml2 and XPath as the
// package executable's readers use them.
#include <optional>
#include <string>
#include <vector>

namespace device_test {

// Empty when `xmllint --noout` accepts the file, otherwise its diagnostics (or why it did not run).
std::string xmllintComplaints(const std::string& path);

// The string value of the XPath expression over the parsed document; nullopt when libxml2 rejects the document.
std::optional<std::string> xpathText(const std::string& document, const std::string& expression);

// Names of the root's children in document order; nullopt when libxml2 rejects the document.
std::optional<std::vector<std::string>> rootChildren(const std::string& document);

}  // namespace device_test
