#pragma once

// The Redfish library's plain entry points: integer results and caller-owned text buffers, no object crosses.
// The package executable reaches them through the staging orchestrator
// (yrsa_redfish_update_orchestrator/redfish_orchestrator.h), which is what the runner includes.
//
// Results are 0 for success, -1 to -6 for the entry points' own failures, and the library's 16-bit status codes
// (0xE000 and up) passed through. A text output is written only to a non-null buffer of size greater than 0:
// at most size - 1 bytes of the text, then a NUL byte.
//
// Which definitions serve is decided when a program is linked: the Redfish library itself (redfish_ffi.cpp and,
// for the update-permission query, klyv_redfish_pm_update_flags.cpp, in redfish_lib), or in tests the scriptable
// stand-in of test_support/redfish_standin.

#include <cstdint>

extern "C" {

// The redfish_ffi group, called by the orchestrator in this order, one thread, each step after the last succeeded.

// Opens the library log at the path ("debug_status.log" when null) and loads what the library runs on; 0 also
// when it is already initialised.
int32_t redfish_ffi_initialize(const char* log_path);
// 0 when not initialised.
int32_t redfish_ffi_finalize();
// -3 not initialised, -4 the factory made no object.
int32_t redfish_ffi_create_usbnic_interface();
// Switches the controller's USB network interface on and brings the host side up; on 0 the controller's address,
// its HTTPS port and the host interface name. -3 without an interface object.
int32_t redfish_ffi_usbnic_enable(char* nic_address, int32_t nic_address_size, int32_t* port, char* interface_name,
                                  int32_t interface_name_size);
// Restores the interface only when this process switched it on; 0 without an interface object.
int32_t redfish_ffi_usbnic_disable();
// Token authentication (the token is read over IPMI); -3 not initialised, -5 no object made.
int32_t redfish_ffi_create_oauth();
// Uploads the archive, starts the install and follows the job; the result is the install's status code and the
// last job message with its id. -3 not initialised or no token object, -6 null archive path or no update object.
int32_t redfish_ffi_install_package(const char* zip_path, const char* nic_address, int32_t port,
                                    const char* interface_name, char* message, int32_t message_size,
                                    char* message_id, int32_t message_id_size);

// The usbnic group: one process-wide interface object made on first use, every call under one lock.

// 0 the controller's USB network interface is off, 1 on, 2 its state could not be read.
int32_t usbnic_get_status();
// 0 switched on (and recorded as switched on by this process); 0xE000 or another status on failure.
int32_t usbnic_enable();
// Switches it off only when this process switched it on, else 0 without a change; 0xE000 or another status on
// failure.
int32_t usbnic_disable();

// The update-permission query over Redfish (servers of generation Tarsel and later). Bits: 0 updates allowed,
// 1 BIOS updates allowed, 2 and 3 controller firmware updates allowed, 4 the controller is the maker's own kind,
// 5 it answered the query (2xx) and the attributes were read. Bit 4 set with bit 5 clear: the controller is not
// ready.
uint32_t get_redfish_pm_update_flags();

}  // extern "C"
