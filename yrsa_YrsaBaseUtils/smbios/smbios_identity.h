#pragma once

// SMBIOS entry points of the package executable, called by the runner as plain functions.

extern "C" {

// Writes smbios_inv.xml into the current working folder; always 1.
int getsmbiosinventory();

// The SMBIOS type 1 manufacturer name as a heap text (the caller copies it), or null. "Zorv Inc." comes back as
// "Zorv " (with the trailing blank).
char* get_system_manufacturer();

}  // extern "C"
