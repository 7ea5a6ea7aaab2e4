#pragma once

#include "yrsa_YrsaBaseUtils/device/device_info.h"
#include "yrsa_YrsaBaseUtils/device/device_xml_writer.h"

#include <memory>
#include <string>
#include <vector>

// Helpers that the drivers and the drive adapters share. They keep no state: each call works on the records and
// lists it is given, and the ones that consult package.xml read it afresh from the working folder.

// Stores the device name and component type, marks the record as a PCI device and sets its display name: the
// marketing name package.xml gives for the record's PCI identifiers, else the device name.
void setBasicDeviceInfo(CDeviceInfo* device, std::string deviceName, std::string componentType);

// The supported devices of package.xml in the working folder (one per Device with a PCIInfo, document order);
// empty when the file is missing, unreadable or lists none.
std::vector<SPCIInfo> GetSupportedPCIDevicesFrmPkgXML();

// Keeps, in their order, the records whose device, sub-device, vendor and sub-vendor identifiers equal those of
// a supported device (compared as hexadecimal numbers, so case and leading zeros do not matter). Every other
// record is taken out of the list and deleted. When package.xml lists no supported device (or is missing or
// unreadable), no drive is supported and the list ends up empty. True when at least one record was kept.
bool FilterSupportedDeviceInfo(std::vector<CDeviceInfo*>& devices);

// Asked before each drive an adapter flashes, `handled` being the number of records from the front of the list it
// has dealt with. When a signal that asks the module to end is recorded (flash_signal_hold.h), the adapter touches
// no further drive: the records after the handled ones are taken out of the list and deleted, so
// that the update document reports the drives handled and never one that was not flashed, and true is returned.
bool EndFamilyOnFlashStop(std::vector<CDeviceInfo*>& devices, size_t handled);

// Called by an adapter the moment a drive is known to have taken its image (its record's status 0, the update
// document's "true"), before it moves on to the next drive: adds the drive to the run's record for the package
// (sysio::main_drive_line: the record's display, device name, version, and the reset its flags ask for, a cold
// power cycle before a reboot), so that a module that ends without its document loses none of them. Outside a
// package it does nothing; a record that cannot be written is logged and changes nothing else.
void RecordImageTaken(const CDeviceInfo& device);

// Appends a failure record for the whole run: no device, status 2, the given message.
void setErrorDeviceInfo(std::vector<CDeviceInfo*>& devices, const char* message);

// Has the writer write its document for the records to the output file (standard output when the name is
// empty). True when the whole document was written. Otherwise (no writer, a writer that could not write all of it
// or failed with an error) the cause is logged and kept for the module's end (TakeResultDocumentFailure) and false
// is returned: the run goes on to its end steps, which a document lost must never cost.
bool generateXML(const std::unique_ptr<IDeviceXMLWriter>& writer, std::vector<CDeviceInfo*>& devices,
                 const std::string& outputFileName);

// The cause of the run's first result document that could not be written ("<file name or standard output>:
// <error text>"), or empty; the record is cleared.
std::string TakeResultDocumentFailure();
