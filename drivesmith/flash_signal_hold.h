#pragma once

#include <signal.h>

#include <string>

// How the module takes a stop: the signals that ask it to end (SIGINT, SIGTERM, SIGHUP, SIGQUIT: a Ctrl-C typed at
// the terminal, which reaches the module's process group while it holds the terminal's foreground, or a stop or a
// hang-up the package passes on to the module's run).
//
// A stop must never cut a drive's firmware download or activation short and leave it with half an image, nor cost
// the report of a drive that took its image, nor cut the end steps short (the rollback copy, the update document,
// the hardware-access component's removal). So from InstallFlashSignalHandlers on (the first thing of the module's
// entry, before any library is loaded that may run threads of its own, which the kernel may hand the signal to) a
// stop is only ever RECORDED, by one process-wide handler, and never acted on by a default action mid-step. The
// module acts on it at its checkpoints:
// - before any drive's flash began (command line, the component's install, discovery, inventory): the run skips
//   the rest of its work: no drive is flashed, no result document is written, no rollback copy is made. The end
//   steps that are due still run (the component's removal when this run installed it), then the module ends on the
//   signal;
// - from the start of the first drive's flash on: the drive in flight finishes (a CFlashSignalHold around it also
//   keeps the flashing thread's own calls from being interrupted), its result is recorded, no further drive starts
//   (in any family, nor Ravox 12's activation wait), the update document names every drive handled, the rollback
//   copy is made when a drive took its image, the component is removed, and then the module ends on the signal.
// Either way the package sees a module ended by that signal (EndOnSignal). Further stops change nothing: the
// module ends on the first. A signal the module inherited as ignored stays ignored (nohup).
//
// The helpers the module runs (install scripts, kernel-module tools) start in process groups of their own
// (yrsa_YrsaBaseUtils/platform/command_runner.h), so neither a stop sent to the module's group, nor one the package
// passes on to the module's run (which spares the groups of a process that takes the stop, as the module does
// from this handler on), nor a Ctrl-C typed at the terminal reaches them: they finish what they do while the module
// waits for them.

// Installs the handler for the four signals, and the fork handler that gives a child forked within a hold the code's
// mask. Call it before any library that may start threads is loaded.
void InstallFlashSignalHandlers();

// Makes a write to a reader that has gone (the package runner killed outright, whose pipes were the module's
// standard output and error) fail with EPIPE instead of ending the module: it still has a drive to finish, its
// document to write and its end steps to run. A handler that does nothing, not SIG_IGN: a caught signal is back at
// its default in every program started from here on, however it is started (the spawn helper, or a library's own
// fork and exec), so those programs meet a gone reader as they always would. A module started with SIGPIPE ignored
// keeps it so.
void TakeBrokenPipesAsWriteErrors();

// The first stop recorded, or 0.
int RecordedStop();

// True once the first drive's flash began (a CFlashSignalHold was made): from then on a stop lets the drives handled
// be reported and the end steps run.
bool FlashBegun();

// True when the stop recorded came while a drive's flash was held.
bool StopCameDuringAFlash();

// A checkpoint: true when a stop is recorded, after a log line saying that `work` is skipped because of it.
bool SkipForStop(const std::string& work);

// Ends the process as the default action of `signal` does (the action restored, the signal let through and
// raised). Returns only when that could not end the process.
void EndOnSignal(int signal);

// A pause of whole seconds that ends early once a stop is recorded (checked at least once a second). True when
// the whole pause was waited.
bool SleepUnlessStopped(int seconds);

// The hold is the module's way of taking a stop, not a library's: a program a library starts, and whatever that leaves
// running, must still end on a stop. So every way a library starts one hands it the mask the library's code set in the
// calling thread, never the hold's four: system() (library_system.cpp) and popen(), posix_spawn() and posix_spawnp()
// (the module's own, around the C library's: CCodeSignalMaskWindow) pass CallerSignalMask, and a child forked within a
// hold takes it as its first step (a fork handler InstallFlashSignalHandlers installs), before its exec. While a
// thread keeps a hold (it holds a drive, or was started within a hold, with the hold's mask, which it keeps so that its
// own calls are not cut short either) the module's pthread_sigmask() and sigprocmask() keep the four blocked in it and
// note what its code asks (ChangeCodeSignalMask), so that what a library blocks in its own thread counts as it does
// outside a hold. A library that starts a program by vfork or clone itself gives it the thread's mask as it is.

// The calling thread's signal mask as the code running in it set it: outside a hold the thread's own; within one, the
// four signals as the code set them (before the hold, in the thread's start, or since).
sigset_t CallerSignalMask();

// pthread_sigmask() as the code of the calling thread sees it (the module's pthread_sigmask and sigprocmask, which
// libraries resolve to): outside a hold the C library's; while the thread keeps a hold, the code's mask is changed and
// reported (`old`) without the hold's four, which stay blocked in the thread until the hold ends. Returns 0 or an
// error number, as pthread_sigmask does.
int ChangeCodeSignalMask(int how, const sigset_t* set, sigset_t* old);

// While it lives, a thread that keeps a hold has the code's mask (CallerSignalMask): around a library's start of a
// program that takes the calling thread's mask (popen, posix_spawn without a mask of its own). A stop that comes
// meanwhile is recorded as any other.
class CCodeSignalMaskWindow {
public:
    CCodeSignalMaskWindow();
    ~CCodeSignalMaskWindow();
    CCodeSignalMaskWindow(const CCodeSignalMaskWindow&) = delete;
    CCodeSignalMaskWindow& operator=(const CCodeSignalMaskWindow&) = delete;

private:
    bool m_set;
    sigset_t m_saved;
};

// For a thread the calling thread starts now (the module's pthread_create, library_system.cpp): true when the calling
// thread holds a drive, or was started within a hold, with the mask the new thread would have had without the hold.
bool MaskOutsideHoldsForNewThread(sigset_t& mask);

// In a thread started within a drive's hold, first thing: its mask as it would be without the hold.
void InheritMaskOutsideHolds(const sigset_t& mask);

// Holds the four signals around one drive's flash and nothing longer. The flashing thread blocks them for the
// section, so that its own system calls and sleeps are never cut short; a signal pending for it is taken (and
// recorded) when the section ends. Its first use marks the start of the flashing (FlashBegun).
class CFlashSignalHold {
public:
    CFlashSignalHold();
    ~CFlashSignalHold();
    CFlashSignalHold(const CFlashSignalHold&) = delete;
    CFlashSignalHold& operator=(const CFlashSignalHold&) = delete;

private:
    sigset_t m_previous;
    bool m_masked;
};
