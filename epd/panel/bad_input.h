// A mistake in what a user gave: a file that cannot be read or is not a picture, an option, a
// text or a value that makes no sense. The one type for it, beneath every library that refuses
// input (the converter, the text card) and the commands over them; its message names the
// problem for people.
#ifndef EPD_BAD_INPUT_H
#define EPD_BAD_INPUT_H

#include "epaper29_export.h"

#include <stdexcept>

namespace epd {

class EPAPER29_API BadInput : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

}  // namespace epd

#endif
