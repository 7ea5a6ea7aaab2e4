#pragma once

// The Redfish library's handle on the management controller's USB network interface (USB NIC): switches it on so
// that the host reaches the controller's Redfish service, tells the controller's address on that link, its HTTPS
// port and the host interface's name, and switches it off again at the end, but only when this object was the one
// that switched it on (`enabled_by_us`). The controller side runs over the IPMI gateway (KlyvUsbnicIPMIHelper);
// the host side is the Linux flow (klyv_usbnic_linux.cpp, over the host-network table of klyv_host_network.h) or
// the ESXi flow (klyv_usbnic_esxi.cpp, a request file for the host's daemon), chosen by IsESXiHost.
//
// Results are the library's status codes (klyv_redfish_status.h), or IPMI results passed through unchanged
// (1 transport failure, or a completion code).

#include <cstdint>
#include <string>
#include <vector>

class KlyvUsbnicIPMIHelper;

class IKlyvUsbnicInterface {
public:
    virtual ~IKlyvUsbnicInterface() = default;
    // Switches the interface on (controller and host side). `address` is required; `port` and `interfaceName` may be
    // null.
    virtual uint32_t EnableUsbnicInterface(std::string* address, uint32_t* port, std::string* interfaceName) = 0;
    // Switches it off only when this object switched it on.
    virtual uint32_t DisableUsbnicInterface() = 0;
    virtual uint32_t GetUsbnicStatus(uint8_t* status) = 0;
    // Switch on and off whatever this object did before; `enabled_by_us` stays as it was.
    virtual uint32_t ForceEnableUsbnicInterface(std::string* address, uint32_t* port, std::string* interfaceName) = 0;
    virtual uint32_t ForceDisableUsbnicInterface() = 0;
};

class KlyvImplUsbnicInterface : public IKlyvUsbnicInterface {
public:
    // Asks the controller kind (the Nimbo variant when the request fails in transport) and the generation; never
    // fails.
    explicit KlyvImplUsbnicInterface(KlyvUsbnicIPMIHelper* helper);
    // Never touches the controller.
    ~KlyvImplUsbnicInterface() override = default;
    KlyvImplUsbnicInterface(const KlyvImplUsbnicInterface&) = delete;
    KlyvImplUsbnicInterface& operator=(const KlyvImplUsbnicInterface&) = delete;

    uint32_t EnableUsbnicInterface(std::string* address, uint32_t* port, std::string* interfaceName) override;
    uint32_t DisableUsbnicInterface() override;
    uint32_t GetUsbnicStatus(uint8_t* status) override;
    uint32_t ForceEnableUsbnicInterface(std::string* address, uint32_t* port, std::string* interfaceName) override;
    uint32_t ForceDisableUsbnicInterface() override;

    // The controller side.
    uint32_t QueryNICStatus(uint8_t& status);
    uint32_t GetUsbnicIPAddress(std::string& address);
    uint32_t GetUsbnicPort(uint32_t& port);
    uint32_t SetUsbnicState(bool on);
    uint32_t EnsureUsbnicEnabled(uint8_t& status);
    // Whether the host's usbnet kernel module is loaded ("lsmod", a line whose first word is "usbnet").
    bool isUsbnetLoaded();

    // The Linux host side.
    uint32_t EnableUsbnicOnLinux(uint8_t& status);
    uint32_t EnableAndAwaitHostInterface(uint8_t& status);
    uint32_t setupHostUsbnicInterface();
    uint32_t checkHostInterfaceStatus();
    uint32_t getInterfaceIndexFromName();
    uint32_t getInterfaceNameFromIndex();

    // The ESXi host side.
    uint32_t EnableUsbnicOnESXi(uint8_t& status);
    uint32_t EnableUsbnicOnESXiWithRetry(uint8_t& status);
    uint32_t ConfigureEnabledUsbnicOnESXi();

