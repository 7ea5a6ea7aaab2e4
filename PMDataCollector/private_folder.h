#pragma once

// Folders that root's collector works in under /tmp. A fixed, predictable path there could be planted beforehand
// by any local user (a link to redirect a mount or a copy, or a file that decides the update permissions), so
// every folder is made fresh for one run with mkdtemp (mode 0700) and checked again right before it is used.

#include <string>

// Makes prefix + six random characters as a new folder of mode 0700; empty when it could not be made.
std::string MakePrivateFolder(const std::string& prefix);

// True when `path` is itself a folder (not a symbolic link to one) owned by root and closed to everyone else.
bool IsPrivateFolder(const std::string& path);
