/*
 * Switches the controller's USB NIC on and off through the IPMI helper and hands callers its
 * address, port and interface name. EnableUsbnicInterface takes the route for the host system,
 * checks for the usbnet module, then reads address and port. Controller kind and generation,
 * learnt whenever a helper is taken on, decide which set of helper commands is used. The flag
 * mEnabledByUs records that this object did the switching: DisableUsbnicInterface acts only when
 * it is set, and the two forced calls put it back as they found it.
 */
#include "RedfishLib/klyv_usbnic_interface.h"

#include "RedfishLib/klyv_host_os.h"
#include "RedfishLib/klyv_redfish_status.h"
#include "RedfishLib/klyv_redfish_utils.h"
#include "RedfishLib/klyv_ulvo_message.h"
#include "RedfishLib/klyv_usbnic_ipmi_helper.h"
#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <chrono>
#include <sstream>

namespace {

constexpr uint32_t kResultFailed = 1;
constexpr uint32_t kDefaultHttpsPort = 443;
constexpr uint64_t kWaitAfterSwitchOffSeconds = 10;
// lsmod reads one small file; anything slower is a stuck host.
constexpr std::chrono::milliseconds kLsmodTimeout{30000};

}  // namespace

// The helper must not be null, because it is asked at once, and it must stay valid while this
// object uses it.
KlyvImplUsbnicInterface::KlyvImplUsbnicInterface(KlyvUsbnicIPMIHelper* helper) : mHelper(helper) { LearnController(); }

void KlyvImplUsbnicInterface::LearnController() {
    uint32_t kind = kControllerKindNimbo;
    // Sets the default again after a failed call, whatever that call left in the variable.
    if (mHelper->GetConnectedBMCType(kind) != 0) kind = kControllerKindNimbo;
    mControllerKind = kind;
    // Called for its effect on the helper; IsTarselOrNewerOrlix later reads the outcome through
    // Generation().
    mHelper->GetSystemGeneration();
}

void KlyvImplUsbnicInterface::UseHelper(KlyvUsbnicIPMIHelper* helper) {
    // A new gateway, even one at the old address, has not asked the generation yet.
    if (helper == mHelper && helper->Generation() != kGenerationUnknown) return;
    // mEnabledByUs is not reset, so a later disable goes to the new helper if the flag was set
    // under the old one.
    mHelper = helper;
    LearnController();
}

bool KlyvImplUsbnicInterface::IsTarselOrNewerOrlix() const {
    // The comparison is strict: kGenerationTavik itself still uses the older commands. So does a
    // controller whose kind could not be read, since it was given the default kind.
    return mControllerKind == kControllerKindOrlix && mHelper->Generation() > kGenerationTavik;
}

void KlyvImplUsbnicInterface::MarkEnabledByUs() { mEnabledByUs = true; }

uint32_t KlyvImplUsbnicInterface::QueryNICStatus(uint8_t& status) {
    return IsTarselOrNewerOrlix() ? mHelper->GetNICStatusTarsel(status) : mHelper->GetNICStatus(status);
}

// Works on a local text and assigns the caller's string only on success. The IPv6 address is asked
// for only when the controller is new enough and the host has IPv6 on its loopback.
uint32_t KlyvImplUsbnicInterface::GetUsbnicIPAddress(std::string& address) {
    std::string text;
    uint32_t result = 0;
    if (IsTarselOrNewerOrlix() && isIPv6AvailableOnLoopback()) {
        result = mHelper->GetPassThroughIPv6Address(text);
    } else {
        result = mHelper->GetNICIpAddr(text);
    }
    if (result != 0) return result;
    // The controller may append a zone or interface label after a "#".
    const size_t hash = text.find('#');
    // "fe80::1#usb0" becomes "fe80::1"; an address without the mark stays as it is.
    if (hash != std::string::npos) text.erase(hash);
    address = text;
    KLYV_LOG("USB-NIC IP Addr = %s", address.c_str());
    return 0;
}

uint32_t KlyvImplUsbnicInterface::GetUsbnicPort(uint32_t& port) {
    const uint32_t result = mHelper->GetNICPort(port);
    KLYV_LOG("NIC Port num = %d", static_cast<int>(port));
    return result;
}

