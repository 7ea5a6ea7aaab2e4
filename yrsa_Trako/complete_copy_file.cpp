// The single-command staging copy: the copy list of the package, the drop box filled with it and its manifest,
// and the manifest's digest handed to the controller. Members of secureKobal and UpdRollbackWrapper, and doCopy.
#include "yrsa_Trako/complete_copy_file.h"

#include "yrsa_Trako/copy_manifest.h"
#include "yrsa_Trako/drop_box_fill.h"
#include "yrsa_Trako/file_digests.h"
#include "yrsa_Trako/kobal_part_info.h"
#include "yrsa_Trako/kobal_record.h"
#include "yrsa_Trako/kobal_request.h"
#include "yrsa_Trako/secure_kobal.h"
#include "yrsa_Trako/upd_rollback_messages.h"
#include "yrsa_Trako/upd_rollback_wrapper.h"
#include "yrsa_YrsaBaseUtils/platform/command_runner.h"
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

// Stages a package on the controller: files from m_cfgList go into a drop box partition with an
// XML manifest, and the manifest's digest follows by IPMI. addPayloadandPackageFiles builds the
// list first. CompleteCopyFileQuorvinPlus then does the copy in one round, while CompleteCopyFile
// repeats rounds until the list is used up and reads the result back. A round attaches the drop
// box, fills it, writes the manifest, syncs and detaches, and only then is a digest sent. The
// rounds share the splitState and readOffset of the list entries, and the requests share
// IPMIReqBuf, which also carries the responses.
char targetFilePath[1024] = {};

namespace {

// Returned by addPayloadandPackageFiles when AddFile refuses an entry, in place of the stored
// error number it returns when StartCopyFile fails.
constexpr unsigned char kNotAddedToCopyList = 84;
// Used both to name the chunks of a split file and to find stale ones in removeEarlierRounds, so
// the two must keep sharing this constant.
constexpr char kChunkPrefix[] = "FileChunk";
constexpr size_t kCopyBlock = 1 << 20;

// The hand-over of the manifest's digest: sub-command 38, function byte 0x10, data byte 4 = 0 for the header and
// 1 for a part of up to ten characters.
constexpr uint8_t kFunctionHash = 0x10;
constexpr uint8_t kHashHeader = 0x00;
constexpr uint8_t kHashPart = 0x01;
constexpr uint16_t kHashHeaderRequestLength = 8;
constexpr uint16_t kHashPartRequestLength = 18;
constexpr uint16_t kHashResponseLength = 8;
// A SHA-256 digest goes out as 64 hexadecimal characters, so it takes seven parts: six full ones
// and a last one of four characters.
constexpr size_t kHashPartCharacters = 10;
// The status a poll reports when the controller found the manifest's or a file's digest wrong.
constexpr uint8_t kStatusDigestMismatch = 38;

// pollForStatus gives an unsigned result, so its failure value of -1 has to be compared as the
// largest 32-bit number.
constexpr uint32_t kPollFailed = static_cast<uint32_t>(-1);

// Lets a unique_ptr own a descriptor kept in a heap int. A negative value means nothing is open
// and is not closed, so an Fd made here is non-null even after a failed open, and callers test *fd
// rather than the pointer.
struct FdClose {
    void operator()(int* fd) const {
        if (*fd >= 0) ::close(*fd);
        delete fd;
    }
};
using Fd = std::unique_ptr<int, FdClose>;

// Never through a link: a copy source or target that is one could name anything by the time it is opened.
Fd openFd(const std::string& path, int flags, mode_t mode = 0) {
    // O_NOFOLLOW refuses a link only as the last name of the path; links in the folders above are
    // still followed. O_CLOEXEC keeps the descriptor out of programs started while it is open. The
    // mode matters only with O_CREAT.
    return Fd(new int(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode)));
}

// The names on a path, in order; empty names and "." left out.
std::vector<std::string> namesOn(const std::string& path) {
    std::vector<std::string> names;
    // A missing slash is taken as the end of the string, so the last name is handled like the
    // others and the next start, size + 1, ends the loop. "/a//b" gives the pieces "", "a", "",
    // "b" and so the names a and b. A ".." is kept, for openSource to refuse.
    for (size_t at = 0; at <= path.size();) {
        const size_t slash = std::min(path.find('/', at), path.size());
        const std::string name = path.substr(at, slash - at);
        if (!name.empty() && name != ".") names.push_back(name);
        at = slash + 1;
    }
    return names;
}

// Opens a copy source for reading. With the folder it was judged from, it is opened from that folder one name at a
// time, the folder itself, every folder below it and the file through no link, and only while the folder is the
// one judged: a folder swapped for a link, or for another folder, after the judgement cannot bring another file's
// bytes into the copy. Without one, the path is opened as it is, the file itself through no link.
Fd openSource(const std::string& source, const JudgedFolder& judged) {
    const std::string& folder = judged.path;
    if (folder.empty()) return openFd(source, O_RDONLY);
    const std::vector<std::string> top = namesOn(folder);
    const std::vector<std::string> names = namesOn(source);
    // namesOn drops a leading slash, so "tmp/x" would look as if it lay below "/tmp". Both paths
    // must therefore be absolute or both relative.
    const bool sameRoot = (folder.front() == '/') == (!source.empty() && source.front() == '/');
    // The comparison goes by whole names, so "/a/bc/f" does not count as below "/a/b", which a
    // plain text prefix would allow. The source needs at least one name more than the folder, or
    // it would be the folder itself.
    if (!sameRoot || names.size() <= top.size() || !std::equal(top.begin(), top.end(), names.begin())) {
        KOBAL_LOG("The copy source " + source + " does not lie below " + folder);
        return Fd(new int(-1));
    }
    const int opened = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    // Saved at once, because the calls that follow may change errno before the failure is logged
    // at the end.
    int error = errno;
    Fd at(new int(opened));
    struct stat info {};
    // Device and inode together identify a folder whatever its path says now. They are read from
    // the open descriptor, so a swap of the path after this check has no effect on the descent
    // below.
    if (*at >= 0 && (::fstat(*at, &info) != 0 || info.st_dev != judged.device || info.st_ino != judged.inode)) {
        KOBAL_LOG("Not copied: " + folder + " is no longer the folder " + source + " was judged from");
        return Fd(new int(-1));
    }
    // Walks down from the held folder, one openat per name. For the folder "/a/b" and the source
    // "/a/b/c/f" it starts at i = 2, opens c as a folder and then f as the file. It stops at the
    // first name that cannot be opened.
    for (size_t i = top.size(); *at >= 0 && i < names.size(); ++i) {
        const bool last = i + 1 == names.size();
        const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last ? 0 : O_DIRECTORY);
        // A ".." is a real folder entry and not a link, so O_NOFOLLOW would let it climb out of
        // the judged folder. It is refused here and reported as EACCES.
        const int fd = names[i] == ".." ? -1 : ::openat(*at, names[i].c_str(), flags);
        // Read before the assignment to `at`, which closes the previous folder's descriptor and
        // could change errno.
        error = names[i] == ".." ? EACCES : errno;
        at = Fd(new int(fd));
    }
    if (*at < 0) KOBAL_LOG("Could not open " + source + " from " + folder + ": " + std::strerror(error));
    return at;
}

