#pragma once

// Udev rules and the hal daemon. While the staging library works, the controller attaches its staging partitions
// as USB disks; the library keeps the host's desktop disk handling away from them with two udev rule files that
// the package ships (taken by their bare names from the working folder) and, on SUSE hosts, by stopping the hal
// daemon while the secureKobal object lives. The operations are members of secureKobal (secure_kobal.h):
// udevhalInstall, udevhalUninstall, RestartUdevRules, CopyFile, IsHalDaemonRunning, StartHalDaemon,
// StopHalDaemon.
//
// Host paths (the rule folders, the udev tools, the hal init script) are looked up below the host-facts root
// (wexo_host_facts.h), and the commands name them there; on a real host the root is empty and the commands read
// exactly as below.

// Rule folders; each ends in "/".
inline constexpr const char* RHatUdevLibDir = "/etc/udev/rules.d/";
inline constexpr const char* AltUdevLibDir1 = "/lib/udev/rules.d/";
inline constexpr const char* AltUdevLibDir2 = "/run/udev/rules.d/";
// Device path prefix of a mounted static partition, and the parent of the mount points.
inline constexpr const char* StatSecKovDev = "/dev/seckovupd-";
inline constexpr const char* RHatPartDir = "/tmp/";

// The rule files of the package.
inline constexpr const char* SecUpdUsbRules = "98-secupdusb.rules";
inline constexpr const char* SecUpdZorvRules = "00-secupd-zorv.rules";

// The hal daemon's init script and the udev tools that reload the rules.
inline constexpr const char* HalDaemonScript = "/etc/init.d/haldaemon";
inline constexpr const char* UdevAdmTool = "/sbin/udevadm";
inline constexpr const char* UdevControlTool = "/sbin/udevcontrol";
