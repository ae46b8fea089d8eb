// The lines of a library's load: what was asked for, and the file it came to
// (its path, version and exports) or the system's reason.
#include "trace/Trace.h"

#include "platform/Time.h"

namespace trace {

uint64_t loadBegins(const char* requested) {
    return line<words::loadBegins>(requested != nullptr ? requested : "");
}

void loadReturns(bool loaded, platform::ModuleHandle module, const char* const* functions,
                 size_t count, uint64_t began) {
    // The reason first, before any other call can change it.
    char reason[256];
    if (!loaded) {
        platform::lastLoadFailure(reason, sizeof reason);
        line<words::loadFailed>(static_cast<const char*>(reason), began);
        return;
    }
    Line out(platform::monotonicMicroseconds());
    char path[CAP_TRACE_LINE_BYTES];
    append<words::loadReturned>(out, platform::modulePath(module, path, sizeof path) ? path
                                                                                     : "(unknown)");
    uint16_t version[4];
    if (platform::moduleFileVersion(module, version))
        append<words::loadVersion>(out, version[0], version[1], version[2], version[3]);
    else
        append<words::loadNoVersion>(out);
    // What the binding will find; a missing one is never called.
    bool allThere = true;
    for (size_t i = 0; i < count; ++i) {
        if (platform::resolveSymbol(module, functions[i]) == nullptr) {
            if (allThere)
                append<words::loadLacks>(out, functions[i]);
            else
                append<words::loadLacksMore>(out, functions[i]);
            allThere = false;
        }
    }
    if (allThere)
        append<words::loadAllExports>(out);
    append<words::loadTook>(out, began);
    out.send();
}

} // namespace trace
