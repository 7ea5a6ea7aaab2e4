#pragma once

#include "yrsa_YrsaBaseUtils/swcomponent/package_records.h"

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// The device module's reader of package.xml (UTF-16LE with a byte-order mark in a real package; libxml2 hands us
// UTF-8). Each user builds a reader, asks one or two questions and drops it: nothing is cached between readers,
// and most questions parse the file again so that they see what is on disk at the time of the call.
//
// Not thread-safe: the readers switch libxml2's process-wide blank-node keeping off and clean its global state
// when they release a document. The device module reads package.xml from its one thread only.
class CSoftwareComponentInfo {
public:
    // Reads "package.xml" of the current directory. Opens the module log "baseutils.log" when the debug marker
    // exists and no module log is open yet.
    CSoftwareComponentInfo();
    // `documentText` is the document itself, not a path. Questions that parse the file again find nothing.
    explicit CSoftwareComponentInfo(const std::string& documentText);
    // Reads the named file, relative to the current directory. Does not touch the module log.
    explicit CSoftwareComponentInfo(const char* fileName);
    ~CSoftwareComponentInfo();

    CSoftwareComponentInfo(const CSoftwareComponentInfo&) = delete;
    CSoftwareComponentInfo& operator=(const CSoftwareComponentInfo&) = delete;

    // The parsing step of the default constructor.
    void ParseXMl();

    // XPath over a document. The result holds at least one node, or is null; the caller frees it with
    // xmlXPathFreeObject. getnodeset is the same without the entering and exiting log lines.
    xmlXPathObjectPtr GetNodeSet(xmlDocPtr document, const xmlChar* expression);
    xmlXPathObjectPtr getnodeset(xmlDocPtr document, const xmlChar* expression);

    // The value of an attribute of an element; nothing when the attribute or its value is missing.
    std::optional<std::string> GetAttributeValue(xmlNodePtr node, const char* attributeName);

    // The supported Device elements of package.xml of the current directory (parsed again), or null.
    xmlXPathObjectPtr ParseXmlUsingXpath();
    // The caller's expression over a fresh parse of the reader's file, or null.
    xmlXPathObjectPtr ParseXmlUsingXpath(const char* expression);

    // From the document held now (no new parse): the first selected node's attribute value when the name is not
    // empty and the node has it, else the first selected node whose first child is text; "" when none answers.
    std::string GetValue(const std::string& expression, const std::string& attributeName);

    std::string GetComponentID();
    std::string GetComponentType();
    std::string GetComponentVersion();
    std::string GetComponentTypeDisplayString();
    std::string GetPackageID();
    std::string GetComponentDisplayString();
    bool getPresenceOfRollbackInfo();
    // The lowest componentID of the supported devices, as decimal text ("0042" gives "42").
    std::string GetMinComponentID();
    // Copies the Device elements of the inventory text `input` whose componentID equals `componentId` to
    // `output`, serialised one after the other. False only when the inventory text does not parse or a
    // serialisation buffer cannot be made.
    bool GetInvFromQVX(const std::string& componentId, std::ostream& output, std::istream& input);

    // One entry per PCIInfo of a supported Device, ids padded with "0" to four characters.
    std::vector<swcomponent::SPCIInfo> GetSupportedDevices();
    // The same, plus one entry (component id only) per Device without PCIInfo.
    std::vector<swcomponent::SPCIInfo> GetAllSupportedDevices();
    // The display of the last supported entry whose four ids equal the device's, ASCII case ignored; or "".
    std::string getMarketingNameForPCIDevice(const swcomponent::SPCIInfo& device);
    // Component id -> marketing name of every Device that has a Display with text; later Devices win.
    std::map<std::string, std::string> getCompIDMarkNameInfo();
    std::string getMarketingNameForNonPCIDevice(const std::string& componentId);
    // "0x" + systemID of every Model/DepModel of the Brand/DepBrand elements from `node` on through its
    // following siblings.
    std::vector<std::string> getPlatformInfo(xmlNodePtr node);
    // Fills the table from //CONTEXT/CONTEXT_TYPE of the reader's file; the first entry of a priority stays.
    // True when the table holds at least one entry afterwards.
    bool GetSupportedContextTypes(std::map<uint32_t, CContextList>& contexts);
    // Appends the record unless the list already holds the same dependency of the same parent; true when added.
    bool AddDependencyInfo(std::vector<swcomponent::SDependencyInfo>& dependencies,
                           const swcomponent::SDependencyInfo& record);
    // The dependencies of the supported devices, one record per PCI id set of a dependency, duplicates dropped.
    std::vector<swcomponent::SDependencyInfo> getDependencyInfo();

private:
    struct DocumentFree {
        void operator()(xmlDocPtr document) const;
    };
    using DocumentHandle = std::unique_ptr<xmlDoc, DocumentFree>;

    void enableLogOnMarker();
    // Parses strPackagePath again; the result (or nothing) replaces the held document.
    void freshParse();
    void parsePackagePath(const char* failurePrefix);
    std::vector<swcomponent::SPCIInfo> collectSupportedDevices(bool withNonPciDevices);

    std::string strPackagePath;
    DocumentHandle pDocument;
};
