// A host that includes contract/CapturePlugin.h, built for the reference
// compiler's ABI: it must see the same table as a host that declares the
// interface itself. Slot 0 is the header's `destroy`. On x86 it is built
// twice: with cdecl callbacks, as the header declares them, and with stdcall
// ones cast to the header's types.
//
// The header comes first and on its own, so that it is compiled at
// -Weverything with no warning disabled; the host's code after it disables
// what HostRuntime.h says.
#include "contract/CapturePlugin.h"

#include "tests/hosts/msvc-abi/HostRuntime.h"
#include "tests/hosts/msvc-abi/HostScenario.h"

typedef CapturePlugin*(__cdecl* RegisteredPluginFunction)();
typedef int(__cdecl* RegistrationCountFunction)();

void hostMain() {
    host::SimulatedReader reader;
    reader.load();
    void* hostLibrary = host::loadBesideHost(CAP_HOST_MODULE_NAME);
    void* pluginLibrary = host::loadBesideHost("..\\CertisPlugin.dll");
    const auto registrationCount = reinterpret_cast<RegistrationCountFunction>(
        host::exported(hostLibrary, "LqTest_RegistrationCount"));
    host::checkEqual(registrationCount(), 1, "one plugin registered at load");
    CapturePlugin* plugin = reinterpret_cast<RegisteredPluginFunction>(
        host::exported(hostLibrary, "LqTest_RegisteredPlugin"))();
    if (plugin == nullptr)
        host::fail("the plugin registered an object");

    // The header declares cdecl callbacks; a host whose callbacks are
    // stdcall (HOST_CALLBACK) casts them, and the plugin must cope.
    const host::Callbacks<StatusCallback, ImageCallback> callbacks = {
        reinterpret_cast<StatusCallback>(&host::onPlug),
        reinterpret_cast<StatusCallback>(&host::onStatus),
        reinterpret_cast<ImageCallback>(&host::onImage)};
    host::runScenario(plugin, pluginLibrary, reader, callbacks);
    void* address = nullptr;
    HOST_CALL(address, plugin->destroy(1));
    host::check(address == plugin, "slot 0 answers the object's address");
    host::check(FreeLibrary(pluginLibrary) != 0, "the plugin unloads");
}
