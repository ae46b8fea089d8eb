// What every MSVC-ABI host does with the plugin, through its own
// declaration of the interface (`Plugin`): every slot but 0 before
// initialize, then a whole capture against the simulated reader. The caller
// ends the object its own way afterwards. Codes and image constants are the
// numbers of docs/host-interface.md, as a host author would copy them.
#ifndef CERTIS_TESTS_MSVCABI_HOSTSCENARIO_H
#define CERTIS_TESTS_MSVCABI_HOSTSCENARIO_H

#include "tests/hosts/msvc-abi/HostRuntime.h"

namespace host {

enum {
    StatusOk = 0,
    StatusInvalidId = -4,
    StatusNotSupported = -6,
    StatusNotInitialized = -9,
    StatusAlreadyCapturing = -11,
    StatusNotCapturing = -12
};
enum { EventUnplug = 20, EventPlug = 21, EventFingerUp = 10, EventFingerDown = 11 };
enum { ImageWidth = 300, ImageHeight = 428, ImageResolution = 500 };

// Generous: the plugin notices a reader within a second.
const unsigned eventTimeoutMs = 20000;

template <typename Plugin> void callUnsupportedSlots(Plugin* plugin) {
    typedef decltype(&Plugin::reserved6) TwoValues;
    typedef decltype(&Plugin::reserved7) OneValue;
    typedef decltype(&Plugin::reserved20) ThreeValues;
    const struct {
        const char* what;
        TwoValues slot;
    } twoValues[] = {{"slot 6", &Plugin::reserved6},   {"slot 8", &Plugin::reserved8},
                     {"slot 9", &Plugin::reserved9},   {"slot 10", &Plugin::reserved10},
                     {"slot 11", &Plugin::reserved11}, {"slot 12", &Plugin::reserved12},
                     {"slot 13", &Plugin::reserved13}, {"slot 14", &Plugin::reserved14},
                     {"slot 15", &Plugin::reserved15}, {"slot 16", &Plugin::reserved16},
                     {"slot 17", &Plugin::reserved17}, {"slot 18", &Plugin::reserved18},
                     {"slot 19", &Plugin::reserved19}};
    const struct {
        const char* what;
        ThreeValues slot;
    } threeValues[] = {{"slot 20", &Plugin::reserved20}, {"slot 21", &Plugin::reserved21}};
    const OneValue slot7 = &Plugin::reserved7;

    int status = 0;
    for (const auto& entry : twoValues) {
        HOST_CALL(status, (plugin->*entry.slot)(1, 2));
        checkEqual(status, StatusNotSupported, entry.what);
    }
    HOST_CALL(status, (plugin->*slot7)(1));
    checkEqual(status, StatusNotSupported, "slot 7");
    for (const auto& entry : threeValues) {
        HOST_CALL(status, (plugin->*entry.slot)(1, 2, 3));
        checkEqual(status, StatusNotSupported, entry.what);
    }
}

// The three callbacks as the host hands them over, in the types of its own
// declaration of the interface.
template <typename EventCallback, typename ImageCallback> struct Callbacks {
    EventCallback plug;
    EventCallback status;
    ImageCallback image;
};

// `pluginModule` is the plugin's loaded DLL.
template <typename Plugin, typename EventCallback, typename ImageCallback>
void runScenario(Plugin* plugin, void* pluginModule, const SimulatedReader& reader,
                 const Callbacks<EventCallback, ImageCallback>& callbacks) {
    // A table that differs from the plugin's answers a status code here, or
    // another slot's result: nothing after this would make sense.
    const char* name = nullptr;
    HOST_CALL(name, plugin->shortName());
    if (!insideModule(pluginModule, name) || !sameText(name, "Cert"))
        fail("slot 5 (shortName) answers \"Cert\", from the plugin's image");
    callUnsupportedSlots(plugin);

    int status = 0;
    HOST_CALL(status, plugin->startCapture(nullptr, callbacks.status, callbacks.image, 7));
    checkEqual(status, StatusInvalidId, "startCapture without a sensor id");
    HOST_CALL(status, plugin->startCapture("Certis", callbacks.status, callbacks.image, 7));
    checkEqual(status, StatusNotInitialized, "startCapture before initialize");
    HOST_CALL(status, plugin->stopCapture("certis"));
    checkEqual(status, StatusInvalidId, "stopCapture with another sensor id");
    HOST_CALL(status, plugin->stopCapture("Certis"));
    checkEqual(status, StatusNotInitialized, "stopCapture before initialize");
    HOST_CALL(status, plugin->finalize());
    checkEqual(status, StatusNotInitialized, "finalize before initialize");

    // A whole capture: plug, start, two images, stop, unplug, finalize.
    HOST_CALL(status, plugin->initialize(callbacks.plug));
    checkEqual(status, StatusOk, "initialize");
    if (!waitForEvents(PlugEvent, EventPlug, 1, eventTimeoutMs))
        fail("no plug event after initialize");
    HOST_CALL(status, plugin->startCapture("Certis", callbacks.status, callbacks.image, 7));
    checkEqual(status, StatusOk, "startCapture");
    HOST_CALL(status, plugin->startCapture("Certis", callbacks.status, callbacks.image, 7));
    checkEqual(status, StatusAlreadyCapturing, "startCapture while capturing");
    for (int finger = 1; finger <= 2; ++finger) {
        reader.placeFinger();
        if (!waitForEvents(StatusEvent, EventFingerUp, finger, eventTimeoutMs))
            fail("no image delivered for a placed finger");
    }
    HOST_CALL(status, plugin->stopCapture("Certis"));
    checkEqual(status, StatusOk, "stopCapture");
    HOST_CALL(status, plugin->stopCapture("Certis"));
    checkEqual(status, StatusNotCapturing, "stopCapture after stopCapture");
    reader.setPlugged(0);
    if (!waitForEvents(PlugEvent, EventUnplug, 1, eventTimeoutMs))
        fail("no unplug event");
    HOST_CALL(status, plugin->finalize());
    checkEqual(status, StatusOk, "finalize");
    HOST_CALL(status, plugin->finalize());
    checkEqual(status, StatusNotInitialized, "finalize after finalize");

    // Every image bracketed by 11 and 10, each event through its own
    // callback, with the documented arguments.
    const struct {
        EventKind kind;
        int code;
    } expected[] = {{PlugEvent, EventPlug},       {StatusEvent, EventFingerDown}, {ImageEvent, 0},
                    {StatusEvent, EventFingerUp}, {StatusEvent, EventFingerDown}, {ImageEvent, 0},
                    {StatusEvent, EventFingerUp}, {PlugEvent, EventUnplug}};
    const int expectedCount = sizeof expected / sizeof expected[0];
    checkEqual(eventCount(), expectedCount, "number of callbacks");
    for (int i = 0; i < eventCount() && i < expectedCount; ++i) {
        const Event event = eventAt(i);
        checkEqual(event.kind, expected[i].kind, "callback in order (0 plug, 1 status, 2 image)");
        checkEqual(event.code, expected[i].code, "event code in order");
        check(event.rightId, "the sensor id \"Certis\" in every callback");
        if (event.kind == ImageEvent) {
            check(event.pixels, "an image's pixels");
            checkEqual(event.width, ImageWidth, "image width");
            checkEqual(event.height, ImageHeight, "image height");
            checkEqual(event.xResolution, ImageResolution, "horizontal resolution");
            checkEqual(event.yResolution, ImageResolution, "vertical resolution");
        }
        for (int j = 0; j < i; ++j) {
            const Event earlier = eventAt(j);
            if (earlier.kind == event.kind && earlier.code == event.code)
                check(earlier.frame == event.frame,
                      "each kind of callback made from the same depth of the capture thread");
        }
    }
    checkEqual(static_cast<int>(reader.callCount(CERTIS_SIM_CLOSE_DLL)), 1,
               "the reader library closed once by finalize");
    checkEqual(static_cast<int>(reader.violations()), 0, "the reader called as documented");
}

} // namespace host

#endif
