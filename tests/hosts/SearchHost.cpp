// A host for the search cases that need an executable in a folder of their
// choosing, or a process whose DLL search was changed: they copy this program
// there and run it. It initializes one plugin object and prints, one per
// line, what initialize answered, the file the reader library was loaded from
// (nothing when none is loaded), whether the reader was seen, and how many
// times the plugin's code had a reader library mapped that was not resolved.
//
// That last one watches every LoadLibraryExW of the plugin's code, through
// its import table: at the moment each load of a reader library returns, it
// loads the same file itself, as another thread of a host may at any time,
// and looks whether the module it is given has its imports bound. A module
// mapped without resolving them (DONT_RESOLVE_DLL_REFERENCES) is handed so
// to every later load of that file, whose first call of an import crashes.
//
// Options, each changing the process before the plugin is made:
//   --dll-directory DIR        SetDllDirectoryW(DIR)
//   --add-dll-directory DIR    SetDefaultDllDirectories(the default folders),
//                              then AddDllDirectory(DIR)
//   --host-library FILE --plugin FILE
//                              loads that stand-in host library, then that
//                              plugin DLL, both by full path, and initializes
//                              the object the plugin registered, as a host
//                              whose program lies elsewhere does; without
//                              them the object is made here, from the
//                              plugin's code linked into this program
#include "library/CertisApi.h"
#include "osutil/Files.h"
#include "osutil/Imports.h"
#include "osutil/WideWin32.h"
#include "platform/Module.h"
#include "plugin/CertisAdapter.h"
#include "standins/host/StandInHost.h"
#include "tests/support/TestSupport.h"

#include <stdio.h>
#include <string.h>
#include <string>
#include <wchar.h>

using namespace testing_support;

namespace {

// The process-wide search settings, from KERNEL32 by name (this program
// includes no system header).
typedef int(__attribute__((stdcall)) * SetDllDirectoryFunction)(const wchar_t*);
typedef void*(__attribute__((stdcall)) * AddDllDirectoryFunction)(const wchar_t*);
typedef int(__attribute__((stdcall)) * SetDefaultDllDirectoriesFunction)(unsigned long);
const unsigned long searchDefaultDirectories = 0x1000; // LOAD_LIBRARY_SEARCH_DEFAULT_DIRS

template <typename T> T kernel32(const char* name) {
    return reinterpret_cast<T>(
        platform::resolveSymbol(platform::findLoadedModule("kernel32.dll"), name));
}

bool fail(const char* what) {
    printf("setup failed: %s\n", what);
    fflush(stdout);
    return false;
}

bool setDllDirectory(const char* folder) {
    osutil::Wide wide;
    const auto set = kernel32<SetDllDirectoryFunction>("SetDllDirectoryW");
    return (set != nullptr && osutil::widen(folder, wide) && set(wide.data()) != 0) ||
           fail("SetDllDirectoryW");
}

bool addDllDirectory(const char* folder) {
    osutil::Wide wide;
    const auto restrict = kernel32<SetDefaultDllDirectoriesFunction>("SetDefaultDllDirectories");
    const auto add = kernel32<AddDllDirectoryFunction>("AddDllDirectory");
    return (restrict != nullptr && add != nullptr &&
            osutil::widen(folder, wide)&& restrict(searchDefaultDirectories) != 0 &&
            add(wide.data()) != nullptr) ||
           fail("AddDllDirectory");
}

// The plugin's LoadLibraryExW, watched.
typedef void*(__attribute__((stdcall)) * LoadLibraryExFunction)(const wchar_t*, void*,
                                                                unsigned long);
LoadLibraryExFunction realLoad = nullptr;
int unresolvedLoads = 0;

bool namesReader(const wchar_t* name) {
    const wchar_t reader[] = L"CertisExports.dll";
    const size_t length = wcslen(name), readerLength = wcslen(reader);
    return length >= readerLength && _wcsicmp(name + length - readerLength, reader) == 0;
}

void* __attribute__((stdcall)) watchedLoad(const wchar_t* name, void* file, unsigned long flags) {
    void* module = realLoad(name, file, flags);
    std::string path;
    if (module != nullptr && namesReader(name) && osutil::modulePath(module, path)) {
        // Another module of the process loading that file now: a plain
        // load by its full path.
        osutil::Wide wide;
        void* again =
            osutil::widen(path.c_str(), wide) ? realLoad(wide.data(), nullptr, 0) : nullptr;
        if (again != nullptr && !osutil::importsBound(again))
            ++unresolvedLoads;
        platform::freeLibrary(again);
    }
    return module;
}

bool watchLoads(platform::ModuleHandle module) {
    realLoad = reinterpret_cast<LoadLibraryExFunction>(
        osutil::replaceImport(module, "LoadLibraryExW", reinterpret_cast<void*>(&watchedLoad)));
    return realLoad != nullptr || fail("watching LoadLibraryExW");
}

} // namespace

int main(int argc, char** argv) {
    const char* hostLibrary = nullptr;
    const char* pluginFile = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--dll-directory") == 0) {
            if (!setDllDirectory(argv[i + 1]))
                return 1;
        } else if (strcmp(argv[i], "--add-dll-directory") == 0) {
            if (!addDllDirectory(argv[i + 1]))
                return 1;
        } else if (strcmp(argv[i], "--host-library") == 0) {
            hostLibrary = argv[i + 1];
        } else if (strcmp(argv[i], "--plugin") == 0) {
            pluginFile = argv[i + 1];
        } else {
            fail(argv[i]);
            return 2;
        }
    }

    // The host library first, then the plugin, which registers as it loads.
    LoadedModule host, plugin;
    CapturePlugin* object = nullptr;
    if (hostLibrary != nullptr && pluginFile != nullptr) {
        if (!host.load(hostLibrary) || !plugin.load(pluginFile)) {
            fail("loading the host library and the plugin");
            return 1;
        }
        const auto registered =
            host.symbol<StandInRegisteredPluginFunction>(STANDIN_HOST_REGISTERED_PLUGIN);
        object = registered != nullptr ? registered() : nullptr;
        if (object == nullptr) {
            fail("the plugin did not register");
            return 1;
        }
        if (!watchLoads(plugin.handle()))
            return 1;
    } else {
        object = new CertisAdapter;
        if (!watchLoads(platform::referenceModuleAt(reinterpret_cast<const void*>(&main))))
            return 1;
    }

    Recorder recorder;
    {
        PluginHolder holder(object);
        const int result = holder->initialize(&Recorder::plug);
        std::string loaded;
        platform::ModuleHandle module = platform::findLoadedModule(CERTIS_LIBRARY_FILE_NAME);
        if (module != nullptr && !osutil::modulePath(module, loaded))
            loaded = "?";
        // A planted copy is a reader that is never present: no plug event.
        const bool plugged =
            result == CAP_OK && recorder.waitForCount(Event::Plug, CAP_EVENT_PLUG, 1, 3000);
        printf("initialize %d\nloaded %s\nplugged %d\nunresolved %d\n", result, loaded.c_str(),
               plugged ? 1 : 0, unresolvedLoads);
        fflush(stdout);
    }
    return 0;
}
