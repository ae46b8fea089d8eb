#include "library/DynamicLibrary.h"

#include "platform/Time.h"

#include <atomic>
#include <new>
#include <string.h>

namespace {
std::atomic<unsigned long> resolutions{0};
}

DynamicLibrary::DynamicLibrary()
    : handle(nullptr), path(nullptr), loadCount(0), stamp(platform::tickCount()) {}

DynamicLibrary::~DynamicLibrary() {
    // Only this class's unload runs here; a derived one is already gone.
    loadCount = 1;
    // With the count forced to 1, this call reaches 0 and frees the handle, whether the count was
    // 0 or 3.
    DynamicLibrary::unload();
    delete[] path;
}

bool DynamicLibrary::setPath(const char* newPath) {
    if (handle != nullptr)
        return false;
    delete[] path;
    path = nullptr;
    if (newPath != nullptr) {
        const size_t length = strlen(newPath) + 1;
        char* copy = new (std::nothrow) char[length];
        if (copy == nullptr)
            return false;
        memcpy(copy, newPath, length);
        path = copy;
    }
    return true;
}

bool DynamicLibrary::load(uint16_t /*options*/) {
    return loadCounted(nullptr);
}

bool DynamicLibrary::loadCounted(const platform::LoadWatch* watch) {
    ++loadCount;
    if (loadCount == 1 && path != nullptr) {
        handle = platform::loadLibrary(path, watch);
        return handle != nullptr;
    }
    return false;
}

void DynamicLibrary::unload() {
    if (loadCount == 0)
        return;
    --loadCount;
    if (loadCount < 1) {
        if (handle != nullptr) {
            platform::freeLibrary(handle);
            handle = nullptr;
            // A fresh stamp that cannot equal the old one, even within the
            // same millisecond: every cached address is now stale.
            const uint32_t now = platform::tickCount();
            stamp = now != stamp ? now : stamp + 1;
        }
        // Must follow the clearing of the handle, because setPath refuses while one is held.
        setPath(nullptr);
    }
}

void* DynamicLibrary::resolve(const char* name) {
    if (handle == nullptr)
        return nullptr;
    resolutions.fetch_add(1, std::memory_order_relaxed);
    return platform::resolveSymbol(handle, name);
}

unsigned long DynamicLibrary::resolutionsForTesting() {
    return resolutions.load();
}
