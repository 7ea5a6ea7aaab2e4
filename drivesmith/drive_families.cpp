#include "drivesmith/drive_families.h"

#include "drivesmith/cpu_attached_nvme_adapter.h"
#include "drivesmith/ravox12_adapter.h"
#include "drivesmith/ravox_adapter.h"

DriveFamilies CreateDriveFamilies() {
    DriveFamilies families;
    families.cpuAttached = CreateCpuAttachedFamily();
    families.ravox = CreateRavoxFamily();
    families.ravox12 = CreateRavox12Family();
    return families;
}
