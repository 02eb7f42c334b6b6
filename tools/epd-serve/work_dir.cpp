/*
 * Makes a working folder on first use and removes it again, and clears folders left by processes
 * that are gone. The process id that path() writes into the name is what sweep() reads back, so
 * the two patterns must change together. Searching PATH for a browser stands apart from this.
 */
#include "work_dir.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "bad_input.h"

namespace epdserve {

std::string WorkDir::parent() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

void WorkDir::sweep() {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(parent(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        unsigned long pid = 0;
        int used = 0;
        struct stat st {};
        // The %n is stored only once the dash after the number has matched: epd-serve-812-Ab3xYz
        // gives pid 812 and used 14, while epd-serve-812 leaves used at 0 and is passed over.
        // lstat keeps a symbolic link from counting as a folder. Signal 0 only probes, and ESRCH
        // alone means no such process; EPERM would mean it is alive.
        if (std::sscanf(name.c_str(), "epd-serve-%lu-%n", &pid, &used) == 1 && used > 0 &&
            pid > 0 && lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            st.st_uid == geteuid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            std::error_code gone;
            std::filesystem::remove_all(it->path(), gone);
        }
    }
}

const std::string& WorkDir::path() {
    if (path_.empty()) {
        std::string pattern = parent() + "/epd-serve-" + std::to_string(getpid()) + "-XXXXXX";
        // mkdtemp fills in the Xs in place. path_ is set only after it succeeds, so a failed call
        // leaves it empty and the next one tries again.
        if (mkdtemp(pattern.data()) == nullptr) {
            throw epd::BadInput("cannot make a working folder: " +
                                std::string(std::strerror(errno)));
        }
        path_ = pattern;
    }
    return path_;
}

void WorkDir::remove() {
    if (!path_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        path_.clear();
    }
}

std::string find_on_path(std::initializer_list<const char*> names) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    // The order of names outranks the order of PATH: the second name is tried only when no folder
    // has the first.
    for (const char* name : names) {
        for (std::size_t start = 0; start <= dirs.size();) {
            const std::size_t end = std::min(dirs.find(':', start), dirs.size());
            const std::string candidate = dirs.substr(start, end - start) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
            start = end + 1;
        }
    }
    return "";
}

std::string find_browser(const std::string& given) {
    return given.empty() ? find_on_path({"chromium-headless-shell", "chromium"}) : given;
}

}  // namespace epdserve
