// The simulated controller's hand-over of the older staging method (see older_copy.h).
#include "test_support/kobal_disks/older_copy.h"

#include "test_support/bmc_kobal/kobal_store.h"
#include "test_support/bmc_kobal/maintenance.h"
#include "test_support/bmc_staging/bmc_staging.h"
#include "test_support/kobal_disks/kobal_disks.h"
#include "test_support/kobal_disks/manifest_text.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

namespace kobal_disks {

namespace {

namespace fs = std::filesystem;
using bmc_sim::Request;
using bmc_sim::Response;

// Plays the controller's side of a staged update: the host sends a digest in pieces, and the files
// of the last detached drop box are then applied to the static partitions. `answer` collects the
// digest over a start request and four part requests, checks it against the MD5 of update.xml in
// the newest snapshot, and passes the manifest to `carry_out`. That walks the File elements in
// order and writes either into a partition's backing folder or, through `ImageWriter`, into its
// FAT image. `reset` must run first, as it registers the handler. The transfer state and the
// faults set by tests share one mutex.
constexpr uint8_t kSecureUpdate = 9;
// Four parts of up to ten characters hold 40, so the 32 hexadecimal digits of an MD5 arrive as 10
// + 10 + 10 + 2.
constexpr int kParts = 4;
constexpr size_t kPartCharacters = 10;
constexpr char kMaintenancePrefix[] = "qvx_";

using bmc_sim::data_byte;
using bmc_kobal::refused;

// A partition path split into the partition's name and the path inside it; empty when it names no static partition.
std::pair<std::string, std::string> split(const std::string& path) {
    // "kov022/1234/x" gives {"KOV022", "1234/x"}. The name is upper-cased because it is the key
    // for the partition's folder or image; the path inside keeps its case.
    const size_t slash = path.find('/');
    std::string partition = path.substr(0, slash);
    std::transform(partition.begin(), partition.end(), partition.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // A path without a slash is refused here, before `slash + 1` is used below: with npos that sum
    // wraps to 0 and the whole path would pass for the inner part.
    if (partition.size() != 6 || partition.rfind("KOV", 0) != 0 || slash == std::string::npos) return {};
    const std::string rest = path.substr(slash + 1);
    // The test is for two dots anywhere, so a file name such as "a..b" is refused along with a
    // "../" step.
    if (rest.empty() || rest.find("..") != std::string::npos) return {};
    return {partition, rest};
}

// A partition path "kov022/1234/x" as the backing folder's path; empty when it names no static partition.
fs::path resolve(const std::string& path) {
    const auto [partition, rest] = split(path);
    if (partition.empty()) return {};
    return fs::path(kobal_disks().static_folder(partition)) / rest;
}

// The controller's own writes into a partition backed by a FAT image, with mtools as the controller's file system
// code would make them; the same outcomes as the folder operations below. Empty when done, else what went wrong.
class ImageWriter {
public:
    ImageWriter(std::string image, std::string scratch) : image_(std::move(image)), scratch_(std::move(scratch)) {}

    // A status other than 0 counts as absent, which includes -1 when mdir could not be run.
    bool exists(const std::string& rest) const { return mtools({"mdir", "-b", "-i", image_, at(rest)}) == 0; }
    std::string make_dirs(const std::string& rest) const {
        std::string prefix;
        // For "1234/x" the prefixes are "1234" and then "1234/x". On the last component find gives
        // npos, which min turns into the length, so `from` becomes length + 1 and the loop ends.
        for (size_t from = 0; from <= rest.size();) {
            const size_t slash = std::min(rest.find('/', from), rest.size());
            prefix = rest.substr(0, slash);
            if (!exists(prefix) && mtools({"mmd", "-i", image_, at(prefix)}) != 0) return "cannot make " + prefix;
            from = slash + 1;
        }
        return "";
    }
    std::string write(const std::string& rest, const std::string& bytes, bool append) const {
        const size_t slash = rest.rfind('/');
        // A missing parent folder is an error and is not made on the way, so a manifest needs a
        // dirmake ahead of its copies.
        if (slash != std::string::npos && !exists(rest.substr(0, slash))) return "no folder for " + rest;
        const std::string file = scratch_ + "/controller-write";
        std::string content;
        // Appending is done by copying the present file out, adding the bytes and writing the
        // whole back. Appending to a file that does not exist creates it.
        if (append && exists(rest)) {
            if (mtools({"mcopy", "-n", "-i", image_, at(rest), file}) != 0) return "cannot read " + rest;
            std::ifstream in(file, std::ios::binary);
            content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        content += bytes;
        // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
        // before mcopy reads the file.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        // With -o mcopy replaces an existing file without asking; otherwise it would prompt on a
        // name clash.
        const int status = mtools({"mcopy", "-o", "-i", image_, file, at(rest)});
        fs::remove(file);
        return status == 0 ? "" : "cannot write " + rest;
    }
    void remove(const std::string& rest) const {
        if (!exists(rest)) return;
        // mdel removes files but not folders, so its failure leads to mdeltree, which takes a
        // folder with its content. Neither outcome is reported.
        if (mtools({"mdel", "-i", image_, at(rest)}) != 0) mtools({"mdeltree", "-i", image_, at(rest)});
    }
    std::string move(const std::string& from, const std::string& to) const {
        // The source is checked before the target is removed, so a move with nothing to move
        // leaves the old target in place.
        if (!exists(from)) return "nothing to move at " + from;
        remove(to);
        return mtools({"mmove", "-i", image_, at(from), at(to)}) == 0 ? "" : "cannot move to " + to;
    }

private:
    static std::string at(const std::string& rest) { return "::/" + rest; }
    static int mtools(const std::vector<std::string>& argv) { return run_mtools(argv); }

    std::string image_;
    std::string scratch_;
};

// `bytes` is read for the two copy modes only and `from` for moves only. A mode not matched here
// is treated as a move, so the caller has to filter out unknown modes first.
std::string carry_out_on_image(const std::string& image, const std::string& mode, const std::string& rest,
                               const std::string& from, const std::string* bytes) {
    const ImageWriter writer(image, fs::path(image).parent_path().string());
    if (mode == "filecopy" || mode == "fileappend") return writer.write(rest, *bytes, mode == "fileappend");
    if (mode == "dirmake") return writer.make_dirs(rest);
    if (mode == "filedelete" || mode == "dirdelete") {
        writer.remove(rest);
        return "";
    }
    return writer.move(from, rest);
}

bool write_bytes(const fs::path& target, const std::string& bytes, bool append) {
    if (!fs::is_directory(target.parent_path())) return false;
    std::ofstream out(target, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing before the test brings out write errors that buffering would hide until the
    // destructor; a failed open gives false too.
    return static_cast<bool>(out.flush());
}

}  // namespace

std::string OlderCopy::maintenance_request(xmlNodePtr file, const std::string& mode,
                                           const std::map<std::string, std::string>& drop_box) {
    // A request that names a file of the drop box (the dependency query's package.xml) carries its MD5.
    const std::string hash = child_text(file, "Hash");
    // An element without a Hash skips this check and needs no Source.
    if (!hash.empty()) {
        const auto source = drop_box.find(child_text(file, "Source"));
        if (source == drop_box.end()) return "not in the drop box: " + child_text(file, "Source");
        if (hex_digest(EVP_md5(), source->second) != hash) return "wrong hash of " + source->first;
    }
    std::optional<bmc_kobal::DynamicPartition> partition;
    // The lowest slot named in the start request that holds a partition wins: for mask 0x06 slot 1
    // is tried, then slot 2 if slot 1 is empty. The answer goes into that partition's folder, not
    // into the snapshot the hash was checked against.
    for (unsigned slot = 0; slot < 8 && !partition; ++slot) {
        if ((drop_box_slots_ & (1u << slot)) != 0) partition = bmc_kobal::kobal_store().dynamic_slot(slot);
    }
    if (!partition) return "the start request named no drop box";
    if (!bmc_kobal::maintenance().answer_request(mode, partition->folder)) return "cannot write output.xml";
    return "";
}

OlderCopy& older_copy() {
    static OlderCopy copy;
    return copy;
}

void OlderCopy::reset() {
    {
        // The inner scope releases the mutex before the handler is registered, so no call into the
        // staging simulator is made with it held.
        std::lock_guard<std::mutex> guard(mutex_);
        started_ = false;
        parts_ = 0;
        text_.clear();
        drop_box_slots_ = 0;
        corrupt_.clear();
        left_out_.clear();
        hand_overs_.clear();
    }
    bmc_staging::staging().on_kobal(kSecureUpdate, [this](const Request& r) { return answer(r); });
}

// The text must equal the manifest's Destination exactly, case included. The entry is used up by
// the first copy to that destination.
void OlderCopy::corrupt_one_byte(std::string destination) {
    std::lock_guard<std::mutex> guard(mutex_);
    corrupt_.insert(std::move(destination));
}

// Unlike a corruption, this stays in force for every later copy to the destination until `reset`.
void OlderCopy::leave_out(std::string destination) {
    std::lock_guard<std::mutex> guard(mutex_);
    left_out_.insert(std::move(destination));
}

std::vector<HandOver> OlderCopy::hand_overs() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return hand_overs_;
}

Response OlderCopy::answer(const Request& request) {
    // The handle comes low byte first: 0x34, 0x12 is 0x1234.
    const uint16_t handle = static_cast<uint16_t>(data_byte(request, 1) | data_byte(request, 2) << 8);
    if (!bmc_kobal::kobal_store().session_open() || bmc_kobal::kobal_store().session_handle() != handle) {
        return refused();
    }
    // Taken by value, so `files` below keeps referring to this copy even if another drop box is
    // detached meanwhile.
    const std::vector<Snapshot> snapshots = kobal_disks().snapshots();
    std::lock_guard<std::mutex> guard(mutex_);
    // A start is accepted at any time and drops the parts gathered so far.
    if (data_byte(request, 3) == 0) {
        started_ = true;
        parts_ = 0;
        text_.clear();
        drop_box_slots_ = data_byte(request, 5);
        return {0, bmc_sim::Bytes(2, 0)};
    }
    // A refusal here leaves the parts already received as they are.
    if (data_byte(request, 3) != 1 || !started_) return refused();
    for (size_t i = 0; i < kPartCharacters && data_byte(request, 4 + i) != 0; ++i) {
        text_ += static_cast<char>(data_byte(request, 4 + i));
    }
    if (++parts_ < kParts) return {0, bmc_sim::Bytes(2, 0)};
    // Cleared before the checks, so whatever the outcome, another attempt has to begin with a new
    // start request.
    started_ = false;
    HandOver done{text_, "", false};
    // Refusals for a missing snapshot or update.xml are not recorded in `hand_overs_`; a wrong
    // digest is, with `carried_out` false.
    if (snapshots.empty()) return refused();
    const auto& files = snapshots.back().files;
    const auto manifest = files.find("update.xml");
    if (manifest == files.end()) return refused();
    done.manifest = manifest->second;
    if (hex_digest(EVP_md5(), done.manifest) != done.digest) {
        hand_overs_.push_back(done);
        return refused();
    }
    // The reason text is reduced to success or failure here; the host sees the same refusal for
    // each failed step.
    done.carried_out = carry_out(done.manifest, files).empty();
    hand_overs_.push_back(done);
    return done.carried_out ? Response{0, bmc_sim::Bytes(2, 0)} : refused();
}

// Runs with `mutex_` held by `answer`, so it uses the fault sets directly; calling a public method
// that locks would deadlock. It returns at the first failure, and what earlier elements changed
// stays changed.
std::string OlderCopy::carry_out(const std::string& manifest, const std::map<std::string, std::string>& drop_box) {
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlReadMemory(manifest.data(), static_cast<int>(manifest.size()), "update.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        &xmlFreeDoc);
    if (doc == nullptr) return "manifest unreadable";
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || xmlStrcmp(root->name, BAD_CAST "KOBAL_Update") != 0) return "no KOBAL_Update";
    for (xmlNodePtr file = root->children; file != nullptr; file = file->next) {
        if (file->type != XML_ELEMENT_NODE) continue;
        if (xmlStrcmp(file->name, BAD_CAST "File") != 0) return "unexpected element";
        const std::string mode = child_text(file, "Mode");
        const std::string destination = child_text(file, "Destination");
        if (mode == "ssib") continue;
        if (mode.rfind(kMaintenancePrefix, 0) == 0) {
            const std::string why = maintenance_request(file, mode, drop_box);
            if (!why.empty()) return why;
            continue;
        }
        // A destination that names no static partition gets no image either, so it falls through
        // to the folder branch, where `resolve` gives an empty path and the error is returned.
        const auto [partition, rest] = split(destination);
        const std::optional<std::string> image =
            partition.empty() ? std::nullopt : kobal_disks().static_image(partition);
        if (image) {
            const bool copies = mode == "filecopy" || mode == "fileappend";
            const bool moves = mode == "filemove" || mode == "dirmove";
            // Checked up front because `carry_out_on_image` would take an unknown mode for a move.
            if (!copies && !moves && mode != "dirmake" && mode != "filedelete" && mode != "dirdelete") {
                return "mode not carried out: " + mode;
            }
            std::string bytes;
            if (copies) {
                const auto source = drop_box.find(child_text(file, "Source"));
                if (source == drop_box.end()) return "not in the drop box: " + child_text(file, "Source");
                // The copy is skipped silently and the hand-over can still succeed, but the Source
                // must be in the drop box. Being tested first, it also leaves a pending corruption
                // of the same destination unused.
                if (left_out_.count(destination) != 0) continue;
                bytes = source->second;
                // XOR with a non-zero value always changes the byte and keeps the length: 'A'
                // (0x41) becomes 0x1B. An empty file stays as it is, though the entry is used up.
                if (corrupt_.erase(destination) != 0 && !bytes.empty()) bytes[0] = static_cast<char>(bytes[0] ^ 0x5A);
            }
            std::string from;
            if (moves) {
                const auto [from_partition, from_rest] = split(child_text(file, "SourceKOBAL"));
                if (from_partition != partition) return "move across partitions: " + child_text(file, "SourceKOBAL");
                from = from_rest;
            }
            const std::string failed = carry_out_on_image(*image, mode, rest, from, &bytes);
            if (!failed.empty()) return failed;
            continue;
        }
        const fs::path target = resolve(destination);
        if (target.empty()) return "destination names no static partition: " + destination;
        std::error_code ec;
        if (mode == "filecopy" || mode == "fileappend") {
            const auto source = drop_box.find(child_text(file, "Source"));
            if (source == drop_box.end()) return "not in the drop box: " + child_text(file, "Source");
            if (left_out_.count(destination) != 0) continue;
            std::string bytes = source->second;
            if (corrupt_.erase(destination) != 0 && !bytes.empty()) bytes[0] = static_cast<char>(bytes[0] ^ 0x5A);
            if (!write_bytes(target, bytes, mode == "fileappend")) return "cannot write " + target.string();
        } else if (mode == "dirmake") {
            fs::create_directories(target, ec);
            if (ec) return "cannot make " + target.string();
        } else if (mode == "filedelete" || mode == "dirdelete") {
            // Removing something that does not exist counts as done, and `ec` is not looked at,
            // which matches the image branch.
            fs::remove_all(target, ec);
        } else if (mode == "filemove" || mode == "dirmove") {
            const fs::path from = resolve(child_text(file, "SourceKOBAL"));
            if (from.empty() || !fs::exists(from)) return "nothing to move at " + child_text(file, "SourceKOBAL");
            // The old target is cleared because rename fails onto a folder that is not empty. The
            // rename sets `ec` anew, so only its own result is judged.
            fs::remove_all(target, ec);
            fs::rename(from, target, ec);
            if (ec) return "cannot move to " + target.string();
        } else {
            return "mode not carried out: " + mode;
        }
    }
    return "";
}

}  // namespace kobal_disks
