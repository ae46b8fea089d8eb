// The host library's stand-in for the MSVC-ABI hosts, built as they are and
// loaded as "lumarq.dll": it takes what registers through the entry point
// that the reference compiler's hosts export ("_LqCapAddPlugin@4", stdcall,
// on x86; "LqCapAddPlugin" on x64) and hands it to the host program. It
// needs to know nothing of the interface: the program casts the pointer to
// its own declaration.
#pragma clang diagnostic ignored "-Wc++98-compat"

#if defined(_M_IX86)
#define HOST_ENTRY __stdcall
#else
#define HOST_ENTRY
#endif

namespace {
void* registered = nullptr;
int registrations = 0;
} // namespace

extern "C" {
__declspec(dllexport) int HOST_ENTRY LqCapAddPlugin(void* plugin);
__declspec(dllexport) void* LqTest_RegisteredPlugin();
__declspec(dllexport) int LqTest_RegistrationCount();
}

extern "C" {

__declspec(dllexport) int HOST_ENTRY LqCapAddPlugin(void* plugin) {
    registered = plugin;
    ++registrations;
    return 0;
}

// The plugin most recently registered, or null.
__declspec(dllexport) void* LqTest_RegisteredPlugin() {
    return registered;
}

__declspec(dllexport) int LqTest_RegistrationCount() {
    return registrations;
}
}
