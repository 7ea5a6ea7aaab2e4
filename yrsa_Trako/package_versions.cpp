// Package versions and component identity: members of secureKobal and two free helpers.
#include "yrsa_Trako/package_versions.h"

#include "yrsa_Trako/secure_kobal.h"
#include "yrsa_Trako/trako_trace.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <libxml/parser.h>
#include <libxml/xmlmemory.h>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

using namespace package_versions;

namespace {

struct DocumentFree {
    void operator()(xmlDocPtr document) const { xmlFreeDoc(document); }
};
using DocumentPtr = std::unique_ptr<xmlDoc, DocumentFree>;

struct DirectoryClose {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

const xmlChar* xmlText(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

bool isElementNamed(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, xmlText(name)) == 0;
}

std::string withForwardSlashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// An attribute's whole value (entity references resolved); nullopt when the element has no such attribute.
std::optional<std::string> attributeValue(xmlNodePtr element, const char* name) {
    if (xmlHasProp(element, xmlText(name)) == nullptr) return std::nullopt;
    xmlChar* value = xmlGetProp(element, xmlText(name));
    std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}

// Parses a package description whose root must be SoftwareComponent. The file is opened by us, so its name is
// never taken for a URI, and read without network access, external entities or DTDs, silently: failures are
// reported in the debug log. Throws 53 after the failure's log line.
DocumentPtr openPackageDescription(const std::string& path) {
    sysio::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    DocumentPtr document;
    if (file.valid()) {
        document.reset(xmlReadFd(file.get(), path.c_str(), nullptr,
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    }
    if (document == nullptr) {
        KOBAL_LOG("Could not open package.xml");
        throw TRAKO_NOCOMPONENTID;
    }
    xmlNodePtr root = xmlDocGetRootElement(document.get());
    if (root == nullptr) {
        KOBAL_LOG("Could not get root node");
        throw TRAKO_NOCOMPONENTID;
    }
    if (!isElementNamed(root, software_component)) {
        KOBAL_LOG("Root node is not SoftwareComponent");
        throw TRAKO_NOCOMPONENTID;
    }
    return document;
}

// A component ID's value for choosing the smallest: strtol's reading in base 10 (leading blanks and a sign
// accepted, stops at the first non-digit, 0 without digits), taken as a signed 32-bit integer.
int32_t componentIdValue(const std::string& id) {
    return static_cast<int32_t>(std::strtol(id.c_str(), nullptr, 10));
}

}  // namespace

bool IsUsableComponentId(const std::string& componentId) {
    if (componentId.empty() || componentId == "." || componentId == "..") return false;
    return std::none_of(componentId.begin(), componentId.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F;
    });
}

bool string_in_list(std::string name, std::vector<std::string> list) {
    KOBAL_LOG("List of folder contents:");
    for (const std::string& element : list) {
        KOBAL_LOG(element);
        if (element == name) return true;
    }
    KOBAL_LOG("END of List of folder contents:");
    return false;
}

const xmlChar* GetAttribute(xmlNodePtr element, const char* attributeName) {
    xmlAttrPtr attribute = xmlHasProp(element, xmlText(attributeName));
    if (attribute == nullptr || attribute->children == nullptr) return nullptr;
    return attribute->children->content;
}

bool secureKobal::get_comp_id(std::string& compId) {
    return runOperation(false, {"get_comp_id failed"}, [&] {
        TrakoTrace trace("get_comp_id");
        KOBAL_LOG("Getting component id from package.xml");
        std::vector<std::string> candidates;
        {
            DocumentPtr document = openPackageDescription(package_xml);
            xmlNodePtr root = xmlDocGetRootElement(document.get());
            for (xmlNodePtr devices = root->children; devices != nullptr; devices = devices->next) {
                if (!isElementNamed(devices, supported_devices)) continue;
                for (xmlNodePtr node = devices->children; node != nullptr; node = node->next) {
                    if (!isElementNamed(node, device)) continue;
                    std::optional<std::string> id = attributeValue(node, component_id);
                    if (!id) {
                        KOBAL_LOG("Device without componentID skipped");
                        continue;
                    }
                    KOBAL_LOG("Found comp id:" + *id);
                    candidates.push_back(std::move(*id));
                }
            }
        }
        if (candidates.empty()) {
            KOBAL_LOG("Did not find SupportedDevices or Device or componentID");
            throw TRAKO_NOCOMPONENTID;
        }

        size_t chosen = 0;
        int32_t smallest = componentIdValue(candidates.front());
        KOBAL_LOG("List of ComponentIds:");
        for (size_t i = 0; i < candidates.size(); ++i) {
            KOBAL_LOG(candidates[i]);
            const int32_t value = componentIdValue(candidates[i]);
            if (value < smallest) {
                KOBAL_LOG("This One Smaller");
                chosen = i;
                smallest = value;
            }
        }
        // The ID becomes a folder name on the staging storage: one that would name another folder is no ID.
        if (!IsUsableComponentId(candidates[chosen])) {
            KOBAL_LOG("Component ID [" + candidates[chosen] + "] cannot name a folder");
            throw TRAKO_NOCOMPONENTID;
        }
        compId = candidates[chosen];
        KOBAL_LOG("Smallest ComponentId:" + compId);
        return true;
    });
}

bool secureKobal::getVendorVersion(const std::string& path, std::string& version) {
    version.clear();
    return runOperation(false, {"getVendorVersion failed"}, [&] {
        TrakoTrace trace("getVendorVersion");
        const std::string filePath = withForwardSlashes(path);
        KOBAL_LOG("path at 1:" + path);
        KOBAL_LOG("path at 2:" + filePath);
        DocumentPtr document = openPackageDescription(filePath);
        std::optional<std::string> value = attributeValue(xmlDocGetRootElement(document.get()), vendorVersion);
        if (!value) {
            KOBAL_LOG("Root node has no vendorVersion");
            throw TRAKO_NOCOMPONENTID;
        }
        version = std::move(*value);
        KOBAL_LOG("VendorVersion from " + filePath + " : " + version);
        return true;
    });
}

bool secureKobal::compareVendorVersion(const std::string& mountPoint, bool& match) {
    match = false;
    return runOperation(false, {"compareVendorVersion failed"}, [&] {
        TrakoTrace trace("compareVendorVersion");
        // The folder is named after the component ID: never look under one that would lead elsewhere.
        if (!IsUsableComponentId(m_compId)) {
            KOBAL_LOG("Component ID [" + m_compId + "] cannot name a folder");
            throw TRAKO_NOCOMPONENTID;
        }
        const std::string currentFolder = mountPoint + "\\" + m_compId + "\\" + current;
        std::vector<std::string> names;
        if (!system_specific_list_dir(currentFolder, names)) {
            KOBAL_LOG("List Current folder failed");
            return false;
        }
        // A current folder without a package description holds no version: it counts as a different one.
        if (!string_in_list(package_xml, names)) {
            KOBAL_LOG("Current folder not there or package.xml not found in KOV partition");
            return true;
        }
        KOBAL_LOG("Found package.xml");
        std::string kept;
        if (!getVendorVersion(currentFolder + "\\" + package_xml, kept)) {
            KOBAL_LOG("getVendorVersion from KOV022 Failed");
            return false;
        }
        std::string own;
        if (!getVendorVersion(package_xml, own)) {
            KOBAL_LOG("getVendorVersion from Qulm Failed");
            return false;
        }
        // Equality only, ignoring ASCII case: a newer and an older kept version are both just "different".
        kept = asciiLower(kept);
        own = asciiLower(own);
        KOBAL_LOG("tolower of Vendor Version from Kobal" + kept);
        KOBAL_LOG("tolower of Vendor Version from Qulm" + own);
        if (kept == own) {
            KOBAL_LOG("Vendor Version Matched");
            match = true;
        }
        return true;
    });
}

bool secureKobal::system_specific_list_dir(std::string path, std::vector<std::string>& names) {
    names.clear();
    const bool listed = runOperation(false, {"system_specific_list_dir failed"}, [&] {
        TrakoTrace trace("system_specific_list_dir");
        KOBAL_LOG("path at 1:" + path);
        path = withForwardSlashes(std::move(path)) + "/";
        KOBAL_LOG("path at 2:" + path);
        std::unique_ptr<DIR, DirectoryClose> directory(::opendir(path.c_str()));
        if (directory == nullptr) {
            storeErrorInfo(TRAKO_INTERNALERROR);
            KOBAL_LOG("Exit at 1");
            return false;
        }
        // In the order the directory read returns them: callers only look names up.
        while (const dirent* entry = ::readdir(directory.get())) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        return true;
    });
    if (!listed) names.clear();
    return listed;
}
