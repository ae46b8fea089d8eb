// Registration at load: when the library is loaded into a process that holds
// the host library, hand the host one new plugin object. The library exports
// nothing; this is its only entry from outside.
#include "contract/CapturePlugin.h"
#include "library/ForeignCall.h"
#include "platform/Module.h"
#include "plugin/CertisAdapter.h"
#include "trace/Trace.h"

#include <new>

namespace {

// Starts no thread and loads nothing; every failure leaves the load intact.
// The outcome is kept for the trace, which writes it at initialize: no file
// is opened here, under the loader's lock.
void registerWithHost() {
    const char* hostName = CAP_HOST_MODULE_NAME;
    platform::ModuleHandle host = platform::findLoadedModule(hostName);
    if (host == nullptr) {
        hostName = CAP_HOST_JAVA_MODULE_NAME;
        host = platform::findLoadedModule(hostName);
    }
    if (host == nullptr) {
        trace::noteRegistration(trace::Registration::NoHostLibrary, nullptr, nullptr, nullptr);
        return;
    }
    // This architecture's name first; a host may export the other one (an x64
    // build that kept its x86 .def file, or a .def that maps the plain name).
    const char* entryName = CAP_HOST_ENTRY_NAME;
    void* entry = platform::resolveSymbol(host, entryName);
    if (entry == nullptr) {
        entryName = CAP_HOST_ENTRY_OTHER_NAME;
        entry = platform::resolveSymbol(host, entryName);
    }
    if (entry == nullptr) {
        trace::noteRegistration(trace::Registration::NoEntry, host, hostName, nullptr);
        return;
    }
    CapAddPluginFunction addPlugin = reinterpret_cast<CapAddPluginFunction>(entry);
    CertisAdapter* plugin = new (std::nothrow) CertisAdapter;
    if (plugin == nullptr) {
        trace::noteRegistration(trace::Registration::NoMemory, host, hostName, entryName);
        return;
    }
    // The reader library is looked for beside it too (its application's
    // folder, where a Java host's program lies elsewhere).
    platform::setHostLibrary(host);
    // The host owns the object from here and ends it through slot 0. It may
    // call the plugin before it returns, with the loader's lock held.
    // Declared stdcall, but a host that exports the plain name most likely
    // built it cdecl: the call keeps the stack whichever it is.
    // Noted first: the host may initialize the plugin before it returns.
    trace::noteRegistration(trace::Registration::Registered, host, hostName, entryName);
    CertisAdapter::setRegistering(true);
    foreign::call(addPlugin, static_cast<CapturePlugin*>(plugin));
    CertisAdapter::setRegistering(false);
}

} // namespace

#if defined(_WIN32)

// Declared with plain types so that this file needs no <windows.h>.
extern "C" int __stdcall DllMain(void* /*module*/, unsigned long reason, void* reserved) {
    const unsigned long processAttach = 1; // DLL_PROCESS_ATTACH
    const unsigned long processDetach = 0; // DLL_PROCESS_DETACH
    if (reason == processAttach)
        registerWithHost();
    // Freed by the host: no code of the plugin runs any more (its capture
    // thread holds the module while it runs). At the process's end (reserved
    // not null) other threads were cut off anywhere, and the system closes
    // the file.
    if (reason == processDetach && reserved == nullptr)
        trace::stop("the plugin is unloaded");
    return 1;
}

#else

__attribute__((constructor)) static void onLibraryLoad() {
    registerWithHost();
}

__attribute__((destructor)) static void onLibraryUnload() {
    trace::stop("the plugin is unloaded");
}

#endif
