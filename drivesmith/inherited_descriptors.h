#pragma once

// The package hands the module its single-instance marker as descriptor 3, so that a package killed outright
// still keeps other runs out while its module flashes. What the module starts must not hold it: an install script
// that leaves an agent running (`setsid agent &`) would keep every later run out until that agent ends. The spawn
// helper closes such descriptors in the programs it starts, but a vendor library may start programs on its own
// (system(), popen()). So at its entry the module marks every descriptor it inherited above standard error
// close-on-exec: it keeps holding them itself, and no program it or a library starts gets them.
void KeepInheritedDescriptorsFromPrograms();
