// POSIX back end of platform/Search.h.
#include "platform/Search.h"

namespace platform {

bool findLibrary(const char*, const SearchFolders*, char*, size_t, SearchObserver, void*) {
    // The development build keeps the dynamic loader's own search.
    return false;
}

} // namespace platform