// Newer controllers need one mode command; older ones need the mode, then both addresses, the
// subnet and the VLAN setting. A refused write gives kResultFailed, while a failed read afterwards
// gives the helper's own code.
uint32_t KlyvImplUsbnicInterface::SetUsbnicState(bool on) {
    if (IsTarselOrNewerOrlix()) {
        if (!on) {
            if (mHelper->SetIPandPTModeTarsel(0) != 0) return kResultFailed;
            KLYV_LOG("Disbled USBNIC successfully");
            // Cleared only after the controller accepted the switch-off, so a failed attempt can
            // be repeated through DisableUsbnicInterface.
            mEnabledByUs = false;
            return 0;
        }
        if (mHelper->SetIPandPTModeTarsel(1) != 0) return kResultFailed;
        // The mode is on from here: whatever the checks say, a later disable must undo it.
        MarkEnabledByUs();
        uint8_t status = 0;
        std::string address;
        uint32_t port = 0;
        // Each read runs only if the one before it worked, and the first failure becomes the
        // result although the mode is already on.
        uint32_t result = QueryNICStatus(status);
        if (result == 0) result = GetUsbnicIPAddress(address);
        if (result == 0) {
            result = mHelper->GetNICPort(port);
            KLYV_LOG("NIC Port num = %d", static_cast<int>(port));
        }
        if (result != 0) {
            KLYV_LOG("USBNIC switched on, but its status, address or port could not be read: ret = %d",
                     static_cast<int>(result));
            return result;
        }
        if (status != 0 && !address.empty()) KLYV_LOG("Enabled USBNIC successfully");
        return 0;
    }

    if (on) {
        if (mHelper->SetIPandPTMode(true) != 0) return kResultFailed;
        // The controller accepted the switch-on: it stays on if a later write fails, so this object owns undoing it.
        MarkEnabledByUs();
    } else if (mHelper->SetIPandPTMode(false) != 0) {
        return kResultFailed;
    }
    // The same writes serve both directions. The chain stops at the first refusal, so the later
    // settings are then not sent.
    if (mHelper->SetOrlixIPAddr("") != 0 || mHelper->SetHostIPAddr("") != 0 || mHelper->SetIPSubnetAddr() != 0)
        return kResultFailed;
    if (!on) {
        // A refusal here returns with mEnabledByUs still set, even though the mode is off by now;
        // the next disable then repeats the whole sequence.
        if (mHelper->SetVLANId() != 0) return kResultFailed;
        KLYV_LOG("Disbled USBNIC successfully");
        mEnabledByUs = false;
        return 0;
    }
    if (mHelper->SetVLANId() == 0) {
        KLYV_LOG("Enabled USBNIC successfully");
        return 0;
    }
    // The VLAN write was refused: the interface may be up all the same; status, address and port decide.
    uint8_t status = 0;
    std::string address;
    uint32_t port = 0;
    // Returning 0 from here on means that all three reads worked. A status of 0 or an empty
    // address only leaves out the log line, and EnsureUsbnicEnabled asks for the status again.
    uint32_t result = QueryNICStatus(status);
    if (result != 0) return result;
    if ((result = GetUsbnicIPAddress(address)) != 0) return result;
    if ((result = GetUsbnicPort(port)) != 0) return result;
    if (status != 0 && !address.empty()) KLYV_LOG("Enabled USBNIC successfully");
    return 0;
}

// Switches on only when the controller answers that the NIC is off; a failed first query is
// returned without an attempt. After switching, the status is read anew, so the caller gets the
// controller's answer and not an assumption.
uint32_t KlyvImplUsbnicInterface::EnsureUsbnicEnabled(uint8_t& status) {
    uint8_t current = 0;
    uint32_t result = QueryNICStatus(current);
    if (result == 0 && current == 0) {
        result = SetUsbnicState(true);
        if (result == 0) result = QueryNICStatus(current);
        else current = 0;
    }
    // A failure is always paired with status 0. If the switch-on returns 1, for example, the
    // caller sees status 0 and result 1.
    if (result != 0) current = 0;
    status = current;
    KLYV_LOG("USBNIC Enable status = %d, ret = %d", static_cast<int>(status), static_cast<int>(result));
    return result;
}

// The address pointer must not be null, which both callers check beforehand; the port pointer may
// be.
uint32_t KlyvImplUsbnicInterface::FillAddressAndPort(std::string* address, uint32_t* port) {
    KLYV_LOG("Interface Enabled successfully!!");
    const uint32_t result = GetUsbnicIPAddress(*address);
    if (result != 0) return result;
    uint32_t number = 0;
    const uint32_t portResult = mHelper->GetNICPort(number);
    KLYV_LOG("NIC Port num = %d", static_cast<int>(number));
    // An unreadable port is no failure, unlike an unreadable address: the default takes its place,
    // as it does for a port reported as 0.
    if (portResult != 0) {
        KLYV_LOG("Error encountered while getPort Num, switching to default HTTPS Port: 443");
        number = kDefaultHttpsPort;
    }
    if (number == 0) number = kDefaultHttpsPort;
    if (port != nullptr) *port = number;
    return 0;
}

