// A host that frees the plugin's module at an awkward moment and stays
// alive for a while, to show that the plugin never runs unmapped code. Exits
// 0 when all went as it should; a crash shows as any other exit.
//
//   unload_host free-while-initialized
//       frees the module while a capture runs, without finalize: the plugin
//       goes on running (leaked), and nothing crashes.
//   unload_host free-after-destroy-from-callback
//       destroys the plugin through slot 0 inside the image callback and
//       frees the module right away: the capture thread ends, and on Windows
//       the module is unloaded once it has.
//   unload_host reload-after-destroy
//       captures, destroys the plugin through slot 0 on this thread, frees
//       the module: it is unloaded at once, and loading it again registers a
//       new plugin.
//   unload_host reload-after-registration-cycle
//       the same for a host whose entry point initializes and finalizes the
//       plugin while it registers, and which destroys it right after the load.
#include "contract/CapturePlugin.h"
#include "osutil/Files.h"
#include "osutil/Resources.h"
#include "standins/host/StandInHost.h"
#include "standins/reader/CertisSimulator.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace {

#if defined(_WIN32)
const char* const pluginFile = "CertisPlugin.dll";
#else
const char* const pluginFile = "CertisPlugin.so";
#endif

CapturePlugin* plugin = nullptr;
std::atomic<int> images{0};
std::atomic<bool> destroyInCallback{false};
std::atomic<bool> destroyed{false};
std::atomic<int> callsAfterDestroy{0};

void CAP_CALLBACK onPlug(const char*, int) {
    if (destroyed)
        ++callsAfterDestroy;
}
void CAP_CALLBACK onStatus(const char*, int) {
    if (destroyed)
        ++callsAfterDestroy;
}
void CAP_CALLBACK onImage(const char*, int, int, const unsigned char*, int, int) {
    if (destroyed)
        ++callsAfterDestroy;
    ++images;
    if (destroyInCallback.exchange(false)) {
        plugin->destroy(1);
        destroyed = true;
    }
}

bool waitFor(const std::atomic<int>& value, int atLeast) {
    for (int i = 0; i < 5000 && value.load() < atLeast; ++i)
        platform::sleepMs(1);
    return value.load() >= atLeast;
}

int fail(const char* what) {
    fprintf(stderr, "unload_host: %s\n", what);
    fflush(stderr);
    // As a host that gives up: no static destructors while the plugin runs.
    _Exit(1);
}

[[noreturn]] void pass(const char* what) {
    printf("unload_host: %s\n", what);
    fflush(stdout);
    _Exit(0);
}

} // namespace

