/*
 * Builds a package by writing an executable's bytes and then a ZIP archive of a payload folder
 * into one file. The executable is checked and the payload listed before any output exists, so bad
 * input leaves nothing behind. The content then goes to a temporary file in the output folder,
 * which is renamed over the final path as the last step. The executable's size, taken once at the
 * start, is used for the check, the copy and the archive's offsets.
 */
#include "yrsa_pkg_extractor/package_builder.h"

#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"
#include "yrsa_pkg_extractor/zip_format.h"
#include "yrsa_pkg_extractor/zip_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace parcelon {

namespace {

std::string os_error(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// The bytes are taken as unsigned, so those of a UTF-8 letter lie above 0x7e and are refused; a
// blank is allowed.
bool name_is_plain(const std::string& name) {
    for (unsigned char c : name)
        if (c < 0x20 || c > 0x7e || c == '\\') return false;
    return true;
}

// Adds everything below root/relative to members, calling itself for subfolders. Names in members
// are relative to root; on failure the list may be partly filled.
bool walk(const std::string& root, const std::string& relative, std::vector<std::string>& members,
          std::string& error) {
    const std::string folder = relative.empty() ? root : root + "/" + relative;
    std::error_code ec;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    // A failed increment ends the loop too, so the error is checked here, before a partial listing
    // can be used.
    if (ec) {
        error = folder + ": " + ec.message();
        return false;
    }
    // Directory order is unspecified; sorting gives the same archive order each time. Single names
    // are sorted, not whole paths: a folder "a" and a file "a.txt" give "a/", "a/b", "a.txt",
    // although "." sorts before "/".
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        const std::string path = root + "/" + rel;
        if (!name_is_plain(name)) {
            error = path + ": member names must be printable ASCII without a backslash";
            return false;
        }
        struct stat st;
        // lstat reports a symbolic link as a link, where stat would describe its target and let it
        // through.
        if (::lstat(path.c_str(), &st) != 0) {
            error = os_error(path, errno);
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            // The trailing slash is how build_package later tells a folder from a file.
            members.push_back(rel + "/");
            if (!walk(root, rel, members, error)) return false;
        } else if (S_ISREG(st.st_mode)) {
            members.push_back(rel);
        } else {
            // The archive carries no Unix file types: a link would silently turn into a copy of its target.
            error = path + ": only regular files and folders can go into a payload";
            return false;
        }
    }
    return true;
}

// An ELF image ends with its section header table; bytes behind it mean the file already carries a payload.
// `header` is the file's first bytes (the ELF header takes 64), `size` its whole length.
bool check_executable(const std::string& path, const std::string& header, uint64_t size, std::string& error) {
    const auto* p = reinterpret_cast<const unsigned char*>(header.data());
    // Files that are not 64-bit little-endian ELF, or are shorter than the header, are accepted
    // without this check. The length is tested first, so the reads below stay inside the header.
    if (header.size() < 64 || std::memcmp(p, "\x7f" "ELF", 4) != 0 || p[4] != 2 || p[5] != 1) return true;
    uint64_t shoff = 0;
    for (int i = 7; i >= 0; --i) shoff = (shoff << 8) | p[0x28 + i];
    const uint64_t shentsize = zip::format::get16(p + 0x3a), shnum = zip::format::get16(p + 0x3c);
    // With the table at 10000 and 30 entries of 64 bytes the image ends at 11920; a file of 12000
    // bytes then has 80 bytes too many.
    const uint64_t image_end = shoff + shentsize * shnum;
    // An offset of 0 means there is no section header table, so the end cannot be judged this way.
    if (shoff != 0 && image_end < size) {
        error = path + ": holds " + std::to_string(size - image_end) +
                " bytes behind its ELF image (is it a package already?)";
        return false;
    }
    return true;
}

// Copies the first `size` bytes of the executable to the package through a small buffer: an executable of tens of
// MiB is never held whole in memory. An executable that ends before `size` has changed since it was judged.
bool copy_executable(int from, const std::string& from_path, int to, const std::string& to_path, uint64_t size,
                     std::string& error) {
    std::string buffer(1 << 20, '\0');
    uint64_t done = 0;
    while (done < size) {
        // The last piece is cut to what is left: 2.5 MiB are read as 1, 1 and 0.5 MiB.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - done));
        ssize_t n = ::pread(from, buffer.data(), want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = os_error(from_path, errno);
            return false;
        }
        if (n == 0) {
            error = from_path + ": changed while it was being copied";
            return false;
        }
        if (int e = sysio::write_all(to, std::string_view(buffer.data(), static_cast<size_t>(n)))) {
            error = os_error(to_path, e);
            return false;
        }
        // Advances by what was really read, so a short read continues at the right offset.
        done += static_cast<uint64_t>(n);
    }
    return true;
}

// A plain prefix is not enough: "/a/payload2" starts with "/a/payload" but the next character is
// "2", not "/". A folder ending in "/", such as the root, needs no such separator.
bool same_or_inside(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              (folder.back() == '/' || path[folder.size()] == '/'));
}

}  // namespace

