#pragma once

// Finding a staging partition's disk by its volume label. When the controller attaches a partition the host gets
// a new SCSI disk (through the USB storage driver) with nothing but its FAT volume label ("KOV022", "SECUPD") to
// tell which it is; secureKobal::getDevicePath asks CLinuxEnumerateDevices once per search pass for the node whose
// label begins with the wanted one. ESXi hosts never come here.
//
// The search and the label reader are the staging-disk code both executables share
// (yrsa_YrsaBaseUtils/stagingdisk); this unit gives them the staging library's names and its debug log.

#include "yrsa_YrsaBaseUtils/stagingdisk/disk_search.h"
#include "yrsa_YrsaBaseUtils/stagingdisk/fat_label.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CLinuxEnumerateDevices {
public:
    // An sg device's SCSI address as SG_GET_SCSI_ID reports it, and the sd device at the same address.
    using sg_device_info = stagingdisk::SgDeviceInfo;
    // The record of SCSI_IOCTL_GET_IDLUN.
    using scsi_idlun = stagingdisk::ScsiIdLun;

    // Uses the SCSI generic driver (nothing in the library builds one this way).
    CLinuxEnumerateDevices();
    // skipSg: use the sd nodes alone, every one that answers the SCSI address requests being a candidate;
    // otherwise only disks behind an emulated adapter (the USB storage driver) are.
    explicit CLinuxEnumerateDevices(bool skipSg);
    ~CLinuxEnumerateDevices();
    CLinuxEnumerateDevices(const CLinuxEnumerateDevices&) = delete;
    CLinuxEnumerateDevices& operator=(const CLinuxEnumerateDevices&) = delete;

    // The whole search. `device` receives the node ("/dev/sdb", or "/dev/sdb1" when the label is on the disk's
    // first partition) only when one was found; the result is true whenever the sd scan found a disk, found label
    // or not, so callers test both.
    bool GetDeviceWithLabel(const std::string& label, std::string& device);

    // The scan steps.
    bool GetAllSGDevices();
    bool GetEumlatedSGDevices();
    bool GetSDDevices();
    bool SearchSGDevice(std::string sdName, scsi_idlun& idlun, int busNumber);

    // Writes prefix ("/dev/sg" when null) + the number in decimal (decimal non-zero) or in the sd style (a-z,
    // aa-zz, aaa-zzz; "xxxx" above 18277) into `out`, which must hold strlen(prefix) + 12 bytes, and returns
    // `out`. Nothing calls it: the scans build their names the same way.
    static char* MakeDeviceName(char* out, const char* prefix, int number, int decimal);

    const std::map<std::string, sg_device_info>& deviceMap() const { return m_devices; }
    const std::vector<std::string>& sgDevices() const { return m_sgDevices; }

private:
    std::map<std::string, sg_device_info> m_devices;
    std::vector<std::string> m_sgDevices;
    bool m_skipSg = false;
};

// The label reader's record for one node: its descriptor (closed with the record) and the start and seek buffers.
struct device : stagingdisk::BlockReader {
    using BlockReader::BlockReader;
};

// Opens a node read-only and non-blocking; null when it does not open. Nothing calls it.
std::unique_ptr<device> open_dev(const char* path);
// A pointer to `length` bytes of the node at `offset` (cut to 4096 beyond the first 69,632 bytes), or null.
unsigned char* get_buffer(device* dev, uint64_t offset, unsigned length);
// Reads the boot sector at `offset` and points `entry` at the volume-label entry (untouched when there is none):
// 0 when it ran (FAT or not, label or not), -1 when the boot sector cannot be read or its sector size is not
// allowed.
int getLabel(device* dev, uint64_t offset, unsigned char** entry);
// The label (11-byte name field, trailing blanks kept) of the FAT volume at the start of the node; empty when the
// node does not open, is not FAT or has no label entry.
std::string getLabel(std::string path);
