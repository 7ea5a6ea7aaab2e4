#pragma once

// The host's operating system as secureKobal::getLinuxOSVer detects it (secureKobal::m_osType). Mount points, udev
// rules and the ESX/ESXi command paths depend on it. Host files are read below the host-facts root
// (yrsa_YrsaBaseUtils/wexo/wexo_host_facts.h) and the kernel's system name comes from there too.

#include <cstdint>

inline constexpr int32_t REDHAT = 0;      // also the answer when nothing else matched
inline constexpr int32_t SUSE = 1;
inline constexpr int32_t XENSERVER = 4;
inline constexpr int32_t VESK = 5;
inline constexpr int32_t ESX = 6;
inline constexpr int32_t ESX4 = 8;
inline constexpr int32_t VESK_NEW = 9;
inline constexpr int32_t ESX4_1 = 11;
inline constexpr int32_t CENTOS = 12;
inline constexpr int32_t ESXi = 14;

// Release files, as absolute host paths.
inline constexpr const char* RedHatRel = "/etc/redhat-release";
inline constexpr const char* SuseRel = "/etc/SuSE-release";
inline constexpr const char* ESXRel = "/etc/vmware-release";
inline constexpr const char* GimboRel = "/VERSION";
inline constexpr const char* MoskelRel = "/VER_INFO";
inline constexpr const char* NewMoskelRel = "/gimbo-version";
// The kernel's system name on ESXi, compared without regard to case.
inline constexpr const char* ESXiKernel = "VMkernel";
