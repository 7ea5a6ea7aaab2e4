#pragma once

#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <string>
#include <string_view>
#include <sys/types.h>

namespace sysio {

// All functions return 0 or the errno of the failing step. Every descriptor is close-on-exec.

// Reads the whole file. With no_follow a symbolic link at the path is refused (ELOOP).
int read_file(const std::string& path, std::string& out, bool no_follow = false);

// Writes all bytes to the open descriptor, going on after short writes and interruptions.
int write_all(int fd, std::string_view data);

// Creates or truncates the file and writes all bytes.
int write_file(const std::string& path, std::string_view data, mode_t mode = 0666, bool no_follow = true);

// Appends all bytes in one write to an existing file (never creates it).
int append_file(const std::string& path, std::string_view data, bool no_follow = true);

// Writes the data to a new file beside the path and renames it over the path, so that a reader sees either the
// old content or the whole new content, never a truncated file.
int write_file_atomic(const std::string& path, std::string_view data, mode_t mode = 0666);

// Opens a new file in the folder for reading and writing that no name leads to (gone once `out` closes it), for
// data too large to hold in memory. Where the file system has no unnamed files, a new name is made with O_EXCL and
// removed at once.
int open_unnamed_file(const std::string& folder, UniqueFd& out);

// The process's file-creation mask, read without changing it.
mode_t current_umask();

// Target of a symbolic link, read whole however long it is; false when it cannot be read.
bool read_link(const char* path, std::string& target);

}  // namespace sysio
