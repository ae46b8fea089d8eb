// Peers of either calling convention on 32-bit Windows, where a host's
// callbacks and the reader's functions may be cdecl (the caller removes the
// arguments) or stdcall (the callee does), whatever the header says: a host
// whose three callbacks are stdcall, as Windows code that declares them
// CALLBACK builds them; a reader library whose four functions are cdecl (the
// simulated reader's cdecl build); and both at once. Each case runs a whole
// capture through the slot table, called by index as another compiler's host
// would, with the stack checked after every slot, and checks what every
// callback received and that the capture thread made each callback at the
// same depth of its stack for every image: a call that left the stack
// pointer off shows as a crash or as a callback made from elsewhere.
#include "plugin/CertisAdapter.h"
#include "standins/host/StandInHost.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ThiscallProbe.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <ostream>
#include <stdint.h>
#include <string>
#include <utility>
#include <vector>

#if !defined(_WIN32) || !defined(__i386__)
#error "calling conventions are tested on 32-bit Windows only: elsewhere there is one"
#endif

using namespace testing_support;

namespace {

// Where each kind of callback found its frame, the first time and every
// time after: the capture thread calls it from the same place for every
// image, so anything else is a stack pointer left off by an earlier call.
class Depths {
  public:
    void note(Event::Kind kind, int code, const void* frame) {
        std::lock_guard<std::mutex> guard(mutex);
        const auto key = std::make_pair(static_cast<int>(kind), code);
        const auto first = firstFrame.emplace(key, frame).first;
        if (first->second != frame)
            ++moved;
    }
    int moves() const {
        std::lock_guard<std::mutex> guard(mutex);
        return moved;
    }

