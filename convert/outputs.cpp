// Outputs that appear whole or not at all and survive a power cut once in place, and the
// temporary files a stopped program must not leave.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "epd_convert.h"

namespace epdconv {
namespace {

std::string errno_text() {
    return std::strerror(errno);
}

// The temporary files in being, for remove_temporaries(), which a signal handler calls and so
// may only look at plain memory. A program writes a handful of outputs at a time; one beyond
// these is only not removed when the program is stopped.
constexpr int kSlots = 16;
struct Slot {
    volatile sig_atomic_t used;
    char path[4096];
};
Slot g_slots[kSlots];

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Holds back the signals while the slots or the targets change, and lets them in afterwards.
class SignalsHeld {
   public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : kSignals) {
            sigaddset(&set, sig);
        }
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

   private:
    sigset_t old_;
};

void remember(const std::string& temp) {
    if (temp.size() >= sizeof g_slots[0].path) {
        return;
    }
    for (Slot& s : g_slots) {
        if (!s.used) {
            std::memcpy(s.path, temp.c_str(), temp.size() + 1);
            s.used = 1;
            return;
        }
    }
}

void forget(const std::string& temp) {
    for (Slot& s : g_slots) {
        if (s.used && temp == s.path) {
            s.used = 0;
            return;
        }
    }
}

// The folder a path lies in, for the rename's entry to be made durable.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Where a write to `path` lands. A symbolic link is followed, as open() would follow it, to
// the file it names (which may not exist yet), so that the file is replaced and the link stays.
bool write_target(const std::string& path, std::string& target, std::string& error) {
    // As many links as the kernel follows in one path before it gives up with ELOOP.
    constexpr int kMaxLinks = 40;
    target = path;
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        struct stat st {};
        if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return true;
        }
        std::string to(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4095) + 1, '\0');
        const ssize_t n = readlink(target.c_str(), to.data(), to.size());
        if (n < 0 || static_cast<std::size_t>(n) >= to.size()) {
            error = "cannot write: the link cannot be read: " +
                    std::string(std::strerror(n < 0 ? errno : ENAMETOOLONG));
            return false;
        }
        to.resize(static_cast<std::size_t>(n));
        target = to.front() == '/' ? to : folder_of(target) + "/" + to;
    }
    error = std::string("cannot write: ") + std::strerror(ELOOP);
    return false;
}

// Makes the renames into `folder` durable. Some file systems cannot sync a folder (EINVAL);
// what they keep is up to them.
bool sync_folder(const std::string& folder, std::string& error) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = folder + ": cannot write: " + errno_text();
        return false;
    }
    const bool ok = fsync(fd) == 0 || errno == EINVAL;
    if (!ok) {
        error = folder + ": cannot write: " + errno_text();
    }
    close(fd);
    return ok;
}

// A target's old file, kept while the set is put in place under a fresh name beside it,
// linked to it. `kept` is empty when there is no old file, or it cannot be linked (a file
// system without links); the target is then only not restored.
struct OldFile {
    bool existed = false;
    std::string kept;
};

OldFile keep_old(const std::string& path) {
    OldFile old;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return old;
    }
    old.existed = true;
    std::string name = path + ".old.XXXXXX";
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return old;
    }
    close(fd);
    unlink(name.c_str());
    if (link(path.c_str(), name.c_str()) == 0) {
        old.kept = name;
    }
    return old;
}

}  // namespace

void remove_temporaries() {
    for (Slot& s : g_slots) {
        if (s.used) {
            unlink(s.path);
            s.used = 0;
        }
    }
}

OutputSet::~OutputSet() {
    discard();
}

void OutputSet::discard() {
    const SignalsHeld held;
    for (const Staged& s : staged_) {
        unlink(s.temp.c_str());
        forget(s.temp);
    }
    staged_.clear();
}

bool OutputSet::stage(const std::string& path, const void* bytes, std::size_t size,
                      std::string& error) {
    std::string target;
    if (!write_target(path, target, error)) {
        return false;
    }
    // Beside the target, so that the rename stays within one file system.
    std::string temp = target + ".XXXXXX";
    int fd = -1;
    {
        // Made and remembered with no signal in between, so that none can leave it behind.
        const SignalsHeld held;
        fd = mkostemp(temp.data(), O_CLOEXEC);
        if (fd >= 0) {
            remember(temp);
            staged_.push_back({path, target, temp});
        }
    }
    if (fd < 0) {
        error = "cannot write: " + errno_text();
        return false;
    }
    // mkstemp makes the file private; the result should be as any new file would be.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    std::size_t left = size;
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = "cannot write: " + errno_text();
            close(fd);
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // On the medium before the rename makes it the target: after a power cut the target is
    // then the old file or the new one, never an empty one.
    if (fsync(fd) != 0) {
        error = "cannot write: " + errno_text();
        close(fd);
        return false;
    }
    if (close(fd) != 0) {
        error = "cannot write: " + errno_text();
        return false;
    }
    return true;
}

bool OutputSet::commit(std::string& error) {
    // Every target is checked before any is touched.
    for (const Staged& s : staged_) {
        struct stat st {};
        if (stat(s.target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            error = s.path + ": cannot write: it is a directory";
            discard();
            return false;
        }
    }
    // No signal may stop the renames half way; one that comes meanwhile acts after them.
    const SignalsHeld held;
    std::vector<OldFile> olds;
    std::size_t done = 0;
    for (; done < staged_.size(); ++done) {
        const Staged& s = staged_[done];
        olds.push_back(keep_old(s.target));
        if (std::rename(s.temp.c_str(), s.target.c_str()) != 0) {
            error = s.path + ": cannot write: " + errno_text();
            break;
        }
    }
    bool ok = done == staged_.size();
    if (ok) {
        std::set<std::string> folders;
        for (const Staged& s : staged_) {
            folders.insert(folder_of(s.target));
        }
        for (const std::string& folder : folders) {
            ok = ok && sync_folder(folder, error);
        }
    }
    for (std::size_t i = 0; i < olds.size(); ++i) {
        if (!ok && i < done) {
            // Put back what this set replaced.
            if (!olds[i].existed) {
                unlink(staged_[i].target.c_str());
            } else if (!olds[i].kept.empty()) {
                std::rename(olds[i].kept.c_str(), staged_[i].target.c_str());
            }
        }
        if (!olds[i].kept.empty()) {
            unlink(olds[i].kept.c_str());
        }
    }
    for (std::size_t i = 0; i < done; ++i) {
        forget(staged_[i].temp);
    }
    staged_.erase(staged_.begin(), staged_.begin() + static_cast<std::ptrdiff_t>(done));
    discard();
    return ok;
}

bool write_outputs(const std::vector<Output>& outputs, std::string& error) {
    OutputSet set;
    for (const Output& o : outputs) {
        if (!set.stage(o.path, o.bytes.data(), o.bytes.size(), error)) {
            error = o.path + ": " + error;
            return false;
        }
    }
    return set.commit(error);
}

}  // namespace epdconv
