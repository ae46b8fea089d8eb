// The plugin registers itself with the host library at load, and the object it
// registers answers the trivial slots. Loads the real plugin module.
#include "library/CertisApi.h"
#include "osutil/Processes.h"
#include "osutil/Resources.h"
#include "platform/Time.h"
#include "standins/host/StandInHost.h"
#include "tests/support/StandInHostModule.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <thread>
#include <vector>

using namespace testing_support;

namespace {

// Loads the plugin, which registers as it loads; fails the run at once if
// that never returns, rather than waiting for the test's time limit.
void loadWithinTimeLimit(LoadedModule& plugin) {
    std::atomic<bool> loaded{false}, watching{false};
    std::thread watchdog([&] {
        watching = true;
        if (!waitUntil([&] { return loaded.load(); }, 20000)) {
            fprintf(stderr, "loading the plugin hangs\n");
            fflush(stderr);
            osutil::terminateProcess(3);
        }
    });
    // A thread cannot start while the loader's lock is held, so start it first.
    while (!watching)
        platform::sleepMs(1);
    plugin.load(artefactPath(pluginFile));
    loaded = true;
    watchdog.join();
}

TEST(Registration, RegistersOnceWithTheHostModuleThatIsLoaded) {
    struct Case {
        const char* name;
        bool lumarq;
        bool lumarqjava;
        bool expectLumarq;
        bool expectJava;
    };
    const Case cases[] = {
        {"lumarq only", true, false, true, false},
        {"lumarqjava only", false, true, false, true},
        {"both: the first name only", true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<HostModule> lumarq, java;
        if (c.lumarq)
            lumarq.reset(new HostModule("standins/host/standard/lumarq.dll"));
        if (c.lumarqjava)
            java.reset(new HostModule("standins/host/standard/lumarqjava.dll"));
        LoadedModule plugin(artefactPath(pluginFile));
        ASSERT_NE(plugin.handle(), nullptr);

        HostModule* chosen = c.expectLumarq ? lumarq.get() : java.get();
        HostModule* other = c.expectLumarq ? java.get() : lumarq.get();
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(chosen->count(), 1);
        if (other != nullptr) {
            EXPECT_EQ(other->count(), 0);
        }
        CapturePlugin* registered = chosen->registered();
        ASSERT_NE(registered, nullptr);
        EXPECT_STREQ(registered->shortName(), "Cert");
        // The host owns the object and ends it through slot 0.
        EXPECT_EQ(registered->destroy(1), registered);
    }
}

// Each build looks up its own architecture's name of the entry point first and
// the other one when that is missing: a host may export either (ELF cannot
// name a symbol with '@', so Linux has only its own).
TEST(Registration, RegistersOnceThroughEitherNameOfTheEntryPoint) {
    struct Case {
        const char* name;
        const char* host;
    };
    const Case cases[] = {
        {"this architecture's name, " CAP_HOST_ENTRY_NAME, "standins/host/standard/lumarq.dll"},
#if defined(_WIN32)
        {"the other architecture's name only, " CAP_HOST_ENTRY_OTHER_NAME,
         "standins/host/other-entry-name/lumarq.dll"},
#endif
#if defined(_WIN32) && defined(__i386__)
        // Called as the stdcall entry it is declared, a cdecl one would leave
        // the registering thread's stack off by its argument, in DllMain.
        {"the plain name, built cdecl", "standins/host/cdecl-entry/lumarq.dll"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostModule host(c.host);
        ASSERT_NE(host.module.handle(), nullptr);
        LoadedModule plugin(artefactPath(pluginFile));
        ASSERT_NE(plugin.handle(), nullptr);
        EXPECT_EQ(host.count(), 1);
        PluginHolder registered(host.registered());
        ASSERT_NE(registered.plugin, nullptr);
        EXPECT_STREQ(registered->shortName(), "Cert");
    }
}

TEST(Registration, LoadSucceedsWithNothingRegisteredWhenNoHostCanTakeIt) {
    {
        SCOPED_TRACE("no host module loaded");
        LoadedModule plugin(artefactPath(pluginFile));
        EXPECT_NE(plugin.handle(), nullptr);
    }
    {
        SCOPED_TRACE("host module without the entry point");
        HostModule host("standins/host/no-entry/lumarq.dll");
        ASSERT_NE(host.module.handle(), nullptr);
        LoadedModule plugin(artefactPath(pluginFile));
        EXPECT_NE(plugin.handle(), nullptr);
        EXPECT_EQ(host.count(), 0);
        EXPECT_EQ(host.registered(), nullptr);
    }
}

TEST(Registration, UnloadingThePluginLeavesTheRegisteredObjectAlone) {
    HostModule host("standins/host/standard/lumarq.dll");
    LoadedModule plugin(artefactPath(pluginFile));
    CapturePlugin* registered = host.registered();
    ASSERT_NE(registered, nullptr);
    unsigned char before[sizeof(void*) * 2];
    memcpy(before, registered, sizeof before);
    plugin.unload();
    // A destroyed and freed object would have its first words reused by the
    // allocator (and AddressSanitizer would stop here).
    EXPECT_EQ(memcmp(before, registered, sizeof before), 0);
    ::operator delete(static_cast<void*>(registered));
}

TEST(Registration, RegisteredObjectAnswersTheTrivialSlotsInEveryState) {
    HostModule host("standins/host/standard/lumarq.dll");
    LoadedModule plugin(artefactPath(pluginFile));
    PluginHolder registered(host.registered());
    ASSERT_NE(registered.plugin, nullptr);
    EXPECT_STREQ(registered->shortName(), "Cert");
    EXPECT_EQ(registered->reserved6(1, 2), CAP_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(registered->reserved7(1), CAP_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(registered->reserved21(1, 2, 3), CAP_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(registered->startCapture(nullptr, nullptr, nullptr, 0), CAP_ERROR_INVALID_ID);
    EXPECT_EQ(registered->stopCapture("Certis "), CAP_ERROR_INVALID_ID);
    EXPECT_EQ(registered->finalize(), CAP_ERROR_NOT_INITIALIZED);
}

// A host whose entry point calls the plugin while it registers, with the
// loader's lock held: nothing may wait for the capture thread then, since it
// cannot start before the load is over.
TEST(Registration, CallsMadeWhileRegisteringNeverWaitForTheCaptureThread) {
    struct Case {
        const char* name;
        int calls;
        std::vector<int> results;
    };
    const Case cases[] = {
        {"initialize", STANDIN_CALLS_INITIALIZE, {CAP_OK}},
        {"initialize, then finalize", STANDIN_CALLS_INITIALIZE_FINALIZE, {CAP_OK, CAP_OK}},
        {"initialize, then slot 0", STANDIN_CALLS_INITIALIZE_DESTROY, {CAP_OK, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Simulator simulator;
        ASSERT_TRUE(simulator.loaded());
        const long threads = settledThreadCount();
        HostModule host("standins/host/standard/lumarq.dll");
        host.setRegistrationCalls(c.calls);
        LoadedModule plugin;
        loadWithinTimeLimit(plugin);
        ASSERT_NE(plugin.handle(), nullptr);
        EXPECT_EQ(host.results(), c.results);

        if (c.calls == STANDIN_CALLS_INITIALIZE) {
            // Keeps working: the loop runs once the load is over.
            EXPECT_TRUE(waitUntil([&] { return host.plugEvents() >= 1; }));
            PluginHolder registered(host.registered());
            EXPECT_EQ(registered->finalize(), CAP_OK);
        } else if (c.calls == STANDIN_CALLS_INITIALIZE_FINALIZE) {
            // The capture thread ends on its own and releases the library;
            // the plugin is usable again.
            EXPECT_TRUE(waitUntil([&] { return simulator.callCount(CERTIS_SIM_CLOSE_DLL) == 1; }));
            EXPECT_EQ(host.plugEvents(), 0);
            PluginHolder registered(host.registered());
            ASSERT_EQ(registered->initialize(nullptr), CAP_OK);
            EXPECT_EQ(registered->finalize(), CAP_OK);
            EXPECT_EQ(simulator.callCount(CERTIS_SIM_CLOSE_DLL), 2u);
        } else {
            // The capture thread releases everything and frees the object
            // (the sanitizer builds would report a leak or a use after free).
            EXPECT_EQ(host.registered(), nullptr);
            EXPECT_TRUE(waitUntil([&] { return simulator.callCount(CERTIS_SIM_CLOSE_DLL) == 1; }));
            EXPECT_EQ(host.plugEvents(), 0);
            // Once it has ended, the object is gone.
            if (threads >= 0) {
                EXPECT_TRUE(waitUntil([&] { return osutil::threadCount() == threads; }));
            }
        }
        host.setRegistrationCalls(STANDIN_CALLS_NONE);
    }
}

} // namespace
