// Posix back end: text for the user.
#include "osutil/Console.h"

#include <stdio.h>

namespace osutil {

void writeText(FILE* stream, const std::string& text) {
    fwrite(text.data(), 1, text.size(), stream);
    fflush(stream);
}

} // namespace osutil
