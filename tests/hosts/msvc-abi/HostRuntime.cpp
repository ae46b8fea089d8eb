/*
 * Gives a test host its entry point, text output and exit code without a C runtime. Control enters
 * at hostEntry, which runs hostMain and turns the count of failed checks into exit code 0 or 1;
 * fail and checkStack end the process earlier with 1. The callbacks copy what they receive into a
 * fixed array through record, while waitForEvents polls that array from the host's side. The
 * published count links the two: an entry may be read only once the count covers it.
 * SimulatedReader::load must run before its function pointers are used.
 */
#include "tests/hosts/msvc-abi/HostRuntime.h"

namespace host {

namespace {

int failedChecks = 0;

const unsigned long standardOutput = static_cast<unsigned long>(-11); // STD_OUTPUT_HANDLE

unsigned long length(const char* text) {
    unsigned long n = 0;
    while (text[n] != '\0')
        ++n;
    return n;
}

// The callbacks come from one thread, one at a time: each event is written,
// then published by the count. Events beyond the capacity are dropped (the
// scenario expects far fewer, and counts them).
const int eventCapacity = 32;
Event events[eventCapacity];
int publishedEvents = 0;

void record(const Event& event) {
    // Relaxed is enough because the callbacks' thread is the sole writer of the count. The release
    // store below pairs with the acquire load in eventCount, so a reader that sees n + 1 also sees
    // events[n] complete.
    const int n = __atomic_load_n(&publishedEvents, __ATOMIC_RELAXED);
    if (n == eventCapacity)
        return;
    events[n] = event;
    __atomic_store_n(&publishedEvents, n + 1, __ATOMIC_RELEASE);
}

} // namespace

void write(const char* text) {
    unsigned long written = 0;
    WriteFile(GetStdHandle(standardOutput), text, length(text), &written, nullptr);
}

// Fills the buffer from its end: -305 stores 5, 0, 3, then the minus sign, and the text starts at
// digits + n. Negating as unsigned keeps the lowest long defined, where -value would overflow.
void writeNumber(long value) {
    char digits[24];
    int n = sizeof digits - 1;
    digits[n] = '\0';
    const bool negative = value < 0;
    unsigned long rest =
        negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[--n] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (negative)
        digits[--n] = '-';
    write(digits + n);
}

void check(bool ok, const char* what) {
    if (ok)
        return;
    ++failedChecks;
    write("FAIL ");
    write(what);
    write("\n");
}

void checkEqual(int actual, int expected, const char* what) {
    if (actual == expected)
        return;
    check(false, what);
    write("     answered ");
    writeNumber(actual);
    write(", expected ");
    writeNumber(expected);
    write("\n");
}

void fail(const char* what) {
    check(false, what);
    ExitProcess(1);
}

bool sameText(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    // Equal only if both texts ended together: "ab" against "abc" stops at the terminator of a and
    // compares it with 'c'.
    return *a == *b;
}

void* loadBesideHost(const char* relative) {
    char path[1024];
    const unsigned long size = GetModuleFileNameA(nullptr, path, sizeof path);
    // A size equal to the buffer's means the path was truncated, so it is refused like a failure.
    if (size == 0 || size >= sizeof path)
        fail("the host's own path");
    // Keeps the directory with its last backslash: for C:\t\host.exe end becomes 5, and the copy
    // below writes relative and its terminator from there.
    unsigned long end = size;
    while (end > 0 && path[end - 1] != '\\')
        --end;
    const unsigned long rest = length(relative);
    if (end + rest >= sizeof path)
        fail("a path beside the host");
    for (unsigned long i = 0; i <= rest; ++i)
        path[end + i] = relative[i];
    void* module = LoadLibraryA(path);
    if (module == nullptr) {
        write("cannot load ");
        write(path);
        write("\n");
        fail("loading a module beside the host");
    }
    return module;
}

void* exported(void* module, const char* name) {
    void* function = GetProcAddress(module, name);
    if (function == nullptr) {
        write("no export ");
        write(name);
        write("\n");
        fail("resolving an export");
    }
    return function;
}

bool insideModule(void* module, const void* address) {
    // The image's size, from its headers: the same field in PE32 and PE32+.
    const unsigned char* base = static_cast<const unsigned char*>(module);
    uint32_t header = 0;
    uint32_t imageSize = 0;
    // The fields are little-endian, so bytes are taken from the highest down. The four at 0x3c
    // locate the PE signature; 24 skips it and the file header (4 + 20), and 56 is SizeOfImage in
    // the optional header.
    for (int i = 3; i >= 0; --i)
        header = header << 8 | base[0x3c + i];
    for (int i = 3; i >= 0; --i)
        imageSize = imageSize << 8 | base[header + 24 + 56 + static_cast<uint32_t>(i)];
    const uintptr_t start = reinterpret_cast<uintptr_t>(base);
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    // Comparing the distance avoids computing start + imageSize, which could wrap.
    return at >= start && at - start < imageSize;
}

#if defined(_M_IX86)
uintptr_t stackBefore = 0;
uintptr_t stackAfter = 0;

void checkStack(const char* what) {
    if (stackAfter == stackBefore)
        return;
    write("FAIL the stack pointer moved by ");
    // The cast makes the difference signed: a pointer left 8 bytes lower prints -8.
    writeNumber(static_cast<long>(stackAfter - stackBefore));
    write(" bytes across ");
    write(what);
    write("\n");
    // The frame cannot be trusted from here on.
    ExitProcess(1);
}
#endif

void HOST_CALLBACK onPlug(const char* sensorId, int event) {
    record(Event{PlugEvent, event, sameText(sensorId, "Certis"), false, 0, 0, 0, 0,
                 __builtin_frame_address(0)});
}

void HOST_CALLBACK onStatus(const char* sensorId, int event) {
    record(Event{StatusEvent, event, sameText(sensorId, "Certis"), false, 0, 0, 0, 0,
                 __builtin_frame_address(0)});
}

void HOST_CALLBACK onImage(const char* sensorId, int width, int height, const unsigned char* pixels,
                           int xResolution, int yResolution) {
    // Reads the first and the last pixel: the whole image must be there.
    volatile unsigned char edges = 0;
    const bool readable = pixels != nullptr && width > 0 && height > 0;
    // Assumes one byte per pixel and no row padding: a 4 by 3 image ends at index 11. The volatile
    // target keeps the reads from being optimised away.
    if (readable)
        edges = static_cast<unsigned char>(pixels[0] ^ pixels[width * height - 1]);
    static_cast<void>(edges);
    record(Event{ImageEvent, 0, sameText(sensorId, "Certis"), readable, width, height, xResolution,
                 yResolution, __builtin_frame_address(0)});
}

int eventCount() {
    return __atomic_load_n(&publishedEvents, __ATOMIC_ACQUIRE);
}

// The index is not checked; it must be below a count already obtained from eventCount.
Event eventAt(int index) {
    return events[index];
}

// Recounts from the first event on each pass, so count is a total for the whole run, not the
// number of new arrivals.
bool waitForEvents(EventKind kind, int code, int count, unsigned timeoutMs) {
    const unsigned long start = GetTickCount();
    for (;;) {
        int seen = 0;
        const int n = eventCount();
        for (int i = 0; i < n; ++i)
            seen += events[i].kind == kind && events[i].code == code ? 1 : 0;
        if (seen >= count)
            return true;
        // Unsigned subtraction stays right when the tick counter wraps. The events are counted
        // first, so even a timeout of 0 gets one look.
        if (GetTickCount() - start > timeoutMs)
            return false;
        Sleep(1);
    }
}

void SimulatedReader::load() {
    void* module = loadBesideHost("..\\standins\\reader\\standard\\CertisExports.dll");
    reinterpret_cast<CertisSimResetFunction>(exported(module, "CertisSim_Reset"))();
    setPlugged =
        reinterpret_cast<CertisSimSetPluggedFunction>(exported(module, "CertisSim_SetPlugged"));
    placeFinger =
        reinterpret_cast<CertisSimPlaceFingerFunction>(exported(module, "CertisSim_PlaceFinger"));
    callCount =
        reinterpret_cast<CertisSimCallCountFunction>(exported(module, "CertisSim_CallCount"));
    violations =
        reinterpret_cast<CertisSimViolationsFunction>(exported(module, "CertisSim_Violations"));
}

} // namespace host

// The process's entry point: no C runtime starts before it or ends after it.
void __cdecl hostEntry() {
    hostMain();
    host::write(host::failedChecks == 0 ? "ok, every check passed\n" : "FAILED\n");
    ExitProcess(host::failedChecks == 0 ? 0 : 1);
}
