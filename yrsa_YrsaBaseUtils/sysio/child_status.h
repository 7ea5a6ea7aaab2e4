#pragma once

#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <sys/types.h>

// Reading a child's end into a SpawnResult; used by spawn.cpp and run_wait.cpp only.
namespace sysio {

// Reaps the child into `result`: true once it is reaped, or once its status cannot be read, which is kept as unread
// (ECHILD: with SIGCHLD ignored the kernel reaps every child at once; read as "reaped with status 0", every failure
// would pass for a success). False while it runs (WNOHANG) or when the wait was interrupted.
bool reap_child(pid_t pid, int flags, SpawnResult& result);

}  // namespace sysio
