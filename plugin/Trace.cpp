// The trace: its output, the format of its lines and its size limit. No
// line takes a lock or allocates; what the host gives is written escaped.
#include "plugin/Trace.h"

#include "library/CertisApi.h"
#include "platform/Environment.h"
#include "platform/Identity.h"
#include "platform/Output.h"
#include "platform/Time.h"

#include <new>
#include <string.h>

#if !defined(CERTIS_VERSION)
#error "CERTIS_VERSION (the project's version) is set by the build"
#endif

namespace trace {

namespace detail {
std::atomic<int> mode{Off};
} // namespace detail

namespace {

using detail::mode;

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

// Room kept below the limit for the line that says it was reached.
const uint32_t lastLineRoom = 128;
// The most of a host's string a line shows.
const size_t quotedLongest = 64;

// The output, set by start() before it publishes On (release) and read by
// the lines after they see On (acquire).
platform::AppendFile* file = nullptr; // null: the debugger's output
uint64_t origin = 0;                  // the time of the opening initialize
// Bytes in the file, those of the lines being written included.
std::atomic<uint32_t> written{0};

// The registration's outcome; the other fields are published by it.
std::atomic<Registration> registration{Registration::NotAtLoad};
platform::ModuleHandle registrationHost = nullptr;
const char* registrationHostName = nullptr;
const char* registrationEntryName = nullptr;

// One line, built on the stack and written with one append. What does not
// fit is cut, and the line ends in "...".
class Line {
  public:
    explicit Line(uint64_t now) : length(0), cut(false) {
        // Sees the origin that start() published with On.
        mode.load(std::memory_order_acquire);
        number(now >= origin ? now - origin : 0);
        put(' ');
        number(platform::systemThreadNumber());
        put(' ');
    }

    Line& text(const char* value) {
        while (*value != '\0')
            put(*value++);
        return *this;
    }
    Line& number(uint64_t value) {
        // In 32-bit divisions only: on x86 a 64-bit one calls into libgcc,
        // which brings its unwind table into the DLL.
        if (value > 0xFFFFFFFFu) {
            // The digits above the last nine, by shifts and subtractions.
            const uint64_t billion = 1000000000u;
            uint64_t above = 0;
            for (int bit = 34; bit >= 0; --bit) {
                if (value >= billion << bit) {
                    value -= billion << bit;
                    above |= uint64_t(1) << bit;
                }
            }
            number(above);
            return digits(static_cast<uint32_t>(value), 9);
        }
        return digits(static_cast<uint32_t>(value), 1);
    }
    Line& signedNumber(int64_t value) {
        if (value < 0) {
            put('-');
            return number(0 - static_cast<uint64_t>(value));
        }
        return number(static_cast<uint64_t>(value));
    }
    // 0x and the digits, without leading zeros.
    Line& hex(uint64_t value, bool upper) {
        const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        put('0');
        put('x');
        int shift = 60;
        while (shift > 0 && (value >> shift) == 0)
            shift -= 4;
        for (; shift >= 0; shift -= 4)
            put(digits[(value >> shift) & 0xF]);
        return *this;
    }
    Line& code(int32_t value) { return hex(static_cast<uint32_t>(value), true); }
    Line& pointer(uintptr_t value) { return value == 0 ? text("null") : hex(value, false); }
    // A string of the host's, between quotes: printable ASCII as it is, but
    // for `"` and `\`, and every other byte as \xNN; at most quotedLongest
    // bytes, "..." after the quote when there are more.
    Line& quoted(const char* value) {
        if (value == nullptr)
            return text("null");
        put('"');
        size_t shown = 0;
        for (; value[shown] != '\0' && shown < quotedLongest; ++shown) {
            const unsigned char c = static_cast<unsigned char>(value[shown]);
            if (c == '"' || c == '\\') {
                put('\\');
                put(static_cast<char>(c));
            } else if (c >= 0x20 && c < 0x7F) {
                put(static_cast<char>(c));
            } else {
                escape(c);
            }
        }
        put('"');
        if (value[shown] != '\0')
            text("...");
        return *this;
    }
    // A path (UTF-8) between quotes: as it is, but for control characters
    // and `"`, as \xNN.
    Line& path(const char* value) {
        put('"');
        for (; *value != '\0'; ++value) {
            const unsigned char c = static_cast<unsigned char>(*value);
            if (c < 0x20 || c == 0x7F || c == '"')
                escape(c);
            else
                put(static_cast<char>(c));
        }
        put('"');
        return *this;
    }
    Line& took(uint64_t began, uint64_t now) {
        text(" in ");
        number(now >= began ? now - began : 0);
        return text(" us");
    }

