#include "RedfishLib/klyv_redfish_software_update.h"
