#pragma once

#include "Parcelon/run_controller.h"

#include <string>

namespace parcelon {

// Lists the files below ./payload into the controller's payload_files ("payload/" + path inside it) and, when
// `relocate` is set, strips that prefix and brings the files up into the extraction folder: copied on Tarsel
// servers and later (payload/ stays), moved on older ones (payload/ goes). True when the copy or move failed.
// A payload that is a link is taken as an unreadable folder: nothing it leads to is listed, copied or moved.
bool relocate_payload_dir(RunController& controller, bool relocate);

// Moves every entry of folder/payload up into the folder and removes folder/payload. False only when a file or a
// subfolder could not be moved; an unreadable payload folder (a link among them) counts as done. Entries are
// moved by renaming, links as links; nothing is moved through a link. A link that the move has made lead out of
// the folder is removed (see remove_links_leading_out).
bool move_payload_dir(const std::string& folder);

}  // namespace parcelon
