// Drives CertisPlugin.dll as a host built by another compiler would: it reads
// the object's table and calls slots by index. On 32-bit Windows it calls
// through thiscall function pointers, checking after every call that the
// callee removed exactly its own arguments from the stack. On x64 there is
// one calling convention: `this` is the first argument (RCX) and the caller
// cleans the stack, so slots are plain functions taking the object first.
#include "library/CertisApi.h"
#include "osutil/Files.h"
#include "osutil/Resources.h"
#include "plugin/CertisAdapter.h"
#include "standins/host/StandInHost.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ThiscallProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdint.h>
#include <string>
#include <strings.h>

using namespace testing_support;

#if defined(__i386__)

// One argument or result as the host passes it: a 32-bit stack word.
typedef uint32_t Word;

#elif defined(__x86_64__)

// One argument or result as the host passes it: a 64-bit register or stack
// slot.
typedef uintptr_t Word;

#else
#error "slot calls are tested on 32-bit and x64 Windows only"
#endif

namespace {

// A host's view of the plugin: an address whose first word is the table.
struct RawPlugin {
    void* object;
    void* slot(int index) const { return (*static_cast<void***>(object))[index]; }

#if defined(__i386__)
    // Calls slot `index` and checks the stack; returns the raw result.
    Word call(int index, std::initializer_list<Word> arguments) const {
        int32_t delta = 12345;
        const std::vector<Word> list(arguments);
        const Word result =
            probeThiscall(slot(index), object, list.data(), static_cast<int>(list.size()), &delta);
        EXPECT_EQ(delta, 0) << "slot " << index << " left the stack unbalanced";
        return result;
    }
#else
    // Calls slot `index` as a plain function with the object first; returns
    // the raw result (RAX).
    Word call(int index, std::initializer_list<Word> arguments) const {
        const Word* a = arguments.begin();
        void* const function = slot(index);
        switch (arguments.size()) {
        case 0:
            return reinterpret_cast<Word (*)(void*)>(function)(object);
        case 1:
            return reinterpret_cast<Word (*)(void*, Word)>(function)(object, a[0]);
        case 2:
            return reinterpret_cast<Word (*)(void*, Word, Word)>(function)(object, a[0], a[1]);
        case 3:
            return reinterpret_cast<Word (*)(void*, Word, Word, Word)>(function)(object, a[0], a[1],
                                                                                 a[2]);
        case 4:
            // The fourth argument after the object goes on the stack.
            return reinterpret_cast<Word (*)(void*, Word, Word, Word, Word)>(function)(
                object, a[0], a[1], a[2], a[3]);
        }
        ADD_FAILURE() << "no slot takes " << arguments.size() << " arguments";
        return 0;
    }
#endif
    // A status is a 32-bit int, whatever the rest of the register holds.
    int status(int index, std::initializer_list<Word> arguments) const {
        return static_cast<int>(static_cast<uint32_t>(call(index, arguments)));
    }
};

Word word(const void* pointer) {
    return static_cast<Word>(reinterpret_cast<uintptr_t>(pointer));
}
Word word(StatusCallback callback) {
    return word(reinterpret_cast<const void*>(callback));
}
Word word(ImageCallback callback) {
    return word(reinterpret_cast<const void*>(callback));
}

class SlotCall : public ::testing::Test {
  protected:
    LoadedModule host{artefactPath("standins/host/standard/lumarq.dll")};
    LoadedModule plugin{artefactPath("CertisPlugin.dll")};
    RawPlugin raw{nullptr};