  private:
    mutable std::mutex mutex;
    std::map<std::pair<int, int>, const void*> firstFrame;
    int moved = 0;
};
Depths depths;

// The host's callbacks in each convention, each noting its frame and then
// recording the event.
void __attribute__((cdecl)) cdeclPlug(const char* id, int event) {
    depths.note(Event::Plug, event, __builtin_frame_address(0));
    Recorder::plug(id, event);
}
void __attribute__((cdecl)) cdeclStatus(const char* id, int event) {
    depths.note(Event::Status, event, __builtin_frame_address(0));
    Recorder::status(id, event);
}
void __attribute__((cdecl))
cdeclImage(const char* id, int width, int height, const unsigned char* pixels, int xResolution,
           int yResolution) {
    depths.note(Event::Image, 0, __builtin_frame_address(0));
    Recorder::image(id, width, height, pixels, xResolution, yResolution);
}
void __attribute__((stdcall)) stdcallPlug(const char* id, int event) {
    depths.note(Event::Plug, event, __builtin_frame_address(0));
    Recorder::plug(id, event);
}
void __attribute__((stdcall)) stdcallStatus(const char* id, int event) {
    depths.note(Event::Status, event, __builtin_frame_address(0));
    Recorder::status(id, event);
}
void __attribute__((stdcall))
stdcallImage(const char* id, int width, int height, const unsigned char* pixels, int xResolution,
             int yResolution) {
    depths.note(Event::Image, 0, __builtin_frame_address(0));
    Recorder::image(id, width, height, pixels, xResolution, yResolution);
}

struct Callbacks {
    const void* plug;
    const void* status;
    const void* image;
};
const Callbacks cdeclCallbacks = {reinterpret_cast<const void*>(&cdeclPlug),
                                  reinterpret_cast<const void*>(&cdeclStatus),
                                  reinterpret_cast<const void*>(&cdeclImage)};
const Callbacks stdcallCallbacks = {reinterpret_cast<const void*>(&stdcallPlug),
                                    reinterpret_cast<const void*>(&stdcallStatus),
                                    reinterpret_cast<const void*>(&stdcallImage)};

struct Case {
    const char* name;
    const Callbacks* callbacks;
    const char* reader; // the simulated reader's build
};
const Case cases[] = {
    {"CdeclCallbacksStdcallReader", &cdeclCallbacks, "standard"},
    {"StdcallCallbacks", &stdcallCallbacks, "standard"},
    {"CdeclReader", &cdeclCallbacks, "cdecl"},
    {"StdcallCallbacksCdeclReader", &stdcallCallbacks, "cdecl"},
};
// Names the case in the test's listing.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

uint32_t word(const void* pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

class Convention : public ::testing::TestWithParam<Case> {
  protected:
    LoadedModule host{artefactPath("standins/host/standard/lumarq.dll")};
    // Loaded by path before the plugin looks for it by name, so that this
    // build is the one it finds.
    Simulator simulator{GetParam().reader};
    LoadedModule plugin{artefactPath("CertisPlugin.dll")};
    void* object = nullptr;

    void SetUp() override {
        ASSERT_TRUE(simulator.loaded());
        auto registered =
            host.symbol<StandInRegisteredPluginFunction>(STANDIN_HOST_REGISTERED_PLUGIN);
        ASSERT_NE(registered, nullptr);
        object = registered();
        ASSERT_NE(object, nullptr);
    }
    void TearDown() override {
        if (object != nullptr)
            slot(0, {1});
    }

    // Calls slot `index` by position, as thiscall, and checks the stack.
    uint32_t slot(int index, std::vector<uint32_t> arguments) {
        void* const function = (*static_cast<void***>(object))[index];
        int32_t delta = 12345;
        const uint32_t result = probeThiscall(function, object, arguments.data(),
                                              static_cast<int>(arguments.size()), &delta);
        EXPECT_EQ(delta, 0) << "slot " << index << " left the stack unbalanced";
        return result;
    }
    int status(int index, std::vector<uint32_t> arguments) {
        return static_cast<int>(slot(index, std::move(arguments)));
    }
};

TEST_P(Convention, WholeCapture) {
    const Callbacks& callbacks = *GetParam().callbacks;
    Recorder recorder;
    EXPECT_EQ(status(3, {word(callbacks.plug)}), CAP_OK);
    ASSERT_TRUE(recorder.waitForCount(Event::Plug, CAP_EVENT_PLUG, 1));
    EXPECT_EQ(status(1, {word("Certis"), word(callbacks.status), word(callbacks.image), 7}),
              CAP_OK);
    for (int finger = 1; finger <= 2; ++finger) {
        simulator.placeFinger();
        ASSERT_TRUE(recorder.waitForCount(Event::Status, CAP_EVENT_FINGER_UP, finger));
    }
    EXPECT_EQ(status(2, {word("Certis")}), CAP_OK);
    EXPECT_EQ(status(4, {}), CAP_OK);
    EXPECT_EQ(slot(0, {1}), word(object));
    object = nullptr;

    const std::vector<int> expected = {CAP_EVENT_PLUG,      CAP_EVENT_FINGER_DOWN, 0,
                                       CAP_EVENT_FINGER_UP, CAP_EVENT_FINGER_DOWN, 0,
                                       CAP_EVENT_FINGER_UP};
    EXPECT_EQ(recorder.codes(), expected);
    for (const Event& e : recorder.events()) {
        EXPECT_STREQ(e.sensorId, "Certis");
        if (e.kind == Event::Image) {
            EXPECT_NE(e.image, nullptr);
            EXPECT_EQ(e.width, CAP_IMAGE_WIDTH);
            EXPECT_EQ(e.height, CAP_IMAGE_HEIGHT);
            EXPECT_EQ(e.xResolution, CAP_IMAGE_RESOLUTION);
            EXPECT_EQ(e.yResolution, CAP_IMAGE_RESOLUTION);
        }
    }
    EXPECT_EQ(depths.moves(), 0) << "a callback came from another depth of the capture thread";
    // The reader received its arguments in place, and was closed once.
    EXPECT_EQ(simulator.violations(), 0u);
    EXPECT_EQ(simulator.callCount(CERTIS_SIM_CLOSE_DLL), 1u);
}

INSTANTIATE_TEST_SUITE_P(Peers, Convention, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
