#pragma once

#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <poll.h>

#include <chrono>
#include <memory>
#include <vector>

// The output streams of a child that spawn reads (StreamMode::Capture and Relay) while it waits: the read ends of
// their pipes, which never block, and what is made of their bytes (kept in SpawnResult, copied, relayed). Used by
// spawn.cpp and run_wait.cpp only.
namespace sysio {

class CaptureSink;

class ChildOutput {
public:
    // The read ends (either may be empty) and where their bytes go, as `options` has it; `deadline` bounds a relay's
    // wait for room in the parent's own stream (none without `has_deadline`).
    ChildOutput(UniqueFd out, UniqueFd err, const SpawnOptions& options, SpawnResult& result, bool has_deadline,
                std::chrono::steady_clock::time_point deadline);
    ~ChildOutput();
    ChildOutput(const ChildOutput&) = delete;
    ChildOutput& operator=(const ChildOutput&) = delete;

    // Whether a stream is still open (its writers have not all closed it).
    bool open() const { return !readers_.empty(); }
    // Adds the open streams to a poll set; they take the returned index on.
    size_t add_fds(std::vector<pollfd>& pfds) const;
    // One read from each stream `pfds` (from `from` on) found ready, never waiting: a writer that never stops must
    // not keep the caller from its other events. A stream its writers closed leaves the set.
    void read_ready(const std::vector<pollfd>& pfds, size_t from);
    // What the streams hold right now, read without waiting for more: a process the child left behind may keep the
    // pipes open, and may keep writing to them, for as long as it likes.
    void drain();
    // From now on what arrives is not the child's: it is read and dropped, neither kept nor copied.
    void close_to_child();
    // The child wrote more than SpawnOptions::stdout_copy_limit to its standard output.
    bool over_copy_limit() const;
    // Drains what is left and puts the outcome in the result.
    void finish();

private:
    struct Reader;
    std::vector<Reader> readers_;
    std::unique_ptr<CaptureSink> out_sink_;
    std::unique_ptr<CaptureSink> err_sink_;
    SpawnResult& result_;
};

}  // namespace sysio
