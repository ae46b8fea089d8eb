// The plugin registers itself with the host library at load, and the object it
// registers answers the trivial slots. Loads the real plugin module.
#include "simulator/host/StandInHost.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <string.h>

using namespace testing_support;

namespace {

// Adjacent string literals join, giving "CertisPlugin.dll" on Windows and "CertisPlugin.so"
// elsewhere.
const char* const pluginFile = "CertisPlugin"
#if defined(_WIN32)
                               ".dll";
#else
                               ".so";
#endif

struct HostModule {
    LoadedModule module;
    StandInRegisteredPluginFunction registered = nullptr;
    StandInRegistrationCountFunction count = nullptr;

    explicit HostModule(const std::string& relative) : module(artefactPath(relative)) {
        registered = module.symbol<StandInRegisteredPluginFunction>(STANDIN_HOST_REGISTERED_PLUGIN);
        count = module.symbol<StandInRegistrationCountFunction>(STANDIN_HOST_REGISTRATION_COUNT);
    }
};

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
        // The hosts must be loaded before the plugin, which registers during its own load.
        // Declared inside the loop, the modules go in reverse order after each case, plugin first.
        // The third case expects lumarq's count to be 1 again, so it relies on that count starting
        // over.
        std::unique_ptr<HostModule> lumarq, java;
        if (c.lumarq)
            lumarq.reset(new HostModule("host/standard/lumarq.dll"));
        if (c.lumarqjava)
            java.reset(new HostModule("host/standard/lumarqjava.dll"));
        LoadedModule plugin(artefactPath(pluginFile));
        ASSERT_NE(plugin.handle(), nullptr);

        // With both hosts loaded, chosen is lumarq and other is java, whose count must stay 0.
        // With one host, other is null and its check is skipped.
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

TEST(Registration, LoadSucceedsWithNothingRegisteredWhenNoHostCanTakeIt) {
    {
        SCOPED_TRACE("no host module loaded");
        LoadedModule plugin(artefactPath(pluginFile));
        EXPECT_NE(plugin.handle(), nullptr);
    }
    {
        SCOPED_TRACE("host module without the entry point");
        HostModule host("host/no-entry/lumarq.dll");
        // Proves that a host was really present; otherwise this block would only repeat the case
        // above.
        ASSERT_NE(host.module.handle(), nullptr);
        LoadedModule plugin(artefactPath(pluginFile));
        EXPECT_NE(plugin.handle(), nullptr);
        EXPECT_EQ(host.count(), 0);
        EXPECT_EQ(host.registered(), nullptr);
    }
}

TEST(Registration, UnloadingThePluginLeavesTheRegisteredObjectAlone) {
    HostModule host("host/standard/lumarq.dll");
    LoadedModule plugin(artefactPath(pluginFile));
    CapturePlugin* registered = host.registered();
    ASSERT_NE(registered, nullptr);
    // Two pointer-sized words, 16 bytes in a 64-bit build, are enough to notice the start of the
    // object being overwritten.
    unsigned char before[sizeof(void*) * 2];
    memcpy(before, registered, sizeof before);
    // From here the object's code may be gone with the module, so the test calls no method on it:
    // it compares raw bytes, then releases the memory without running a destructor.
    plugin.unload();
    // A destroyed and freed object would have its first words reused by the
    // allocator (and AddressSanitizer would stop here).
    EXPECT_EQ(memcmp(before, registered, sizeof before), 0);
    ::operator delete(static_cast<void*>(registered));
}

TEST(Registration, RegisteredObjectAnswersTheTrivialSlotsInEveryState) {
    HostModule host("host/standard/lumarq.dll");
    LoadedModule plugin(artefactPath(pluginFile));
    // Declared last, so the holder goes first, while the plugin and host modules are still loaded.
    PluginHolder registered(host.registered());
    ASSERT_NE(registered.plugin, nullptr);
    EXPECT_STREQ(registered->shortName(), "Cert");
    EXPECT_EQ(registered->reserved6(1, 2), CAP_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(registered->reserved7(1), CAP_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(registered->reserved21(1, 2, 3), CAP_ERROR_NOT_SUPPORTED);
    // Nothing has initialized the plugin, yet a null id or "Certis " with its trailing space
    // answers invalid id: the id is judged before the state, which finalize reports below.
    EXPECT_EQ(registered->startCapture(nullptr, nullptr, nullptr, 0), CAP_ERROR_INVALID_ID);
    EXPECT_EQ(registered->stopCapture("Certis "), CAP_ERROR_INVALID_ID);
    EXPECT_EQ(registered->finalize(), CAP_ERROR_NOT_INITIALIZED);
}

} // namespace
