/*
 * Answers questions about an update package by running XPath queries over package.xml with libxml2
 * and copying the selected nodes into strings and records. Most queries first reparse the file at
 * strPackagePath into pDocument, while GetValue reads the document already held, so its answer
 * depends on the last parse. File and text parsing share their options and refuse documents that
 * declare entities. getnodeset turns an empty selection into null and nodesOf turns null into an
 * empty list, so callers can loop without a test. Selected nodes belong to the document and die
 * when it is replaced.
 */
#include "yrsa_YrsaBaseUtils/swcomponent/software_component_info.h"

#include "yrsa_YrsaBaseUtils/platform/logger.h"
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"
#include "yrsa_YrsaBaseUtils/strutil/string_utils.h"

#include <libxml/hash.h>
#include <libxml/parser.h>
#include <libxml/xpathInternals.h>

#include <climits>
#include <iterator>
#include <limits>
#include <source_location>
#include <sstream>

using swcomponent::SDependencyInfo;
using swcomponent::SOSInfo;
using swcomponent::SPCIInfo;

namespace {

constexpr char kPackageFileName[] = "package.xml";
constexpr char kSupportedDevicesExpr[] = "//SoftwareComponent/SupportedDevices/Device";
constexpr char kParseFailedSuffix[] = " not parsed successfully ";

// The default argument is evaluated where logLine is called, so the log shows the caller's file
// and line and not this function's.
void logLine(const std::string& text, std::source_location where = std::source_location::current()) {
    CLogger::GetInstance()->log(where.file_name(), where.line(), text);
}

// Frees the result and its list of node pointers; the nodes themselves stay with their document.
struct XPathObjectFree {
    void operator()(xmlXPathObjectPtr object) const { xmlXPathFreeObject(object); }
};
using XPathObject = std::unique_ptr<xmlXPathObject, XPathObjectFree>;

struct XPathContextFree {
    void operator()(xmlXPathContextPtr context) const { xmlXPathFreeContext(context); }
};
using XPathContext = std::unique_ptr<xmlXPathContext, XPathContextFree>;

struct BufferFree {
    void operator()(xmlBufferPtr buffer) const { xmlBufferFree(buffer); }
};
using Buffer = std::unique_ptr<xmlBuffer, BufferFree>;

struct DocFree {
    void operator()(xmlDocPtr document) const { xmlFreeDoc(document); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

const xmlChar* toXml(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
std::string fromXml(const xmlChar* text) { return text ? std::string(reinterpret_cast<const char*>(text)) : ""; }

// The selected nodes of a result, empty for none.
std::vector<xmlNodePtr> nodesOf(const XPathObject& result) {
    // Copies pointers, not nodes: the list stays usable after the XPath result is freed, but not
    // after the document is.
    std::vector<xmlNodePtr> nodes;
    if (!result || !result->nodesetval) return nodes;
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) nodes.push_back(result->nodesetval->nodeTab[i]);
    return nodes;
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares values, not spelling: "10", "0010" and "0x10" are the same id. An id without digits
// reads as 0, so an empty one equals "0000".
bool sameHexId(const std::string& a, const std::string& b) { return CStringUtils::Hex2Dec(a) == CStringUtils::Hex2Dec(b); }

bool asciiEquals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

// Element names of package.xml are matched without regard to ASCII case.
bool isElementNamed(xmlNodePtr node, const char* name) {
    // A null node is accepted, so callers can pass a first child without testing it. The type is
    // tested as well because libxml2 gives text and comment nodes names of their own.
    return node && node->type == XML_ELEMENT_NODE && node->name && xmlStrcasecmp(node->name, toXml(name)) == 0;
}

// The context table's child names are matched exactly.
bool isElementNamedExactly(xmlNodePtr node, const char* name) {
    return node && node->type == XML_ELEMENT_NODE && node->name && xmlStrcmp(node->name, toXml(name)) == 0;
}

// The text of an element whose first child is a text or CDATA node; CDATA comes without its markers.
std::optional<std::string> firstChildText(xmlNodePtr node) {
    // Later children are not looked at: "a<b/>c" gives "a", and an element that starts with a
    // child element or a comment gives no text at all.
    if (!node || !node->children) return std::nullopt;
    xmlNodePtr child = node->children;
    if ((child->type != XML_TEXT_NODE && child->type != XML_CDATA_SECTION_NODE) || !child->content) {
        return std::nullopt;
    }
    return fromXml(child->content);
}

// Ids of package.xml are written right-aligned in four places filled with "0"; longer ids stay whole.
std::string padPciId(const std::string& id) {
    // "10" becomes "0010" and an empty id "0000". The length test also keeps the unsigned
    // subtraction 4 - size from wrapping round for longer ids.
    return id.size() < 4 ? std::string(4 - id.size(), '0') + id : id;
}

// A decimal component id the way strtol reads it: leading white space, an optional sign, digits up to the first
// other character; no digit gives 0, and a value beyond the signed 64-bit range is held at that range's end.
int64_t componentIdNumber(const std::string& text) {
    size_t pos = 0;
    while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r'))) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // Accumulated as a negative number so that the lowest value fits.
    int64_t value = 0;
    // Stays set once a digit did not fit. A later digit may fit the unchanged value again, but the
    // result is then still the end of the range.
    bool clamped = false;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        int digit = text[pos] - '0';
        // Tests value * 10 - digit against the lowest value without computing it; division
        // rounding toward zero gives the exact limit. With value -922337203685477580, digit 8
        // gives the limit -922337203685477580 and still fits, while digit 9 gives
        // -922337203685477579 and is refused.
        if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) {
            clamped = true;
            continue;
        }
        value = value * 10 - digit;
    }
    if (negative) return clamped ? std::numeric_limits<int64_t>::min() : value;
    // "9223372036854775808" reaches the lowest value without being clamped. Its negation does not
    // fit a signed 64-bit number, so it has to be caught before the return below.
    if (clamped || value == std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::max();
    return -value;
}

// Models of one Brand/DepBrand element, each as "0x" + systemID. A model without systemID names no platform.
void appendModelsOf(xmlNodePtr brand, std::vector<std::string>& platforms, CSoftwareComponentInfo& reader) {
    // Looks at the direct children of the brand and appends to the caller's list, so platforms of
    // several brands add up and repeated ones are kept. The brand must not be null.
    for (xmlNodePtr child = brand->children; child; child = child->next) {
        if (!isElementNamed(child, "Model") && !isElementNamed(child, "DepModel")) continue;
        auto systemId = reader.GetAttributeValue(child, "systemID");
        if (!systemId) {
            logLine("CSoftwareComponentInfo::getPlatformInfo() Model without systemID skipped");
            continue;
        }
        platforms.push_back("0x" + *systemId);
        logLine("CSoftwareComponentInfo::getPlatformInfo() Found the platform " + platforms.back());
    }
}

}  // namespace

namespace {

// Parses package.xml like xmlParseFile, honouring the process-wide blank-node setting the callers rely on, but
// silently: a missing or broken file is reported in our own log, and libxml2's own messages would otherwise land
// on the module's standard error next to its result document.
int readOptions() {
    // The setting can only be read by setting it: the call returns the previous value, and the
    // next line puts that back.
    const int keepBlanks = xmlKeepBlanksDefault(1);
    xmlKeepBlanksDefault(keepBlanks);
    // Never from the network, and no external DTD or entity: none is loaded without DTDLOAD or NOENT.
    int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    // The setting has to be carried over as an option, because it decides whether the first child
    // of an element can be a node of mere white space.
    if (!keepBlanks) options |= XML_PARSE_NOBLANKS;
    return options;
}

// The package executable's reader expands no entity a document declares (it stops at the first reference), so a
// package.xml that declares one is refused here too: both executables then judge one package alike, and nested
// declarations cannot blow a value up while it is read.
xmlDocPtr withoutDeclaredEntities(xmlDocPtr document) {
    // Takes ownership of the document: it is either handed back or freed here. Without a DOCTYPE
    // there is no internal subset, so there is nothing to check.
    if (document == nullptr || document->intSubset == nullptr) return document;
    const auto declares = [](void* table) {
        return table != nullptr && xmlHashSize(static_cast<xmlHashTablePtr>(table)) > 0;
    };
    // General and parameter entities are kept in separate tables, so both are asked. A DOCTYPE
    // that declares only elements or attributes passes.
    if (!declares(document->intSubset->entities) && !declares(document->intSubset->pentities)) return document;
    xmlFreeDoc(document);
    return nullptr;
}

// Null stands for a missing file, a malformed one and one that declares entities alike; the caller
// owns a document that comes back.
xmlDocPtr readPackageFile(const std::string& path) {
    return withoutDeclaredEntities(xmlReadFile(path.c_str(), nullptr, readOptions()));
}

// Document texts handed in by callers, read the same way.
xmlDocPtr readXmlText(const std::string& text) {
    // xmlReadMemory takes its length as an int, so a longer text would reach it with a wrong size
    // after the cast.
    if (text.size() > static_cast<size_t>(INT_MAX)) return nullptr;
    return withoutDeclaredEntities(
        xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, readOptions()));
}

}  // namespace

void CSoftwareComponentInfo::DocumentFree::operator()(xmlDocPtr document) const { xmlFreeDoc(document); }

// Looks for the marker before the first log line, so that a log switched on by it also receives
// the lines of the construction.
CSoftwareComponentInfo::CSoftwareComponentInfo() {
    enableLogOnMarker();
    logLine("CSoftwareComponentInfo::CSoftwareComponentInfo() Entering");
    ParseXMl();
}

// Holds a document given as text. strPackagePath is not set here, and a method that begins with
// freshParse() replaces this document with what that path gives; GetValue and the getters built
// directly on it read the text itself.
CSoftwareComponentInfo::CSoftwareComponentInfo(const std::string& documentText) {
    enableLogOnMarker();
    logLine("CSoftwareComponentInfo::CSoftwareComponentInfo(string) Entering");
    logLine(documentText);
    // The text constructor keeps libxml2's process-wide blank-node setting as it finds it.
    pDocument.reset(readXmlText(documentText));
    if (!pDocument) {
        logLine("CSoftwareComponentInfo::CSoftwareComponentInfo(string) Document " + strPackagePath +
                kParseFailedSuffix);
    }
    logLine("CSoftwareComponentInfo::CSoftwareComponentInfo(string) Exiting");
}

// Tests the name as given but parses current directory plus name. With a null, empty or missing
// name no document is held, yet strPackagePath stays set, so a later freshParse() tries that path
// again.
CSoftwareComponentInfo::CSoftwareComponentInfo(const char* fileName) {
    xmlKeepBlanksDefault(0);
    const std::string name = fileName ? fileName : "";
    strPackagePath = CPlatformLayer::getCurrentDirectory() + name;
    if (!name.empty() && CPlatformLayer::IsFileExits(name)) parsePackagePath("CSoftwareComponentInfo::Init() Document ");
}

// The document goes before the cleanup, because libxml2 expects its trees to be freed while its
// global state still stands. Without a document the cleanup is left out.
CSoftwareComponentInfo::~CSoftwareComponentInfo() {
    if (pDocument) {
        pDocument.reset();
        // libxml2 sets its global state up again on the next parse; the module reads package.xml from one thread.
        xmlCleanupParser();
    }
}

// The mere presence of the marker file switches the log on; its contents are not read.
void CSoftwareComponentInfo::enableLogOnMarker() {
    if (CPlatformLayer::IsFileExits(strEnableLogFileName)) {
        CLogger::GetInstance()->Initialize(strBaseUtilsLogFileName);
    }
}

void CSoftwareComponentInfo::ParseXMl() {
    logLine("CSoftwareComponentInfo::ParseXMl() Entering");
    // With blank nodes dropped, the first child of an element is its first element, text or CDATA child; the
    // Display and package id lookups rely on that.
    xmlKeepBlanksDefault(0);
    // Dropped before the existence test, so that a missing package.xml leaves no document from an
    // earlier parse behind.
    pDocument.reset();
    strPackagePath = CPlatformLayer::getCurrentDirectory() + kPackageFileName;
    if (!CPlatformLayer::IsFileExits(kPackageFileName)) return;
    parsePackagePath("CSoftwareComponentInfo::Init() Document ");
    logLine("CSoftwareComponentInfo::ParseXMl() Exiting");
}

void CSoftwareComponentInfo::parsePackagePath(const char* failurePrefix) {
    // A failed parse also replaces the previous document, so pDocument is then null and does not
    // hold stale data.
    pDocument.reset(readPackageFile(strPackagePath));
    if (!pDocument) logLine(failurePrefix + strPackagePath + kParseFailedSuffix);
}

void CSoftwareComponentInfo::freshParse() {
    // No existence test: a missing file simply leaves no document, and the query then selects nothing.
    DocumentHandle fresh(strPackagePath.empty() ? nullptr : readPackageFile(strPackagePath));
    // The previous tree is freed here. XPath results and node pointers taken from it must be gone
    // by now: even freeing a node set looks at the nodes it lists.
    pDocument = std::move(fresh);
}

// Evaluates an expression on a document and returns a result with at least one node, or null. The
// caller owns the raw pointer and has to free it with xmlXPathFreeObject; the callers here wrap it
// in XPathObject at once.
xmlXPathObjectPtr CSoftwareComponentInfo::getnodeset(xmlDocPtr document, const xmlChar* expression) {
    if (!document || !expression) {
        logLine("CSoftwareComponentInfo::getnodeset() No document to evaluate the expression on");
        return nullptr;
    }
    XPathContext context(xmlXPathNewContext(document));
    if (!context) {
        logLine("CSoftwareComponentInfo::getnodeset() Error in xmlXPathNewContext");
        return nullptr;
    }
    XPathObject result(xmlXPathEvalExpression(expression, context.get()));
    context.reset();
    if (!result) {
        logLine("CSoftwareComponentInfo::getnodeset() Error in xmlXPathEvalExpression " + fromXml(expression));
        return nullptr;
    }
    // Also catches expressions that yield a number, string or boolean, such as count(...), since
    // their result has no node set.
    if (xmlXPathNodeSetIsEmpty(result->nodesetval)) {
        logLine("CSoftwareComponentInfo::getnodeset() Empty node set for " + fromXml(expression));
        return nullptr;
    }
    return result.release();
}

// Adds trace lines around getnodeset; ownership of the result passes straight through to the
// caller.
xmlXPathObjectPtr CSoftwareComponentInfo::GetNodeSet(xmlDocPtr document, const xmlChar* expression) {
    logLine("CSoftwareComponentInfo::GetNodeSet() Entering");
    xmlXPathObjectPtr result = getnodeset(document, expression);
    if (result) logLine("CSoftwareComponentInfo::GetNodeSet() Exiting");
    return result;
}

// No value means that the attribute or its content is missing, which callers either replace by an
// empty text with value_or or use to skip the node.
std::optional<std::string> CSoftwareComponentInfo::GetAttributeValue(xmlNodePtr node, const char* attributeName) {
    if (!node || node->type != XML_ELEMENT_NODE || !attributeName) return std::nullopt;
    // The attribute name has to match in case, unlike the element names compared by
    // isElementNamed.
    xmlAttrPtr attribute = xmlHasProp(node, toXml(attributeName));
    if (!attribute || !attribute->children) return std::nullopt;
    // The whole value, entity references included ("1&b;2" is three nodes), as the package executable's reader
    // sees it: both read the same package.xml and must agree on it.
    xmlChar* value = xmlNodeListGetString(node->doc, attribute->children, 1);
    if (!value) return std::nullopt;
    std::string text = fromXml(value);
    // libxml2 allocated this string, so it has to go back through xmlFree, after the copy has been
    // made.
    xmlFree(value);
    return text;
}

// Reparses package.xml and returns its Device nodes in a result the caller owns. When the file is
// gone the held document is dropped as well, so that GetValue does not go on answering from it.
xmlXPathObjectPtr CSoftwareComponentInfo::ParseXmlUsingXpath() {
    logLine("CSoftwareComponentInfo::ParseXmlUsingXpath() Entering");
    if (!CPlatformLayer::IsFileExits(kPackageFileName)) {
        pDocument.reset();
        return nullptr;
    }
    freshParse();
    xmlXPathObjectPtr result = GetNodeSet(pDocument.get(), toXml(kSupportedDevicesExpr));
    logLine("CSoftwareComponentInfo::ParseXmlUsingXpath() Exiting");
    return result;
}

// The reparse comes before the null test, so even a call without an expression refreshes
// pDocument. No existence test is made here; a missing file ends as a null result.
xmlXPathObjectPtr CSoftwareComponentInfo::ParseXmlUsingXpath(const char* expression) {
    freshParse();
    if (!expression) return nullptr;
    return GetNodeSet(pDocument.get(), toXml(expression));
}

// Goes through the selected nodes in order and returns the first value found. For each node the
// named attribute is tried first and then the node's own text, so text in the first node wins over
// the attribute in the second. An empty attributeName means text alone, and an empty result can
// mean no document, no match or no value.
std::string CSoftwareComponentInfo::GetValue(const std::string& expression, const std::string& attributeName) {
    logLine("CSoftwareComponentInfo::GetValue() Entering " + expression);
    if (!pDocument) return {};
    XPathObject result(GetNodeSet(pDocument.get(), toXml(expression.c_str())));
    for (xmlNodePtr node : nodesOf(result)) {
        if (!attributeName.empty()) {
            if (auto value = GetAttributeValue(node, attributeName.c_str())) return *value;
        }
        if (auto text = firstChildText(node)) {
            logLine("CSoftwareComponentInfo::GetValue() Found " + *text);
            return *text;
        }
    }
    logLine("CSoftwareComponentInfo::GetValue() Exiting");
    return {};
}

// The first Device decides: when it has no componentID the answer is empty, even if a later device
// has one.
std::string CSoftwareComponentInfo::GetComponentID() {
    XPathObject devices(ParseXmlUsingXpath());
    auto nodes = nodesOf(devices);
    if (nodes.empty()) return {};
    std::string id = GetAttributeValue(nodes.front(), "componentID").value_or("");
    logLine("Found the component id as " + id);
    return id;
}

std::string CSoftwareComponentInfo::GetComponentType() {
    freshParse();
    XPathObject types(GetNodeSet(pDocument.get(), toXml("//SoftwareComponent/ComponentType")));
    std::string type;
    // The last ComponentType decides; one without a value gives no type.
    for (xmlNodePtr node : nodesOf(types)) type = GetAttributeValue(node, "value").value_or("");
    logLine("CSoftwareComponentInfo::GetComponentType() Component type " + type);
    return type;
}

std::string CSoftwareComponentInfo::GetComponentVersion() {
    freshParse();
    XPathObject components(GetNodeSet(pDocument.get(), toXml("//SoftwareComponent")));
    std::string version;
    // The last SoftwareComponent decides; its vendorVersion goes out exactly as written.
    for (xmlNodePtr node : nodesOf(components)) version = GetAttributeValue(node, "vendorVersion").value_or("");
    logLine("CSoftwareComponentInfo::GetComponentVersion() Component version " + version);
    return version;
}

// Does not reparse, so it needs a document that an earlier constructor or query has left in
// pDocument.
std::string CSoftwareComponentInfo::GetComponentTypeDisplayString() {
    return GetValue("//SoftwareComponent/ComponentType/Display", "");
}

// The id is the text that stands right at the start of SoftwareComponent:
// "<SoftwareComponent>X1<SupportedDevices/>" gives "X1". If a child element comes first there is
// no such text. Reads the held document without a reparse.
std::string CSoftwareComponentInfo::GetPackageID() { return GetValue("//SoftwareComponent", ""); }

std::string CSoftwareComponentInfo::GetComponentDisplayString() {
    XPathObject devices(ParseXmlUsingXpath());
    for (xmlNodePtr device : nodesOf(devices)) {
        // A device counts only if Display is its very first child, which depends on blank nodes
        // being dropped while parsing. The first such device settles the answer, even when its
        // Display has no text and the result is empty.
        xmlNodePtr first = device->children;
        if (!isElementNamed(first, "Display")) continue;
        if (auto text = firstChildText(first)) {
            logLine("CSoftwareComponentInfo::GetComponentDisplayString() Display " + *text);
            return *text;
        }
        logLine("CSoftwareComponentInfo::GetComponentDisplayString() failed to get the Display info from package.xml "
                "for device");
        return {};
    }
    return {};
}

bool CSoftwareComponentInfo::getPresenceOfRollbackInfo() {
    freshParse();
    XPathObject rollback(
        GetNodeSet(pDocument.get(), toXml("//SoftwareComponent/SupportedDevices/Device/RollbackInformation")));
    // getnodeset returns null for an empty selection, so a result at all means that at least one
    // device has the element; its contents are not examined.
    if (rollback) {
        logLine("GUID Tag found in package.xml");
        return true;
    }
    logLine("ParseXmlUsingXpath failed");
    return false;
}

// Compares ids as numbers: of "100" and "99" the lowest is 99, where a text comparison would pick
// "100". The answer is written anew from the number, so "0099" comes back as "99".
std::string CSoftwareComponentInfo::GetMinComponentID() {
    XPathObject devices(ParseXmlUsingXpath());
    std::optional<int64_t> lowest;
    for (xmlNodePtr device : nodesOf(devices)) {
        auto id = GetAttributeValue(device, "componentID");
        // A device without the attribute is passed over, while one whose id has no digits counts
        // as 0 and can become the lowest.
        if (!id) continue;
        int64_t value = componentIdNumber(*id);
        if (!lowest || value < *lowest) lowest = value;
    }
    if (!lowest) return {};
    std::string text = std::to_string(*lowest);
    logLine("CSoftwareComponentInfo::GetMinComponentID() Lowest component id " + text);
    return text;
}

// Copies the inventory devices with the given component id from input to output as XML. False
// means that the inventory did not parse or a buffer could not be made; an id that is not found
// gives true with nothing written. Neither package.xml nor pDocument is involved. The inventory is
// declared before the XPath result, so the result is destroyed first, while its nodes still exist.
bool CSoftwareComponentInfo::GetInvFromQVX(const std::string& componentId, std::ostream& output,
                                           std::istream& input) {
    const std::string text{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
    Doc inventory(readXmlText(text));
    if (!inventory) {
        logLine("CSoftwareComponentInfo::GetInvFromQVX() Inventory not parsed successfully");
        return false;
    }
    // The id travels as an XPath variable, never spliced into the expression, so a quote or bracket in it can
    // only fail to match.
    XPathObject result;
    if (XPathContext context{xmlXPathNewContext(inventory.get())}) {
        xmlXPathObjectPtr idValue = xmlXPathNewString(toXml(componentId.c_str()));
        // Once registered, the value belongs to the context and is freed with it; if registration
        // fails it is still ours, hence the release in the other branch.
        if (idValue && xmlXPathRegisterVariable(context.get(), toXml("componentID"), idValue) == 0) {
            result.reset(xmlXPathEvalExpression(toXml("/SVMInventory/Device[@componentID = $componentID]"),
                                                context.get()));
        } else {
            xmlXPathFreeObject(idValue);
        }
    }
    auto nodes = nodesOf(result);
    if (nodes.empty()) {
        logLine("component ID not found");
        return true;
    }
    for (xmlNodePtr node : nodes) {
        Buffer buffer(xmlBufferCreate());
        if (!buffer) {
            logLine("CSoftwareComponentInfo::GetInvFromQVX() Could not create a buffer");
            return false;
        }
        xmlNodeDump(buffer.get(), inventory.get(), node, 0, 1);
        const xmlChar* content = xmlBufferContent(buffer.get());
        const int length = xmlBufferLength(buffer.get());
        if (!content || length <= 0) {
            // The return value stays true in this case, so the stream's state is what tells the
            // caller. Writes for later nodes then have no effect until the state is cleared.
            output.setstate(std::ios::badbit);
            continue;
        }
        // The elements follow one another without a common root or separator, so several matches
        // do not form a single XML document.
        output.write(reinterpret_cast<const char*>(content), length);
    }
    return true;
}

// Gives one entry per PCIInfo element, so a device with two of them appears twice under the same
// component id. Devices without PCIInfo are added only on request, with nothing but their
// component id filled in.
std::vector<SPCIInfo> CSoftwareComponentInfo::collectSupportedDevices(bool withNonPciDevices) {
    logLine("CSoftwareComponentInfo::GetSupportedDevices() Entering");
    std::vector<SPCIInfo> devices;
    freshParse();
    XPathObject selected(GetNodeSet(pDocument.get(), toXml(kSupportedDevicesExpr)));
    if (!selected) {
        logLine("CSoftwareComponentInfo::GetSupportedDevices() Error during calculating xpath expression");
        return devices;
    }
    // Pairs each attribute name with the member it fills, so one loop reads and pads all four ids
    // alike.
    static constexpr std::pair<const char*, std::string SPCIInfo::*> kIds[] = {
        {"deviceID", &SPCIInfo::deviceID},
        {"subDeviceID", &SPCIInfo::subDeviceID},
        {"vendorID", &SPCIInfo::vendorID},
        {"subVendorID", &SPCIInfo::subVendorID},
    };
    for (xmlNodePtr device : nodesOf(selected)) {
        const std::string componentId = GetAttributeValue(device, "componentID").value_or("");
        bool hasPciInfo = false;
        for (xmlNodePtr child = device->children; child; child = child->next) {
            if (!isElementNamed(child, "PCIInfo")) continue;
            hasPciInfo = true;
            // Each entry starts empty: an id or name missing here must not be taken over from an earlier device.
            SPCIInfo entry;
            entry.componentID = componentId;
            for (const auto& [attribute, field] : kIds) {
                // A missing attribute leaves the member as a new entry has it; it is not padded to
                // "0000".
                if (auto value = GetAttributeValue(child, attribute)) entry.*field = padPciId(*value);
            }
            // The search for a name starts behind this PCIInfo, so a Display in front of it is not
            // seen. One without text is passed over and the next one tried; two PCIInfo elements
            // followed by a single Display share that name.
            for (xmlNodePtr sibling = child->next; sibling; sibling = sibling->next) {
                if (!isElementNamed(sibling, "Display")) continue;
                if (auto name = firstChildText(sibling)) {
                    entry.display = *name;
                    logLine("CSoftwareComponentInfo::GetSupportedDevices() Got the marketing name/Display name for a "
                            "PCI Device as " + entry.display);
                    break;
                }
            }
            devices.push_back(std::move(entry));
        }
        // Without an id such an entry would hold nothing to recognise the device by, so the
        // component id has to be non-empty.
        if (!hasPciInfo && withNonPciDevices && !componentId.empty()) {
            logLine("CSoftwareComponentInfo::GetSupportedDevices() No PCI Info present.Pushing ComponentID " +
                    componentId);
            SPCIInfo entry;
            entry.componentID = componentId;
            devices.push_back(std::move(entry));
        }
    }
    logLine("CSoftwareComponentInfo::GetSupportedDevices() Exiting");
    return devices;
}

std::vector<SPCIInfo> CSoftwareComponentInfo::GetSupportedDevices() { return collectSupportedDevices(false); }

std::vector<SPCIInfo> CSoftwareComponentInfo::GetAllSupportedDevices() { return collectSupportedDevices(true); }

// All four ids have to agree. The loop does not stop at a match, so the last matching entry gives
// the name, and an empty display there empties an earlier one. Each call parses package.xml again
// through GetSupportedDevices.
std::string CSoftwareComponentInfo::getMarketingNameForPCIDevice(const SPCIInfo& device) {
    std::string name;
    for (const SPCIInfo& entry : GetSupportedDevices()) {
        // As numbers, the way the update filter matches drives: drives report their ids without leading zeros
        // ("10"), package.xml pads them ("0010"); a drive the package updates must also get its name.
        if (sameHexId(device.deviceID, entry.deviceID) && sameHexId(device.subDeviceID, entry.subDeviceID) &&
            sameHexId(device.vendorID, entry.vendorID) && sameHexId(device.subVendorID, entry.subVendorID)) {
            name = entry.display;
            logLine("CSoftwareComponentInfo::getMarketingNameForPCIDevice() Marketing name " + name);
        }
    }
    return name;
}

// Maps component ids to the first Display with text found among a device's children, wherever it
// stands. Devices without an id or without such a Display are left out.
std::map<std::string, std::string> CSoftwareComponentInfo::getCompIDMarkNameInfo() {
    std::map<std::string, std::string> names;
    XPathObject devices(ParseXmlUsingXpath());
    for (xmlNodePtr device : nodesOf(devices)) {
        auto componentId = GetAttributeValue(device, "componentID");
        if (!componentId) continue;
        for (xmlNodePtr child = device->children; child; child = child->next) {
            if (!isElementNamed(child, "Display")) continue;
            if (auto name = firstChildText(child)) {
                // Assignment and not insertion: when two devices share an id, the later one's name
                // replaces the earlier one's.
                names[*componentId] = *name;
                break;
            }
        }
    }
    return names;
}

std::string CSoftwareComponentInfo::getMarketingNameForNonPCIDevice(const std::string& componentId) {
    std::string name;
    for (const auto& [key, value] : getCompIDMarkNameInfo()) {
        // Compared as text without regard to case, not as numbers, so "0123" does not match "123".
        // Of keys that differ only in case, the last in map order gives the name.
        if (asciiEquals(key, componentId)) {
            name = value;
            logLine("CSoftwareComponentInfo::getMarketingNameForNonPCIDevice() Marketing name " + name);
        }
    }
    return name;
}

// Starts at the given node and goes on through its later siblings, so passing the first child of
// an element covers all its brands. The node must belong to a document that is still held; null
// gives an empty list.
std::vector<std::string> CSoftwareComponentInfo::getPlatformInfo(xmlNodePtr node) {
    logLine("CSoftwareComponentInfo::getPlatformInfo() Entering");
    std::vector<std::string> platforms;
    for (xmlNodePtr current = node; current; current = current->next) {
        if (isElementNamed(current, "Brand") || isElementNamed(current, "DepBrand")) {
            appendModelsOf(current, platforms, *this);
        }
    }
    logLine("CSoftwareComponentInfo::getPlatformInfo() Exiting");
    return platforms;
}

// Files the contexts under their priority, so the map lists them from the lowest number up.
// Entries the caller already had in the map are kept and count for the return value, except that
// an empty selection gives false at once.
bool CSoftwareComponentInfo::GetSupportedContextTypes(std::map<uint32_t, CContextList>& contexts) {
    logLine("CSoftwareComponentInfo::GetSupportedContextTypes() Entering");
    freshParse();
    XPathObject selected(GetNodeSet(pDocument.get(), toXml("//CONTEXT/CONTEXT_TYPE")));
    if (!selected) {
        logLine("CSoftwareComponentInfo::GetSupportedContextTypes() Error during calculating xpath expression");
        return false;
    }
    for (xmlNodePtr contextType : nodesOf(selected)) {
        CContextList record;
        uint32_t priority = 0;
        record.strContextName = GetAttributeValue(contextType, "name").value_or("");
        for (xmlNodePtr child = contextType->children; child; child = child->next) {
            if (child->type != XML_ELEMENT_NODE) continue;
            const std::string value = GetAttributeValue(child, "value").value_or("");
            if (isElementNamedExactly(child, "Priority")) {
                // A missing or non-numeric priority ends as 0, so several contexts without one
                // compete for the same key.
                std::istringstream stream(value);
                priority = 0;
                stream >> priority;
            } else if (isElementNamedExactly(child, "INV_MODULE")) {
                record.strInvModule = value;
            } else if (isElementNamedExactly(child, "INV_INTERFACE")) {
                record.strInvInterface = value;
            } else if (isElementNamedExactly(child, "UPDATE_MODULE")) {
                record.strUpdateModule = value;
            } else if (isElementNamedExactly(child, "UPDATE_INTERFACE")) {
                record.strUpdateInterface = value;
            }
        }
        // emplace leaves an existing entry alone: the first context with a given priority is kept,
        // and the later one appears only in the log.
        if (!contexts.emplace(priority, record).second) {
            logLine("CSoftwareComponentInfo::GetSupportedContextTypes() Priority " + std::to_string(priority) +
                    " already taken, context " + record.strContextName + " dropped");
        }
    }
    logLine("CSoftwareComponentInfo::GetSupportedContextTypes() Exiting");
    return !contexts.empty();
}

// sameRecordAs leaves the parent out, so its id is compared here as well: the same dependency
// under two devices stays as two records, but repeated under one device it is stored once. False
// means that the record was not added.
bool CSoftwareComponentInfo::AddDependencyInfo(std::vector<SDependencyInfo>& dependencies,
                                               const SDependencyInfo& record) {
    for (const SDependencyInfo& entry : dependencies) {
        if (entry.sameRecordAs(record) && entry.parentComponentID == record.parentComponentID) {
            logLine("CSoftwareComponentInfo::AddDependencyInfo() Found a duplicate entry");
            return false;
        }
    }
    dependencies.push_back(record);
    return true;
}

// Builds the list of hard and soft dependencies of all supported devices. For each dependency
// element one record collects parent data, attributes and children; it is then added once, or once
// per PCI id set, through AddDependencyInfo, which drops duplicates.
std::vector<SDependencyInfo> CSoftwareComponentInfo::getDependencyInfo() {
    logLine("CSoftwareComponentInfo::getDependencyInfo() Entering");
    std::vector<SDependencyInfo> dependencies;
    freshParse();
    XPathObject selected(GetNodeSet(pDocument.get(),
                                    toXml(" //SoftwareComponent/SupportedDevices/Device/Dependency | "
                                          "//SoftwareComponent/SupportedDevices/Device/SoftDependency")));
    if (!selected) {
        logLine("CSoftwareComponentInfo::getDependencyInfo() No Dependency or SoftDependency found");
        return dependencies;
    }
    auto attributeOrLog = [this](xmlNodePtr node, const char* name) {
        auto value = GetAttributeValue(node, name);
        if (!value) logLine(std::string("CSoftwareComponentInfo::getDependencyInfo() No attribute ") + name);
        return value.value_or("");
    };
    for (xmlNodePtr dependency : nodesOf(selected)) {
        SDependencyInfo record;
        record.deviceType = swcomponent::kDeviceTypeNonPCI;

        const bool soft = isElementNamed(dependency, "SoftDependency");
        record.dependencyType = soft ? swcomponent::kSoftDependency : swcomponent::kHardDependency;
        logLine(soft ? "CSoftwareComponentInfo::getDependencyInfo() Found a SoftDependency"
                     : "CSoftwareComponentInfo::getDependencyInfo() Found a Dependency");

        // The XPath expression selects direct children of Device, so the parent is the device that
        // declares the dependency.
        xmlNodePtr parent = dependency->parent;
        record.parentComponentID = GetAttributeValue(parent, "componentID").value_or("");
        record.parentDeviceType = swcomponent::kDeviceTypeNonPCI;
        for (xmlNodePtr sibling = parent ? parent->children : nullptr; sibling; sibling = sibling->next) {
            if (!isElementNamed(sibling, "PCIInfo")) continue;
            // A single PCIInfo child is enough to make the parent a PCI device. Its ids are kept
            // as written, without the padding collectSupportedDevices applies, so compare the two
            // as numbers and not as text.
            record.parentDeviceType = swcomponent::kDeviceTypePCI;
            SPCIInfo parentIds;
            parentIds.deviceID = GetAttributeValue(sibling, "deviceID").value_or("");
            parentIds.subDeviceID = GetAttributeValue(sibling, "subDeviceID").value_or("");
            parentIds.vendorID = GetAttributeValue(sibling, "vendorID").value_or("");
            parentIds.subVendorID = GetAttributeValue(sibling, "subVendorID").value_or("");
            record.parentPCIInfo.push_back(std::move(parentIds));
        }

        // Only a missing context falls back to "OS"; a value that is present is taken as it
        // stands.
        if (auto context = GetAttributeValue(dependency, "context")) {
            record.dependencyContext = *context;
        } else {
            record.dependencyContext = "OS";
            logLine("CSoftwareComponentInfo::getDependencyInfo() No context attribute, taking OS");
        }
        record.componentID = attributeOrLog(dependency, "componentID");
        record.componentType = attributeOrLog(dependency, "componentType");
        record.version = attributeOrLog(dependency, "version");
        record.filePath = attributeOrLog(dependency, "path");
        record.releaseID = attributeOrLog(dependency, "releaseID");

        // Gathers all id sets of this dependency, because record.pciInfo has room for one and ends
        // up holding the last.
        std::vector<SPCIInfo> pciEntries;
        for (xmlNodePtr child = dependency->children; child; child = child->next) {
            if (child->type != XML_ELEMENT_NODE) continue;
            const bool brand = isElementNamed(child, "Brand") || isElementNamed(child, "DepBrand");
            const bool os = isElementNamed(child, "OperatingSystem") || isElementNamed(child, "DepOperatingSystem");
            if (isElementNamed(child, "Display")) {
                // With several Display children the last one decides, and one without text clears
                // what an earlier one gave. Detail behaves the same way.
                record.display = firstChildText(child).value_or("");
            } else if (isElementNamed(child, "Detail")) {
                record.detail = firstChildText(child).value_or("");
            } else if (brand) {
                // Only this brand's own models: walking on through the later siblings here would list every
                // later brand once more for each brand element.
                appendModelsOf(child, record.dependencyPlatforms, *this);
            } else if (os) {
                SOSInfo system;
                system.majorVersion = attributeOrLog(child, "majorVersion");
                system.minorVersion = attributeOrLog(child, "minorVersion");
                system.spMajorVersion = attributeOrLog(child, "spMajorVersion");
                system.spMinorVersion = attributeOrLog(child, "spMinorVersion");
                system.osVendor = attributeOrLog(child, "osVendor");
                system.osArch = attributeOrLog(child, "osArch");
                system.buildNumber = attributeOrLog(child, "buildNumber");
                record.dependencyOS.push_back(std::move(system));
            } else if (isElementNamed(child, "PCIInfo") || isElementNamed(child, "DepPCIInfo")) {
                // Set on the shared record, so all copies made from it below are marked as PCI,
                // wherever among the children the PCIInfo stands.
                record.deviceType = swcomponent::kDeviceTypePCI;
                SPCIInfo ids;
                ids.deviceID = GetAttributeValue(child, "deviceID").value_or("");
                ids.subDeviceID = GetAttributeValue(child, "subDeviceID").value_or("");
                ids.vendorID = GetAttributeValue(child, "vendorID").value_or("");
                ids.subVendorID = GetAttributeValue(child, "subVendorID").value_or("");
                record.pciInfo = ids;
                pciEntries.push_back(std::move(ids));
            }
            if (!brand) logLine("CSoftwareComponentInfo::getDependencyInfo() " + fromXml(child->name) + " is not a brand");
            if (!os) {
                logLine("CSoftwareComponentInfo::getDependencyInfo() " + fromXml(child->name) +
                        " is not an operating system");
            }
        }

        // Without PCI ids the dependency still yields one record, which keeps the non-PCI device
        // type set at the start.
        if (pciEntries.empty()) {
            AddDependencyInfo(dependencies, record);
            continue;
        }
        // One record per PCI id set, all carrying the same dependency and parent data.
        for (const SPCIInfo& ids : pciEntries) {
            // Two different PCIInfo children thus give two records. If both hold the same ids,
            // AddDependencyInfo refuses the second copy and one record remains.
            SDependencyInfo copy = record;
            copy.pciInfo = ids;
            if (AddDependencyInfo(dependencies, copy)) {
                logLine("CSoftwareComponentInfo::getDependencyInfo() Added the dependency " + copy.componentID +
                        " for PCI device " + ids.deviceID);
            }
        }
    }
    logLine("CSoftwareComponentInfo::getDependencyInfo() Exiting");
    return dependencies;
}
