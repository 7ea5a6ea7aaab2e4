#pragma once

#include <string>

namespace zpkg_test {

// A folder with a mount of its own that only one holder process sees: the holder enters a private mount namespace,
// mounts over the folder and waits. A program under test writes into the mount through path(), the folder as the
// holder's root shows it (/proc/<holder>/root/...), while the host's own view of the folder, and the program's
// own namespace, stay as they are; the test then looks through path() at what was left there. The holder is ended
// with the object.
//
// Needs root and unshare(1); otherwise ready() is false and error() says why.
class PrivateMount {
public:
    enum class Kind {
        ReadOnly,  // the folder bound over itself read-only: nothing can be created in it
        Full,      // a tmpfs of one page, filled by the file "filler": a new file is made, but no byte fits
    };

    PrivateMount(const std::string& folder, Kind kind);
    ~PrivateMount();
    PrivateMount(const PrivateMount&) = delete;
    PrivateMount& operator=(const PrivateMount&) = delete;

    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // The folder with the holder's mount over it.
    std::string path() const;

private:
    std::string folder_;
    std::string error_;
    int pid_ = -1;
};

}  // namespace zpkg_test
