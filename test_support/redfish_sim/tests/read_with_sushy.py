#!/usr/bin/env python3
"""Reads a Redfish service as the standard client python3-sushy does, printing one line per resource read.

Usage: read_with_sushy.py URL CA_FILE USER PASSWORD session|basic

"session" logs in through the session service and sends the session's token; "basic" sends the user and password
with every request. Any error the
client raises ends the run with its traceback and a non-zero status.
"""

import os
import sys

# requests lets these variables override the CA file given to it: the service's own CA must decide.
for name in ("REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"):
    os.environ.pop(name, None)

import sushy  # noqa: E402
from sushy import auth  # noqa: E402


def main():
    url, ca_file, user, password, mode = sys.argv[1:6]
    method = auth.BasicAuth if mode == "basic" else auth.SessionAuth
    credentials = method(username=user, password=password)
    root = sushy.Sushy(url, verify=ca_file, auth=credentials)
    print("root %s %s" % (root.identity, root.redfish_version))
    for system in root.get_system_collection().get_members():
        print("system %s %s" % (system.identity, system.name))
    for manager in root.get_manager_collection().get_members():
        print("manager %s %s" % (manager.identity, manager.name))
    update = root.get_update_service()
    print("update %s %s" % (update.identity, update.name))
    for item in update.firmware_inventory.get_members():
        print("firmware %s %s %s" % (item.identity, item.name, item.version))
    # Logs out of the session, if one was opened.
    credentials.close()


if __name__ == "__main__":
    main()
