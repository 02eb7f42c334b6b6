// Line claims across processes (see LineLocks in board_state.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "board_state.h"

namespace epdsim::detail {
namespace {

namespace fs = std::filesystem;

struct flock whole_file(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

std::string read_holder(int fd) {
    char text[LG_GPIO_USER_LEN] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    std::string who(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (auto nl = who.find('\n'); nl != std::string::npos) {
        who.resize(nl);
    }
    return who;
}

}  // namespace

LineLocks::LineLocks(std::string dir) : dir_(std::move(dir)) {
    if (dir_.empty()) {
        return;
    }
    std::error_code ec;
    fs::create_directories(fs::path(dir_).parent_path(), ec);
    ::mkdir(dir_.c_str(), 0700);  // whatever the umask, the folder is the user's alone
    // The folder decides which program may drive the panel: it has to be ours alone.
    struct stat st {};
    if (::lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        std::fprintf(stderr,
                     "epd-sim: %s is not a private folder of this user; line claims are "
                     "not shared with other programs\n",
                     dir_.c_str());
        dir_.clear();
    }
}

int LineLocks::take(int chip, int gpio, std::string& holder) const {
    if (dir_.empty()) {
        return -2;
    }
    const int fd =
        ::open(path(chip, gpio).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return -2;
    }
    struct flock lock = whole_file(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        holder = read_holder(fd);
        ::close(fd);
        return -1;
    }
    return fd;
}

void LineLocks::label(int fd, const std::string& user) {
    if (fd < 0) {
        return;
    }
    const std::string line = user + "\n";
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
        // The claim stands; only the name others would see is missing.
    }
}

void LineLocks::give_back(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

std::string LineLocks::holder(int chip, int gpio) const {
    if (dir_.empty()) {
        return "";
    }
    const int fd = ::open(path(chip, gpio).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return "";
    }
    struct flock lock = whole_file(F_WRLCK);
    std::string who;
    if (::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) {
        who = read_holder(fd);
        if (who.empty()) {
            who = "another program";
        }
    }
    ::close(fd);
    return who;
}

std::string LineLocks::path(int chip, int gpio) const {
    return dir_ + "/gpiochip" + std::to_string(chip) + "-line" + std::to_string(gpio) + ".lock";
}

}  // namespace epdsim::detail
