// A host for the search cases that need an executable in a folder of their
// choosing, or a process whose DLL search was changed: they copy this program
// there and run it. It initializes one plugin object and prints, one per
// line, what initialize answered, the file the reader library was loaded from
// (nothing when none is loaded) and whether the reader was seen.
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
#include "osutil/WideWin32.h"
#include "platform/Module.h"
#include "plugin/CertisAdapter.h"
#include "standins/host/StandInHost.h"
#include "tests/support/TestSupport.h"

#include <stdio.h>
#include <string.h>
#include <string>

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
    } else {
        object = new CertisAdapter;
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
        printf("initialize %d\nloaded %s\nplugged %d\n", result, loaded.c_str(), plugged ? 1 : 0);
        fflush(stdout);
    }
    return 0;
}
