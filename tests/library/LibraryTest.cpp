// DynamicLibrary's load counting, path rules and resolution, against tiny
// libraries of its own (tests/library/Fake*.cpp), so that a loader fault
// shows as one; CertisLibrary's entries bound on first use, against the
// simulated reader and its variants.
#include "library/CertisLibrary.h"
#include "platform/Module.h"
#include "tests/library/FakeLibraries.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace testing_support;

namespace {

std::string simulatorPath(const char* variant = "standard") {
    return artefactPath(std::string("standins/reader/") + variant + "/CertisExports.dll");
}

bool simulatorIsLoaded() {
    return platform::findLoadedModule(CERTIS_LIBRARY_FILE_NAME) != nullptr;
}

// --- DynamicLibrary ----------------------------------------------------------

// DynamicLibrary::resolve, which only a derived class such as CertisLibrary
// may call, reached through a pointer to it taken where it is accessible. An
// object of a derived class would need the base's RTTI, which the product is
// built without.
struct ResolveAccess : DynamicLibrary {
    using Member = void* (DynamicLibrary::*)(const char*);
    static Member member() { return &ResolveAccess::resolve; }
};

void* resolveIn(DynamicLibrary& library, const char* name) {
    return (library.*ResolveAccess::member())(name);
}

// What Lifecycle.dll recorded since the case began: "load" for each time
// the loader mapped it in, "unload" for each time it mapped it out.
struct LifecycleEvents {
    LifecycleEvents() { setFakeLifecycleEvents(""); }
    const char* operator()() const { return fakeLifecycleEvents(); }
};

TEST(DynamicLibrary, LoadWithoutAPathFailsButCounts) {
    DynamicLibrary library;
    EXPECT_FALSE(library.load(0));
    EXPECT_EQ(library.getLoadCount(), 1);
    EXPECT_FALSE(library.isLoaded());
    library.unload();
    EXPECT_EQ(library.getLoadCount(), 0);
}

TEST(DynamicLibrary, LoadsAreCountedAndTheLastUnloadFreesAndForgetsThePath) {
    const LifecycleEvents events;
    DynamicLibrary library;
    ASSERT_TRUE(library.setPath(artefactPath(FAKE_LIFECYCLE_FILE).c_str()));
    EXPECT_TRUE(library.load(0));
    EXPECT_FALSE(library.load(0)); // counted, but did not load
    EXPECT_EQ(library.getLoadCount(), 2);
    EXPECT_STREQ(events(), "load");
    library.unload();
    EXPECT_TRUE(library.isLoaded());
    EXPECT_STREQ(events(), "load");
    library.unload();
    EXPECT_FALSE(library.isLoaded());
    EXPECT_EQ(library.getPath(), nullptr);
    EXPECT_STREQ(events(), "load unload");
    // Unloading an unloaded object changes nothing.
    library.unload();
    EXPECT_EQ(library.getLoadCount(), 0);
    EXPECT_STREQ(events(), "load unload");
}

TEST(DynamicLibrary, ALoadAfterTheLastUnloadMapsTheLibraryAfresh) {
    const LifecycleEvents events;
    DynamicLibrary library;
    const std::string path = artefactPath(FAKE_LIFECYCLE_FILE);
    ASSERT_TRUE(library.setPath(path.c_str()));
    ASSERT_TRUE(library.load(0));
    library.unload();
    ASSERT_TRUE(library.setPath(path.c_str())); // the last unload forgot it
    ASSERT_TRUE(library.load(0));
    EXPECT_STREQ(events(), "load unload load");
    auto initialised =
        reinterpret_cast<FakeLifecycleInitialised>(resolveIn(library, FAKE_LIFECYCLE_EXPORT_NAME));
    ASSERT_NE(initialised, nullptr);
    EXPECT_EQ(initialised(), 1);
    library.unload();
    EXPECT_STREQ(events(), "load unload load unload");
}

TEST(DynamicLibrary, ResolvesExportsOnlyWhileLoaded) {
    DynamicLibrary library;
    ASSERT_TRUE(library.setPath(artefactPath(FAKE_ONE_EXPORT_FILE).c_str()));
    const unsigned long before = DynamicLibrary::resolutionsForTesting();
    EXPECT_EQ(resolveIn(library, FAKE_ONE_EXPORT_NAME), nullptr);
    ASSERT_TRUE(library.load(0));
    auto answer = reinterpret_cast<FakeOneAnswer>(resolveIn(library, FAKE_ONE_EXPORT_NAME));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), FAKE_ONE_EXPORT_ANSWER);
    EXPECT_EQ(resolveIn(library, "FakeOne_Missing"), nullptr); // a name it does not export
    // Only lookups in a loaded library count.
    EXPECT_EQ(DynamicLibrary::resolutionsForTesting() - before, 2u);
    library.unload();
    EXPECT_EQ(resolveIn(library, FAKE_ONE_EXPORT_NAME), nullptr);
    EXPECT_EQ(DynamicLibrary::resolutionsForTesting() - before, 2u);
}

