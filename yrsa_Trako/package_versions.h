#pragma once

// Package versions and component identity: which component the package is for, and whether the copy kept in
// partition KOV022 is the same package version. The readers (secureKobal::get_comp_id, getVendorVersion,
// compareVendorVersion, system_specific_list_dir) are members of secureKobal; the two helpers below are free.
//
// package.xml is UTF-16 with a byte-order mark; libxml2 detects the encoding by itself. It is read without
// network access and without loading external entities or DTDs. The readers never call xmlCleanupParser: the same
// process parses package.xml elsewhere, and libxml2 allows that call only once the process is done with it.
//
// Folder paths handed to the listing and reading members may use "\" between components; they turn every "\"
// into "/" before they touch the file system.

#include <libxml/tree.h>

#include <string>
#include <vector>

// The named texts of the rollback copies' layout in partition KOV022: <component ID>/current and
// <component ID>/previous, each holding a package's files and its package.xml.
namespace package_versions {
inline constexpr char package_xml[] = "package.xml";   // the package's own description, in the working folder
inline constexpr char package_xml2[] = "package.xml";  // the file name appended to a staging destination folder
inline constexpr char software_component[] = "SoftwareComponent";
inline constexpr char supported_devices[] = "SupportedDevices";
inline constexpr char device[] = "Device";
inline constexpr char component_id[] = "componentID";
inline constexpr char vendorVersion[] = "vendorVersion";
inline constexpr char kov022_upper[] = "KOV022";  // partition name for attach, mount-point lookup and detach
inline constexpr char kov022_lower[] = "kov022";  // first component of every staging destination path
inline constexpr char current[] = "current";
inline constexpr char previous[] = "previous";
}  // namespace package_versions

// True when `name` is an element of `list` (exact bytes, case-sensitive). Logs the list.
bool string_in_list(std::string name, std::vector<std::string> list);

// The value text of an element's attribute (owned by the document), or null when the attribute is missing or has
// no value node.
const xmlChar* GetAttribute(xmlNodePtr element, const char* attributeName);

// Whether a component ID can name a folder of the staging storage: not empty, not "." or "..", and without "/",
// "\", NUL or control characters.
bool IsUsableComponentId(const std::string& componentId);
