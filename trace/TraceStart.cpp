// The trace's start and end, and its first lines: the plugin, the output and
// what the registration at load came to.
#include "trace/Trace.h"
#include "trace/TraceRepeats.h"

#include "platform/Environment.h"
#include "platform/Identity.h"
#include "platform/Time.h"

#include <new>

#if !defined(CERTIS_VERSION)
#error "CERTIS_VERSION (the project's version) is set by the build"
#endif

namespace trace {

namespace {

#if defined(_WIN32)
const char systemName[] = "windows";
#else
const char systemName[] = "linux";
#endif
#if defined(__x86_64__)
const char machineName[] = "x64";
#elif defined(__i386__)
const char machineName[] = "x86";
#elif defined(__aarch64__)
const char machineName[] = "arm64";
#else
const char machineName[] = "other";
#endif

// The registration's outcome; the other fields are published by it.
std::atomic<Registration> registration{Registration::NotAtLoad};
platform::ModuleHandle registrationHost = nullptr;
const char* registrationHostName = nullptr;
const char* registrationEntryName = nullptr;

// Writes `form` with its values at the trace's time 0.
template <const char* Form, typename... Values> void atOrigin(Values... values) {
    Line out(output::origin());
    append<Form>(out, values...);
    out.send();
}

void writeRegistration() {
    const Registration outcome = registration.load(std::memory_order_acquire);
    if (outcome == Registration::NotAtLoad) {
        atOrigin<words::registrationNone>();
        return;
    }
    if (outcome == Registration::NoHostLibrary) {
        atOrigin<words::registrationNoHost>();
        return;
    }
    char hostPath[CAP_TRACE_LINE_BYTES];
    const char* path = platform::modulePath(registrationHost, hostPath, sizeof hostPath)
                           ? hostPath
                           : "(at an unknown path)";
    switch (outcome) {
    case Registration::NoEntry:
        atOrigin<words::registrationNoEntry>(registrationHostName, path);
        break;
    case Registration::NoMemory:
        atOrigin<words::registrationNoMemory>(registrationHostName, path, registrationEntryName);
        break;
    case Registration::Registered:
        atOrigin<words::registrationDone>(registrationHostName, path, registrationEntryName);
        break;
    case Registration::NotAtLoad:
    case Registration::NoHostLibrary:
        break;
    }
}

} // namespace

void start() {
    if (!output::beginOpening())
        return;
    char local[512];
    char* value = local;
    size_t needed = platform::environmentValue(CAP_TRACE_VARIABLE, local, sizeof local);
    if (needed > sizeof local) {
        // A long path: read once more into a buffer of its size.
        value = new (std::nothrow) char[needed];
        if (value == nullptr ||
            platform::environmentValue(CAP_TRACE_VARIABLE, value, needed) != needed)
            needed = 0;
    }
    if (needed != 0 && output::open(value)) {
        output::publish();
        // The first lines at the trace's time 0.
        Line first(output::origin());
        if (output::toDebugger())
            append<words::traceBeginsToDebugger>(first, CERTIS_VERSION, systemName, machineName,
                                                 platform::processNumber());
        else
            append<words::traceBegins>(first, CERTIS_VERSION, systemName, machineName,
                                       platform::processNumber(), value);
        first.send();
        writeRegistration();
    } else if (needed == 0) {
        output::mode.store(output::Off);
    }
    if (value != local)
        delete[] value;
}

void stop(const char* why) {
    if (output::on())
        beforeOtherLine(platform::monotonicMicroseconds());
    Line last(platform::monotonicMicroseconds());
    append<words::traceEnds>(last, why);
    last.finish();
    output::close(last.data(), last.size());
}

void noteRegistration(Registration outcome, platform::ModuleHandle host, const char* hostName,
                      const char* entryName) {
    registrationHost = host;
    registrationHostName = hostName;
    registrationEntryName = entryName;
    registration.store(outcome, std::memory_order_release);
}

} // namespace trace
