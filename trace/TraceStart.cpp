// The trace's start and end, and its first lines: the plugin, the output and
// what the registration at load came to.
#include "trace/Trace.h"
#include "trace/TraceRepeats.h"

#include "platform/Environment.h"
#include "platform/Identity.h"
#include "platform/Time.h"

#include <new>
#include <string.h>

#if !defined(CERTIS_VERSION)
#error "CERTIS_VERSION (the project's version) is set by the build"
#endif
#if !defined(CERTIS_BUILD_ID)
#error "CERTIS_BUILD_ID (the build's identifier) is set by the build"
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

// Writes `form` at the trace's time 0 with up to three texts, which a form
// with fewer directives leaves unread: one call for every first line.
void atOrigin(const char* form, const char* one = nullptr, const char* two = nullptr,
              const char* three = nullptr) {
    Line out(output::origin());
    appendValues(out, form, one, two, three);
    out.send();
}

void writeRegistration() {
    const Registration outcome = registration.load(std::memory_order_acquire);
    // Each form of the outcome takes the host library's name, its path and
    // the entry's name, or the first of them, or none.
    static_assert(words::countOf(words::registrations) ==
                      static_cast<size_t>(Registration::Registered) + 1,
                  "a form for each outcome");
    char hostPath[CAP_TRACE_LINE_BYTES];
    const char* path = registrationHost != nullptr &&
                               platform::modulePath(registrationHost, hostPath, sizeof hostPath)
                           ? hostPath
                           : words::unknownPath;
    atOrigin(words::nth(words::registrations, static_cast<size_t>(outcome)), registrationHostName,
             path, registrationEntryName);
}

// The date and time in UTC as ISO 8601: 2027-01-04T15:41:43.123Z, into
// `text` (25 bytes).
void isoTime(char* text) {
    using platform::UtcTime;
    UtcTime now{};
    platform::utcNow(now);
    // Each field, where it ends, and its digits, written from the right.
    static const unsigned UtcTime::*const fields[] = {
        &UtcTime::year,   &UtcTime::month,  &UtcTime::day,        &UtcTime::hour,
        &UtcTime::minute, &UtcTime::second, &UtcTime::millisecond};
    static const unsigned char ends[] = {4, 7, 10, 13, 16, 19, 23};
    static const unsigned char widths[] = {4, 2, 2, 2, 2, 2, 3};
    static const char pattern[] = "0000-00-00T00:00:00.000Z";
    memcpy(text, pattern, sizeof pattern);
    for (size_t field = 0; field < 7; ++field) {
        unsigned value = now.*fields[field];
        for (unsigned at = ends[field], left = widths[field]; left > 0; --left, value /= 10)
            text[--at] = static_cast<char>('0' + value % 10);
    }
}

// The first lines, at the trace's time 0: the plugin, its build, the
// process, the time and the output; the program and the plugin's file; the
// registration. A frame of its own: within start(), beside the variable's
// value and the file's name, one frame would be past the size at which the
// stack must be probed (CMakeLists.txt).
__attribute__((noinline)) void writeFirstLines(output::Opened opened, const char* value,
                                               const char* name) {
    output::publish();
    char time[32];
    isoTime(time);
    Line first(output::origin());
    append<words::traceBegins>(first, CERTIS_VERSION, CERTIS_BUILD_ID, systemName, machineName,
                               platform::processNumber(), static_cast<const char*>(time));
    if (output::toDebugger())
        append<words::traceToDebugger>(first);
    else
        append<words::traceToFile>(first, name);
    if (opened == output::Opened::UnderAnotherName)
        append<words::traceInstead>(first, value);
    first.send();
    char path[CAP_TRACE_LINE_BYTES];
    atOrigin(words::traceProgram,
             platform::programPath(path, sizeof path) ? path : words::unknownPath);
    atOrigin(words::tracePlugin,
             platform::ownModulePath(path, sizeof path) ? path : words::unknownPath);
    writeRegistration();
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
    // The file's name as opened: the value with its %p filled in, and maybe
    // a number of its own.
    char localName[600];
    char* name = localName;
    const size_t room = needed != 0 ? output::namedRoom(value) : 0;
    if (room > sizeof localName)
        name = new (std::nothrow) char[room];
    const output::Opened opened =
        needed != 0 && name != nullptr ? output::open(value, name, room) : output::Opened::No;
    if (opened == output::Opened::No)
        output::mode.store(output::Off);
    else
        writeFirstLines(opened, value, name);
    if (name != localName)
        delete[] name;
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
