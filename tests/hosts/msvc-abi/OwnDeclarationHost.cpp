// A host as its author would write it for the reference compiler, from the
// binary interface's document alone, without our header: the
// interface is a class whose virtual destructor is slot 0 (one slot, the
// deleting destructor, in that compiler's ABI), then the 21 operations in
// order, thiscall on x86. The object ends through `delete`. On x86 it is built
// twice: with cdecl callbacks, and with stdcall ones declared so in its own
// callback types.
#include "tests/hosts/msvc-abi/HostRuntime.h"
#include "tests/hosts/msvc-abi/HostScenario.h"

#if defined(_M_IX86)
#define PLUGIN_CALL __thiscall
#else
#define PLUGIN_CALL
#endif

// The callbacks in the host's own convention (HostRuntime.h): cdecl, or
// stdcall in the build whose callbacks are declared so.
typedef void(HOST_CALLBACK* PluginEventCallback)(const char* sensorId, int event);
typedef void(HOST_CALLBACK* PluginImageCallback)(const char* sensorId, int width, int height,
                                                 const unsigned char* image, int xResolution,
                                                 int yResolution);

class FingerprintPlugin {
  public:
    virtual ~FingerprintPlugin() {}
    virtual int PLUGIN_CALL startCapture(const char* sensorId, PluginEventCallback status,
                                         PluginImageCallback image, uint32_t reserved) = 0;
    virtual int PLUGIN_CALL stopCapture(const char* sensorId) = 0;
    virtual int PLUGIN_CALL initialize(PluginEventCallback plug) = 0;
    virtual int PLUGIN_CALL finalize() = 0;
    virtual const char* PLUGIN_CALL shortName() = 0;
    virtual int PLUGIN_CALL reserved6(uint32_t, uint32_t) = 0;
    virtual int PLUGIN_CALL reserved7(uint32_t) = 0;
    virtual int PLUGIN_CALL reserved8(uint32_t, uint32_t) = 0;
    virtual int PLUGIN_CALL reserved9(uint32_t, uint32_t) = 0;
    virtual int PLUGIN_CALL reserved10(uint32_t, uint32_t) = 0;
    virtual int PLUGIN_CALL reserved11(uint32_t, uint32_t) = 0;
    virtual int PLUGIN_CALL reserved12(uint32_t, uint32_t) = 0;
    virtual int PLUGIN_CALL reserved13(uint32_t, uint32_t) = 0;
    virtual int PLUGIN_CALL reserved14(uint32_t, uint32_t) = 0;
    virtual int PLUGIN_CALL reserved15(uint32_t, uint32_t) = 0;
    virtual int PLUGIN_CALL reserved16(uint32_t, uint32_t) = 0;
    virtual int PLUGIN_CALL reserved17(uint32_t, uint32_t) = 0;
    virtual int PLUGIN_CALL reserved18(uint32_t, uint32_t) = 0;
    virtual int PLUGIN_CALL reserved19(uint32_t, uint32_t) = 0;
    virtual int PLUGIN_CALL reserved20(uint32_t, uint32_t, uint32_t) = 0;
    virtual int PLUGIN_CALL reserved21(uint32_t, uint32_t, uint32_t) = 0;
};

typedef void*(__cdecl* RegisteredPluginFunction)();
typedef int(__cdecl* RegistrationCountFunction)();

void hostMain() {
    host::SimulatedReader reader;
    reader.load();
    void* hostLibrary = host::loadBesideHost("lumarq.dll");
    void* pluginLibrary = host::loadBesideHost("..\\CertisPlugin.dll");
    const auto registrationCount = reinterpret_cast<RegistrationCountFunction>(
        host::exported(hostLibrary, "LqTest_RegistrationCount"));
    host::checkEqual(registrationCount(), 1, "one plugin registered at load");
    FingerprintPlugin* plugin =
        static_cast<FingerprintPlugin*>(reinterpret_cast<RegisteredPluginFunction>(
            host::exported(hostLibrary, "LqTest_RegisteredPlugin"))());
    if (plugin == nullptr)
        host::fail("the plugin registered an object");

    const host::Callbacks<PluginEventCallback, PluginImageCallback> callbacks = {
        &host::onPlug, &host::onStatus, &host::onImage};
    host::runScenario(plugin, pluginLibrary, reader, callbacks);
    // Slot 0 with bit 0 set: the plugin frees its own memory.
    HOST_CALL_VOID(delete plugin);
    host::check(FreeLibrary(pluginLibrary) != 0, "the plugin unloads");
}
