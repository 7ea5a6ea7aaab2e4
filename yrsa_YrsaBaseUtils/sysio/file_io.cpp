#include "yrsa_YrsaBaseUtils/sysio/file_io.h"

#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace sysio {

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

mode_t current_umask() {
    // Reading the mask from /proc avoids the umask(0)/umask(old) dance, which other threads could observe.
    std::string status;
    if (read_file("/proc/self/status", status) == 0) {
        auto pos = status.find("\nUmask:");
        if (pos != std::string::npos) {
            mode_t mask = 0;
            bool any = false;
            for (size_t i = pos + 7; i < status.size() && status[i] != '\n'; ++i) {
                char c = status[i];
                if (c >= '0' && c <= '7') {
                    mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>(c - '0'));
                    any = true;
                }
            }
            if (any) return mask & 0777;
        }
    }
    mode_t mask = ::umask(0022);
    ::umask(mask);
    return mask;
}

int read_file(const std::string& path, std::string& out, bool no_follow) {
    int flags = O_RDONLY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) return errno;
    std::string data;
    // A regular file's size is known: one buffer of that size, rather than one regrown (and copied) a dozen times
    // for an image of tens of MiB. Reading goes on to the end all the same, should the file have grown meanwhile.
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        data.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    out = std::move(data);
    return 0;
}

int write_file(const std::string& path, std::string_view data, mode_t mode, bool no_follow) {
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
    UniqueFd fd(::open(path.c_str(), flags, mode));
    if (!fd) return errno;
    if (int e = write_all(fd.get(), data)) return e;
    if (::close(fd.release()) != 0) return errno;
    return 0;
}

int append_file(const std::string& path, std::string_view data, bool no_follow) {
    int flags = O_WRONLY | O_APPEND | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) return errno;
    // One write call, so that concurrent writers never interleave within these bytes.
    ssize_t n;
    do {
        n = ::write(fd.get(), data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    if (static_cast<size_t>(n) != data.size()) {
        if (int e = write_all(fd.get(), data.substr(static_cast<size_t>(n)))) return e;
    }
    if (::close(fd.release()) != 0) return errno;
    return 0;
}

int write_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
    std::string tmpl = path + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return errno;
    std::string tmp_path(name.data());
    auto fail = [&](int e) {
        ::unlink(tmp_path.c_str());
        return e;
    };
    // mkostemp creates 0600; give the file the mode a plain create would have.
    if (::fchmod(fd.get(), mode & ~current_umask()) != 0) return fail(errno);
    if (int e = write_all(fd.get(), data)) return fail(e);
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (::close(fd.release()) != 0) return fail(errno);
    if (::rename(tmp_path.c_str(), path.c_str()) != 0) return fail(errno);
    return 0;
}

int open_unnamed_file(const std::string& folder, UniqueFd& out) {
    UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd) {
        // EOPNOTSUPP, or EISDIR from kernels that predate O_TMPFILE: the file system cannot make one.
        if (errno != EOPNOTSUPP && errno != EISDIR) return errno;
        std::string tmpl = folder + "/.unnamed-XXXXXX";
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        fd.reset(::mkostemp(name.data(), O_CLOEXEC));
        if (!fd) return errno;
        if (::unlink(name.data()) != 0) return errno;
    }
    out = std::move(fd);
    return 0;
}

bool read_link(const char* path, std::string& target) {
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(path, buffer.data(), buffer.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) < buffer.size()) {
            target.assign(buffer.data(), static_cast<size_t>(n));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace sysio
