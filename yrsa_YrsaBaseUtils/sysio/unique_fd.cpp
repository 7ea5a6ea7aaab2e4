/*
 * Closes the descriptor held so far, unless it is negative, before taking the new one.
 */
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <unistd.h>

namespace sysio {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace sysio
