// Registration at load: when the library is loaded into a process that holds
// the host library, hand the host one new plugin object. The library exports
// nothing; this is its only entry from outside.
#include "contract/CapturePlugin.h"
#include "library/ForeignCall.h"
#include "platform/Platform.h"
#include "plugin/CertisAdapter.h"

#include <new>

namespace {

// Starts no thread and loads nothing; every failure leaves the load intact.
void registerWithHost() {
    platform::ModuleHandle host = platform::findLoadedModule(CAP_HOST_MODULE_NAME);
    if (host == nullptr)
        host = platform::findLoadedModule(CAP_HOST_JAVA_MODULE_NAME);
    if (host == nullptr)
        return;
    // This architecture's name first; a host may export the other one (an x64
    // build that kept its x86 .def file, or a .def that maps the plain name).
    void* entry = platform::resolveSymbol(host, CAP_HOST_ENTRY_NAME);
    if (entry == nullptr)
        entry = platform::resolveSymbol(host, CAP_HOST_ENTRY_OTHER_NAME);
    if (entry == nullptr)
        return;
    CapAddPluginFunction addPlugin = reinterpret_cast<CapAddPluginFunction>(entry);
    CertisAdapter* plugin = new (std::nothrow) CertisAdapter;
    if (plugin == nullptr)
        return;
    // The reader library is looked for beside it too (its application's
    // folder, where a Java host's program lies elsewhere).
    platform::setHostLibrary(host);
    // The host owns the object from here and ends it through slot 0. It may
    // call the plugin before it returns, with the loader's lock held.
    // Declared stdcall, but a host that exports the plain name most likely
    // built it cdecl: the call keeps the stack whichever it is.
    CertisAdapter::setRegistering(true);
    foreign::call(addPlugin, static_cast<CapturePlugin*>(plugin));
    CertisAdapter::setRegistering(false);
}

} // namespace

#if defined(_WIN32)

// Declared with plain types so that this file needs no <windows.h>.
extern "C" int __stdcall DllMain(void* /*module*/, unsigned long reason, void* /*reserved*/) {
    const unsigned long processAttach = 1; // DLL_PROCESS_ATTACH
    if (reason == processAttach)
        registerWithHost();
    return 1;
}

#else

__attribute__((constructor)) static void onLibraryLoad() {
    registerWithHost();
}

#endif
