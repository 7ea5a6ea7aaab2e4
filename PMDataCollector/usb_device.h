#pragma once

// The host side of the management controller's staging USB disk (model and FAT volume label SECUPD) during a
// staging session of the update-control collector: the host's operating system, the USB arbitrator test of
// ESX/ESXi, the udev rules that keep the staging disks away from desktop automounting, finding the disk by its
// label and mounting it read-only (on ESXi: waiting for the hypervisor's volume), and the clean-up afterwards.
//
// Every diagnostic goes to the standard error stream as one "<source file>:<line> <text>" line; the collector
// sends that stream to /dev/null while it runs.
//
// Host commands run through the command-runner seam (yrsa_YrsaBaseUtils/platform/command_runner.h) with argument
// vectors, never through a shell; host files and the kernel's system name come from the host-facts seam; every
// wait goes through the sleeper. Nothing is written at a fixed path under /tmp: the mount point is a private
// folder made for each mount (see private_folder.h), and the rule files are written straight into the rule
// folders.

#include "yrsa_YrsaBaseUtils/stagingdisk/disk_search.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One candidate disk of the label search: the SCSI address its SCSI generic node reported and the SCSI disk
// paired with it (empty until paired). The shared search's own record, so its map is this object's.
using SGDeviceEntry = stagingdisk::SgDeviceInfo;

// The rule files and the folders they are installed into, in the order they are handled.
inline constexpr const char* kSecupdRulesName = "00-secupd-zorv.rules";
inline constexpr const char* kSecupdUsbRulesName = "98-secupdusb.rules";
inline constexpr const char* kUdevRuleFolders[] = {"/etc/udev/rules.d/", "/lib/udev/rules.d/", "/run/udev/rules.d/"};
// The contents of the two rule files, byte for byte (the device module installs the same files).
extern const char* const kSecupdRulesText;
extern const char* const kSecupdUsbRulesText;

// Where the staging disk's files are reached on ESXi: the volume the hypervisor mounts.
inline constexpr const char* kEsxiStagingVolume = "/vmfs/volumes/SECUPD/";
// Prefix of the private mount point made for each mount on other hosts.
inline constexpr const char* kMountPointPrefix = "/tmp/SECUPD.";

class USBDevice {
public:
    // Detects the host's operating system and, on ESX and ESXi, whether the USB arbitrator service runs.
    USBDevice();
    explicit USBDevice(int sgUnavailable);
    // Frees the object; unmounts, restarts and uninstalls nothing. An empty private mount point is removed.
    ~USBDevice();
    USBDevice(const USBDevice&) = delete;
    USBDevice& operator=(const USBDevice&) = delete;

    // Sets the host type once; false only when the process cannot become root.
    bool getLinuxOSVer();
    // True when the SCSI generic driver is loaded (never on ESX or ESXi).
    bool isSGDriverLoaded();
    // 1 when the rules were installed and udev reloaded (or the hal daemon stopped on SLES), else 0.
    int InstallUdevRules();
    // Removes the six rule files and reloads udev; always 1.
    int UninstallUdevRules();
    // Asks udev to reload its rules; false when the reload command failed.
    static bool RestartUdevRules();
    // Installs one of the two rule files into a rule folder; false when the folder does not exist or the file
    // could not be written.
    static bool CopyFile(const std::string& name, const std::string& directory);
    // Linux: finds the disk by its label and mounts it read-only at a private mount point; ESXi: waits until the
    // hypervisor lists its volume. False after 60 attempts.
    bool getDevicePath();
    // The mount point on this host: the private one of the last mount (empty before), the volume on ESXi.
    std::string GetMountPoint();
    // 1 when the disk was unmounted (its private mount point is then removed); 0 otherwise and always on ESXi.
    int UnmountDevice();
    // ESXi: rescans until the staging volume is gone; true when it went. False on other hosts.
    bool CleanMountedPartition();
    void SetSGUnavailable(int value) { sg_unavailable = value; }
    void SetLabel(const std::string& text) { label = text; }
    const std::string& GetLabel() const { return label; }
    int GetOSType() const { return os_type; }
    bool IsUsable() const { return usable; }

    // Runs a program with its standard output collected and returns that output; `status`, when given, receives
    // the raw wait status (a program that cannot be started counts as failed).
    static std::string executeCmd(const std::vector<std::string>& argv, int* status = nullptr);

    // 0 when the USB arbitrator service runs on an ESX or ESXi host, else 1.
    int IsUsbArbitratorStopped();
    // Whether the SLES hal daemon reports itself running.
    bool IsHalDaemonRunning();
    // 1 when the command ran and succeeded, else 0.
    int StartHalDaemon();
    int StopHalDaemon();

    // Finds the disk whose FAT volume label begins with `label`; true when the scan ran (found or not), and
    // `device` is written only when a disk was found.
    bool GetDeviceWithLabel(std::string& device);

    // One "<file>:<line> <text>" line on the standard error stream.
    static void LogLine(const char* file, int line, const std::string& text);

private:
    void DetectUsbArbitrator();
    bool UsbArbitratorRunning();

    stagingdisk::DeviceMap devices;
    std::vector<std::string> sg_devices;
    int sg_unavailable = 0;
    std::string label;
    int32_t os_type = -1;
    bool usable = true;
    bool hal_stopped = false;
    std::string mount_point_;  // private folder of the current mount; empty when none
};
