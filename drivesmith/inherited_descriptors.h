#pragma once

// A descriptor the module inherits may stand for something whose life must not be stretched (a package runner of
// an older kind handed its single-instance marker as descriptor 3): an install script that leaves an agent running
// (`setsid agent &`) would hold it until that agent ends. The spawn helper closes such descriptors in the programs
// it starts, but a vendor library may start programs on its own (system(), popen()). So at its entry the module
// marks every descriptor it inherited above standard error close-on-exec: it keeps holding them itself, and no
// program it or a library starts gets them.
void KeepInheritedDescriptorsFromPrograms();
