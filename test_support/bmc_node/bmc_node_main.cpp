// zpkg-bmc-node: the simulated management controller (test_support/bmc_sim with its identity module and staging
// handlers) served at an IPMI device node, so that programs built for a real server reach it through their own
// open, ioctl, poll and close on "/dev/ipmi0", as the shipped executables do.
//
//   zpkg-bmc-node --node PATH [--controller FILE] [--journal FILE] [--watch PID] [--log FILE] [--pid-file FILE]
//
// --node PATH        an existing regular file, mounted over with a one-file FUSE file system (so, inside a private
//                    mount namespace, the node exists for that namespace only)
// --controller FILE  the controller's set-up, in the probe script format of bmc_identity::apply_script
// --journal FILE     appended per request: "send PROGRAM NETFN CMD DATA..." when a request is taken, "answer
//                    PROGRAM NETFN CMD CC DATA..." when its answer is received (hex bytes; PROGRAM is the sender's
//                    process name; " (cut)" after an answer the receive cut to the caller's room)
// --watch PID        serve only while that process lives (the harness that set the namespace up)
// --log FILE         the server's standard error (its own complaints, a sanitizer's report), appended; else
//                    /dev/null
// --pid-file FILE    the server's process id, written before the starter returns
// It returns once the node is served (0), or with 1 and the reason on standard error; the server itself goes on
// in a session of its own, its standard input and output on /dev/null, until the watched process ends, the node
// is unmounted, or it gets SIGTERM, SIGINT or SIGHUP; it then unmounts the node.
//
// The kernel's IPMI requests reach a FUSE server as restricted ioctls on a regular file: the kernel moves the
// record the command's size and direction bits name and hands over the caller's thread id and argument address.
// IPMICTL_SEND_COMMAND is declared as read-only by the driver's header, so its ipmi_req, and the address and data
// it points to, are read from the caller with process_vm_readv; IPMICTL_RECEIVE_MSG_TRUNC hands its ipmi_recv in
// and takes it back, and the address and data it points to are written with process_vm_writev. The checks and
// results follow the driver's: the same error numbers, the truncating receive copying what fits and failing with
// EMSGSIZE, readiness by poll(2) with POLLIN | POLLRDNORM while an answer is queued, answers kept per open file.
#define FUSE_USE_VERSION 35

#include "test_support/bmc_identity/bmc_identity.h"
#include "test_support/bmc_sim/bmc_sim.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

struct Options {
    std::string node;
    std::string controller;
    std::string journal;
    pid_t watch = 0;
    std::string log;
    std::string pid_file;
};

struct OpenFile {
    fuse_pollhandle* poll = nullptr;  // the last poll that asked to be told when an answer arrives
};

struct Server {
    std::string node;
    sysio::UniqueFd journal;
    std::map<uint64_t, OpenFile> files;  // by the simulator's descriptor, which is the FUSE file handle
};

Server& server() {
    static Server instance;
    return instance;
}

const wexoipmi::IpmiHostOps& controller_ops() { return bmc_sim::Controller::ops(); }

void journal(const std::string& line) {
    const Server& s = server();
    if (!s.journal) return;
    const std::string text = line + "\n";
    // One write per line: the file is opened for appending, so lines of concurrent servers never interleave.
    if (::write(s.journal.get(), text.data(), text.size()) < 0) {
        std::fprintf(stderr, "zpkg-bmc-node: cannot write the journal: %s\n", std::strerror(errno));
    }
}

std::string hex_bytes(uint8_t netfn, uint8_t cmd, const unsigned char* data, size_t length) {
    std::string text;
    char byte[4];
    std::snprintf(byte, sizeof(byte), "%02X", netfn);
    text += byte;
    std::snprintf(byte, sizeof(byte), " %02X", cmd);
    text += byte;
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof(byte), " %02X", data[i]);
        text += byte;
    }
    return text;
}

