#pragma once

#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"
#include "yrsa_action_invoker/module_runner.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parcelon {

// What the inventory and execution actions share about one device-module run.

// The exit code of a child that exited; nothing when it ended on a signal or never started (wait status 1).
std::optional<int> normal_exit_code(int wait_status);

// Whether a device module that ended so reports a finished update: it exited with 0, or with a code that asks for a
// virtual AC power cycle, which the flows act on (88 requested, 89 required, or 18 and 19, the package's own codes
// for them). Every other end (another code, a signal) is the module's failure, whatever its document says.
bool module_end_reports_success(int wait_status);

// The platform's text for how a child ended: "exit status: 3", "signal: 9 (SIGKILL)",
// "signal: 11 (SIGSEGV) (core dumped)"; "status: unknown (it could not be read)" for sysio::kUnreadWaitStatus.
std::string exit_status_text(int wait_status);

// Cuts a plug-in command line at the first of the tokens (tried in list order) that occurs anywhere in it: the
// token and everything after it go, a blank before it stays. True when the command was cut, so that the module's
// standard output is to be written to the plug-in's output file instead.
bool cut_at_redirection(std::string& command, const std::vector<std::string>& tokens);

// Creates or truncates a file for writing (mode 0666 before the umask; a symbolic link at the path is refused).
sysio::UniqueFd create_text_file(const std::string& path);
// Writes all bytes; false on a write error (errno tells which).
bool write_all(int fd, std::string_view bytes);

enum class TextFileWrite { Written, CreateFailed, WriteFailed };

// create_text_file, then write_all. A write that fails leaves the file empty, never holding the text's start only;
// `write_error` then gets its errno.
TextFileWrite write_text_file(const std::string& path, std::string_view text, int* write_error = nullptr);

// The same with the module's whole standard output as the text (ModuleRunResult::stdout_document, invalid UTF-8
// replaced as in the run summary), read in pieces from its file. Output that was not kept whole (no such file, a
// failed write to it, or more than the bound) is a WriteFailed too: the result file is left empty rather than cut.
// So is a text that would be larger than kModuleDocumentLimit (each byte that is not UTF-8 becomes three):
// `over_bound` says so. `write_error` gets the errno of a failed write to the result file itself (0 when that was not
// the cause).
TextFileWrite write_module_output(const ModuleRunResult& run, const std::string& path, int* write_error = nullptr,
                                  bool* over_bound = nullptr);

// Why a device module that ran wrote no document, or failed. One that exited on its own is named in its own words
// when it gave some (the last line it wrote to its standard error, such as "Drivesmith: the result document could not
// be written: update.xml: No space left on device"), else by its exit ("exit status: 1"). One that did not is named by
// what ended it: "it did not end within its time-out", its crash (ModuleRunResult::module_crash), or the signal
// ("signal: 9 (SIGKILL)"): what its standard error last holds may be a helper's line from long before.
std::string module_failure_cause(const ModuleRunResult& run);

// Whether the document at `path` is missing or empty (an empty file reads as a document without a single drive).
bool document_missing(const std::string& path);

// Whether a cause the system gave names a want of space ("No space left on device", "Disk quota exceeded").
bool names_a_want_of_space(const std::string& cause);

// Why the module's result document did not reach its file whole, in words for the logs and the user.
struct DocumentLoss {
    std::string reason;      // empty: nothing was lost
    bool disk_full = false;  // a write failed for want of space (or quota) in the folder
    bool lost() const { return !reason.empty(); }
};

// A write that failed in `folder`, named by the system's text and the folder.
DocumentLoss write_failure(int error, const std::string& folder);

// What was lost while the module ran (`folder` is where its output was kept): its output past
// kModuleDocumentLimit, for which it was ended, or a write the system refused, named by the system's text.
DocumentLoss output_loss(const ModuleRunResult& run, const std::string& folder);

// write_module_output to `path` (relative to the working folder, `folder`), and what was lost on the way: what
// output_loss names, else a write to the file that failed. A file that cannot be created is passed over, as
// everywhere a module's result file is written; `written` gets how the writing went.
DocumentLoss write_module_document(const ModuleRunResult& run, const std::string& path, const std::string& folder,
                                   TextFileWrite* written = nullptr);

}  // namespace parcelon
