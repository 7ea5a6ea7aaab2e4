#pragma once

#include "yrsa_pkg_extractor/zip_reader.h"

#include <string>
#include <vector>

namespace sysio {
class StopSignal;
}

namespace parcelon::zip {

// Extracts every member of the archive into the target folder (created with its parents when missing), one by
// one in central-directory order:
// - a member name holding a NUL byte, starting with "/" or climbing above the target with ".." is refused;
// - a symbolic link met on the way is followed only when it leads to a place inside the target;
// - missing folders are created and get the owner's read, write and search bits;
// - a name ending in "/" or "\" makes a folder, a member with a Unix link mode a symbolic link, any other member
//   a file (an existing file of that name is overwritten);
// - a link member whose target, read from the link's own folder, leads out of the target is refused, when it is
//   met and again once every member is written (a later member can change where an earlier link leads);
// - after the last member, members that carry Unix permission bits get them, deepest path first, never making a
//   file group- or world-writable and never changing a file through a link.
// The first failure stops the extraction with its reason in `error`; what was written before it stays, except the
// links it made that then lead out of the target: on every way out, those are removed. With `stop`, a stop recorded
// there ends the extraction before the next member as such a failure: a run asked to stop does not go on writing
// a payload it will take back.
bool extract_all(const ZipArchive& archive, const std::string& target, std::string& error,
                 const sysio::StopSignal* stop = nullptr);

// Judges every symbolic link of the tree below `root` (walked without following links) by the rule extract_all
// applies to its link members, and puts in `leading_out` each one whose target, read from the link's own folder,
// leads out of the root through whatever links it meets, or cannot be read. The paths are relative to the root
// ("sub/link"). Steps that move extracted entries call it afterwards: a relative link that moves changes where it
// leads, and so does every link passing through its new name. False, with the first reason in `error`, when a
// folder of the tree could not be read or the root could not be resolved; the rest of the tree is judged all the
// same.
bool find_links_leading_out(const std::string& root, std::vector<std::string>& leading_out, std::string& error);

}  // namespace parcelon::zip
