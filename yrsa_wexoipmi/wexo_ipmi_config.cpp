/*
 * Reads integer settings from an XML file that is parsed on first need and then kept in memory.
 * GetConfigInt parses the file if necessary, finds the inner default node through two levels of
 * elements and converts the text of the matching child. The document, the cached node and the
 * initialized flag change together under one lock, and Release resets all three.
 */
#include "yrsa_wexoipmi/wexo_ipmi_config.h"

#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"
#include "yrsa_wexoipmi/wexo_ipmi_log.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <cstring>

namespace {

// The comparison is exact, so "default" does not match, and neither does an element without the
// attribute. xmlGetProp returns a copy that has to be freed here.
bool HasDefaultName(xmlNode* node) {
    xmlChar* name = xmlGetProp(node, reinterpret_cast<const xmlChar*>("name"));
    bool isDefault = name != nullptr && std::strcmp(reinterpret_cast<const char*>(name), "Default") == 0;
    xmlFree(name);
    return isDefault;
}

// The type check skips the text nodes that indentation and line breaks leave between elements.
xmlNode* FirstDefaultChild(xmlNode* parent) {
    for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE && HasDefaultName(child)) return child;
    }
    return nullptr;
}

}  // namespace

// Text such as " -12ms" gives -12. Only one sign is taken, so "+-5" stops at the second sign and
// gives 0.
int WexoIPMIParseConfigInt(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // Holding the value at 2147483648 keeps the next multiplication far from overflow, however
        // many digits follow. That is one above INT_MAX, so a minus sign can still reach INT_MIN:
        // "-99999999999" gives -2147483648, and without the sign the last check gives 2147483647.
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    return static_cast<int>(value);
}

WexoIPMIXMLConfig::WexoIPMIXMLConfig(WexoString fileName) : mFileName(std::move(fileName)) {}

WexoIPMIXMLConfig::~WexoIPMIXMLConfig() {
    if (mDocument != nullptr) xmlFreeDoc(mDocument);
}

bool WexoIPMIXMLConfig::Initialize() {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return InitializeLocked();
}

// The caller must hold mMutex. Once a document is loaded this returns at once, so later changes to
// the file go unnoticed until Release.
bool WexoIPMIXMLConfig::InitializeLocked() {
    if (mInitialized) return true;
    std::string name = mFileName.GetUTF8String();
    if (!CPlatformLayer::IsFileExits(name)) {
        WEXOIPMI_LOG(WexoLogError, "WexoIPMIXMLConfig::Initialize() - File Not Found");
        return false;
    }
    // Never fetch anything from the network while reading a local settings file, and keep libxml2's own
    // complaints off the standard streams: the library reports through its logs only.
    xmlDoc* document = xmlReadFile(name.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (document == nullptr) {
        WEXOIPMI_LOG(WexoLogError, "Parse unsuccessful");
        return false;
    }
    // The settings need no document type. One that declares entities can make each value read expand into
    // gigabytes (nested internal entities), so such a file is refused and the defaults stay.
    if (document->intSubset != nullptr || document->extSubset != nullptr) {
        WEXOIPMI_LOG(WexoLogError, "WexoIPMIXMLConfig::Initialize() - Document type declaration refused, the "
                                   "configuration file is not used");
        xmlFreeDoc(document);
        return false;
    }
    if (mDocument != nullptr) xmlFreeDoc(mDocument);
    mDocument = document;
    // The cached node points into the document it was found in, so it must not outlive a change of
    // document.
    mDefaultNode = nullptr;
    mInitialized = true;
    return true;
}

// The returned node belongs to the document: callers must not free it, nor use it after Release or
// the reader's destruction.
xmlNode* WexoIPMIXMLConfig::GetDefaultConfigNode() {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return GetDefaultConfigNodeLocked();
}

// The caller must hold mMutex. Only a found node is cached; after a miss the next call searches
// again.
xmlNode* WexoIPMIXMLConfig::GetDefaultConfigNodeLocked() {
    if (mDefaultNode != nullptr) return mDefaultNode;
    xmlNode* root = mDocument != nullptr ? xmlDocGetRootElement(mDocument) : nullptr;
    if (root == nullptr) {
        WEXOIPMI_LOG(WexoLogError, "WexoRoot is NULL");
        return nullptr;
    }
    // Only the first matching element is tried. If it has no inner default node the result is
    // null, even when a later sibling has one.
    xmlNode* device = FirstDefaultChild(root);
    if (device == nullptr) {
        WEXOIPMI_LOG(WexoLogInfo, "No default device configuration node found");
        return nullptr;
    }
    mDefaultNode = FirstDefaultChild(device);
    return mDefaultNode;
}

bool WexoIPMIXMLConfig::GetConfigInt(const WexoString& key, int* value) {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    if (!mInitialized && !InitializeLocked()) {
        WEXOIPMI_LOG(WexoLogError, "IPMI configuration not initialized");
        return false;
    }
    xmlNode* defaults = GetDefaultConfigNodeLocked();
    if (defaults == nullptr) {
        WEXOIPMI_LOG(WexoLogError, "No default IPMI config found");
        return false;
    }
    std::string wanted = key.GetUTF8String();
    // Only direct children count, and the first one with the wanted name wins. Names are compared
    // with case.
    for (xmlNode* child = defaults->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE || wanted != reinterpret_cast<const char*>(child->name)) continue;
        xmlChar* content = xmlNodeGetContent(child);
        // An empty element counts as found and gives 0. When the key is absent or the file
        // unusable, value keeps what the caller had in it, so a preset default survives.
        if (value != nullptr) *value = WexoIPMIParseConfigInt(content != nullptr ? reinterpret_cast<const char*>(content) : "");
        xmlFree(content);
        return true;
    }
    return false;
}

// A document that is already parsed stays in use; the new name matters at the next parse, for
// example after Release.
void WexoIPMIXMLConfig::SetConfigurationFileName(WexoString fileName) {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    mFileName = std::move(fileName);
}

// Harmless when nothing is loaded, and the result is 1 in either case. The file name is kept for
// the next parse.
int WexoIPMIXMLConfig::Release() {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    if (mDocument != nullptr) xmlFreeDoc(mDocument);
    mDocument = nullptr;
    // The cached node belonged to the freed document.
    mDefaultNode = nullptr;
    mInitialized = false;
    return 1;
}