TEST(DynamicLibrary, PathCannotChangeWhileLoaded) {
    DynamicLibrary library;
    const std::string path = artefactPath(FAKE_ONE_EXPORT_FILE);
    ASSERT_TRUE(library.setPath(path.c_str()));
    ASSERT_TRUE(library.load(0));
    EXPECT_FALSE(library.setPath("other.dll"));
    EXPECT_STREQ(library.getPath(), path.c_str());
    library.unload();
}

TEST(DynamicLibrary, PathIsAPrivateCopy) {
    DynamicLibrary library;
    char path[] = "first.dll";
    ASSERT_TRUE(library.setPath(path));
    path[0] = 'X';
    EXPECT_STREQ(library.getPath(), "first.dll");
    EXPECT_TRUE(library.setPath(nullptr));
    EXPECT_EQ(library.getPath(), nullptr);
}

TEST(DynamicLibrary, FileThatCannotLoadFailsAndTheNextUnloadResets) {
    for (const char* file : {FAKE_MISSING_FILE, FAKE_NOT_A_LIBRARY_FILE}) {
        SCOPED_TRACE(file);
        DynamicLibrary library;
        ASSERT_TRUE(library.setPath(artefactPath(file).c_str()));
        EXPECT_FALSE(library.load(0));
        EXPECT_FALSE(library.isLoaded());
        EXPECT_EQ(library.getLoadCount(), 1);
        library.unload();
        EXPECT_EQ(library.getLoadCount(), 0);
        EXPECT_EQ(library.getPath(), nullptr);
    }
}

TEST(DynamicLibrary, DestroyingALoadedObjectFreesTheLibraryWhateverTheCount) {
    const LifecycleEvents events;
    {
        DynamicLibrary library;
        ASSERT_TRUE(library.setPath(artefactPath(FAKE_LIFECYCLE_FILE).c_str()));
        ASSERT_TRUE(library.load(0));
        library.load(0);
        library.load(0);
        ASSERT_STREQ(events(), "load");
    }
    EXPECT_STREQ(events(), "load unload");
}

// --- CertisLibrary -----------------------------------------------------------

struct LoadedCertis {
    CertisLibrary library;
    explicit LoadedCertis(const char* variant = "standard") {
        library.setPath(simulatorPath(variant).c_str());
        library.load(0);
    }
    ~LoadedCertis() {
        if (library.isLoaded())
            library.unload();
    }
};

TEST(CertisLibrary, ProbesThroughTheSimulatedReader) {
    Simulator simulator;
    LoadedCertis certis;
    ASSERT_TRUE(certis.library.isLoaded());
    int32_t heating = 0;
    EXPECT_EQ(certis.library.getHeating(&heating), CERTIS_OK);
    simulator.setPresentCode(CERTIS_OK_WARM);
    EXPECT_EQ(certis.library.getHeating(&heating), CERTIS_OK_WARM);
    simulator.setPlugged(0);
    EXPECT_EQ(certis.library.getHeating(&heating), CERTIS_SIM_NOT_PRESENT);
    EXPECT_EQ(simulator.callCount(CERTIS_SIM_GET_HEATING), 3u);
}

TEST(CertisLibrary, PassesArgumentsAndResultsThroughUnchanged) {
    Simulator simulator;
    LoadedCertis certis;
    simulator.failNext(CERTIS_SIM_GET_HEATING, 1, 0x1234);
    int32_t heating = 0;
    EXPECT_EQ(certis.library.getHeating(&heating), 0x1234);

    std::vector<unsigned char> buffer(CERTIS_IMAGE_BYTES, 0);
    int32_t size = CERTIS_IMAGE_BYTES;
    simulator.placeFinger();
    EXPECT_EQ(certis.library.getFingerprint(buffer.data(), &size, 0, 0, 0, 0, 0), CERTIS_OK);
    CertisSimFingerprintArguments seen;
    simulator.lastFingerprintArguments(&seen);
    EXPECT_EQ(seen.buffer, buffer.data());
    EXPECT_EQ(seen.sizeValue, CERTIS_IMAGE_BYTES);
    EXPECT_EQ(simulator.violations(), 0u);
    EXPECT_NE(std::count(buffer.begin(), buffer.end(), 0), CERTIS_IMAGE_BYTES);

    // Wrong arguments reach the reader as given.
    EXPECT_EQ(certis.library.getFingerprint(buffer.data(), &size, 1, 2, 3, 4, 5),
              CERTIS_SIM_BAD_ARGUMENT);
    simulator.lastFingerprintArguments(&seen);
    EXPECT_EQ(seen.extra[4], 5);

    certis.library.closeDll();
    EXPECT_EQ(simulator.callCount(CERTIS_SIM_CLOSE_DLL), 1u);
}