// Repeats the write until all bytes are taken, since one call may accept fewer than asked. An
// interrupted call is tried again; a result of zero counts as failure, because looping on it might
// never end.
bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// Flushes the file to the disk and closes it; false when either fails (a close error may mean lost data).
bool syncAndClose(Fd fd) {
    // A failed fsync does not skip the close: the close stands first in the returned expression,
    // so it runs either way and both results count.
    const bool synced = ::fsync(*fd) == 0;
    // The number is taken out and the Fd marked as empty before closing. Otherwise the deleter
    // would close the same number a second time, when it may already belong to another open file.
    const int descriptor = *fd;
    *fd = -1;
    return ::close(descriptor) == 0 && synced;
}

// Copies up to `limit` bytes of `source` (opened from `sourceFolder`, openSource) from `offset` into `target`
// (created or emptied), flushed to the disk: the bytes copied, or -1 on any failure, after which no half-written
// target is left behind.
int64_t copyBytes(const std::string& source, const JudgedFolder& sourceFolder, const std::string& target,
                  int64_t offset, uint64_t limit) {
    Fd in = openSource(source, sourceFolder);
    if (*in < 0) return -1;
    struct stat info {};
    // Checked on the open descriptor, so the answer holds for the very file that is read. Folders
    // and device nodes are refused before the target is created or emptied.
    if (::fstat(*in, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    if (offset > 0 && ::lseek(*in, offset, SEEK_SET) != offset) return -1;
    Fd out = openFd(target, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (*out < 0) return -1;
    std::vector<char> block(kCopyBlock);
    uint64_t copied = 0;
    bool ok = true;
    // A limit of UINT64_MAX means up to the end of the file. A limit of 0 skips the loop and gives
    // an empty target and the result 0, which the callers that make chunks treat as a failure.
    while (copied < limit) {
        // Caps the last read at what the limit leaves: with a limit of 2.5 MiB the reads ask for 1
        // MiB, 1 MiB and 0.5 MiB.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), limit - copied));
        const ssize_t got = ::read(*in, block.data(), want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        // Zero is the end of the source and leaves ok set, so a source shorter than the limit is
        // no error; the caller learns the real length from the result.
        if (got <= 0) break;
        if (!writeAll(*out, block.data(), static_cast<size_t>(got))) {
            ok = false;
            break;
        }
        copied += static_cast<uint64_t>(got);
    }
    // The flush and close come first in the expression so that they also run after a failed read
    // or write, before the target is removed below.
    ok = syncAndClose(std::move(out)) && ok;
    if (!ok) {
        ::unlink(target.c_str());
        return -1;
    }
    return static_cast<int64_t>(copied);
}

// A folder made or already there.
bool makeFolder(const std::string& folder) {
    // EEXIST is also what mkdir reports when a file has the name, so an existing entry counts only
    // if it is a folder.
    if (::mkdir(folder.c_str(), 0755) == 0) return true;
    struct stat info {};
    return errno == EEXIST && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folder and the folders above it below `base`, as "mkdir -p" makes them.
bool makeFolders(const std::string& base, const std::string& relative) {
    // Each turn takes the path up to the next slash: "a/b/c" makes "a", then "a/b", then "a/b/c",
    // parents first because mkdir makes one level only. Empty parts from a leading slash are
    // skipped. The base is joined without a separator, so it has to end in "/".
    for (size_t slash = relative.find('/'); ; slash = relative.find('/', slash + 1)) {
        const std::string part = relative.substr(0, slash);
        if (!part.empty() && !makeFolder(base + part)) return false;
        if (slash == std::string::npos) return true;
    }
}

// What follows the destination's first "/"; the whole destination when it has none.
std::string afterFirstSlash(const std::string& path) {
    // "pkg/a/f" and "/a/f" both become "a/f", and "f" stays "f". The copy, the clean-up between
    // rounds and the final verification all use this mapping and must agree, or they would look
    // for a file under different paths.
    const size_t slash = path.find('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The second argument tells CalculateSHA256 that the first is a path to read; sha256OfText passes
// false to hash the string itself. The buffer has room for 64 hexadecimal digits and the
// terminating zero, and starts zeroed, so the result is a valid string whatever the call writes.
std::string sha256OfFile(const std::string& path) {
    CSHA sha;
    char digest[65] = {};
    sha.CalculateSHA256(path, true, digest);
    return digest;
}

}  // namespace

namespace trako {

// Unlike copyBytes it leaves a partly written file in place on failure; writeManifestOrThrow then
// throws, which ends the copy. The flush and close run even when the write failed.
bool writeManifest(const std::string& path, const std::string& text) {
    Fd out = openFd(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (*out < 0) return false;
    const bool written = writeAll(*out, text.data(), text.size());
    return syncAndClose(std::move(out)) && written;
}

std::string sha256OfText(const std::string& text) {
    CSHA sha;
    char digest[65] = {};
    sha.CalculateSHA256(text, false, digest);
    return digest;
}

// Makes room for the next round. Whole files placed before `position` are removed by their
// destination, and chunks by their name prefix, since a split file is never stored under its
// destination name in the drop box. With position 0 only leftover chunks go. Results of unlink are
// ignored because a file may well be absent.
void removeEarlierRounds(const std::string& mountPoint, const std::vector<cfgEntry>& list, uint64_t position) {
    for (uint64_t i = 0; i < position && i < list.size(); ++i) {
        const cfgEntry& entry = list[i];
        if (entry.mode == XML_MODE_FILECOPY || entry.mode == XML_MODE_FILEAPPEND) {
            ::unlink((mountPoint + afterFirstSlash(entry.destination)).c_str());
        }
    }
    // Only the log shows a shell command; the removal itself is done by the directory scan and
    // unlink calls below.
    KOBAL_LOG("rm -f " + mountPoint + kChunkPrefix + "*" + " &> /dev/null");
    struct DirClose {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, DirClose> folder(::opendir(mountPoint.c_str()));
    if (folder == nullptr) return;
    // The names are collected first and removed afterwards, because what readdir returns for a
    // folder being changed during the scan is not specified.
    std::vector<std::string> chunks;
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::string name = entry->d_name;
        // rfind with position 0 can match only at the start, so this is a prefix test:
        // "FileChunk12" is taken, "myFileChunk" is not.
        if (name.rfind(kChunkPrefix, 0) == 0) chunks.push_back(name);
    }
    for (const std::string& name : chunks) ::unlink((mountPoint + name).c_str());
}

// Covers the ways out that skip an explicit detach, such as an exception while the drop box is
// being filled. After a successful detach() the flag is off and no second request goes out.
DropBoxAttachment::~DropBoxAttachment() {
    if (!attached_) return;
    try {
        detach();
    } catch (...) {
        // The detach stores its own error number; nothing may leave a destructor.
    }
}

// The flag is cleared before the request, so if DetachPartition throws, the destructor does not
// try again. Afterwards the holders decide: while the host still holds the partition, the flag is
// set again and the result is false whatever DetachPartition said. A refusal without holders gives
// false with the flag left off.
bool DropBoxAttachment::detach() {
    attached_ = false;
    bool detached = kobal_.DetachPartition(0, mask_, 0, false);
    if (const std::vector<std::string> standing = kobal_.partitionHolders(0, mask_); !standing.empty()) {
        // Not detached while the host holds it: it stays attached for the next try to hand back.
        KOBAL_LOG("The drop box is still mounted on " + standing.front());
        attached_ = true;
        detached = false;
    }
    return detached;
}

// The error number matters: TRAKO_DROPBOXFAILED is the one for which the clean-up after a failed
// copy asks for a detach whatever the attachment's flag says.
void writeManifestOrThrow(const char* path, const std::string& text) {
    if (!writeManifest(path, text)) {
        KOBAL_LOG(std::string("Could not write ") + path + ": " + std::strerror(errno));
        throw TRAKO_DROPBOXFAILED;
    }
}

// The flush must come before the detach, which takes the disk away from the host along with
// anything not yet written to it.
void syncAndDetach(const std::string& mountPoint, DropBoxAttachment& attachment) {
    CurrentCommandRunner().RunShell("sync");
    syncAll(mountPoint);
    detachOrThrow(attachment);
}

// Throwing here keeps the digest from being sent while the host may still have the drop box. The
// clean-up then sees TRAKO_DETACHFAILED and tries another detach only if the attachment is still
// marked as attached.
void detachOrThrow(DropBoxAttachment& attachment) {
    if (!attachment.detach()) {
        KOBAL_LOG("DetachPartition failed");
        throw TRAKO_DETACHFAILED;
    }
    KOBAL_LOG("DetachPartition succeeded");
}

}  // namespace trako

using trako::DropBoxAttachment;
using trako::removeEarlierRounds;
using trako::sha256OfText;
using trako::syncAndDetach;
using trako::writeManifestOrThrow;

namespace {

// After a failed copy: hands the drop box back and deletes it, so that nothing of the copy stays on the host or
// the controller. `detach` also detaches a drop box whose attach failed half-way. A drop box the host still holds
// mounted (its unmount failed twice) is neither detached nor deleted: it is left for the library's next start-up.
void releaseDropBox(secureKobal& kobal, DropBoxAttachment& attachment, bool detach) {
    // When the attach itself failed, the flag was never set although the controller may have the
    // partition attached; `detach` covers that case. It works because the callers give the
    // attachment its mask before they try to attach.
    if (detach || attachment.isAttached()) {
        KOBAL_LOG(attachment.detach() ? "DetachPartition succeeded" : "DetachPartition Failed");
    }
    KOBAL_LOG(kobal.DeleteDropBox(0) ? "DeleteDropBox succeeded" : "DeleteDropBox Failed");
}

}  // namespace

// Copies one list entry into the drop box and returns 0, or -1 on failure. The first name of the
// destination is dropped and the mount point is joined without a separator, so it has to end in
// "/". Parent folders are made first for every mode.
int doCopy(std::string mountPoint, std::string destination, std::string source, exmlMode mode,
           JudgedFolder sourceFolder) {
    const size_t first = destination.find('/');
    if (first != std::string::npos) {
        // Makes each parent folder but not the last name. For "/a/b/f" the first slash is at 0,
        // and the slashes at 2 and 4 give the folders "a" and "a/b" below the mount point.
        for (size_t at = destination.find('/', first + 1); at != std::string::npos; at = destination.find('/', at + 1)) {
            const std::string folder = mountPoint + destination.substr(first + 1, at - first - 1);
            KOBAL_LOG("Creating directory");
            KOBAL_LOG("mkdir " + folder + " > /dev/null 2>&1");
            if (!makeFolder(folder)) {
                KOBAL_LOG(std::string("failed: ") + std::strerror(errno));
                return -1;
            }
            KOBAL_LOG("succeeded");
        }
    }
    const std::string rel = afterFirstSlash(destination);
    // This text serves only the log. The work is done by system calls, so blanks or shell
    // characters in a path have no special meaning.
    std::string command;
    bool done = true;
    switch (mode) {
    case XML_MODE_DIRMAKE:
        command = "/bin/mkdir -p " + mountPoint + rel + " > /dev/null 2>&1";
        KOBAL_LOG("Cmd: " + command);
        KOBAL_LOG("Executing command " + command);
        done = makeFolders(mountPoint, rel);
        break;
    case XML_MODE_SSIB: {
        command = "/bin/cp " + source + " " + mountPoint + " > /dev/null";
        KOBAL_LOG("Cmd: " + command);
        KOBAL_LOG("Executing command " + command);
        // In this mode the file lands directly in the mount point under its own name, and the
        // destination only decides which folders were made above: a source "/x/y/img" becomes
        // "img".
        const size_t slash = source.find_last_of('/');
        done = copyBytes(source, {}, mountPoint + (slash == std::string::npos ? source : source.substr(slash + 1)),
                         0, UINT64_MAX) >= 0;
        break;
    }
    case XML_MODE_FILECOPY:
    case XML_MODE_SIGNEDUNZIP:
        command = "/bin/cp " + source + " " + mountPoint + rel + " > /dev/null";
        KOBAL_LOG("Cmd: " + command);
        KOBAL_LOG("Executing command " + command);
        // An empty file gives 0 and is a valid copy, so only a negative result counts as failure
        // here, unlike for chunks.
        done = copyBytes(source, sourceFolder, mountPoint + rel, 0, UINT64_MAX) >= 0;
        break;
    // Other modes copy nothing and still return 0, once the parent folders of the destination are
    // made.
    default:
        break;
    }
    if (!done) {
        KOBAL_LOG("Command failed: " + command);
        return -1;
    }
    return 0;
}

// Fills one round from `position` on and moves it to the first entry not finished. Changes to
// splitState and readOffset are made in m_cfgList itself, so a split file continues where it
// stopped. On failure it returns false and leaves `position` as it was, though entries may already
// be changed.
bool secureKobal::populateDynPartQuorvinPlus(std::string mountPoint, std::ostringstream& manifest,
                                             uint64_t& position, uint64_t dropBoxSize) {
    try {
        uint64_t i = position;
        const uint64_t n = m_cfgList.size();
        // Signed: a drop box smaller than the margin leaves negative room, never a huge one.
        const int64_t room = static_cast<int64_t>(dropBoxSize) - static_cast<int64_t>(eps);
        int64_t remaining = static_cast<int64_t>(dropBoxSize);
        while (i < n) {
            cfgEntry& entry = m_cfgList[i];
            KOBAL_LOG("SrcName: " + entry.source);
            KOBAL_LOG("DstName: " + entry.destination);
            if (entry.mode == XML_MODE_FILECOPY) {
                // The low six bits of splitState are a state, 1 for done and 2 for a split under
                // way, and the bits above hold the next chunk number. For example 66 is 64 + 2:
                // state 2, next chunk 1. A file is split when it is already under way or could not
                // fit even into an empty drop box less its margin.
                if ((entry.splitState & 0x3F) == 2 || static_cast<int64_t>(entry.size) > room) {
                    KOBAL_LOG("Split File: Creating Chunk");
                    const unsigned k = entry.splitState >> 6;
                    const std::string chunkName = kChunkPrefix + std::to_string(k);
                    const int64_t got = copyBytes(entry.source, entry.sourceFolder, mountPoint + chunkName,
                                                  entry.readOffset, room > 0 ? static_cast<uint64_t>(room) : 0);
                    // Zero bytes is a failure too: with no room, or a source shorter than its
                    // recorded size, readOffset would stay put and the file would never be
                    // finished.
                    if (got < 1) {
                        KOBAL_LOG("Could not read file");
                        ::unlink((mountPoint + chunkName).c_str());
                        throw TRAKO_INTERNALERROR;
                    }
                    CurrentCommandRunner().RunShell("sync");
                    cfgEntry chunk;
                    chunk.seqNum = static_cast<int32_t>(i);
                    // The first chunk creates the destination file and the later ones are appended
                    // to it, so the chunks must reach the controller in order.
                    chunk.mode = k == 0 ? XML_MODE_FILECOPY : XML_MODE_FILEAPPEND;
                    // The element names the algorithm of the digest it carries.
                    chunk.digest = DIGEST_SHA256;
                    chunk.size = static_cast<uint64_t>(got);
                    chunk.source = chunkName;
                    // The manifest entry leads from the chunk's name in the drop box to the
                    // destination of the whole file, which is the same for all of its chunks.
                    chunk.destination = entry.destination;
                    // Taken from the chunk as stored in the drop box, since the source's own
                    // digest covers the whole file and not this piece.
                    chunk.hash = sha256OfFile(mountPoint + chunkName);
                    if (!AddCfgEntry(manifest, chunk, true)) {
                        KOBAL_LOG("AddCfgEntry failed");
                        throw TRAKO_INTERNALERROR;
                    }
                    // With a size of 250 and room for 100, starting at splitState 0, the chunks
                    // are 100, 100 and 50 bytes. The offset goes to 100, 200 and 250 and
                    // splitState to 66, 130 and finally 1, and only then does i move on.
                    entry.readOffset += got;
                    if (entry.readOffset >= static_cast<int64_t>(entry.size)) {
                        entry.splitState = 1;
                        KOBAL_LOG("Last Split File Chunk");
                        ++i;
                    } else {
                        entry.splitState = static_cast<uint16_t>(((k + 1) << 6) | 2);
                    }
                    KOBAL_LOG("Split File: Chunk " + chunkName);
                    // A chunk ends the round. Unless it was the last one, i still names the split
                    // entry, so the next round begins with it.
                    break;
                }
                // The file would fit into an empty drop box but not beside what this round already
                // placed, so the round ends and the next one starts with this entry.
                if (static_cast<int64_t>(entry.size) > remaining - static_cast<int64_t>(eps)) {
                    KOBAL_LOG("FileSize > AvailableSpace");
                    break;
                }
                KOBAL_LOG("filecopy");
                if (doCopy(mountPoint, entry.destination, entry.source, XML_MODE_FILECOPY, entry.sourceFolder) < 0) {
                    KOBAL_LOG("doCopy failed");
                    throw TRAKO_INTERNALERROR;
                }
                KOBAL_LOG("doCopy succeeded");
                if (!AddCfgEntry(manifest, entry, false)) {
                    KOBAL_LOG("AddCfgEntry failed");
                    throw TRAKO_INTERNALERROR;
                }
                entry.splitState = 1;
            } else if (entry.mode == XML_MODE_DIRMAKE) {
                // Here a folder is made in the drop box without a manifest entry of its own,
                // whereas populateDynPart writes one for it.
                KOBAL_LOG("dirmake");
                if (doCopy(mountPoint, entry.destination, entry.source, XML_MODE_DIRMAKE) < 0) {
                    KOBAL_LOG("doCopy failed");
                    throw TRAKO_INTERNALERROR;
                }
                KOBAL_LOG("doCopy succeeded");
                entry.splitState = 1;
            } else {
                KOBAL_LOG("Unhandled mode");
            }
            remaining -= static_cast<int64_t>(entry.size);
            ++i;
        }
        position = i;
        KOBAL_LOG("Leaving populateDynPartQuorvinPlus");
        return true;
    } catch (...) {
        // Whatever went wrong inside is stored as TRAKO_INTERNALERROR, and the caller reacts to
        // the false result with an error number of its own.
        storeErrorInfo(TRAKO_INTERNALERROR);
        try {
            KOBAL_LOG("populateDynPart failed with error code " + std::to_string(TRAKO_INTERNALERROR));
            KOBAL_LOG("Leaving populateDynPartQuorvinPlus");
        } catch (...) {
            // No memory for the lines: the result says it all.
        }
        return false;
    }
}

namespace trako {

// A payload of exactly the limit is accepted. This has to run before fillDropBoxInOnePass, which
// narrows the size to 32 bits for the create request.
void refuseMoreThanOnePass(const secureKobal& kobal, uint64_t size) {
    if (size > kobal.m_maxPayloadSize) {
        KOBAL_LOG("Payload needs " + std::to_string(size) + " bytes, more than the staging limit of " +
                  std::to_string(kobal.m_maxPayloadSize));
        throw TRAKO_PAYLOADTOOLARGE;
    }
}

// Creates, attaches, fills and detaches the drop box and returns the manifest's digest, or an
// empty string without a manifest. Each failure is thrown; `attachment` records how far things
// got, which tells the clean-up what to undo, so its calls must stay right beside the steps they
// record.
std::string fillDropBoxInOnePass(secureKobal& kobal, DropBoxAttachment& attachment, uint64_t size,
                                 bool withManifest) {
    uint32_t dropBoxSize = 0;
    if (!kobal.CreateDropBox(dynDriveName, static_cast<uint32_t>(size), &dropBoxSize) || dropBoxSize == 0) {
        throw TRAKO_CREATEDROPBOXFAILED;
    }
    attachment.created();
    KOBAL_LOG("CreateDropBox succeeded");
    const uint16_t mask = kobalPartInfo[kDropBoxRow].partMask;
    // Set before the attach, so that a failed attach can still be undone with the right mask.
    attachment.setMask(mask);

    if (!kobal.AttachPartition(0, mask, 0)) {
        KOBAL_LOG("AttachPartition failed");
        throw TRAKO_DROPBOXFAILED;
    }
    // From here on, leaving by an exception makes the attachment's destructor detach the drop box,
    // if nothing else has done so.
    attachment.attached(mask);
    KOBAL_LOG("AttachPartition succeeded");
    kobal.getDynPartDrive(dynDriveName, DynMountPoint);
    const std::string mountPoint = DynMountPoint;
    KOBAL_LOG("Dynamic Partition Mount Point: " + mountPoint);

    uint64_t position = 0;
    removeEarlierRounds(mountPoint, kobal.m_cfgList, position);
    std::ostringstream manifest;
    AddCfgHdr(manifest);
    if (!kobal.populateDynPartQuorvinPlus(mountPoint, manifest, position, dropBoxSize)) {
        KOBAL_LOG("populateDynPart failed");
        throw TRAKO_DROPBOXFAILED;
    }
    if (position < kobal.m_cfgList.size()) {
        // Cannot happen for a drop box sized for the whole list; never hand over a part of the package.
        KOBAL_LOG("populateDynPart left entries for another round");
        throw TRAKO_DROPBOXFAILED;
    }
    KOBAL_LOG("Adding the config file footer");
    manifest << "</KOBAL_Update>" << std::flush;
    manifest << "\n" << std::flush;
    manifest << "\n" << std::flush;
    // Taken after the closing tag and both line ends are added, because the digest must cover
    // exactly the bytes written to the file.
    const std::string text = manifest.str();
    KOBAL_LOG("update.xml Contents: " + text);

    std::string manifestDigest;
    // Without a manifest neither the file nor the digest is made, though the text has still been
    // built and logged.
    if (withManifest) {
        manifestDigest = sha256OfText(text);
        KOBAL_LOG("update.xml Hash: " + manifestDigest);
        std::snprintf(targetFilePath, sizeof targetFilePath, "%s%s", mountPoint.c_str(), updFileNameQuorvinPlus);
        KOBAL_LOG(std::string("Dynamic Partition volumeLabel: ") + targetFilePath);
        writeManifestOrThrow(targetFilePath, text);
    }
    syncAndDetach(mountPoint, attachment);
    return manifestDigest;
}

// Does nothing when no drop box was created. For TRAKO_DROPBOXFAILED it asks for a detach in any
// case, since that number also stands for an attach that failed; for the others the attachment's
// flag decides.
void cleanUpFailedOnePass(secureKobal& kobal, DropBoxAttachment& attachment, eTrakoErrorCode failure) {
    if (failure == TRAKO_CREATEDROPBOXFAILED) KOBAL_LOG("create drop box failed");
    if (attachment.dropBoxCreated()) releaseDropBox(kobal, attachment, failure == TRAKO_DROPBOXFAILED);
}

}  // namespace trako

bool secureKobal::CompleteCopyFileQuorvinPlus(digestType digest) {
    // Declared outside the lambdas because both need it: the copy marks its progress there, and
    // the failure handler reads it afterwards.
    DropBoxAttachment attachment(*this);
    const auto copy = [&] {
        uint64_t size = 0;
        CalculateAndAdjustPayloadSize(size);
        // A copy that needs more than one drop box would hand the controller only its last round: refused before
        // anything is created.
        trako::refuseMoreThanOnePass(*this, size);
        const std::string manifestDigest =
            trako::fillDropBoxInOnePass(*this, attachment, size, digest != DIGEST_SIGNATURE);

        // With DIGEST_SIGNATURE no digest is sent and nothing is polled: the copy ends with a
        // filled and detached drop box.
        if (digest != DIGEST_SIGNATURE) {
            if (!SecureKobalCopyQuorvinPlus(m_session, manifestDigest, digest)) {
                KOBAL_LOG("SecureKobalCopy failed");
                throw TRAKO_COPYREQUESTFAILED;
            }
            const uint32_t polled = pollForStatus();
            if (polled == kPollFailed) {
                // The reason is read from the response still lying in IPMIReqBuf, so no other
                // request and no reset of the buffer may come between the poll and this test.
                const bool mismatch = KobalCompletionCode(IPMIReqBuf) == 0 &&
                                      KobalResponseDataByte(IPMIReqBuf, 2) == kStatusDigestMismatch;
                KOBAL_LOG(mismatch ? "SecureKobalCopy failed: the controller found a digest wrong"
                                   : "SecureKobalCopy failed: the controller did not take the copy");
                throw mismatch ? TRAKO_DIGESTMISMATCH : TRAKO_COPYREQUESTFAILED;
            }
            if (polled == 0 || polled == 1) KOBAL_LOG("SecureKobalCopy succeeded and hash check verification passed");
        }
        // On success the drop box stays on the controller; this method deletes it only through the
        // failure handler.
        KOBAL_LOG("Exiting CompleteCopyFileQuorvinPlus");
    };
    return trako::runCopyOperation(*this, copy, [&](eTrakoErrorCode failure, bool internal) {
        if (internal) KOBAL_LOG("Exiting CompleteCopyFileQuorvinPlus");
        trako::cleanUpFailedOnePass(*this, attachment, failure);
    });
}

// Sends the header that announces a digest and then the digest itself through SendHashPart. Data
// byte 5 is 1 for a signature and 0 for the other digest types. False means that the header or one
// of the parts was refused.
bool secureKobal::SecureKobalCopyQuorvinPlus(sessionHandle session, std::string digest, digestType digestType) {
    KOBAL_LOG("input_secupd.xm HASH Value: " + digest + " ");
    IPMIReqBuf = _WexoIPMICommandData{};
    PutKobalSessionHandle(IPMIReqBuf, session.handle);
    KobalDataByte(IPMIReqBuf, 3) = kFunctionHash;
    KobalDataByte(IPMIReqBuf, 4) = kHashHeader;
    KobalDataByte(IPMIReqBuf, 5) = digestType == DIGEST_SIGNATURE ? 0x01 : 0x00;
    if (OEMIPMIRequest(OEM_KOBAL_REQUEST, KOBAL_STAGE_AND_UPDATE, IPMIReqBuf, kHashHeaderRequestLength,
                       kHashResponseLength) != 0) {
        // Parts after a refused header would hand the controller a digest it never expected.
        KOBAL_LOG("HASH header IPMI Command Failed");
        return false;
    }
    return SendHashPart(session, std::move(digest));
}

bool secureKobal::SendHashPart(sessionHandle session, std::string digest) {
    KOBAL_LOG("Entering SendHashPart()");
    // 64 characters give 64 / 10 + 1 = 7 parts. A length that is a multiple of ten gets one extra
    // part without characters, so 40 gives 5 parts, and an empty digest still sends one.
    const size_t parts = digest.size() / kHashPartCharacters + 1;
    for (size_t j = 0; j < parts; ++j) {
        KOBAL_LOG("Sending Part" + std::to_string(j));
        // Cleared for each part: the buffer holds the previous response, and a short last part
        // must be followed by zero bytes rather than old content.
        IPMIReqBuf = _WexoIPMICommandData{};
        PutKobalSessionHandle(IPMIReqBuf, session.handle);
        KobalDataByte(IPMIReqBuf, 3) = kFunctionHash;
        KobalDataByte(IPMIReqBuf, 4) = kHashPart;
        std::string line = "Secure Kobal CopyPart " + std::to_string(j) + " Hash: ";
        const size_t begin = j * kHashPartCharacters;
        for (size_t c = 0; c < kHashPartCharacters && begin + c < digest.size(); ++c) {
            // The digest travels as its text characters, one to a data byte, in bytes 5 to 14.
            KobalDataByte(IPMIReqBuf, 5 + static_cast<unsigned>(c)) = static_cast<uint8_t>(digest[begin + c]);
            line += digest[begin + c];
            line += ' ';
        }
        KOBAL_LOG(line);
        if (OEMIPMIRequest(OEM_KOBAL_REQUEST, KOBAL_STAGE_AND_UPDATE, IPMIReqBuf, kHashPartRequestLength,
                           kHashResponseLength) != 0) {
            // A digest with a part missing can only fail the controller's check: say so now.
            KOBAL_LOG("HASH part " + std::to_string(j) + " IPMI Command Failed");
            KOBAL_LOG("Exiting SendHashPart()");
            return false;
        }
    }
    KOBAL_LOG("Exiting SendHashPart()");
    return true;
}

// Builds the copy list in order: the payload folder, the package file, then the payload files.
// Returns 0, or the number of the first step that failed; entries added before that are not taken
// back here.
int UpdRollbackWrapper::addPayloadandPackageFiles(std::vector<std::string> payloadFiles, bool singleFile,
                                                  bool packagePathGiven, std::string packagePath, digestType digest) {
    if (!StartCopyFile()) {
        const int number = getTrakoError();
        KOBAL_LOG(startcopyError + std::to_string(number));
        KOBAL_LOG("Leaving addPayloadandPackageFiles because of StartCopyFile error");
        return number;
    }
    KOBAL_LOG(startcopySuccess);
    // Queued ahead of the files, so that the folder comes before what goes into it.
    if (!AddFile("", std::string(fileSeparator) + PAYLOAD_FOLDER_PATH, XML_MODE_DIRMAKE, digest)) {
        KOBAL_LOG("Leaving addPayloadandPackageFiles as AddFile failed");
        return kNotAddedToCopyList;
    }
    std::string processDirectory = CPlatformLayer::getCurrentProcessDirectory();
    if (processDirectory.rfind("\\\\?\\", 0) == 0) processDirectory.erase(0, 4);
    KOBAL_LOG("Current process directory is " + processDirectory);

    const std::string payloadFolder = std::string(fileSeparator) + PAYLOAD_FOLDER_PATH;
    FileList list;
    int result = addPackageXMLToList(processDirectory, payloadFolder, list, packagePathGiven, packagePath,
                                     digest == DIGEST_SIGNATURE ? DIGEST_SIGNATURE : DIGEST_SHA256);
    // A failure of the package file, already in `result`, skips this loop, and the first payload
    // that fails ends it, so the first error number is the one returned.
    for (size_t i = 0; result == 0 && i < payloadFiles.size(); ++i) {
        result = addPayloadToFileList(payloadFiles[i], payloadFolder, list, singleFile);
    }
    if (result != 0) {
        KOBAL_LOG(createFileListError);
        freeUpList(list);
        KOBAL_LOG("Leaving addPayloadandPackageFiles because of file list error");
        return result;
    }
    KOBAL_LOG(createFileListSuccess);
    // The list holds plain pointers released by freeUpList, so each return from here on must call
    // it first. The judged folder is passed along with each file so that openSource can later
    // check it.
    for (const fDetails* entry : list) {
        if (!AddFile(entry->source, entry->destination, entry->mode, digest, entry->sourceFolder)) {
            KOBAL_LOG(addError);
            freeUpList(list);
            KOBAL_LOG("Leaving addPayloadandPackageFiles because of AddFile error");
            return kNotAddedToCopyList;
        }
    }
    freeUpList(list);
    return 0;
}

namespace {

// The older method's hand-over (sub-command 9): data byte 3 is 0 for the start request, 1 for a part.
constexpr uint8_t kCopyStart = 0x00;
constexpr uint8_t kCopyPart = 0x01;
constexpr uint16_t kCopyStartRequestLength = 13;
constexpr uint16_t kCopyPartRequestLength = 17;
constexpr uint16_t kCopyResponseLength = 7;
// Four parts of ten characters hold up to 40. The 32 characters of an MD5 digest fill three parts
// and two places of the fourth.
constexpr size_t kCopyParts = 4;
constexpr size_t kCopyPartCharacters = 10;

}  // namespace

// Fills one round for the older method, with MD5 digests, and moves `position` to the first entry
// not finished. Unlike the single-round variant it lets a chunk share the round with whole files
// placed before it, and it hands move and delete entries on through the manifest. On false,
// `position` is unchanged.
bool secureKobal::populateDynPart(std::string mountPoint, std::ostringstream* manifest, uint64_t& position,
                                  uint64_t dropBoxSize) {
    static md5wrapper md5;
    try {
        uint64_t i = position;
        const uint64_t n = m_cfgList.size();
        // What the round may still fill; a chunk or a file takes only what lies above the margin, so the drop box
        // never holds more than its size less 1 MiB.
        uint64_t remaining = dropBoxSize;
        // The number thrown goes no further than the catch at the end of this method, which turns
        // it into false; CompleteCopyFile then throws its own.
        const auto fail = [](const char* line) {
            KOBAL_LOG(line);
            throw TRAKO_DROPBOXFAILED;
        };
        while (i < n) {
            cfgEntry& entry = m_cfgList[i];
            KOBAL_LOG("SrcName: ");
            KOBAL_LOG(entry.source);
            KOBAL_LOG("DstName: ");
            KOBAL_LOG(entry.destination);
            switch (entry.mode) {
            case XML_MODE_FILECOPY: {
                // The margin is added to the file size instead of being taken from the drop box
                // size, because these are unsigned and a small drop box would wrap round to a huge
                // value. With a 64 MiB drop box and the 1 MiB margin, a file of 63 MiB still goes
                // in whole.
                const bool split = (entry.splitState & 0x3F) == 2 || entry.size + eps > dropBoxSize;
                if (!split) {
                    if (entry.size + eps > remaining) {
                        KOBAL_LOG("FileSize > AvailableSpace");
                        position = i;
                        return true;
                    }
                    KOBAL_LOG("filecopy");
                    if (doCopy(mountPoint, entry.destination, entry.source, XML_MODE_FILECOPY, entry.sourceFolder) < 0) {
                        fail("doCopy failed");
                    }
                    KOBAL_LOG("doCopy succeeded");
                    if (!AddCfgEntry(*manifest, entry, false)) fail("AddCfgEntry failed");
                    entry.splitState = 1;
                    break;
                }
                // This also protects the unsigned `remaining - eps` below from wrapping. Equality
                // has to stop here as well, since a chunk of zero bytes would count as a read
                // failure.
                if (remaining <= eps) {
                    // Nothing of a chunk fits after this round's files: the entry starts the next round.
                    KOBAL_LOG("FileSize > AvailableSpace");
                    position = i;
                    return true;
                }
                KOBAL_LOG("Split File: Creating Chunk");
                const unsigned k = entry.splitState >> 6;
                const std::string chunkName = kChunkPrefix + std::to_string(k);
                // The chunk takes all that is left of the round above the margin: after a 20 MiB
                // file in a 64 MiB drop box it may have up to 43 MiB.
                const int64_t got = copyBytes(entry.source, entry.sourceFolder, mountPoint + chunkName, entry.readOffset,
                                              remaining - eps);
                if (got < 1) {
                    ::unlink((mountPoint + chunkName).c_str());
                    fail("Could not read file");
                }
                CurrentCommandRunner().RunShell("sync");
                // CompleteCopyFile compares this offset before and after the round, which is how
                // it sees progress on a file too long for one round.
                entry.readOffset += got;
                cfgEntry chunk;
                chunk.seqNum = static_cast<int32_t>(i);
                chunk.mode = k == 0 ? XML_MODE_FILECOPY : XML_MODE_FILEAPPEND;
                chunk.digest = DIGEST_MD5;
                chunk.size = static_cast<uint64_t>(got);
                chunk.source = chunkName;
                chunk.destination = entry.destination;
                chunk.hash = md5.getHashFromFile(mountPoint + chunkName);
                if (!AddCfgEntry(*manifest, chunk, true)) fail("AddCfgEntry failed");
                if (static_cast<uint64_t>(entry.readOffset) >= entry.size) {
                    entry.splitState = 1;
                    KOBAL_LOG("Last Split File Chunk");
                    ++i;
                } else {
                    entry.splitState = static_cast<uint16_t>(((k + 1) << 6) | 2);
                }
                KOBAL_LOG("Split File: Chunk " + chunkName);
                position = i;
                return true;
            }
            // These entries need no data in the drop box, so they get a manifest entry and nothing
            // is copied.
            case XML_MODE_FILEMOVE:
            case XML_MODE_DIRMOVE:
            case XML_MODE_FILEDELETE:
            case XML_MODE_DIRDELETE:
                KOBAL_LOG(entry.mode == XML_MODE_FILEMOVE   ? "filemove"
                          : entry.mode == XML_MODE_DIRMOVE  ? "dirmove"
                          : entry.mode == XML_MODE_FILEDELETE ? "filedelete"
                                                              : "dirdelete");
                if (!AddCfgEntry(*manifest, entry, false)) fail("AddCfgEntry failed");
                entry.splitState = 1;
                break;
            case XML_MODE_DIRMAKE:
            case XML_MODE_SSIB:
                KOBAL_LOG(entry.mode == XML_MODE_DIRMAKE ? "dirmake" : "ssib");
                if (doCopy(mountPoint, entry.destination, entry.source, entry.mode) < 0) fail("doCopy failed");
                KOBAL_LOG("doCopy succeeded");
                if (!AddCfgEntry(*manifest, entry, false)) fail("AddCfgEntry failed");
                if (entry.mode == XML_MODE_DIRMAKE) entry.splitState = 1;
                break;
            case XML_MODE_FILEAPPEND: KOBAL_LOG("fileappend ignored"); break;
            default: KOBAL_LOG("Unhandled mode"); break;
            }
            // Limited to what is left, because the size of an entry that copied nothing may exceed
            // it and the unsigned value would wrap to a huge amount of free space.
            remaining -= std::min(remaining, entry.size);
            ++i;
        }
        position = i;
        return true;
    } catch (...) {
        try {
            KOBAL_LOG("populateDynPart failed");
        } catch (...) {
            // No memory for the line: the result says it all.
        }
        return false;
    }
}

// Runs as many rounds as the list needs with one drop box, deletes it, and then checks the files
// on the target partition. Each round has its own manifest and digest and is handed over before
// the next one reuses the space.
bool secureKobal::CompleteCopyFile() {
    static md5wrapper md5;
    DropBoxAttachment attachment(*this);
    bool dropBoxLeft = false;  // the drop box of this copy exists on the controller
    const auto copy = [&] {
        uint64_t payload = 0;
        CalculateAndAdjustPayloadSize(payload);
        // A payload above the staging limit is not refused here, as it is in the single-round
        // copy: the drop box is capped and the rest goes in later rounds.
        payload = std::min<uint64_t>(payload, m_maxPayloadSize);
        uint32_t dropBoxSize = 0;
        if (!CreateDropBox(dynDriveName, static_cast<uint32_t>(payload), &dropBoxSize)) throw TRAKO_CREATEDROPBOXFAILED;
        dropBoxLeft = true;
        KOBAL_LOG("CreateDropBox succeeded");
        const uint16_t mask = kobalPartInfo[kDropBoxRow].partMask;
        attachment.setMask(mask);

        uint64_t position = 0;
        while (position < m_cfgList.size()) {
            std::ostringstream manifest;
            AddCfgHdr(manifest);
            if (!AttachPartition(0, mask, 0)) {
                KOBAL_LOG("AttachPartition failed");
                throw TRAKO_DROPBOXFAILED;
            }
            attachment.attached(mask);
            KOBAL_LOG("AttachPartition succeeded");
            getDynPartDrive(dynDriveName, DynMountPoint);
            const std::string mountPoint = DynMountPoint;
            KOBAL_LOG("Dynamic Partition Mount Point: ");
            KOBAL_LOG(mountPoint);
            removeEarlierRounds(mountPoint, m_cfgList, position);

            const uint64_t before = position;
            const int64_t offsetBefore = m_cfgList[position].readOffset;
            if (!populateDynPart(mountPoint, &manifest, position, dropBoxSize)) {
                KOBAL_LOG("populateDynPart failed");
                throw TRAKO_DROPBOXFAILED;
            }
            // Either a new position or a new offset counts as progress. The entry is looked up
            // only when the position has not moved, so the index is still inside the list.
            if (position == before && m_cfgList[position].readOffset == offsetBefore) {
                // A drop box too small for anything would otherwise hand over empty rounds for ever.
                KOBAL_LOG("populateDynPart placed nothing: the drop box is too small");
                throw TRAKO_DROPBOXFAILED;
            }
            KOBAL_LOG("Adding the config file footer");
            manifest << "</KOBAL_Update>" << "\n" << "\n";
            const std::string text = manifest.str();
            KOBAL_LOG("update.xml Contents: ");
            KOBAL_LOG(text);
            const std::string digest = md5.getHashFromString(text);
            KOBAL_LOG("update.xml Hash: ");
            KOBAL_LOG(digest);
            std::snprintf(targetFilePath, sizeof targetFilePath, "%s%s", mountPoint.c_str(), updFileName);
            KOBAL_LOG("Dynamic Partition volumeLabel: ");
            KOBAL_LOG(targetFilePath);
            writeManifestOrThrow(targetFilePath, text);
            syncAndDetach(mountPoint, attachment);
            // Sent only after the detach, when the host has flushed and given up the drop box that
            // this digest describes.
            if (!SecureKobalCopy(m_session, digest, 0)) {
                KOBAL_LOG("SecureKobalCopy failed");
                throw TRAKO_COPYREQUESTFAILED;
            }
            KOBAL_LOG("SecureKobalCopy succeeded");
        }

        // If this fails, dropBoxLeft is still true and the failure handler tries the deletion once
        // more. After success it is cleared, so a failed verification does not delete again.
        if (!DeleteDropBox(0)) {
            KOBAL_LOG("DeleteDropBox Failed");
            throw TRAKO_DELETEDROPBOXFAILED;
        }
        dropBoxLeft = false;
        KOBAL_LOG("DeleteDropBox succeeded");
        if (!VerifyCopyFiles()) {
            KOBAL_LOG("Copy verification Failed");
            throw TRAKO_DIGESTMISMATCH;
        }
        KOBAL_LOG("Copy verification Succeeded");
    };
    return trako::runCopyOperation(*this, copy, [&](eTrakoErrorCode failure, bool) {
        if (failure == TRAKO_CREATEDROPBOXFAILED) KOBAL_LOG("Creat Drop Box Failed");
        if (dropBoxLeft) releaseDropBox(*this, attachment, failure == TRAKO_DROPBOXFAILED);
    });
}

// Starts the hand-over with the drop box's mask and `value`, then sends the digest in four parts.
// The first refused request ends it with false.
bool secureKobal::SecureKobalCopy(sessionHandle session, std::string digest, uint16_t value) {
    IPMIReqBuf = _WexoIPMICommandData{};
    PutKobalSessionHandle(IPMIReqBuf, session.handle);
    KobalDataByte(IPMIReqBuf, 3) = kCopyStart;
    const uint16_t mask = kobalPartInfo[kDropBoxRow].partMask;
    // The mask goes low byte first: 0x0100 is sent as 0x00 and then 0x01. `value` is split in the
    // same way.
    KobalDataByte(IPMIReqBuf, 4) = static_cast<uint8_t>(mask & 0xFF);
    KobalDataByte(IPMIReqBuf, 5) = static_cast<uint8_t>(mask >> 8);
    KobalDataByte(IPMIReqBuf, 9) = static_cast<uint8_t>(value & 0xFF);
    KobalDataByte(IPMIReqBuf, 10) = static_cast<uint8_t>(value >> 8);
    // A part after a refused request would hand the controller a digest it never expected: stop at the first.
    if (IPMIRequest(KOBAL_SECURE_UPDATE, IPMIReqBuf, kCopyStartRequestLength, kCopyResponseLength) != 0) {
        KOBAL_LOG("Secure Kobal Copy start request failed");
        return false;
    }
    // All four parts are sent whatever the digest's length. Places past its end stay zero from the
    // reset of the buffer, and characters beyond the fortieth would not be sent.
    for (size_t part = 0; part < kCopyParts; ++part) {
        IPMIReqBuf = _WexoIPMICommandData{};
        PutKobalSessionHandle(IPMIReqBuf, session.handle);
        KobalDataByte(IPMIReqBuf, 3) = kCopyPart;
        std::string line = "Secure Kobal CopyPart " + std::to_string(part + 1) + " Hash: ";
        const size_t begin = part * kCopyPartCharacters;
        for (size_t c = 0; c < kCopyPartCharacters && begin + c < digest.size(); ++c) {
            KobalDataByte(IPMIReqBuf, 4 + static_cast<unsigned>(c)) = static_cast<uint8_t>(digest[begin + c]);
            line += digest[begin + c];
            line += ' ';
        }
        KOBAL_LOG(line);
        if (IPMIRequest(KOBAL_SECURE_UPDATE, IPMIReqBuf, kCopyPartRequestLength, kCopyResponseLength) != 0) {
            KOBAL_LOG("Secure Kobal Copy part " + std::to_string(part + 1) + " failed");
            return false;
        }
    }
    return true;
}

// Attaches the target partition and compares the MD5 digest of each file there with the one
// recorded in the copy list. Errors are stored and reported as false rather than thrown.
bool secureKobal::VerifyCopyFiles() {
    static md5wrapper md5;
    std::string label;
    bool attached = false;
    // Whatever way the check ends, the partition goes back to the controller.
    struct Detach {
        // The members are references so that the destructor sees the label and flag as they are at
        // the end, not as they were when the guard was made. Both variables must be declared
        // before the guard to outlive it.
        secureKobal& kobal;
        const std::string& label;
        bool& attached;
        ~Detach() {
            if (!attached) return;
            try {
                kobal.DetachKobalPartition(label);
            } catch (...) {
                // Its own error number is stored; nothing may leave a destructor.
            }
        }
    } guard{*this, label, attached};
    try {
        // The first entry's partition stands for the whole list. An empty list gives 0, which is
        // rejected below like any number outside the static partitions.
        const uint16_t index = m_cfgList.empty() ? 0 : m_cfgList.front().partIndex;
        if (index == 0 || index > kKobalLastStaticPartition) {
            KOBAL_LOG("Invalid partition number " + std::to_string(index));
            throw TRAKO_INVALIDPARTITION;
        }
        label = kobalPartInfo[index].volumeLabel;
        if (!AttachKobalPartition(label)) {
            KOBAL_LOG("Attach partition failed");
            throw TRAKO_ATTACHFAILED;
        }
        attached = true;
        KOBAL_LOG("AttachPartition succeeded");
        std::string mountPoint;
        getPartDrive(label, &mountPoint);
        KOBAL_LOG("Dynamic Partition Mount Point found");
        KOBAL_LOG(mountPoint);
        for (const cfgEntry& entry : m_cfgList) {
            // Only these modes leave a file whose content can be compared; folders, moves and
            // deletions are passed over.
            if (entry.mode != XML_MODE_FILECOPY && entry.mode != XML_MODE_FILEAPPEND) continue;
            KOBAL_LOG("Constructing the target file name");
            const std::string path = mountPoint + afterFirstSlash(entry.destination);
            // Reads the whole file from the target partition, so a file sent in chunks is checked
            // as put together again and not piece by piece.
            const std::string digest = md5.getHashFromFile(path);
            KOBAL_LOG("Verifying: ");
            KOBAL_LOG(path);
            // "-1" says a side could not be read: a missing copy never matches an unreadable source.
            if (digest != entry.hash || digest == "-1") {
                KOBAL_LOG("File: " + path + "Target File Hash: " + digest + ", Payload File Hash: " + entry.hash);
                KOBAL_LOG("The file copied to the kobal did not match the original file.");
                throw TRAKO_DIGESTMISMATCH;
            }
            KOBAL_LOG("Verify Successful");
        }
        // Cleared before the explicit detach so that the guard does not send a second one when
        // this one fails.
        attached = false;
        if (!DetachKobalPartition(label)) {
            KOBAL_LOG("DetachPartition failed");
            throw TRAKO_DETACHFAILED;
        }
        KOBAL_LOG("DetachPartition succeeded");
        KOBAL_LOG("VerifyCopyFiles Succeeded");
        return true;
    } catch (unsigned char number) {
        try {
            KOBAL_LOG("Verification failed.");
        } catch (...) {
        }
        // Keeps the precise reason, such as a failed attach; CompleteCopyFile itself throws
        // TRAKO_DIGESTMISMATCH for any false result.
        storeErrorInfo(number);
    } catch (...) {
        try {
            KOBAL_LOG("Verification failed.");
            KOBAL_LOG("TRAKO internal error");
        } catch (...) {
        }
        storeErrorInfo(TRAKO_INTERNALERROR);
    }
    return false;
}
