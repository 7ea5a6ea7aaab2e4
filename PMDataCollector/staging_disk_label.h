#pragma once

// The volume label as the collector reads, logs and compares it (part of yrsa_pm_disk_search).

#include <string>

// The label text of a FAT volume-label entry: its eleven name bytes, up to a zero byte among them; what follows in
// the entry (the attribute byte and the rest) is never part of it. Callers compare a prefix only.
std::string CollectorLabelText(const unsigned char* entry);
// The label of the FAT volume at the start of the node at `path`, as CollectorLabelText gives it; empty when the
// node does not open, is not FAT or has no label entry.
std::string ReadVolumeLabel(const std::string& path);
