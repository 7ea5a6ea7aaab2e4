#pragma once

#include "yrsa_common_utility/result_code.h"

#include <cstdint>
#include <functional>
#include <string>

namespace parcelon {

struct SpaceFigure {
    bool obtained = false;
    uint64_t mib = 0;
};

// The payload's size: the uncompressed sizes the archive's central directory declares for its members, added up
// and rounded down to MiB. Not obtained when the package file is not open or not a readable archive.
SpaceFigure get_qulm_size();

// Free space of the file system that holds the folder (or, while it does not exist yet, its nearest existing
// parent): block size times free blocks (those reserved for root included), rounded down to MiB.
SpaceFigure free_space_of(const std::string& folder);

// The folder the run extracts into: the --extract folder when one is given, else the base folder of the temporary
// folder (decided as get_temporary_folder_path does, without its log lines).
std::string run_extraction_folder(bool extract, const std::string& extract_folder);

// True when there is enough free space for the run: more than the payload's size plus 6 MiB free on the file
// system of the folder it extracts into.
bool check_space_compatibility(const std::string& extraction_folder);
// The same with the free-space figure taken from `free_space`.
bool check_space_compatibility(const std::function<SpaceFigure()>& free_space);

// The folder to create the run's temporary folder in: "/tmp", unless "/proc/mounts" shows it mounted "noexec" or
// it has no execute bit, then "/opt/zorv".
std::string get_temporary_folder_path();
// The same decision read from the given mount table and folder; the result still names "/tmp" or "/opt/zorv".
std::string get_temporary_folder_path(const std::string& mounts_file, const std::string& tmp_folder);

// Creates the run's temporary folder (mode 0o1700, missing parents included): 0 on success, 114 on failure.
ResultCode create_temporary_folder(const std::string& path);

// Chooses the base folder, names the temporary folder after a fresh random UUID, stores its path into `path`
// (also on failure) and creates it. Returns 0, or 114 when the folder could not be created.
ResultCode compuate_space_and_extract(std::string& path);

}  // namespace parcelon
