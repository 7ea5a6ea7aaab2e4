#pragma once

// The copy manifest "KOBAL_Update": the document the controller reads from the drop box and checks, one File
// element per staged entry of the copy list. Its bytes are digested and compared by the controller, so they are
// written here by hand, texts escaped with the project's one escaping routine; the stagers write the footer
// "</KOBAL_Update>" and two line feeds.

#include "yrsa_Trako/copy_list.h"

#include <ostream>

// The declaration and the root's start tag, each ended by a line feed.
void AddCfgHdr(std::ostream& manifest);

// The entry's File element. With `useSourcePath` its Source is the entry's host path, else its destination without
// the first component (the partition). False, with "doCopy failed" in the debug log, when writing failed.
bool AddCfgEntry(std::ostream& manifest, cfgEntry entry, bool useSourcePath);