// The name of the process a thread belongs to ("PKG.BIN", "Drivesmith"): a worker thread's own name says less.
std::string program_of(pid_t thread) {
    std::string status;
    if (sysio::read_file("/proc/" + std::to_string(thread) + "/status", status) != 0) return "?";
    const std::string key = "\nTgid:\t";
    const size_t at = status.find(key);
    if (at == std::string::npos) return "?";
    const size_t end = status.find('\n', at + key.size());
    const std::string tgid = status.substr(at + key.size(), end - at - key.size());
    std::string comm;
    if (sysio::read_file("/proc/" + tgid + "/comm", comm) != 0 || comm.empty()) return "?";
    if (comm.back() == '\n') comm.pop_back();
    return comm;
}

// Bytes of the caller's memory, whole or not at all (as copy_from_user).
bool read_caller(pid_t caller, const void* from, void* to, size_t length) {
    if (length == 0) return true;
    iovec local{to, length};
    iovec remote{const_cast<void*>(from), length};
    return ::process_vm_readv(caller, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

bool write_caller(pid_t caller, void* to, const void* from, size_t length) {
    if (length == 0) return true;
    iovec local{const_cast<void*>(from), length};
    iovec remote{to, length};
    return ::process_vm_writev(caller, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

void notify_answer(uint64_t handle) {
    auto found = server().files.find(handle);
    if (found == server().files.end() || found->second.poll == nullptr) return;
    fuse_lowlevel_notify_poll(found->second.poll);
    fuse_pollhandle_destroy(found->second.poll);
    found->second.poll = nullptr;
}

// IPMICTL_SEND_COMMAND as the driver takes it: the record, an address of at most sizeof(ipmi_addr) bytes, data of
// at most IPMI_MAX_MSG_LENGTH bytes (none when the data pointer is null); EFAULT for memory it cannot read.
void send_command(fuse_req_t req, int fd, pid_t caller, void* argument) {
    ipmi_req request{};
    if (!read_caller(caller, argument, &request, sizeof(request))) return (void)fuse_reply_err(req, EFAULT);
    if (request.addr_len > sizeof(ipmi_addr)) return (void)fuse_reply_err(req, EINVAL);
    ipmi_addr address{};
    if (!read_caller(caller, request.addr, &address, request.addr_len)) return (void)fuse_reply_err(req, EFAULT);
    std::vector<unsigned char> data;
    if (request.msg.data != nullptr) {
        if (request.msg.data_len > IPMI_MAX_MSG_LENGTH) return (void)fuse_reply_err(req, EMSGSIZE);
        data.resize(request.msg.data_len);
        if (!read_caller(caller, request.msg.data, data.data(), data.size())) return (void)fuse_reply_err(req, EFAULT);
    }
    ipmi_req local = request;
    local.addr = reinterpret_cast<unsigned char*>(&address);
    local.msg.data = data.empty() ? nullptr : data.data();
    local.msg.data_len = static_cast<unsigned short>(data.size());
    if (controller_ops().ioctl_node(fd, IPMICTL_SEND_COMMAND, &local) != 0) {
        return (void)fuse_reply_err(req, errno);
    }
    journal("send " + program_of(caller) + " " + hex_bytes(local.msg.netfn, local.msg.cmd, data.data(), data.size()));
    notify_answer(static_cast<uint64_t>(fd));
    fuse_reply_ioctl(req, 0, nullptr, 0);
}

// IPMICTL_RECEIVE_MSG_TRUNC: the caller's record comes in; the answer's address and data go to the buffers it
// names, and the record goes back with the lengths, message id and type filled in, also when the data was cut to
// the caller's room (then with EMSGSIZE).
void receive_message(fuse_req_t req, int fd, pid_t caller, const void* in, size_t in_size, size_t out_size) {
    ipmi_recv received{};
    if (in_size != sizeof(received) || out_size != sizeof(received)) return (void)fuse_reply_err(req, EINVAL);
    std::memcpy(&received, in, sizeof(received));
    ipmi_addr address{};
    std::vector<unsigned char> data(received.msg.data_len);
    ipmi_recv local = received;
    local.addr = reinterpret_cast<unsigned char*>(&address);
    local.addr_len = std::min<unsigned>(received.addr_len, sizeof(address));
    local.msg.data = data.data();
    const bool ok = controller_ops().ioctl_node(fd, IPMICTL_RECEIVE_MSG_TRUNC, &local) == 0;
    const int error = errno;
    if (!ok && error != EMSGSIZE) return (void)fuse_reply_err(req, error);
    // The simulator has taken the message off the queue by now: a caller whose buffers cannot be written loses
    // it, where the driver would keep it for the next receive. No caller of ours passes such buffers.
    if (!write_caller(caller, received.addr, &address, local.addr_len) ||
        !write_caller(caller, received.msg.data, data.data(), local.msg.data_len)) {
        std::fprintf(stderr, "zpkg-bmc-node: the answer to %s could not be written into its buffers\n",
                     program_of(caller).c_str());
        return (void)fuse_reply_err(req, EFAULT);
    }
    journal("answer " + program_of(caller) + " " +
            hex_bytes(local.msg.netfn, local.msg.cmd, data.data(), local.msg.data_len) + (ok ? "" : " (cut)"));
    ipmi_recv out = local;
    out.addr = received.addr;
    out.msg.data = received.msg.data;
    fuse_reply_ioctl(req, ok ? 0 : -EMSGSIZE, &out, sizeof(out));
}

void node_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    if (ino != FUSE_ROOT_ID) return (void)fuse_reply_err(req, ENOENT);
    struct stat attributes {};
    attributes.st_ino = FUSE_ROOT_ID;
    attributes.st_mode = S_IFREG | 0600;
    attributes.st_nlink = 1;
    attributes.st_uid = ::geteuid();
    attributes.st_gid = ::getegid();
    fuse_reply_attr(req, &attributes, 3600.0);
}

// The node is the file system's root: nothing lies below it.
void node_lookup(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENOENT); }

void node_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (ino != FUSE_ROOT_ID) return (void)fuse_reply_err(req, ENOENT);
    const int fd = controller_ops().open_node(server().node.c_str(), fi->flags);
    if (fd < 0) return (void)fuse_reply_err(req, errno);
    server().files[static_cast<uint64_t>(fd)] = {};
    fi->fh = static_cast<uint64_t>(fd);
    fi->direct_io = 1;
    fi->nonseekable = 1;
    fuse_reply_open(req, fi);
}

void node_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    auto found = server().files.find(fi->fh);
    if (found != server().files.end()) {
        if (found->second.poll != nullptr) fuse_pollhandle_destroy(found->second.poll);
        server().files.erase(found);
    }
    controller_ops().close_node(static_cast<int>(fi->fh));
    fuse_reply_err(req, 0);
}

