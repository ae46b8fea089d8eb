#include "tools/check/LibrarySearch.h"

const char* const searchPlaceNames[] = {"already loaded",
                                        "the executable's folder",
                                        "the folder set by SetDllDirectoryW",
                                        "the folders added by AddDllDirectory",
                                        "the system folder",
                                        "the Windows folder",
                                        "the host library's folder",
                                        "the plugin's own folder",
                                        "PATH"};
const size_t searchPlaceCount = sizeof searchPlaceNames / sizeof searchPlaceNames[0];

const Copy* laterRightCopy(const Located& located, const Host& host) {
    for (size_t i = 1; i < located.copies.size(); ++i)
        if (located.copies[i].architecture == host.architecture)
            return &located.copies[i];
    return nullptr;
}

const Unsearched* unsearchedRightCopy(const Located& located, const Host& host) {
    for (const Unsearched& other : located.unsearched)
        if (other.copy.architecture == host.architecture)
            return &other;
    return nullptr;
}