TEST(CertisLibrary, AbortFromAnotherThreadEndsAPendingAcquisition) {
    Simulator simulator;
    LoadedCertis certis;
    std::vector<unsigned char> buffer(CERTIS_IMAGE_BYTES);
    std::atomic<int32_t> result{0};
    std::thread acquisition([&] {
        int32_t size = CERTIS_IMAGE_BYTES;
        result = certis.library.getFingerprint(buffer.data(), &size, 0, 0, 0, 0, 0);
    });
    ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
    EXPECT_EQ(certis.library.abort(), CERTIS_OK);
    acquisition.join();
    EXPECT_EQ(result, CERTIS_SIM_ABORTED);
}

TEST(CertisLibrary, EachNameIsResolvedOncePerObject) {
    Simulator simulator;
    LoadedCertis certis;
    const unsigned long before = DynamicLibrary::resolutionsForTesting();
    int32_t heating = 0;
    for (int i = 0; i < 100; ++i)
        certis.library.getHeating(&heating);
    for (int i = 0; i < 10; ++i)
        certis.library.abort();
    EXPECT_EQ(DynamicLibrary::resolutionsForTesting() - before, 2u);
    EXPECT_EQ(simulator.callCount(CERTIS_SIM_GET_HEATING), 100u);
}

TEST(CertisLibrary, MissingExportAnswersZeroAndIsNotLookedUpAgain) {
    struct Case {
        const char* variant;
        int function;
    };
    const Case cases[] = {{"no-heating", CERTIS_SIM_GET_HEATING},
                          {"no-fingerprint", CERTIS_SIM_GET_FINGERPRINT},
                          {"no-abort", CERTIS_SIM_ABORT},
                          {"no-closedll", CERTIS_SIM_CLOSE_DLL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        Simulator simulator(c.variant);
        LoadedCertis certis(c.variant);
        ASSERT_TRUE(certis.library.isLoaded());
        const unsigned long before = DynamicLibrary::resolutionsForTesting();
        std::vector<unsigned char> buffer(CERTIS_IMAGE_BYTES);
        for (int i = 0; i < 5; ++i) {
            int32_t heating = 0, size = CERTIS_IMAGE_BYTES;
            switch (c.function) {
            case CERTIS_SIM_GET_HEATING:
                EXPECT_EQ(certis.library.getHeating(&heating), 0);
                break;
            case CERTIS_SIM_GET_FINGERPRINT:
                EXPECT_EQ(certis.library.getFingerprint(buffer.data(), &size, 0, 0, 0, 0, 0), 0);
                break;
            case CERTIS_SIM_ABORT:
                EXPECT_EQ(certis.library.abort(), 0);
                break;
            default:
                certis.library.closeDll();
            }
        }
        EXPECT_EQ(DynamicLibrary::resolutionsForTesting() - before, 1u);
    }
}

TEST(CertisLibrary, UnloadedLibraryAnswersZeroAndResolvesNothing) {
    CertisLibrary library;
    library.setPath(artefactPath("standins/reader/none/CertisExports.dll").c_str());
    EXPECT_FALSE(library.load(0));
    const unsigned long before = DynamicLibrary::resolutionsForTesting();
    int32_t heating = 0, size = CERTIS_IMAGE_BYTES;
    unsigned char pixel = 0;
    EXPECT_EQ(library.getHeating(&heating), 0);
    EXPECT_EQ(library.getFingerprint(&pixel, &size, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(library.abort(), 0);
    library.closeDll();
    EXPECT_EQ(DynamicLibrary::resolutionsForTesting(), before);
}

TEST(CertisLibrary, ReloadAfterTheLastUnloadNeverCallsAStaleAddress) {
    CertisLibrary library;
    int32_t heating = 0;
    {
        Simulator standard;
        ASSERT_TRUE(library.setPath(simulatorPath("standard").c_str()));
        ASSERT_TRUE(library.load(0));
        EXPECT_EQ(library.getHeating(&heating), CERTIS_OK);
        const uint32_t firstStamp = library.getStamp();
        library.unload();
        EXPECT_NE(library.getStamp(), firstStamp);
    }
    ASSERT_FALSE(simulatorIsLoaded());
    // The same object, now on a library without the probe: the old address
    // points into an unmapped module, so calling it would crash.
    ASSERT_TRUE(library.setPath(simulatorPath("no-heating").c_str()));
    ASSERT_TRUE(library.load(0));
    EXPECT_EQ(library.getHeating(&heating), 0);
    library.unload();
}

} // namespace