bool list_payload_members(const std::string& payload_dir, std::vector<std::string>& members, std::string& error) {
    members.clear();
    struct stat st;
    // stat follows links, so the payload folder itself may be given as a link, unlike the entries
    // below it.
    if (::stat(payload_dir.c_str(), &st) != 0) {
        error = os_error(payload_dir, errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = payload_dir + ": not a folder";
        return false;
    }
    return walk(payload_dir, "", members, error);
}

bool build_package(const std::string& executable, const std::string& payload_dir, const std::string& output,
                   std::string& error) {
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; the file type
    // check below then refuses it.
    sysio::UniqueFd exe(::open(executable.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (!exe || ::fstat(exe.get(), &st) != 0) {
        error = os_error(executable, errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = executable + ": not a regular file";
        return false;
    }
    const uint64_t exe_size = static_cast<uint64_t>(st.st_size);
    std::string header(64, '\0');
    ssize_t got;
    while ((got = ::pread(exe.get(), header.data(), header.size(), 0)) < 0 && errno == EINTR) {
    }
    if (got < 0) {
        error = os_error(executable, errno);
        return false;
    }
    // A file under 64 bytes gives a shorter header, which check_executable relies on.
    header.resize(static_cast<size_t>(got));
    if (!check_executable(executable, header, exe_size, error)) return false;

    std::vector<std::string> members;
    if (!list_payload_members(payload_dir, members, error)) return false;

    // The output is written beside its final path and renamed over it; inside the payload folder the walk above
    // could not have seen it, but a later build would pack the previous package into the new one.
    const std::filesystem::path out_path = std::filesystem::absolute(output);
    // Both folders are resolved to absolute paths without links, so comparing them as text is
    // meaningful.
    char* real_payload = ::realpath(payload_dir.c_str(), nullptr);
    char* real_out_dir = ::realpath(out_path.parent_path().c_str(), nullptr);
    const std::string payload_real = real_payload ? real_payload : "";
    const std::string out_dir_real = real_out_dir ? real_out_dir : "";
    std::free(real_payload);
    std::free(real_out_dir);
    if (out_dir_real.empty()) {
        error = os_error(out_path.parent_path().string(), ENOENT);
        return false;
    }
    if (same_or_inside(out_dir_real, payload_real)) {
        error = output + ": the package must not be written inside the payload folder";
        return false;
    }

    // In the same folder as the output, because rename works only within one file system. mkostemp
    // replaces the X characters in this string, so later uses name the real file.
    std::string temp = out_dir_real + "/." + out_path.filename().string() + ".XXXXXX";
    sysio::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) {
        error = os_error(temp, errno);
        return false;
    }
    // From here on errors must leave through this, or the temporary file stays behind. Messages
    // are built before the call, so unlink cannot disturb the errno they report.
    auto fail = [&](const std::string& message) {
        error = message;
        ::unlink(temp.c_str());
        return false;
    };

    std::string copy_error;
    if (!copy_executable(exe.get(), executable, fd.get(), temp, exe_size, copy_error)) return fail(copy_error);
    // The archive's offsets count from the first byte of the executable.
    zip::ZipWriter writer(fd.get(), exe_size);
    for (const auto& name : members) {
        const std::string path = payload_dir + "/" + name;
        std::string werror;
        struct stat mst;
        if (::lstat(path.c_str(), &mst) != 0) return fail(os_error(path, errno));
        zip::ZipMemberInfo info{.name = name, .mtime = mst.st_mtime};
        if (name.back() == '/') {
            info.data_descriptor = true;
            if (!writer.add_folder(info, werror)) return fail(name + ": " + werror);
        } else {
            std::string data;
            // Unlike the executable, each payload file is held whole in memory while it is added.
            if (int e = sysio::read_file(path, data, true)) return fail(os_error(path, e));
            if (!writer.add_file(info, data, werror)) return fail(name + ": " + werror);
        }
    }
    std::string werror;
    if (!writer.finish(werror)) return fail(output + ": " + werror);
    // mkostemp creates the file with mode 0600, which could not be run.
    if (::fchmod(fd.get(), 0755) != 0) return fail(os_error(temp, errno));
    // The data is flushed before the rename, so that after a crash the final name does not refer
    // to unwritten content.
    if (::fsync(fd.get()) != 0) return fail(os_error(temp, errno));
    // Closed by hand to catch a late write error; release() keeps the destructor from closing the
    // descriptor again.
    if (::close(fd.release()) != 0) return fail(os_error(temp, errno));
    if (::rename(temp.c_str(), out_path.c_str()) != 0) return fail(os_error(output, errno));
    return true;
}

}  // namespace parcelon
