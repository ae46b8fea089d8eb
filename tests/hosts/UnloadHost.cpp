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
//       new plugin. (The posix Windows build pins itself at load: it stays
//       loaded, and loading it again registers nothing.)
//   unload_host reload-after-registration-cycle
//       the same for a host whose entry point initializes and finalizes the
//       plugin while it registers, and which destroys it right after the load.
//   unload_host free-after-stranded-finalize
//       with a reader whose presence probe never returns, finalizes (which
//       gives up after its bound), destroys the plugin through slot 0 and
//       frees the module: it stays mapped while the capture thread waits in
//       the reader, no callback comes, and once the reader lets go the thread
//       releases it and ends, and on Windows the module is unloaded.
//   unload_host reload-cycles [N]
//       loads the plugin and frees it again N times (2,000 by default), with
//       slot 0 before each free; of every three cycles one only registers,
//       one initializes and finalizes too, and one captures an image and ends
//       the object while the next acquisition waits. Each free unloads the
//       module and each load registers anew, and neither the next free
//       thread-local slot nor the heap grows from cycle to cycle: a host that
//       reloads its plugins must not run out of either. The posix Windows
//       build pins itself instead: its first load registers (and captures),
//       the module never unloads, later loads register nothing, and nothing
//       grows either.
#include "contract/CapturePlugin.h"
#include "osutil/Files.h"
#include "osutil/Resources.h"
#include "platform/Module.h"
#include "platform/Time.h"
#include "standins/host/StandInHost.h"
#include "standins/reader/CertisSimulator.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace {

using testing_support::pluginFile;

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

#if defined(_WIN32) && !defined(CERTIS_POSIX_THREADS)
// Whether the module at `path` is unloaded within a hang guard: the capture
// thread drops the last reference as it ends.
bool moduleGoes(const std::string& path) {
    return testing_support::waitUntil(
        [&] { return platform::findLoadedModule(path.c_str()) == nullptr; });
}
#endif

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
#if defined(_WIN32) && defined(CERTIS_POSIX_THREADS)
    // Pinned at its first load: it stays, and loading it again registers
    // nothing.
    if (platform::findLoadedModule(pluginPath.c_str()) != module)
        fail("the module unloaded, although this build pins it");
    if (platform::loadLibrary(pluginPath.c_str()) != module || registrations() != 1)
        fail("loading the pinned module again loaded or registered anew");
    pass("the module stayed loaded after slot 0 and its free, and registered nothing more");
#endif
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

// One session with a plugin just registered: of every three cycles, one
// only registers, one initializes and finalizes too, and one captures an
// image and ends the object while the next acquisition waits.
void useOnce(CapturePlugin* object, int cycle,
             CertisSimWaitForAcquisitionFunction waitForAcquisition,
             CertisSimPlaceFingerFunction placeFinger) {
    const unsigned waitMs = testing_support::scaledTimeoutMs(testing_support::hangGuardMs);
    char what[120];
    if (cycle % 3 == 1 && (object->initialize(&onPlug) != CAP_OK || object->finalize() != CAP_OK)) {
        snprintf(what, sizeof what, "cycle %d: initialize and finalize failed", cycle + 1);
        fail(what);
    }
    if (cycle % 3 == 2) {
        const int before = images.load();
        if (object->initialize(&onPlug) != CAP_OK ||
            object->startCapture("Certis", &onStatus, &onImage, 0) != CAP_OK ||
            waitForAcquisition(waitMs) == 0) {
            snprintf(what, sizeof what, "cycle %d: no acquisition began", cycle + 1);
            fail(what);
        }
        placeFinger();
        if (!waitFor(images, before + 1) || waitForAcquisition(waitMs) == 0) {
            snprintf(what, sizeof what, "cycle %d: no image, or no acquisition after it",
                     cycle + 1);
            fail(what);
        }
    }
    object->destroy(1);
}