    // Ends the line: "..." when it was cut, a newline and a NUL.
    void finish();
    const char* data() const { return buffer; }
    size_t size() const { return length; }
    // Finishes it and writes it, while the trace is on.
    void send();

  private:
    void put(char c) {
        // Room for "...\n" and the NUL stays.
        if (length + 5 < sizeof buffer)
            buffer[length++] = c;
        else
            cut = true;
    }
    // At least `least` digits, zeros before.
    Line& digits(uint32_t value, int least) {
        char reversed[10];
        int count = 0;
        do {
            reversed[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count < least)
            reversed[count++] = '0';
        while (count > 0)
            put(reversed[--count]);
        return *this;
    }
    void escape(unsigned char c) {
        const char* digits = "0123456789ABCDEF";
        put('\\');
        put('x');
        put(digits[c >> 4]);
        put(digits[c & 0xF]);
    }

    char buffer[CAP_TRACE_LINE_BYTES];
    size_t length;
    bool cut;
};

// Appends one finished line, within the limit.
void append(const char* data, size_t size) {
    if (file == nullptr) {
        platform::writeDebugOutput(data);
        return;
    }
    // Each line takes its bytes first: the limit holds with many threads.
    const uint32_t bytes = static_cast<uint32_t>(size);
    const uint32_t before = written.fetch_add(bytes, std::memory_order_relaxed);
    const uint32_t room = CAP_TRACE_LIMIT_BYTES - lastLineRoom;
    if (before + bytes <= room) {
        platform::appendToFile(file, data, size); // a failure changes nothing else
        return;
    }
    if (before > room)
        return; // past the limit: the line that crossed it said so
    // This line crossed it: the last one says so instead, and from now on the
    // trace points cost what they cost while it is off.
    int expected = detail::On;
    mode.compare_exchange_strong(expected, detail::Full);
    Line last(platform::monotonicMicroseconds());
    last.text("trace ends at its size limit of ").number(CAP_TRACE_LIMIT_BYTES).text(" bytes");
    last.finish();
    platform::appendToFile(file, last.data(), last.size());
}

void Line::finish() {
    if (cut) {
        // Not in the middle of a character.
        while (length > 0 && (static_cast<unsigned char>(buffer[length - 1]) & 0x80) != 0)
            --length;
        buffer[length++] = '.';
        buffer[length++] = '.';
        buffer[length++] = '.';
    }
    buffer[length++] = '\n';
    buffer[length] = '\0';
}

void Line::send() {
    finish();
    if (mode.load(std::memory_order_acquire) == detail::On)
        append(buffer, length);
}

bool isDebugger(const char* value) {
    const char* expected = CAP_TRACE_TO_DEBUGGER;
    for (; *value != '\0' && *expected != '\0'; ++value, ++expected) {
        char c = *value;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != *expected)
            return false;
    }
    return *value == '\0' && *expected == '\0';
}

void writeRegistration(uint64_t now) {
    const Registration outcome = registration.load(std::memory_order_acquire);
    Line line(now);
    line.text("registration ");
    if (outcome == Registration::NotAtLoad) {
        line.text("none at load in this module");
        line.send();
        return;
    }
    if (outcome == Registration::NoHostLibrary) {
        line.text("none: no host library loaded");
        line.send();
        return;
    }
    char hostPath[CAP_TRACE_LINE_BYTES];
    line.text("host ").text(registrationHostName).text(" ");
    if (platform::modulePath(registrationHost, hostPath, sizeof hostPath))
        line.path(hostPath);
    else
        line.text("at an unknown path");
    switch (outcome) {
    case Registration::NoEntry:
        line.text(" exports no entry point: nothing registered");
        break;
    case Registration::NoMemory:
        line.text(" entry ").text(registrationEntryName).text(" not called: no memory");
        break;
    case Registration::Registered:
        line.text(" entry ").text(registrationEntryName).text(" registered");
        break;
    case Registration::NotAtLoad:
    case Registration::NoHostLibrary:
        break;
    }
    line.send();
}

// Opens what `value` names; false when it cannot be used.
bool open(const char* value) {
    if (isDebugger(value)) {
        file = nullptr;
        written.store(0, std::memory_order_relaxed);
        return true;
    }
    uint64_t size = 0;
    platform::AppendFile* opened = platform::openAppendFile(value, &size);
    if (opened == nullptr)
        return false;
    if (size >= CAP_TRACE_LIMIT_BYTES - lastLineRoom - CAP_TRACE_LINE_BYTES) {
        // At its limit already, which an earlier line said (the line that
        // crossed it began at most one line below it).
        platform::closeAppendFile(opened);
        return false;
    }
    file = opened;
    written.store(static_cast<uint32_t>(size), std::memory_order_relaxed);
    return true;
}

} // namespace

void start() {
    int expected = detail::Off;
    if (mode.load(std::memory_order_relaxed) != detail::Off ||
        !mode.compare_exchange_strong(expected, detail::Opening))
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
    if (needed == 0 || !open(value)) {
        if (value != local)
            delete[] value;
        mode.store(detail::Off);
        return;
    }
    origin = platform::monotonicMicroseconds();
    mode.store(detail::On, std::memory_order_release);
    Line first(origin);
    first.text("trace begins CertisPlugin " CERTIS_VERSION " ")
        .text(systemName)
        .text(" ")
        .text(machineName)
        .text(" process ")
        .number(platform::processNumber())
        .text(" to ");
    if (file != nullptr)
        first.path(value);
    else
        first.text("the debugger's output");
    first.send();
    if (value != local)
        delete[] value;
    writeRegistration(origin);
}

void stop(const char* why) {
    int expected = detail::On;
    if (mode.compare_exchange_strong(expected, detail::Closing)) {
        Line last(platform::monotonicMicroseconds());
        last.text("trace ends: ").text(why);
        last.finish();
        append(last.data(), last.size());
    } else {
        expected = detail::Full;
        if (!mode.compare_exchange_strong(expected, detail::Closing))
            return;
    }
    platform::closeAppendFile(file);
    file = nullptr;
    mode.store(detail::Off);
}

void noteRegistration(Registration outcome, platform::ModuleHandle host, const char* hostName,
                      const char* entryName) {
    registrationHost = host;
    registrationHostName = hostName;
    registrationEntryName = entryName;
    registration.store(outcome, std::memory_order_release);
}

// --- The events ----------------------------------------------------------

uint64_t slotBegins(const char* slot) {
    const uint64_t now = platform::monotonicMicroseconds();
    Line line(now);
    line.text("slot ").text(slot).text(" begins");
    line.send();
    return now;
}

uint64_t slotBeginsWithId(const char* slot, const char* id) {
    const uint64_t now = platform::monotonicMicroseconds();
    Line line(now);
    line.text("slot ").text(slot).text(" begins id ").quoted(id);
    line.send();
    return now;
}

uint64_t startCaptureBegins(const char* id, uintptr_t status, uintptr_t image, uint32_t reserved) {
    const uint64_t now = platform::monotonicMicroseconds();
    Line line(now);
    line.text("slot startCapture begins id ")
        .quoted(id)
        .text(" status ")
        .pointer(status)
        .text(" image ")
        .pointer(image)
        .text(" reserved ")
        .hex(reserved, false);
    line.send();
    return now;
}

uint64_t initializeBegins(uintptr_t plug) {
    const uint64_t now = platform::monotonicMicroseconds();
    Line line(now);
    line.text("slot initialize begins plug ").pointer(plug);
    line.send();
    return now;
}

uint64_t destroyBegins(uint32_t flags) {
    const uint64_t now = platform::monotonicMicroseconds();
    Line line(now);
    line.text("slot destroy begins flags ").hex(flags, false);
    line.send();
    return now;
}

uint64_t unsupportedSlotBegins(const char* slot, uint32_t first, uint32_t second, uint32_t third,
                               int count) {
    const uint64_t now = platform::monotonicMicroseconds();
    const uint32_t values[] = {first, second, third};
    Line line(now);
    line.text("slot ").text(slot).text(" begins");
    for (int i = 0; i < count && i < 3; ++i)
        line.text(" ").hex(values[i], false);
    line.send();
    return now;
}

void slotReturns(const char* slot, int status, uint64_t began) {
    const uint64_t now = platform::monotonicMicroseconds();
    Line line(now);
    line.text("slot ").text(slot).text(" returns ").signedNumber(status).took(began, now);
    line.send();
}

void slotReturnsAddress(const char* slot, uintptr_t answer, uint64_t began) {
    const uint64_t now = platform::monotonicMicroseconds();
    Line line(now);
    line.text("slot ").text(slot).text(" returns ").pointer(answer).took(began, now);
    line.send();
}

void slotReturnsText(const char* slot, const char* answer, uint64_t began) {
    const uint64_t now = platform::monotonicMicroseconds();
    Line line(now);
    line.text("slot ").text(slot).text(" returns ").quoted(answer).took(began, now);
    line.send();
}

uint64_t callbackBegins(const char* callback, int event) {
    const uint64_t now = platform::monotonicMicroseconds();
    Line line(now);
    line.text("callback ").text(callback).text(" begins event ").signedNumber(event);
    line.send();
    return now;
}

uint64_t imageCallbackBegins(int width, int height, uintptr_t buffer, int xResolution,
                             int yResolution) {
    const uint64_t now = platform::monotonicMicroseconds();
    Line line(now);
    line.text("callback image begins ")
        .signedNumber(width)
        .text(" x ")
        .signedNumber(height)
        .text(" resolution ")
        .signedNumber(xResolution)
        .text(" x ")
        .signedNumber(yResolution)
        .text(" buffer ")
        .pointer(buffer);
    line.send();
    return now;
}

void callbackReturns(const char* callback, uint64_t began) {
    const uint64_t now = platform::monotonicMicroseconds();
    Line line(now);
    line.text("callback ").text(callback).text(" returns").took(began, now);
    line.send();
}

uint64_t readerBegins(const char* function) {
    const uint64_t now = platform::monotonicMicroseconds();
    Line line(now);
    line.text("reader ").text(function).text(" begins");
    line.send();
    return now;
}

uint64_t fingerprintBegins(uintptr_t buffer, int32_t size) {
    const uint64_t now = platform::monotonicMicroseconds();
    Line line(now);
    line.text("reader " CERTIS_GET_FINGERPRINT_NAME " begins buffer ")
        .pointer(buffer)
        .text(" size ")
        .signedNumber(size);
    line.send();
    return now;
}

void readerReturns(const char* function, int32_t result, uint64_t began) {
    const uint64_t now = platform::monotonicMicroseconds();
    Line line(now);
    line.text("reader ").text(function).text(" returns ").code(result).took(began, now);
    line.send();
}

void readerReturnsNothing(const char* function, uint64_t began) {
    const uint64_t now = platform::monotonicMicroseconds();
    Line line(now);
    line.text("reader ").text(function).text(" returns").took(began, now);
    line.send();
}

uint64_t loadBegins(const char* requested) {
    const uint64_t now = platform::monotonicMicroseconds();
    Line line(now);
    line.text("reader load begins ").path(requested != nullptr ? requested : "");
    line.send();
    return now;
}

void loadReturns(bool loaded, platform::ModuleHandle module, uint64_t began) {
    // The reason first, before any other call can change it.
    char reason[256];
    if (!loaded)
        platform::lastLoadFailure(reason, sizeof reason);
    const uint64_t now = platform::monotonicMicroseconds();
    Line line(now);
    line.text("reader load returns ");
    if (!loaded) {
        line.text("failed: ").text(reason).took(began, now);
        line.send();
        return;
    }
    line.text("ok ");
    char path[CAP_TRACE_LINE_BYTES];
    if (platform::modulePath(module, path, sizeof path))
        line.path(path);
    else
        line.text("at an unknown path");
    uint16_t version[4];
    if (platform::moduleFileVersion(module, version)) {
        line.text(" version ");
        for (int i = 0; i < 4; ++i) {
            if (i > 0)
                line.text(".");
            line.number(version[i]);
        }
    } else {
        line.text(" no version");
    }
    // What bind() will find; a missing one is never called.
    const char* const functions[] = {CERTIS_GET_HEATING_NAME, CERTIS_GET_FINGERPRINT_NAME,
                                     CERTIS_ABORT_NAME, CERTIS_CLOSE_DLL_NAME};
    bool allThere = true;
    for (const char* function : functions) {
        if (platform::resolveSymbol(module, function) == nullptr) {
            line.text(allThere ? " lacks " : ", ").text(function);
            allThere = false;
        }
    }
    if (allThere)
        line.text(" exports all four functions");
    line.took(began, now);
    line.send();
}

void transition(const char* from, const char* to) {
    Line line(platform::monotonicMicroseconds());
    line.text("state ").text(from).text(" -> ").text(to);
    line.send();
}

void captureThread(const char* what) {
    Line line(platform::monotonicMicroseconds());
    line.text("thread capture ").text(what);
    line.send();
}

} // namespace trace