// The driver's node has no read or write: the system calls fail with EINVAL.
void node_read(fuse_req_t req, fuse_ino_t, size_t, off_t, fuse_file_info*) { fuse_reply_err(req, EINVAL); }
void node_write(fuse_req_t req, fuse_ino_t, const char*, size_t, off_t, fuse_file_info*) {
    fuse_reply_err(req, EINVAL);
}

void node_ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void* argument, fuse_file_info* fi, unsigned flags,
                const void* in, size_t in_size, size_t out_size) {
    // The records of a 32-bit caller have another layout; no such program runs here.
    if ((flags & FUSE_IOCTL_COMPAT) != 0) return (void)fuse_reply_err(req, ENOTTY);
    const int fd = static_cast<int>(fi->fh);
    const pid_t caller = fuse_req_ctx(req)->pid;
    if (cmd == static_cast<unsigned int>(IPMICTL_SEND_COMMAND)) return send_command(req, fd, caller, argument);
    if (cmd == static_cast<unsigned int>(IPMICTL_RECEIVE_MSG_TRUNC)) {
        return receive_message(req, fd, caller, in, in_size, out_size);
    }
    fuse_reply_err(req, ENOTTY);
}

void node_poll(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, fuse_pollhandle* handle) {
    auto found = server().files.find(fi->fh);
    if (found == server().files.end()) {
        if (handle != nullptr) fuse_pollhandle_destroy(handle);
        return (void)fuse_reply_err(req, EBADF);
    }
    if (handle != nullptr) {
        if (found->second.poll != nullptr) fuse_pollhandle_destroy(found->second.poll);
        found->second.poll = handle;
    }
    const bool ready = controller_ops().wait_readable(static_cast<int>(fi->fh), 0) > 0;
    fuse_reply_poll(req, ready ? (POLLIN | POLLRDNORM) : 0);
}

