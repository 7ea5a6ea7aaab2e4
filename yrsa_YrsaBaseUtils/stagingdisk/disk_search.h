// The search for the management controller's staging disks on a Linux host, shared by the device module's staging
// library and the package executable's update-control collector. Each gives it its own class, names and log; the
// steps, their order and their results are this file's.
//
// The controller attaches a staging partition as a USB disk with nothing but its FAT volume label to tell it
// apart. With the SCSI generic driver in use the search lists the sg nodes, keeps those behind an emulated host
// adapter (the USB storage driver is one) and pairs each with the sd node at the same SCSI address; in skip-sg mode
// every sd node that answers the SCSI address requests is a candidate. The candidates are then read for a label
// that begins with the wanted one, first the whole disk, then its first partition (the name with "1" appended).
//
// Host paths (/sys/class/scsi_generic, /dev/sg*, /dev/sd*) are read below the host-facts root
// (wexo_host_facts.h); the names the search keeps and hands out are the host's own ("/dev/sdb1"). The SCSI
// requests go through scsi_ops.h.
#pragma once

#include "yrsa_YrsaBaseUtils/stagingdisk/fat_label.h"
#include "yrsa_YrsaBaseUtils/stagingdisk/scsi_ops.h"

#include <scsi/sg.h>

#include <functional>
#include <map>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace stagingdisk {

// A candidate disk: the SCSI address its sg node reported (zero in skip-sg mode) and the sd node paired with it
// (empty until one was).
struct SgDeviceInfo {
    sg_scsi_id scsi_id{};
    std::string block_device;
};

// Keyed by device name and ordered byte-wise: the sg name ("/dev/sg1" < "/dev/sg10" < "/dev/sg2"), or the sd name
// in skip-sg mode.
using DeviceMap = std::map<std::string, SgDeviceInfo>;

// How a search speaks in its caller's log: texts are `owner` + "::" + the step's name + the event
// ("CEnumerateDevices::GetDeviceWithLabel Start").
struct SearchLog {
    std::function<void(const std::source_location& where, const std::string& text)> write;
    std::string owner;
    std::string emulatedStep = "GetEmulatedSGDevices";  // the name the emulated-adapter step goes by
    bool repeatListStart = false;                       // log the sg listing's "Start" line again at its end
    LabelText labelText = FatLabelName;                 // the label text a label entry gives, logged and compared

    void operator()(const std::string& text, std::source_location where = std::source_location::current()) const {
        if (write) write(where, text);
    }
};

// The last sd-style index tried: /dev/sdzzz.
inline constexpr int kLastSdIndex = 18277;
// How many sg nodes are tried by name when sysfs does not list them.
inline constexpr int kSgProbeCount = 4096;

// The sd-style suffix of an index: 0-25 "a"-"z", 26-701 "aa"-"zz", 702-18277 "aaa"-"zzz"; "xxxx" outside.
std::string SdStyleSuffix(int number);
// prefix + the index in decimal (decimal) or its sd-style suffix.
std::string MakeDeviceName(std::string_view prefix, int number, bool decimal);

// Appends the sg nodes to `sgList`: "/dev/" + every entry of /sys/class/scsi_generic ("." and ".." included)
// when that is a folder, else every /dev/sg0 ... /dev/sg4095 that opens (the sg driver numbers its nodes in
// decimal). False only when the sysfs folder exists but cannot be listed.
bool ListSgDevices(std::vector<std::string>& sgList, const SearchLog& log);
// Enters every listed node that sits behind an emulated host adapter into `devices`, with its SCSI address and no
// sd name. True when at least one was entered.
bool AddEmulatedSgDevices(const std::vector<std::string>& sgList, DeviceMap& devices);
// Asks every /dev/sda ... /dev/sdzzz that opens for its SCSI address and bus number. When both answer: in skip-sg
// mode the node enters `devices` under its own name; otherwise it is paired with the entries at its address. True
// when at least one node answered both.
bool ScanSdDevices(bool skipSg, DeviceMap& devices);
// Gives `sdName` to every entry whose host, channel, target id and lun equal the bus number and the fields of
// `idlun`. True when any did.
bool MatchSdToSg(DeviceMap& devices, const std::string& sdName, const ScsiIdLun& idlun, int busNumber);
// Goes through the entries in key order and stops at the first whose disk, or failing that its first partition,
// carries a label whose first label.size() characters are `label`; `device` then receives that node's name.
// Entries no sd node was paired with are passed over: their name is empty and names no disk.
void FindLabelledDisk(const DeviceMap& devices, const std::string& label, std::string& device, const SearchLog& log);

// The whole search: in sg mode ListSgDevices and AddEmulatedSgDevices, then ScanSdDevices, then FindLabelledDisk.
// False when a scan step fails (logged as the step's name + " failed"); true otherwise, found or not: `device` is
// written only when a disk was found.
bool SearchDisks(bool skipSg, std::vector<std::string>& sgList, DeviceMap& devices, const std::string& label,
                 std::string& device, const SearchLog& log);

}  // namespace stagingdisk
