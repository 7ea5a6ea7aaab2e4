#pragma once

// The Kobal request layer: every exchange of the staging library with the management controller. It fills an IPMI
// request record, sends it through the process's one instance of the IPMI library, dumps request and response
// bytes to the debug log, and turns the controller's completion codes for OEM requests into results: 0 success,
// 1 failure, 2 busy or pending. Busy codes are sent again (10 times at most, 2 seconds apart); a pending Kobal
// command is polled until it ends (secureKobal::IPMIRequest). The OEM command table is yrsa_Trako/kobal_commands.h.
//
// The IPMI library is bound when the program is linked: the device module links yrsa_wexoipmi (the kernel's IPMI
// device node), tests link yrsa_wexoipmi_core with the simulated controller of test_support/bmc_sim. Every wait
// of this layer goes through the sleeper of yrsa_YrsaBaseUtils/sysio/sleeper.h.

#include "yrsa_Trako/kobal_commands.h"
#include "yrsa_wexoipmi/wexo_ipmi_command_data.h"

#include <cstdint>
#include <string>

class WexoIPMIInterfaceImpl;

// The one record of every Kobal request; senders clear it whole before they fill it.
extern _WexoIPMICommandData IPMIReqBuf;
// The record of the status polls of secureKobal::PollKobalCmdComplete.
extern _WexoIPMICommandData PollReqBuf;
// The IPMI library instance; null while none exists.
extern WexoIPMIInterfaceImpl* pWexoIPMILibHandle;

// The configuration the library hands the IPMI library: poll interval 60, poll count 5, retry count 5, retry
// interval 50 ms.
inline constexpr _WexoIPMIConfiguration kTrakoIPMIConfiguration = {60, 5, 5, 50, 0, 0};

// Creates the IPMI library instance (once) and initialises it with kTrakoIPMIConfiguration: 0 when it is ready,
// else the IPMI library's result.
int InitWexoIPMILibrary();
// Releases and deletes the instance; always 0.
int ReleaseWexoIPMILibrary();

// One send: true when a response came, whatever its completion code. No retry, no logging.
bool ProcessIPMIReuestResponseUsingWexoIPMI(_WexoIPMICommandData& record);
// A request the caller filled whole, sent up to 10 times 2 seconds apart until a response comes: true when one
// came. The completion code is the caller's to judge.
bool ProcessIPMICommand(_WexoIPMICommandData& record);
// Network function 0x30 request `command` with data byte 0 = `value`: the result of ProcessKobalIPMICommand.
uint8_t OEMIPMIRequest(eOEMIPMIRequestType command, uint8_t value, _WexoIPMICommandData& record,
                       uint16_t requestLength, uint16_t responseLength);
// Sends an OEM request the caller filled and judges its completion code: 0 success, 1 failure, 2 busy/pending.
uint8_t ProcessKobalIPMICommand(_WexoIPMICommandData& record);
// Maps the record's completion code (0-8 pass through, 255 "processing" becomes 2 after a 2-second wait, others
// 1), logging one line.
uint8_t GetErrorCode(_WexoIPMICommandData& record);
// The debug-log name of a Kobal sub-command; empty for numbers without a name.
std::string getIPMICommandName(uint8_t sub);
// Network function 0x0B request `command`: GetErrorCode's result when a response came, else 1. Nothing calls it.
uint8_t OEMIPMIRequestOrlixReset(uint8_t command, _WexoIPMICommandData& record, uint16_t requestLength,
                                 uint16_t responseLength);
// Cold Reset of the controller: 0 when it answered, else 1.
int rstOrlix();
