// Outputs that appear whole or not at all, and the temporary files a stopped program leaves.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "epd_convert.h"

namespace epdconv {
namespace {

std::string errno_text() {
    return std::strerror(errno);
}

// The temporary files in being, for the signal handler, which may only look at plain memory.
// A program writes a handful of outputs at a time; one beyond these is only not removed when
// the program is stopped.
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

extern "C" void on_stop_signal(int sig) {
    for (Slot& s : g_slots) {
        if (s.used) {
            unlink(s.path);
        }
    }
    _exit(128 + sig);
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
    const int fd = mkstemp(name.data());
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

void remove_temporaries_on_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) {
        sigaddset(&sa.sa_mask, sig);
    }
    for (int sig : kSignals) {
        sigaction(sig, &sa, nullptr);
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
    std::string temp = path + ".XXXXXX";
    int fd = -1;
    {
        // Made and remembered with no signal in between, so that none can leave it behind.
        const SignalsHeld held;
        fd = mkstemp(temp.data());
        if (fd >= 0) {
            remember(temp);
            staged_.push_back({path, temp});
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
        if (stat(s.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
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
        olds.push_back(keep_old(s.path));
        if (std::rename(s.temp.c_str(), s.path.c_str()) != 0) {
            error = s.path + ": cannot write: " + errno_text();
            break;
        }
    }
    const bool ok = done == staged_.size();
    for (std::size_t i = 0; i < olds.size(); ++i) {
        if (!ok && i < done) {
            // Put back what this set replaced.
            if (!olds[i].existed) {
                unlink(staged_[i].path.c_str());
            } else if (!olds[i].kept.empty()) {
                std::rename(olds[i].kept.c_str(), staged_[i].path.c_str());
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
