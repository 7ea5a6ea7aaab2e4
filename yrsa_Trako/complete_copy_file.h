#pragma once

// Putting the files of a staging copy into the mounted drop box or staging partition.

#include "yrsa_Trako/copy_list.h"

#include <string>

// The manifest the single-command method writes into the drop box.
inline constexpr char updFileNameQuorvinPlus[] = "input_secupd.xml";
// The manifest of the older method's rounds, of the secure update and of the maintenance requests.
inline constexpr char updFileName[] = "update.xml";
// The drop box's manifest path of the last round (cut to 1023 characters).
extern char targetFilePath[1024];

// Makes the destination's folders below `mountPoint` (which ends in "/"; the destination's first component, up to
// its first "/", names the partition and is left out) and, by mode, the folder itself (dirmake) or a copy of
// `source` (filecopy and signedunzip: at the destination; ssib: under its own name at the top). Runs no shell:
// folders are made with mkdir(2) (one that exists is fine) and files copied in this process and flushed to the
// disk with fsync. The debug log shows the equivalent shell command texts. 0 when done, -1 when a folder could not
// be made or the copy failed (a half-written copy is removed). A file copy with the folder its source was judged
// from (cfgEntry::sourceFolder) opens the source from there, through no linked folder.
int doCopy(std::string mountPoint, std::string destination, std::string source, exmlMode mode,
           JudgedFolder sourceFolder = {});
