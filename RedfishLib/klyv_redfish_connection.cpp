/*
 * Checks a connection record by resolving its address, and records the family that URL building
 * needs.
 */
#include "RedfishLib/klyv_redfish_connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

bool KlyvRedfishConnectionInfo::IsValid() {
    if (address.empty()) return false;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    if (::getaddrinfo(address.c_str(), nullptr, &hints, &results) != 0 || results == nullptr) return false;
    const int family = results->ai_family;
    ::freeaddrinfo(results);
    if (family != AF_INET && family != AF_INET6) return false;
    // Stored before the method check, so a record without an authentication method fails with its
    // family already set.
    addressFamily = family;

    return authMethod != nullptr;
}