std::optional<Options> parse(int argc, char** argv, std::string& error) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) return error = "no value for " + name, std::nullopt;
        const std::string value = argv[++i];
        if (name == "--node") {
            options.node = value;
        } else if (name == "--controller") {
            options.controller = value;
        } else if (name == "--journal") {
            options.journal = value;
        } else if (name == "--log") {
            options.log = value;
        } else if (name == "--pid-file") {
            options.pid_file = value;
        } else if (name == "--watch") {
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), options.watch);
            if (ec != std::errc() || end != value.data() + value.size() || options.watch <= 0) {
                return error = "not a process id: " + value, std::nullopt;
            }
        } else {
            return error = "unknown option " + name, std::nullopt;
        }
    }
    if (options.node.empty()) return error = "no --node", std::nullopt;
    return options;
}

int fail(const std::string& text) {
    std::fprintf(stderr, "zpkg-bmc-node: %s\n", text.c_str());
    return 1;
}

// The controller as the set-up file describes it: the simulator's standard answers, the identity module and the
// staging handlers, then the file's lines.
std::optional<std::string> set_up_controller(const Options& options) {
    bmc_sim::controller().reset();
    bmc_identity::install();
    if (!options.controller.empty()) {
        std::string text, error;
        if (const int read_error = sysio::read_file(options.controller, text)) {
            return "cannot read " + options.controller + ": " + std::strerror(read_error);
        }
        if (!bmc_identity::apply_script(text, error)) return options.controller + ": " + error;
    }
    bmc_sim::controller().set_nodes({options.node});
    return std::nullopt;
}

// Splits the server off: the starter returns (exit status 0) once the server is on its own, with its process id
// written, or with 1 when it died before that. Returns in the server; an error text when the split failed.
std::optional<std::string> become_server(const Options& options) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return std::string("no pipe: ") + std::strerror(errno);
    const pid_t server_pid = ::fork();
    if (server_pid < 0) return std::string("cannot fork: ") + std::strerror(errno);
    if (server_pid > 0) {
        ::close(ready[1]);
        char byte = 0;
        const ssize_t got = TEMP_FAILURE_RETRY(::read(ready[0], &byte, 1));
        ::_exit(got == 1 ? 0 : 1);
    }
    ::close(ready[0]);
    sysio::UniqueFd ready_to_tell(ready[1]);
    ::setsid();
    if (::chdir("/") != 0) return std::string("cannot enter /: ") + std::strerror(errno);
    sysio::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    sysio::UniqueFd log(options.log.empty()
                            ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                            : ::open(options.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!null || !log) return std::string("cannot open the server's streams: ") + std::strerror(errno);
    if (!options.pid_file.empty() &&
        sysio::write_file(options.pid_file, std::to_string(::getpid()) + "\n", 0644, true) != 0) {
        return "cannot write " + options.pid_file;
    }
    if (::dup2(null.get(), 0) < 0 || ::dup2(null.get(), 1) < 0 || ::dup2(log.get(), 2) < 0) {
        return std::string("cannot set the server's streams: ") + std::strerror(errno);
    }
    const char byte = 1;
    if (::write(ready_to_tell.get(), &byte, 1) != 1) return std::string("cannot tell the starter");
    return std::nullopt;
}