// reload-cycles: the cycles, then exits.
[[noreturn]] void reloadCycles(int cycles, const std::string& pluginPath,
                               platform::ModuleHandle reader,
                               StandInRegisteredPluginFunction registered,
                               StandInRegistrationCountFunction registrations) {
    auto waitForAcquisition = reinterpret_cast<CertisSimWaitForAcquisitionFunction>(
        platform::resolveSymbol(reader, "CertisSim_WaitForAcquisition"));
    auto placeFinger = reinterpret_cast<CertisSimPlaceFingerFunction>(
        platform::resolveSymbol(reader, "CertisSim_PlaceFinger"));
    auto every = reinterpret_cast<CertisSimPlaceFingerEveryFunction>(
        platform::resolveSymbol(reader, "CertisSim_PlaceFingerEvery"));
    if (waitForAcquisition == nullptr || placeFinger == nullptr || every == nullptr)
        fail("the simulated reader lacks its controls");
    every(0); // fingers come only when a cycle places one
#if defined(_WIN32) && defined(CERTIS_POSIX_THREADS)
    // Pinned by its first load: it never unloads, so only that load registers.
    const bool unloads = false;
#else
    const bool unloads = true;
#endif
    // The first cycles of each kind may take what the process then keeps for
    // good (the loader's and the C runtime's first uses, and glibc's
    // per-thread caches of freed blocks, up to seven of each size, which
    // count as in use); growth counts after three cycles of each kind.
    const int settling = 9;
    // Slack for the heap's own bookkeeping; a leak of one thread record per
    // cycle (about 500 bytes) outgrows it within three cycles.
    const long heapSlack = 1024;
    long tlsSettled = -1, heapSettled = -1;
    // Printed first, so that stdout's buffer is in the heap before it counts.
    printf("unload_host: %d cycles\n", cycles);
    platform::ModuleHandle first = nullptr;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        char what[200];
        const int before = registrations();
        platform::ModuleHandle module = platform::loadLibrary(pluginPath.c_str());
        if (module == nullptr) {
            snprintf(what, sizeof what, "cycle %d: the module did not load", cycle + 1);
            fail(what);
        }
        if (cycle == 0)
            first = module;
        if (unloads || cycle == 0) {
            CapturePlugin* object = registered();
            if (object == nullptr || registrations() != before + 1) {
                snprintf(what, sizeof what, "cycle %d: the plugin did not register", cycle + 1);
                fail(what);
            }
            useOnce(object, unloads ? cycle : 2, waitForAcquisition, placeFinger);
        } else if (registrations() != before || module != first) {
            snprintf(what, sizeof what,
                     "cycle %d: the module was loaded anew, although pinned (%d registrations)",
                     cycle + 1, registrations());
            fail(what);
        }
        platform::freeLibrary(module);
        const bool loaded = platform::findLoadedModule(pluginPath.c_str()) != nullptr;
        if (loaded == unloads) {
            snprintf(what, sizeof what,
                     unloads ? "cycle %d: the module stayed loaded after slot 0 and its free"
                             : "cycle %d: the module unloaded, although this build pins it",
                     cycle + 1);
            fail(what);
        }
        if (cycle + 1 != settling && cycle % 100 != 99 && cycle + 1 != cycles)
            continue;
        const long tls = osutil::nextFreeTlsIndex();
        const long heap = osutil::heapInUse();
        if (cycle + 1 == settling) {
            tlsSettled = tls;
            heapSettled = heap;
        }
        printf("unload_host: after %d cycles: next free TLS index %ld, heap %ld bytes\n", cycle + 1,
               tls, heap);
        if (tls < 0 || tls > tlsSettled) {
            snprintf(what, sizeof what,
                     "after %d cycles the next free TLS index is %ld, and was %ld after %d: "
                     "the module leaves its index behind",
                     cycle + 1, tls, tlsSettled, settling);
            fail(what);
        }
        if (heapSettled >= 0 && heap > heapSettled + heapSlack) {
            snprintf(what, sizeof what,
                     "after %d cycles the heap holds %ld bytes, and %ld after %d: the module "
                     "leaves memory behind",
                     cycle + 1, heap, heapSettled, settling);
            fail(what);
        }
    }
    pass(unloads ? "the module unloaded at every free and registered at every load, and left "
                   "no TLS index and no memory behind"
                 : "the module stayed loaded through every free, registered once, and nothing "
                   "grew from cycle to cycle");
}

