// Where epd-serve keeps its passing files (the headless browser's profile and pictures), and
// how it finds the browser.
#ifndef EPD_SERVE_WORK_DIR_H
#define EPD_SERVE_WORK_DIR_H

#include <initializer_list>
#include <string>

namespace epdserve {

// A folder of the service's own for the browser's profile and pictures, made once, removed at
// the end. Its name holds the process's id: one that a service which died by a second signal
// or a crash left behind is removed when the next one starts.
class WorkDir {
   public:
    static std::string parent();

    // Removes this user's folders of services no longer running.
    static void sweep();

    // Made the first time it is asked for; epd::BadInput when it cannot be.
    const std::string& path();
    // Also before the program dies of a signal, which runs no destructors.
    void remove();
    ~WorkDir() { remove(); }

   private:
    std::string path_;
};

// The first of `names` on PATH, as a path, or empty.
std::string find_on_path(std::initializer_list<const char*> names);

// The headless browser for web pages: `given` (--browser), else the first on PATH.
std::string find_browser(const std::string& given);

}  // namespace epdserve

#endif
