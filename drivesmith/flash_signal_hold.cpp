#include "drivesmith/flash_signal_hold.h"

#include <pthread.h>

#include <initializer_list>

CFlashSignalHold::CFlashSignalHold() {
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&ending, signal);
    sigemptyset(&m_previous);
    m_held = ::pthread_sigmask(SIG_BLOCK, &ending, &m_previous) == 0;
}

// The previous mask, not an unblock of the four: a signal the caller held already stays held.
CFlashSignalHold::~CFlashSignalHold() {
    if (m_held) ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
}