uint32_t KlyvImplUsbnicInterface::EnableUsbnicInterface(std::string* address, uint32_t* port,
                                                        std::string* interfaceName) {
    if (address == nullptr) {
        KLYV_LOG("NULL ! Invalid Input");
        return kRedfishGeneralFailure;
    }
    uint8_t status = 0;
    uint32_t code = 0;
    if (IsESXiHost()) {
        KLYV_LOG("Found ESXi Kernel");
        code = EnableUsbnicOnESXi(status);
    } else {
        code = EnableUsbnicOnLinux(status);
    }

    // Checked before the result of the switch-on, so a host without the module gets this message
    // even if enabling failed as well. The NIC may be on at this return, and mEnabledByUs still
    // lets a later disable switch it off.
    if (!isUsbnetLoaded()) {
        KLYV_LOG("USBNet is not enabled. Please enable USBNet");
        // The generation selects only the return code; the message written is the same for both.
        const int32_t generation = mHelper->GetSystemGeneration();
        KLYV_LOG("KlyvImplUsbnicInterface::EnableUsbnicInterface Add Ulvo - USBNET_ERROR");
        KlyvUlvoMessage::AddUlvoMessage(kUlvoUsbNetNotEnabled);
        return generation > kGenerationTavik ? kRedfishUsbNetMissingTarsel : kRedfishUsbNetMissing;
    }
    if (code != 0) {
        KLYV_LOG("KlyvImplUsbnicInterface::EnableUsbnicInterface Add Ulvo - USBNIC_ENABLE_ERROR");
        KlyvUlvoMessage::AddUlvoMessage(kUlvoUsbnicEnableFailed);
        KLYV_LOG("Error encountered while enabling interface!! Error Code = 0x%02x", static_cast<unsigned>(code));
        return code;
    }
    const uint32_t result = FillAddressAndPort(address, port);
    if (result != 0) return result;
    // An unknown name leaves the caller's string untouched, whereas the forced variant below
    // assigns it even when empty.
    if (interfaceName != nullptr && !mInterfaceName.empty()) {
        *interfaceName = mInterfaceName;
        KLYV_LOG("Interface name = %s", mInterfaceName.c_str());
    }
    return 0;
}

uint32_t KlyvImplUsbnicInterface::DisableUsbnicInterface() {
    // An interface that was already on before this object came is left alone, and the call reports
    // success without waiting.
    if (!mEnabledByUs) return 0;
    if (SetUsbnicState(false) != 0) return kRedfishUsbnicRequestFailed;
    sysio::sleep_seconds(kWaitAfterSwitchOffSeconds);
    return 0;
}

uint32_t KlyvImplUsbnicInterface::GetUsbnicStatus(uint8_t* status) {
    if (status == nullptr) return kRedfishBadArgument;
    return QueryNICStatus(*status) != 0 ? kRedfishUsbnicRequestFailed : 0;
}

uint32_t KlyvImplUsbnicInterface::ForceEnableUsbnicInterface(std::string* address, uint32_t* port,
                                                             std::string* interfaceName) {
    // The switch-on below may set the flag through SetUsbnicState. Putting the old value back
    // keeps a forced enable from making a later DisableUsbnicInterface switch the NIC off.
    const bool remembered = mEnabledByUs;
    // All three outputs are required here, while EnableUsbnicInterface insists only on the
    // address.
    if (address == nullptr || port == nullptr || interfaceName == nullptr) {
        KLYV_LOG("NULL ! Invalid Input");
        return kRedfishGeneralFailure;
    }
    uint8_t status = 0;
    uint32_t code = 0;
    if (IsESXiHost()) {
        KLYV_LOG("Found ESXi Kernel");
        code = EnableUsbnicOnESXi(status);
    } else {
        code = EnableUsbnicOnLinux(status);
    }
    // Restored ahead of the error check, so the failing exits keep the old value too.
    mEnabledByUs = remembered;
    KLYV_LOG("Force Enabled USBNIC");
    if (code != 0) {
        KlyvUlvoMessage::AddUlvoMessage(kUlvoUsbnicEnableFailed);
        KLYV_LOG("Error encountered while enabling interface!! Error Code = 0x%02x", static_cast<unsigned>(code));
        return code;
    }
    const uint32_t result = FillAddressAndPort(address, port);
    if (result != 0) return result;
    *interfaceName = mInterfaceName;
    KLYV_LOG("Interface name = %s", mInterfaceName.c_str());
    return 0;
}

uint32_t KlyvImplUsbnicInterface::ForceDisableUsbnicInterface() {
    const bool remembered = mEnabledByUs;
    const uint32_t result = SetUsbnicState(false);
    KLYV_LOG("Force Disabled USBNIC");
    // A successful switch-off cleared the flag; it is restored whatever the result, so ownership
    // stays as it was before the forced call.
    mEnabledByUs = remembered;
    if (result != 0) return kRedfishUsbnicRequestFailed;
    sysio::sleep_seconds(kWaitAfterSwitchOffSeconds);
    return 0;
}

bool KlyvImplUsbnicInterface::isUsbnetLoaded() {
    sysio::SpawnOptions options;
    options.timeout = kLsmodTimeout;
    options.stderr_mode = sysio::StreamMode::Null;
    const sysio::SpawnResult lsmod = sysio::spawn({"lsmod"}, options);
    // An lsmod that cannot run or hangs reads as "not loaded", and EnableUsbnicInterface then
    // reports USBNet as missing.
    if (!lsmod.started || lsmod.timed_out) return false;
    std::istringstream lines(lsmod.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first;
        // Only the module column counts, compared as a whole word: "usbnet 57344 1" matches, but
        // "mii 16384 1 usbnet", where it is listed as a user of another module, does not.
        if (words >> first && first == "usbnet") return true;
    }
    return false;
}