// Serves requests until the session ends (signal, unmount) or the watched process is gone.
void serve(fuse_session* session, int watched) {
    fuse_buf buffer{};
    while (!fuse_session_exited(session)) {
        pollfd waits[2] = {{fuse_session_fd(session), POLLIN, 0}, {watched, POLLIN, 0}};
        const int ready = ::poll(waits, watched >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "zpkg-bmc-node: poll failed: %s\n", std::strerror(errno));
            break;
        }
        if (watched >= 0 && waits[1].revents != 0) break;
        if (waits[0].revents == 0) continue;
        const int received = fuse_session_receive_buf(session, &buffer);
        if (received == -EINTR) continue;
        if (received <= 0) break;  // unmounted, or the connection was aborted
        fuse_session_process_buf(session, &buffer);
    }
    std::free(buffer.mem);
}

}  // namespace

int main(int argc, char** argv) {
    // Whatever the starter held open (a pipe a test reads to its end, a terminal) stays out of a server that
    // outlives it.
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    std::string error;
    const std::optional<Options> options = parse(argc, argv, error);
    if (!options) {
        return fail(error + "\nusage: zpkg-bmc-node --node PATH [--controller FILE] [--journal FILE] [--watch PID] "
                            "[--log FILE] [--pid-file FILE]");
    }
    struct stat node {};
    if (::lstat(options->node.c_str(), &node) != 0 || !S_ISREG(node.st_mode)) {
        return fail("the node must be an existing regular file: " + options->node);
    }
    if (const auto why = set_up_controller(*options)) return fail(*why);
    server().node = options->node;
    if (!options->journal.empty()) {
        server().journal.reset(::open(options->journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        if (!server().journal) return fail("cannot open " + options->journal + ": " + std::strerror(errno));
    }
    sysio::UniqueFd watched;
    if (options->watch > 0) {
        watched.reset(static_cast<int>(::syscall(SYS_pidfd_open, options->watch, 0)));
        if (!watched) return fail("cannot watch process " + std::to_string(options->watch) + ": " + std::strerror(errno));
    }

    fuse_lowlevel_ops operations{};
    operations.lookup = node_lookup;
    operations.getattr = node_getattr;
    operations.open = node_open;
    operations.release = node_release;
    operations.read = node_read;
    operations.write = node_write;
    operations.ioctl = node_ioctl;
    operations.poll = node_poll;
    char program[] = "zpkg-bmc-node", option[] = "-o", value[] = "fsname=zpkg-bmc-node,subtype=ipmi";
    char* arguments[] = {program, option, value};
    fuse_args args = FUSE_ARGS_INIT(3, arguments);
    fuse_session* session = fuse_session_new(&args, &operations, sizeof(operations), nullptr);
    // The session parses the arguments into a copy of its own, which is the caller's to free.
    fuse_opt_free_args(&args);
    if (session == nullptr) return fail("cannot start a FUSE session");
    int status = 0;
    if (fuse_set_signal_handlers(session) != 0) {
        status = fail("cannot set the signal handlers");
    } else {
        if (fuse_session_mount(session, options->node.c_str()) != 0) {
            status = fail("cannot mount over " + options->node + " (is /dev/fuse there?)");
        } else {
            if (const auto why = become_server(*options)) {
                status = fail(*why);
            } else {
                serve(session, watched.get());
            }
            fuse_session_unmount(session);
        }
        fuse_remove_signal_handlers(session);
    }
    for (auto& [handle, file] : server().files) {
        if (file.poll != nullptr) fuse_pollhandle_destroy(file.poll);
    }
    fuse_session_destroy(session);
    return status;
}
