#pragma once

// The Redfish library's life and the factories of its objects. Initialize opens the module log and loads libcurl;
// Finalize drops the process's IPMI gateway. Every factory runs under the library mutex, answers 0xE00A while the
// library is not initialised and 0xE00B for a null output (and, when it takes a connection record, for a copy of
// the record that is not valid), hands its object out only with result 0, and logs "<name> Ret Code = %d". The
// caller owns and deletes what a factory returns; objects over the IPMI gateway (token method, USB NIC interface)
// are deleted before Finalize.
//
// Results are the library's status codes (klyv_redfish_status.h).

#include "RedfishLib/klyv_redfish_connection.h"

#include <cstdint>
#include <functional>
#include <string>

class IKlyvRedfishBasicAuthMethod;
class IKlyvRedfishOAuthMethod;
class IKlyvRedfishSystemInfo;
class IKlyvRedfishSoftwareUpdate;
class IKlyvRedfishServiceInfo;
class IKlyvUsbnicInterface;

namespace API_KLYV_REDFISH {

// 0; 0xE000 when already initialised; 0xE001 when libcurl cannot be loaded (the library stays uninitialised). A
// module log that is already open keeps its file.
uint32_t Initialize(const std::string& logFileName);
// Destroys the IPMI gateway and marks the library uninitialised; always 0. libcurl stays loaded, the log open.
uint32_t Finalize();

uint32_t CreateRedfishBasicAuthIF(const std::string& userName, const std::string& password,
                                  IKlyvRedfishBasicAuthMethod** output);
// Over the IPMI gateway (0xE00F when it cannot be created). Outside ESXi the controller is first asked for the
// token's length: "invalid command" (C1h) means it has no token service, 0xE010.
uint32_t CreateRedfishOAuthAuthIF(IKlyvRedfishOAuthMethod** output);
uint32_t CreateRedfishSystemInfoIF(const KlyvRedfishConnectionInfo& connection, IKlyvRedfishSystemInfo** output);
// Reads the update service's URIs first: 0xE005 when the inventory, install or upload URI is missing.
uint32_t localCreateRedfishUpdateIF(const KlyvRedfishConnectionInfo& connection, IKlyvRedfishSoftwareUpdate** output);
uint32_t CreateUsbnicInterface(IKlyvUsbnicInterface** output);
// The generation code of this host's controller; -1 without the IPMI gateway, 0xE00F when it cannot be created.
int32_t GetHostSystemGeneration();
// A service-information object for "/redfish/v1/UpdateService" from the record, or null. Takes no lock: the update
// and inventory factories call it under the library mutex.
IKlyvRedfishServiceInfo* createRedfishServiceInfoIF(const KlyvRedfishConnectionInfo& connection);

// The steps every factory shares, for the factories of other files to run: takes the library mutex; logs
// `startLine` when given; 0xE00A when not initialised; 0xE00B when `outputPresent` is false; with a `connection`,
// copies and validates it (0xE00B when invalid). Then `make` runs with the validated copy (null for factories
// without a record): it builds the object, stores it through the factory's output only when it returns 0, and
// returns the code. A std::bad_alloc on the way is 0xE004. Last, "<logName> Ret Code = %d" is logged.
using FactoryStep = std::function<uint32_t(KlyvRedfishConnectionInfo* validatedCopy)>;
uint32_t RunFactory(const char* logName, const char* startLine, bool outputPresent,
                    const KlyvRedfishConnectionInfo* connection, const FactoryStep& make);

}  // namespace API_KLYV_REDFISH