    // Puts the object over the process's gateway in force now. The gateway is destroyed by the library's finalise
    // while an object of the usbnic entry points lives on to restore the interface at the end of the run: that
    // object is moved to the gateway made after it, keeping its record of having switched the interface on.
    void UseHelper(KlyvUsbnicIPMIHelper* helper);

    bool EnabledByUs() const { return mEnabledByUs; }
    uint32_t ControllerKind() const { return mControllerKind; }
    int32_t InterfaceIndex() const { return mInterfaceIndex; }
    const std::string& InterfaceName() const { return mInterfaceName; }

private:
    bool IsTarselOrNewerOrlix() const;
    // Asks the controller kind (the Nimbo variant when the request fails in transport) and the generation.
    void LearnController();
    // The controller-side switch-on was accepted: from here on a disable must undo it, whatever fails later.
    void MarkEnabledByUs();
    uint32_t SetHostIPv4Address(const std::string& hostAddress);
    uint32_t SetIPtoUsbnicTarsel(const std::string& hostAddress);
    uint32_t SetupIPv6();
    uint32_t SetupIPv4();
    uint32_t RerunSetupAfterFallback();
    uint32_t FillAddressAndPort(std::string* address, uint32_t* port);

    KlyvUsbnicIPMIHelper* mHelper;
    bool mEnabledByUs = false;
    uint32_t mControllerKind = 2;
    int32_t mInterfaceIndex = 0;
    std::string mInterfaceName;
    // Fallback re-runs of the host set-up left in this enable (one per fallback entry).
    int mFallbackReruns = 0;
};

// Free routines of the Linux host side.
uint32_t readLinkNotification(int netlinkSocket, int32_t& interfaceIndex);
int is_interface_up(const std::string& name);
int set_interface_up(const std::string& name);
bool isIPv6AvailableOnLoopback();
// Family: 0 IPv4, 1 IPv6.
bool checkIPConflict(const std::string& address, int family);
std::string getSubnetKey(const std::string& address, int family);
std::vector<std::string> getHostInterfaceAddresses();
std::vector<std::string> getFallbackAddresses(int family);
void computeHostIPv4Address(const std::string& controllerAddress, std::string& hostAddress);
void computeHostIPv6Address(const std::string& controllerAddress, std::string& hostAddress);

// The ESXi host's daemon exchange, and the virtual-switch operations the package does not call.
class KlyvESXiVirtualSwitchManager {
public:
    explicit KlyvESXiVirtualSwitchManager(std::string address) : mAddress(std::move(address)) {}
    // Writes the request file, waits for the daemon's completion file (bounded), reads its status and deletes it.
    bool MapUsbnicAddressThroughDaemon();

    // Building the virtual switch directly with the host's esxcli and esxcfg-vmknic (argument vectors, never a
    // shell); the package does not call these.
    bool ValidateVirtualSwitch();
    bool SetupUsbnicEnvironment();
    bool CreateVirtualSwitch();
    bool AddVirtualSwitchPolicies();
    bool AddStaticIPToVmknic();
    int RemoveVirtualSwitchSetup();
    bool WaitForUsbNicDevice();
    // The controller's USB NIC device as lsusb lists it: the maker's vendor id (a build setting), ":a102".
    static std::string UsbnicDeviceId();

private:
    std::string mAddress;
};

// Runs one host command without a shell (bounded in time); its standard output and error are appended to
// `output`. True when it exited with status 0.
bool RunHostCommand(const std::vector<std::string>& argv, std::string& output);

// The daemon's files, at the host's own paths: the daemon knows no other place, so nothing may move them (tests
// give the code a private /scratch in a mount namespace).
inline constexpr const char* kEsxiRequestFile = "/scratch/opt/zorv/zorv_qulm/.USBNIC_EnableConfigFile.txt";
inline constexpr const char* kEsxiCompletionFile = "/scratch/opt/zorv/zorv_qulm/.USBNIC_EnableConfigFileCompleted.txt";
// Checks of the completion file, 5 s apart, before the exchange gives up.
inline constexpr int kEsxiCompletionChecks = 60;
