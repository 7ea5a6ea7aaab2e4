// The real host: plain system calls. Kept boring on purpose; the logic lives in nvmeapi*.cpp.
#include "libhollin/host_ops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

namespace hollin {
namespace {

int linux_open(const char* path, int flags) { return ::open(path, flags | O_CLOEXEC); }

int linux_ioctl(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }

int linux_close(int fd) { return ::close(fd); }

int linux_list_nodes(NodeVisitor visit, void* context) {
    DIR* dir = ::opendir("/dev");
    if (dir == nullptr) return -1;
    int dir_fd = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        struct stat st;
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
        NodeType type = NodeType::Other;
        if (S_ISCHR(st.st_mode)) type = NodeType::CharDevice;
        else if (S_ISBLK(st.st_mode)) type = NodeType::BlockDevice;
        else if (S_ISDIR(st.st_mode)) type = NodeType::Directory;
        visit(context, entry->d_name, type, major(st.st_rdev), minor(st.st_rdev));
    }
    ::closedir(dir);
    return 0;
}

const char* linux_sysfs_root() { return "/sys"; }

void* linux_map_resource(const char* path, size_t length) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);  // the mapping keeps the resource
    return address == MAP_FAILED ? nullptr : address;
}

void linux_unmap_resource(void* address, size_t length) { ::munmap(address, length); }

void linux_sleep_seconds(unsigned seconds) {
    timespec left{static_cast<time_t>(seconds), 0};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

constexpr HostOps kLinuxHost{
    .open_node = linux_open,
    .ioctl_node = linux_ioctl,
    .close_node = linux_close,
    .list_nodes = linux_list_nodes,
    .sysfs_root = linux_sysfs_root,
    .map_resource = linux_map_resource,
    .unmap_resource = linux_unmap_resource,
    .sleep_seconds = linux_sleep_seconds,
};

}  // namespace

const HostOps& host_ops() { return kLinuxHost; }

}  // namespace hollin
