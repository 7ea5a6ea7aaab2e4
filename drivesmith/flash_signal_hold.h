#pragma once

#include <signal.h>

// Holds the signals that ask the module to end (SIGINT, SIGTERM, SIGHUP, SIGQUIT) for as long as it lives, so that
// a Ctrl-C typed at the terminal, a hang-up or a stop sent to the module's process group never cuts a drive's
// firmware download or activation short and leaves it with half an image. When it ends, the mask is back as it
// was and a signal that came meanwhile takes its own action at once: the module ends on it, as it would have
// before, only after the drive's flash. The module runs on one thread, so the held mask covers the whole process.
// Keep it around one drive's flash and nothing longer: discovery and waits stay interruptible.
class CFlashSignalHold {
public:
    CFlashSignalHold();
    ~CFlashSignalHold();
    CFlashSignalHold(const CFlashSignalHold&) = delete;
    CFlashSignalHold& operator=(const CFlashSignalHold&) = delete;

private:
    sigset_t m_previous;
    bool m_held;
};
