/*
 * Picks from a finished search a copy of the host's architecture; the pointers returned point into
 * the Located and hold only while its vectors stay unchanged.
 */
#include "tools/capture/LibrarySearch.h"

const Copy* laterRightCopy(const Located& located, const Host& host) {
    // Starts at 1 because the first copy is the one already loaded.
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
