#include "yrsa_YrsaBaseUtils/sysio/child_output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace sysio {

using Clock = std::chrono::steady_clock;

namespace {

// A write to a pipe whose reader has gone raises SIGPIPE, whose default action would end this process (a caller that
// keeps the default: a test, a tool): the signal is held in this thread for the write, and the one the write raised
// is taken back.
ssize_t write_holding_sigpipe(int fd, const char* data, size_t size) {
    sigset_t pipe_only, previous, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool pending_before = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    const ssize_t n = ::write(fd, data, size);
    const int error = errno;
    if (n < 0 && error == EPIPE && !pending_before) {
        const timespec now{0, 0};
        while (::sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return n;
}

}  // namespace

// One captured stream. With a limit it keeps the first `limit` bytes and the last `limit` bytes and only counts
// those between, so a child that writes without end costs a bounded amount of memory.
class CaptureSink {
public:
    CaptureSink(std::string& target, size_t limit, int copy_fd = -1, size_t copy_limit = 0)
        : target_(target), limit_(limit), copy_fd_(copy_fd), copy_limit_(copy_limit) {}

    // A sink that keeps nothing and passes every byte on to `fd` (StreamMode::Relay) until a write there fails. A
    // stream that takes nothing for now (one in non-blocking mode whose reader is slow: EAGAIN) is waited for as a
    // blocking one would be, until the child's deadline when it has one.
    static CaptureSink relay_to(std::string& target, int fd, bool has_deadline, Clock::time_point deadline) {
        CaptureSink sink(target, 0);
        sink.relay_fd_ = fd;
        sink.relay_has_deadline_ = has_deadline;
        sink.relay_deadline_ = deadline;
        return sink;
    }

    void append(const char* data, size_t size) {
        if (closed_) {
            keep_late(data, size);
            return;
        }
        if (relay_fd_ >= 0) {
            relay(data, size);
            return;
        }
        copy(data, size);
        if (limit_ == 0) {
            target_.append(data, size);
            return;
        }
        if (target_.size() < limit_) {
            const size_t head = std::min(size, limit_ - target_.size());
            target_.append(data, head);
            data += head;
            size -= head;
        }
        if (size == 0) return;
        tail_.append(data, size);
        // Trimmed only once the tail holds twice the limit, so each byte is moved a bounded number of times.
        if (tail_.size() >= 2 * limit_) trim_tail();
    }

    // Joins the start, the left-out line and the end into the target.
    void finish() {
        if (limit_ == 0) return;
        trim_tail();
        if (left_out_ > 0) target_ += left_out_line(left_out_);
        target_ += tail_;
        tail_.clear();
        left_out_ = 0;
    }

    // From now on what arrives is not the child's: it is neither copied nor kept as its output. With `late`, the end
    // of it is kept there (kLateKept bytes at most).
    void close(std::string* late = nullptr) {
        closed_ = true;
        late_ = late;
    }

    int copy_error() const { return copy_error_; }
    bool over_copy_limit() const { return over_copy_limit_; }

private:
    void relay(const char* data, size_t size) {
        while (size > 0 && !relay_failed_) {
            const ssize_t n = write_holding_sigpipe(relay_fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for_room()) continue;
            // The reader has gone (or the stream fails otherwise): from now on the bytes are dropped.
            if (n <= 0) relay_failed_ = true;
            else {
                data += n;
                size -= static_cast<size_t>(n);
            }
        }
    }

    // Until the stream takes more, or has failed (its reader gone: the write that follows says so); false once the
    // deadline has passed.
    bool wait_for_room() const {
        for (;;) {
            int timeout_ms = -1;
            if (relay_has_deadline_) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(relay_deadline_ - Clock::now()).count();
                if (left <= 0) return false;
                timeout_ms = static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
            }
            pollfd room{relay_fd_, POLLOUT, 0};
            const int n = ::poll(&room, 1, timeout_ms);
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return false;
        }
    }

    void copy(const char* data, size_t size) {
        if (copy_fd_ < 0) return;
        // Counted whether or not the copy can still be written: the bound is on what the child writes.
        if (copy_limit_ != 0) {
            if (size > copy_limit_ - copy_seen_) {
                over_copy_limit_ = true;
                size = copy_limit_ - copy_seen_;
            }
            copy_seen_ += size;
        }
        if (copy_error_ != 0) return;
        while (size > 0) {
            ssize_t n = ::write(copy_fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                copy_error_ = n < 0 ? errno : EIO;
                return;
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
    }

    void trim_tail() {
        if (tail_.size() <= limit_) return;
        const size_t excess = tail_.size() - limit_;
        left_out_ += excess;
        tail_.erase(0, excess);
    }

    std::string& target_;
    size_t limit_;
    std::string tail_;
    size_t left_out_ = 0;
    int copy_fd_;
    int copy_error_ = 0;
    size_t copy_limit_;
    size_t copy_seen_ = 0;
    bool over_copy_limit_ = false;
    int relay_fd_ = -1;
    bool relay_failed_ = false;
    bool relay_has_deadline_ = false;
    Clock::time_point relay_deadline_;
    bool closed_ = false;
    std::string* late_ = nullptr;

    void keep_late(const char* data, size_t size) {
        if (late_ == nullptr) return;
        late_->append(data, size);
        if (late_->size() > 2 * kLateKept) late_->erase(0, late_->size() - kLateKept);
    }
};

struct ChildOutput::Reader {
    UniqueFd fd;
    CaptureSink* sink;
};

namespace {

// Reads what the stream holds right now without waiting for more.
void drain_available(int fd, CaptureSink& sink) {
    int available = 0;
    if (::ioctl(fd, FIONREAD, &available) != 0) return;
    char buffer[65536];
    while (available > 0) {
        ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, static_cast<size_t>(available)));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        sink.append(buffer, static_cast<size_t>(got));
        available -= static_cast<int>(got);
    }
}

}  // namespace

ChildOutput::ChildOutput(UniqueFd out, UniqueFd err, const SpawnOptions& options, SpawnResult& result,
                         bool has_deadline, Clock::time_point deadline)
    : result_(result) {
    out_sink_ = std::make_unique<CaptureSink>(
        options.stdout_mode == StreamMode::Relay
            ? CaptureSink::relay_to(result.out, STDOUT_FILENO, has_deadline, deadline)
            : CaptureSink(result.out, options.capture_limit, options.stdout_copy_fd, options.stdout_copy_limit));
    err_sink_ = std::make_unique<CaptureSink>(options.stderr_mode == StreamMode::Relay
                                                  ? CaptureSink::relay_to(result.err, STDERR_FILENO, has_deadline, deadline)
                                                  : CaptureSink(result.err, options.capture_limit));
    const auto add = [this](UniqueFd fd, CaptureSink* sink) {
        if (!fd) return;
        // The child's end blocks as any pipe does; ours never does, so that no read holds a wait past its deadline
        // (a process the child left may hold the pipe open without writing).
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
        readers_.push_back({std::move(fd), sink});
    };
    add(std::move(out), out_sink_.get());
    add(std::move(err), err_sink_.get());
}

ChildOutput::~ChildOutput() = default;

size_t ChildOutput::add_fds(std::vector<pollfd>& pfds) const {
    const size_t from = pfds.size();
    for (const Reader& r : readers_) pfds.push_back({r.fd.get(), POLLIN, 0});
    return from;
}

void ChildOutput::read_ready(const std::vector<pollfd>& pfds, size_t from) {
    char buffer[65536];
    for (size_t i = readers_.size(); i-- > 0;) {
        if (from + i >= pfds.size() || pfds[from + i].revents == 0) continue;
        const ssize_t got = ::read(readers_[i].fd.get(), buffer, sizeof buffer);
        if (got > 0) {
            readers_[i].sink->append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            readers_.erase(readers_.begin() + static_cast<long>(i));
        }
    }
}

void ChildOutput::drain() {
    for (Reader& r : readers_) drain_available(r.fd.get(), *r.sink);
}

void ChildOutput::close_to_child() {
    drain();
    out_sink_->close();
    err_sink_->close(&result_.late_err);
}

bool ChildOutput::over_copy_limit() const { return out_sink_->over_copy_limit(); }

void ChildOutput::finish() {
    // Whatever the child wrote before it ended or was killed and is still in the pipes.
    drain();
    out_sink_->finish();
    err_sink_->finish();
    if (result_.late_err.size() > kLateKept) result_.late_err.erase(0, result_.late_err.size() - kLateKept);
    result_.stdout_copy_error = out_sink_->copy_error();
    result_.stdout_copy_over_limit = out_sink_->over_copy_limit();
}

}  // namespace sysio
