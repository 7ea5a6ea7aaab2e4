#pragma once

// Where USBDevice::GetDeviceWithLabel hands the staging-disk search over: the listing of the SCSI generic nodes,
// the pairing with the SCSI disks by SCSI address and the reading of their FAT volume labels belong to the search
// the package executable shares with the device module (yrsa_YrsaBaseUtils/stagingdisk/). This header is the one
// point the collector calls it through, bound when a program is linked:
//   - the package executable links yrsa_pm_disk_search (staging_disk_search.cpp), the shared search in the
//     collector's names and log;
//   - tests that script the search link test_support/pm_disk_search, which answers from a script and records what
//     it was asked.
// No production build carries a switch that could redirect the search.

#include "PMDataCollector/usb_device.h"

#include <string>
#include <vector>

// One search. skipSg: every SCSI disk is a candidate (the SCSI generic driver is not loaded); otherwise the SCSI
// generic nodes behind an emulated adapter are listed into `sgList`, entered into `devices` and paired with the
// disk at their SCSI address. The candidates are read in key order for a FAT volume label beginning with `label`;
// `device` receives the first such node. False when a scan step failed; true otherwise, found or not (`device` is
// written only when a disk was found). The search writes its own "USBDevice::GetDeviceWithLabel ..." log lines.
bool SearchStagingDisks(bool skipSg, std::vector<std::string>& sgList, stagingdisk::DeviceMap& devices,
                        const std::string& label, std::string& device);
