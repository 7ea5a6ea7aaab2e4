#pragma once

#include <signal.h>

// The signals that ask the module to end (SIGINT, SIGTERM, SIGHUP, SIGQUIT: a Ctrl-C typed at the terminal, a stop
// or a hang-up sent to the module's process group) must never cut a drive's firmware download or activation short
// and leave it with half an image; nor may they cost the result of a drive that took its image.
//
// A mask on the flashing thread is not enough: a vendor library the module loads (storelib, an NVMe library) may run
// threads of its own, and the kernel hands a signal sent to the process to any thread that does not block it,
// whose default action then ends the whole process. So the module takes the four signals with one process-wide
// handler, installed by InstallFlashSignalHandlers at its entry before any library is loaded:
// - while no drive is held it acts as the default action does: the module ends on the signal at once (discovery,
//   waits, between two drives: nothing is half-flashed there, and no next drive is started);
// - while a drive is held (a CFlashSignalHold lives) it only records the signal: the drive's flash runs to its
//   end, the adapter records the drive's result and starts no further drive, the update document is written and
//   the end steps run, and the entry then ends the module on the recorded signal (EndOnSignal), so that the
//   package runner sees a module ended by that signal;
// - once a stop is recorded, further ones change nothing: the module is on its way to end on the first.
// A signal the module inherited as ignored stays ignored.

// Installs the handler for the four signals. Call it once, before any library that may start threads is loaded.
void InstallFlashSignalHandlers();

// The signal recorded while a drive was held, or 0. An adapter asks after each drive and starts no next one once
// it is set; the drivers and the entry ask to skip the remaining families and to end the module.
int RecordedFlashStop();

// Ends the process as the default action of `signal` does (the action restored, the signal let through and
// raised). Returns only when that could not end the process.
void EndOnSignal(int signal);

// Holds the four signals around one drive's flash and nothing longer: discovery and waits stay interruptible.
// The flashing thread also blocks them for the section, so that its own system calls and sleeps are never cut
// short; a signal pending for it is taken (and recorded) when the section ends.
class CFlashSignalHold {
public:
    CFlashSignalHold();
    ~CFlashSignalHold();
    CFlashSignalHold(const CFlashSignalHold&) = delete;
    CFlashSignalHold& operator=(const CFlashSignalHold&) = delete;

private:
    sigset_t m_previous;
    bool m_masked;
    bool m_owner;  // this object made the process held, so its end lets it go
};
