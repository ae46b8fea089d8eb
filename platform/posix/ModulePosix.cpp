// POSIX back end of platform/Module.h: the dynamic loader.
#include "platform/Module.h"

#include <dlfcn.h>
#include <link.h>
#include <string.h>

namespace platform {

ModuleHandle findLoadedModule(const char* fileName) {
    if (fileName == nullptr)
        return nullptr;
    // RTLD_NOLOAD finds the module by load name or soname without loading it,
    // but adds a reference; drop it at once. The module stays loaded for as
    // long as whoever loaded it holds it, like GetModuleHandle.
    void* handle = dlopen(fileName, RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr)
        dlclose(handle);
    return handle;
}

void* resolveSymbol(ModuleHandle module, const char* name) {
    if (module == nullptr || name == nullptr)
        return nullptr;
    return dlsym(module, name);
}

namespace {

// Tells `watch` why dlopen failed for `requested`, from dlerror's text:
// "NAME: cannot open shared object file: ..." names the file missing, the
// requested one or a library it needs; "FILE: wrong ELF class: ELFCLASS64" a
// file of another architecture; any other text is told as it is.
void tellFailure(const LoadWatch& watch, const char* requested, const char* text) {
    const char* name = requested != nullptr ? requested : "";
    if (text == nullptr) {
        watch.failed(watch.context, LoadFailure::Other, name, "a path with a relative folder");
        return;
    }
    const char* colon = strstr(text, ": ");
    char first[256] = "";
    if (colon != nullptr && static_cast<size_t>(colon - text) < sizeof first) {
        memcpy(first, text, static_cast<size_t>(colon - text));
        first[colon - text] = '\0';
    }
    const char* machine = strstr(text, "wrong ELF class: ");
    if (machine != nullptr)
        watch.failed(watch.context, LoadFailure::OtherArchitecture, first[0] != '\0' ? first : name,
                     machine + 17);
    else if (colon == nullptr || strncmp(colon, ": cannot open shared object file", 32) != 0)
        watch.failed(watch.context, LoadFailure::Other, name, text);
    else if (strcmp(first, name) == 0)
        watch.failed(watch.context, LoadFailure::NotFound, name, nullptr);
    else
        watch.failed(watch.context, LoadFailure::NeedsLibrary, name, first);
}

} // namespace

ModuleHandle loadLibrary(const char* path, const LoadWatch* watch) {
    // A relative path with a folder in it would resolve against the current
    // folder.
    if (path == nullptr || (strchr(path, '/') != nullptr && path[0] != '/')) {
        if (watch != nullptr)
            tellFailure(*watch, path, nullptr);
        return nullptr;
    }
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr && watch != nullptr)
        tellFailure(*watch, path, dlerror());
    return module;
}

void freeLibrary(ModuleHandle module) {
    if (module != nullptr)
        dlclose(module);
}

ModuleHandle referenceModuleAt(const void* address) {
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return nullptr;
    return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
}

void setHostLibrary(ModuleHandle) {
    // dlopen's own rules know no host library's folder.
}

namespace {

// Copies `text` into `buffer`, cut to fit; false when it was cut.
bool copyText(const char* text, char* buffer, size_t size) {
    if (size == 0)
        return false;
    const size_t length = strlen(text);
    const size_t kept = length < size ? length : size - 1;
    memcpy(buffer, text, kept);
    buffer[kept] = '\0';
    return kept == length;
}

} // namespace

bool modulePath(ModuleHandle module, char* buffer, size_t size) {
    link_map* map = nullptr;
    if (module == nullptr || dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
        map->l_name == nullptr || map->l_name[0] == '\0')
        return false;
    return copyText(map->l_name, buffer, size);
}

bool moduleFileVersion(ModuleHandle, uint16_t*) {
    // Shared objects carry no version resource.
    return false;
}

} // namespace platform