// Frees the module, which nothing of the plugin may hold any more, and loads
// it again: it must register anew.
[[noreturn]] void reloadAfterDestroy(platform::ModuleHandle module, const std::string& pluginPath,
                                     StandInRegisteredPluginFunction registered,
                                     StandInRegistrationCountFunction registrations) {
    platform::freeLibrary(module);
    if (platform::findLoadedModule(pluginPath.c_str()) != nullptr)
        fail("the module stayed loaded after slot 0 had returned");
    module = platform::loadLibrary(pluginPath.c_str());
    if (module == nullptr || registrations() != 2 || registered() == nullptr)
        fail("loading the module again registered nothing");
    CapturePlugin* again = registered();
    if (again->initialize(nullptr) != CAP_OK || again->finalize() != CAP_OK)
        fail("the plugin registered again does not work");
    again->destroy(1);
    pass("the module unloaded after slot 0 and registered again when loaded again");
}

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "free-while-initialized" && mode != "free-after-destroy-from-callback" &&
        mode != "reload-after-destroy" && mode != "reload-after-registration-cycle")
        return fail("usage: unload_host free-while-initialized|free-after-destroy-from-callback|"
                    "reload-after-destroy|reload-after-registration-cycle");

    // The host library, the reader (loaded by path, so that the plugin's
    // load by name finds it), then the plugin, which registers as it loads.
    std::string hostPath, readerPath, pluginPath;
    if (!osutil::besideExecutable("standins/host/standard/lumarq.dll", hostPath) ||
        !osutil::besideExecutable("standins/reader/standard/CertisExports.dll", readerPath) ||
        !osutil::besideExecutable(pluginFile, pluginPath))
        return fail("cannot read this program's own path");
    platform::ModuleHandle host = platform::loadLibrary(hostPath.c_str());
    platform::ModuleHandle reader = platform::loadLibrary(readerPath.c_str());
    if (host == nullptr || reader == nullptr)
        return fail("cannot load the stand-ins");
    auto reset = reinterpret_cast<CertisSimResetFunction>(
        platform::resolveSymbol(reader, "CertisSim_Reset"));
    auto every = reinterpret_cast<CertisSimPlaceFingerEveryFunction>(
        platform::resolveSymbol(reader, "CertisSim_PlaceFingerEvery"));
    auto callCount = reinterpret_cast<CertisSimCallCountFunction>(
        platform::resolveSymbol(reader, "CertisSim_CallCount"));
    auto registered = reinterpret_cast<StandInRegisteredPluginFunction>(
        platform::resolveSymbol(host, STANDIN_HOST_REGISTERED_PLUGIN));
    auto registrations = reinterpret_cast<StandInRegistrationCountFunction>(
        platform::resolveSymbol(host, STANDIN_HOST_REGISTRATION_COUNT));
    auto setRegistrationCalls = reinterpret_cast<StandInSetRegistrationCallsFunction>(
        platform::resolveSymbol(host, STANDIN_HOST_SET_REGISTRATION_CALLS));
    if (reset == nullptr || every == nullptr || callCount == nullptr || registered == nullptr ||
        registrations == nullptr || setRegistrationCalls == nullptr)
        return fail("the stand-ins lack their controls");
    reset();
    every(10);
    if (mode == "reload-after-registration-cycle")
        setRegistrationCalls(STANDIN_CALLS_INITIALIZE_FINALIZE);

    platform::ModuleHandle module = platform::loadLibrary(pluginPath.c_str());
    plugin = registered();
    if (module == nullptr || plugin == nullptr)
        return fail("the plugin did not register");
    if (mode == "reload-after-registration-cycle") {
        // Its capture thread is still ending itself, most likely.
        setRegistrationCalls(STANDIN_CALLS_NONE);
        plugin->destroy(1);
        reloadAfterDestroy(module, pluginPath, registered, registrations);
    }
    destroyInCallback = mode == "free-after-destroy-from-callback";
    const long threadsBefore = testing_support::settledThreadCount();
    if (plugin->initialize(&onPlug) != CAP_OK ||
        plugin->startCapture("Certis", &onStatus, &onImage, 0) != CAP_OK)
        return fail("the plugin did not start");
    if (!waitFor(images, 1))
        return fail("no image");
    if (mode == "reload-after-destroy") {
        plugin->destroy(1);
        reloadAfterDestroy(module, pluginPath, registered, registrations);
    }

    if (mode == "free-while-initialized") {
        const int before = images.load();
        platform::freeLibrary(module);
        // Still mapped and still capturing: the plugin holds its module.
        if (!waitFor(images, before + 5))
            return fail("no image after the module was freed");
        if (platform::findLoadedModule(pluginPath.c_str()) == nullptr)
            return fail("the module was unloaded under a running plugin");
        pass("the plugin runs on after its module was freed without finalize");
    }

    // Free the module the moment slot 0 has returned inside the callback.
    while (!destroyed)
        platform::sleepMs(0);
    platform::freeLibrary(module);
    std::atomic<int> closed{0};
    for (int i = 0; i < 5000 && closed.load() == 0; ++i) {
        closed = static_cast<int>(callCount(CERTIS_SIM_CLOSE_DLL));
        platform::sleepMs(1);
    }
    if (closed.load() != 1)
        return fail("the reader library was not closed");
#if defined(_WIN32) && !defined(CERTIS_POSIX_THREADS)
    // The capture thread drops the plugin's last reference as it ends.
    bool unloaded = false;
    for (int i = 0; i < 5000 && !unloaded; ++i) {
        unloaded = platform::findLoadedModule(pluginPath.c_str()) == nullptr;
        platform::sleepMs(1);
    }
    if (!unloaded)
        return fail("the module stayed loaded after the capture thread ended");
#else
    // No thread can unload the code it runs and return, so it stays.
    if (platform::findLoadedModule(pluginPath.c_str()) == nullptr)
        return fail("the module was unloaded");
#endif
    // Nothing of the plugin runs once its capture thread is gone: a crash
    // would have shown by then.
    if (threadsBefore >= 0 &&
        !testing_support::waitUntil([&] { return osutil::threadCount() <= threadsBefore; }))
        return fail("the capture thread did not end");
    if (callsAfterDestroy.load() != 0)
        return fail("a callback came after slot 0");
    pass("the plugin ended after slot 0 from a callback and its module was freed at once");
}