    void SetUp() override {
        auto registered =
            host.symbol<StandInRegisteredPluginFunction>(STANDIN_HOST_REGISTERED_PLUGIN);
        ASSERT_NE(registered, nullptr);
        raw.object = registered();
        ASSERT_NE(raw.object, nullptr);
    }
    void TearDown() override {
        if (raw.object != nullptr) {
            EXPECT_EQ(raw.call(0, {1}), word(raw.object));
        }
    }
};

#if defined(__i386__)
TEST_F(SlotCall, ProbeSeesAWrongArgumentCount) {
    // Slot 7 takes one argument; a caller that pushes two finds ESP 4 bytes
    // short of where it expected it.
    const uint32_t arguments[] = {1, 2};
    int32_t delta = 0;
    probeThiscall(raw.slot(7), raw.object, arguments, 2, &delta);
    EXPECT_EQ(delta, -4);
}
#endif

TEST_F(SlotCall, TrivialSlotsAnswerWithTheStackIntact) {
    EXPECT_STREQ(reinterpret_cast<const char*>(raw.call(5, {})), "Cert");
    EXPECT_EQ(raw.status(6, {1, 2}), CAP_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(raw.status(7, {1}), CAP_ERROR_NOT_SUPPORTED);
    for (int slot = 8; slot <= 19; ++slot)
        EXPECT_EQ(raw.status(slot, {1, 2}), CAP_ERROR_NOT_SUPPORTED) << "slot " << slot;
    EXPECT_EQ(raw.status(20, {1, 2, 3}), CAP_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(raw.status(21, {1, 2, 3}), CAP_ERROR_NOT_SUPPORTED);
}

TEST_F(SlotCall, LifecycleSlotsCheckTheirArgumentsBeforeInitialize) {
    const char* wrong = "certis";
    EXPECT_EQ(raw.status(1, {0, 0, 0, 0}), CAP_ERROR_INVALID_ID);
    EXPECT_EQ(raw.status(1, {word(wrong), 0, 0, 0}), CAP_ERROR_INVALID_ID);
    EXPECT_EQ(raw.status(1, {word("Certis"), 0, 0, 0}), CAP_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(raw.status(2, {0}), CAP_ERROR_INVALID_ID);
    EXPECT_EQ(raw.status(2, {word("Certis")}), CAP_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(raw.status(4, {}), CAP_ERROR_NOT_INITIALIZED);
    // No reader library can be found by name here.
    EXPECT_EQ(raw.status(3, {0}), CAP_ERROR_LIBRARY);
}

TEST_F(SlotCall, WholeCaptureThroughTheTable) {
    Simulator simulator;
    ASSERT_TRUE(simulator.loaded());
    Recorder recorder;
    EXPECT_EQ(raw.status(3, {word(&Recorder::plug)}), CAP_OK);
    ASSERT_TRUE(recorder.waitForCount(Event::Plug, CAP_EVENT_PLUG, 1));
    EXPECT_EQ(raw.status(1, {word("Certis"), word(&Recorder::status), word(&Recorder::image), 7}),
              CAP_OK);
    for (int finger = 1; finger <= 2; ++finger) {
        simulator.placeFinger();
        ASSERT_TRUE(recorder.waitForCount(Event::Status, CAP_EVENT_FINGER_UP, finger));
    }
    EXPECT_EQ(raw.status(2, {word("Certis")}), CAP_OK);
    simulator.setPlugged(0);
    ASSERT_TRUE(recorder.waitForCount(Event::Plug, CAP_EVENT_UNPLUG, 1));
    EXPECT_EQ(raw.status(4, {}), CAP_OK);

    const std::vector<int> expected = {CAP_EVENT_PLUG,      CAP_EVENT_FINGER_DOWN, 0,
                                       CAP_EVENT_FINGER_UP, CAP_EVENT_FINGER_DOWN, 0,
                                       CAP_EVENT_FINGER_UP, CAP_EVENT_UNPLUG};
    EXPECT_EQ(recorder.codes(), expected);
    for (const Event& e : recorder.events()) {
        EXPECT_STREQ(e.sensorId, "Certis");
        if (e.kind == Event::Image) {
            EXPECT_EQ(e.width, CAP_IMAGE_WIDTH);
            EXPECT_EQ(e.height, CAP_IMAGE_HEIGHT);
            EXPECT_EQ(e.xResolution, CAP_IMAGE_RESOLUTION);
            EXPECT_EQ(e.yResolution, CAP_IMAGE_RESOLUTION);
        }
    }
}

TEST_F(SlotCall, DestroyingAnInitializedPluginThroughSlotZero) {
    Simulator simulator;
    Recorder recorder;
    EXPECT_EQ(raw.status(3, {word(&Recorder::plug)}), CAP_OK);
    ASSERT_TRUE(recorder.waitForCount(Event::Plug, CAP_EVENT_PLUG, 1));
    EXPECT_EQ(raw.status(1, {word("Certis"), 0, 0, 0}), CAP_OK);
    ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
    EXPECT_EQ(raw.call(0, {1}), word(raw.object));
    raw.object = nullptr;
    EXPECT_EQ(simulator.callCount(CERTIS_SIM_CLOSE_DLL), 1u);
}

#if defined(__x86_64__)
// What the first status callback saw of its own stack.
struct StackSample {
    std::atomic<bool> taken{false};
    void* frames[62];
    size_t count = 0;
};
StackSample sample;

void CAP_CALLBACK sampleStack(const char* /*sensorId*/, int /*event*/) {
    if (sample.taken.load())
        return;
    sample.count = osutil::captureStack(sample.frames, sizeof sample.frames / sizeof(void*));
    sample.taken.store(true);
}

std::string moduleNameAt(const void* address) {
    std::string path;
    if (!osutil::modulePathAt(address, path))
        return "?";
    const size_t slash = path.rfind('\\');
    return slash != std::string::npos ? path.substr(slash + 1) : path;
}

TEST_F(SlotCall, StackWalksFromACallbackThroughThePluginToTheThreadStart) {
    // x64 Windows unwinds by tables: a plugin frame without its entry would
    // stop or derail every walk that crosses it, from an exception raised in
    // a callback to a debugger's or a crash dump's stack trace.
    Simulator simulator;
    ASSERT_TRUE(simulator.loaded());
    Recorder recorder;
    sample.taken.store(false);
    EXPECT_EQ(raw.status(3, {word(&Recorder::plug)}), CAP_OK);
    ASSERT_TRUE(recorder.waitForCount(Event::Plug, CAP_EVENT_PLUG, 1));
    EXPECT_EQ(raw.status(1, {word("Certis"), word(&sampleStack), 0, 0}), CAP_OK);
    simulator.placeFinger();
    waitUntil([&] { return sample.taken.load(); });
    EXPECT_EQ(raw.status(2, {word("Certis")}), CAP_OK);
    EXPECT_EQ(raw.status(4, {}), CAP_OK);
    ASSERT_TRUE(sample.taken.load());

    // Innermost first: the callback, the plugin's frames, then the thread's
    // start in the system's modules.
    std::vector<std::string> modules;
    std::string walk;
    for (size_t i = 0; i < sample.count; ++i) {
        modules.push_back(moduleNameAt(sample.frames[i]));
        walk += " " + modules.back();
    }
    SCOPED_TRACE("walk:" + walk);
    size_t first = 0;
    while (first < modules.size() && strcasecmp(modules[first].c_str(), "CertisPlugin.dll") != 0)
        ++first;
    ASSERT_LT(first, modules.size()) << "no plugin frame";
    EXPECT_GE(first, 1u);
    size_t after = first;
    while (after < modules.size() && strcasecmp(modules[after].c_str(), "CertisPlugin.dll") == 0)
        ++after;
    ASSERT_LT(after, modules.size()) << "the walk ends inside the plugin";
    // The system's thread start: KERNEL32's, or msvcrt's for threads that
    // winpthreads starts (a build with CERTIS_THREADS=posix).
    EXPECT_TRUE(strcasecmp(modules[after].c_str(), "kernel32.dll") == 0 ||
                strcasecmp(modules[after].c_str(), "ntdll.dll") == 0 ||
                strcasecmp(modules[after].c_str(), "msvcrt.dll") == 0)
        << "after the plugin's frames comes " << modules[after];
}
#endif

} // namespace