// The module freed after a finalize that gave up on a stuck reader.
[[noreturn]] void freeAfterStrandedFinalize(platform::ModuleHandle module,
                                            const std::string& pluginPath,
                                            platform::ModuleHandle reader) {
    auto holdNext = reinterpret_cast<CertisSimHoldNextFunction>(
        platform::resolveSymbol(reader, "CertisSim_HoldNext"));
    auto waitForHold = reinterpret_cast<CertisSimWaitForHoldFunction>(
        platform::resolveSymbol(reader, "CertisSim_WaitForHold"));
    auto releaseHold = reinterpret_cast<CertisSimReleaseHoldFunction>(
        platform::resolveSymbol(reader, "CertisSim_ReleaseHold"));
    auto callCount = reinterpret_cast<CertisSimCallCountFunction>(
        platform::resolveSymbol(reader, "CertisSim_CallCount"));
    if (holdNext == nullptr || waitForHold == nullptr || releaseHold == nullptr ||
        callCount == nullptr)
        fail("the simulated reader lacks its holds");
    if (plugin->initialize(&onPlug) != CAP_OK)
        fail("the plugin did not start");
    holdNext(CERTIS_SIM_HOLD_PROBE);
    if (waitForHold(CERTIS_SIM_HOLD_PROBE, 10000) != 1)
        fail("the probe was not held");
    if (plugin->finalize() != CAP_OK)
        fail("finalize did not answer 0");
    destroyed = true; // nothing may reach the host from here on
    plugin->destroy(1);
    platform::freeLibrary(module);
    if (platform::findLoadedModule(pluginPath.c_str()) == nullptr)
        fail("the module was unloaded under the capture thread");
    releaseHold(CERTIS_SIM_HOLD_PROBE);
    if (!testing_support::waitUntil([&] { return callCount(CERTIS_SIM_CLOSE_DLL) == 1; }))
        fail("the reader library was not closed once it let go");
#if defined(_WIN32) && !defined(CERTIS_POSIX_THREADS)
    if (!moduleGoes(pluginPath))
        fail("the module stayed loaded after the capture thread ended");
#endif
    if (callsAfterDestroy.load() != 0)
        fail("a callback came after finalize");
    pass("the module freed after a finalize that gave up on the reader stayed mapped until "
         "the capture thread had let go");
}

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "free-while-initialized" && mode != "free-after-destroy-from-callback" &&
        mode != "reload-after-destroy" && mode != "reload-after-registration-cycle" &&
        mode != "free-after-stranded-finalize" && mode != "reload-cycles")
        return fail("usage: unload_host free-while-initialized|free-after-destroy-from-callback|"
                    "reload-after-destroy|reload-after-registration-cycle|"
                    "free-after-stranded-finalize|reload-cycles [N]");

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

    if (mode == "reload-cycles")
        reloadCycles(argc > 2 ? atoi(argv[2]) : 2000, pluginPath, reader, registered,
                     registrations);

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
    if (mode == "free-after-stranded-finalize")
        freeAfterStrandedFinalize(module, pluginPath, reader);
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
    uint32_t closed = 0;
    testing_support::waitUntil([&] { return (closed = callCount(CERTIS_SIM_CLOSE_DLL)) != 0; });
    if (closed != 1)
        return fail("the reader library was not closed");
#if defined(_WIN32) && !defined(CERTIS_POSIX_THREADS)
    // The capture thread drops the plugin's last reference as it ends.
    if (!moduleGoes(pluginPath))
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
