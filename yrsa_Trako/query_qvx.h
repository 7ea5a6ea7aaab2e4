#pragma once

// Requests to the controller's embedded maintenance feature: the one-entry request manifest "update.xml" that
// secureKobal::QueryQVX and secureKobal::doDepCheck put into a drop box, where the controller leaves its answer
// "output.xml".

#include "yrsa_Trako/copy_list.h"

#include <sstream>
#include <vector>

// The request of the last QueryQVX or doDepCheck call: one entry, kept until the next call empties it.
extern std::vector<cfgEntry> QvxRequest;

// Writes the request manifest of `entries` into `stream`: the declaration, "<KOBAL_Update>", per entry a File
// element whose lines the entry's mode decides (tab-indented, one element a line), "</KOBAL_Update>" and an empty
// line. Every line ends with a single line feed; texts are escaped. The dependency query (15) names the MD5 of
// package.xml in the working folder ("-1" when it cannot be read). Always 1.
int CreateQVXConfigFile(std::ostringstream* stream, std::vector<cfgEntry> entries);
