#pragma once

// What a firmware inventory over Redfish reports: one result holding a list of device records, one per installed
// firmware component. Plain value holders behind interfaces; the result owns its devices.

#include <string>
#include <vector>

// PCI identifiers of a device record, in this order.
struct KlyvPCIInfo {
    std::string deviceId;
    std::string subDeviceId;
    std::string vendorId;
    std::string subVendorId;
};

// Identifier kinds of a device record.
inline constexpr int kDeviceIdentifierNone = 0;
inline constexpr int kDeviceIdentifierPci = 1;
inline constexpr int kDeviceIdentifierComponent = 2;

class IKlyvDeviceInfo {
public:
    virtual ~IKlyvDeviceInfo() = default;
    virtual std::string GetName() = 0;
    virtual std::string GetElementName() = 0;
    virtual std::string GetVersion() = 0;
    virtual std::string GetComponentID() = 0;
    virtual std::string GetComponentType() = 0;
    virtual int GetIdentifierKind() = 0;
    virtual KlyvPCIInfo GetPCIInfo() = 0;
};

class KlyvImplDeviceInfo : public IKlyvDeviceInfo {
public:
    std::string GetName() override { return name; }
    std::string GetElementName() override { return elementName; }
    std::string GetVersion() override { return version; }
    std::string GetComponentID() override { return componentId; }
    std::string GetComponentType() override { return componentType; }
    int GetIdentifierKind() override { return identifierKind; }
    KlyvPCIInfo GetPCIInfo() override { return {deviceId, subDeviceId, vendorId, subVendorId}; }

    // The kind from the identifiers as filled: a component identifier gives 2, a PCI device id then 1, so a
    // record with both is of kind 1; neither gives 0.
    void DecideIdentifierKind() {
        identifierKind = kDeviceIdentifierNone;
        if (!componentId.empty()) identifierKind = kDeviceIdentifierComponent;
        if (!deviceId.empty()) identifierKind = kDeviceIdentifierPci;
    }

    std::string name;
    std::string elementName;
    std::string version;
    std::string componentId;
    std::string componentType;
    int identifierKind = kDeviceIdentifierNone;
    std::string deviceId;
    std::string subDeviceId;
    std::string vendorId;
    std::string subVendorId;
};

class IKlyvRedfishInventoryResult {
public:
    virtual ~IKlyvRedfishInventoryResult() = default;
    // The devices in the order they were appended, null entries included; they stay owned by the result.
    virtual std::vector<IKlyvDeviceInfo*> GetDeviceList() = 0;
};

class KlyvImplRedfishInventoryResult : public IKlyvRedfishInventoryResult {
public:
    KlyvImplRedfishInventoryResult() = default;
    // Deletes every device of the list (null entries skipped).
    ~KlyvImplRedfishInventoryResult() override;
    KlyvImplRedfishInventoryResult(const KlyvImplRedfishInventoryResult&) = delete;
    KlyvImplRedfishInventoryResult& operator=(const KlyvImplRedfishInventoryResult&) = delete;

    std::vector<IKlyvDeviceInfo*> GetDeviceList() override { return mDevices; }
    // Appends the devices in order and takes ownership of them.
    void SetDeviceList(const std::vector<IKlyvDeviceInfo*>& devices);
    // Appends a copy of the record (all ten fields); a null entry when the copy cannot be allocated.
    void AddDevice(const KlyvImplDeviceInfo& device);
    void SetText(const std::string& text) { mText = text; }
    std::string GetText() const { return mText; }

private:
    std::string mText;
    std::vector<IKlyvDeviceInfo*> mDevices;
};
