#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing the project needs.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git
  # the linker of the sanitizer builds (links their hundred-odd test executables in half the time of ld.bfd)
  lld
  # libraries the deliverables link or load
  libxml2-dev libarchive-dev liblzma-dev libzstd-dev libbz2-dev
  nlohmann-json3-dev libcjson-dev libcurl4-openssl-dev libssl-dev uuid-dev
  # tests
  googletest libgtest-dev libgmock-dev
  libxml2-utils unzip zip bzip2 xz-utils zstd p7zip-full python3
  util-linux iproute2 procps coreutils findutils diffutils file
  # FAT, ext4 and partitioned disk images for the staging-disk search (mkfs.vfat, mlabel, mkfs.ext4, sfdisk)
  dosfstools mtools e2fsprogs fdisk
  # a FAT image mounted read-only through FUSE, as the staging tests back a partition with one
  fusefat
  # the simulated management controller served at an IPMI device node through FUSE (test_support/bmc_node)
  libfuse3-dev
  # SMBIOS fixtures are checked against the host's own reader
  dmidecode
  # the pager the release notes go through; strace injects system-call failures in black-box tests
  less strace
  # the simulated Redfish service's certificates, the reference client its tests compare requests with, and the
  # standard Redfish client that shows it is a service such clients accept
  openssl curl python3-sushy
)

. "$(dirname "$0")/lib/privilege.sh"

# One query for them all (one per package took seconds): it lists the packages it knows, says on standard error which
# it does not, and then exits 1.
declare -A installed=()
while read -r name _want _error state; do
  [ "$state" != installed ] || installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2> /dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
# Only the installation itself runs as root, and only when something is missing.
if [ ${#missing[@]} -gt 0 ]; then
  require_root_or_sudo install-deps.sh "it installs ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
