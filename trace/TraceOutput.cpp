// The trace's output: its switch, the file or the debugger's output, and the
// size limit.
#include "trace/TraceOutput.h"

#include "platform/Identity.h"
#include "platform/Output.h"
#include "platform/Time.h"
#include "trace/Trace.h"

namespace trace {
namespace output {

std::atomic<int> mode{Off};

namespace {

// Room kept below the limit for the line that says it was reached.
const uint32_t lastLineRoom = 128;

// Set by open() before publish() makes the trace On (release), read by the
// lines after they see On (acquire).
platform::AppendFile* file = nullptr; // null: the debugger's output
uint64_t openedAt = 0;
// Bytes in the file, those of the lines being written included.
std::atomic<uint32_t> written{0};
// Lines between taking their bytes and writing them: the line that says the
// limit was reached is written by whoever finishes last, so that it is the
// file's last line whatever the number of threads.
std::atomic<int> writing{0};
std::atomic<bool> limitTold{false};

#if defined(CERTIS_TEST_SEAMS)
std::atomic<void (*)()> heldWrites{nullptr};
#endif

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

// `value` with each %p as the process's number, and from the second on
// with -<number> before the extension, into `name`; false when it does not
// fit.
bool fileName(const char* value, unsigned number, char* name, size_t size) {
    // Where the file's extension begins in `value`: its last dot after the
    // last separator (the end when there is none).
    const char* extension = nullptr;
    for (const char* c = value; *c != '\0'; ++c)
        if (*c == '/' || *c == '\\')
            extension = nullptr;
        else if (*c == '.')
            extension = c;
    size_t length = 0;
    auto put = [&](char c) {
        if (length + 1 < size)
            name[length] = c;
        ++length;
    };
    for (const char* c = value;; ++c) {
        if (number >= 2 && (c == extension || (extension == nullptr && *c == '\0'))) {
            put('-');
            put(static_cast<char>('0' + number));
        }
        if (*c == '\0')
            break;
        if (c[0] == '%' && c[1] == 'p') {
            char digits[24];
            size_t count = 0;
            unsigned long id = platform::processNumber();
            do {
                digits[count++] = static_cast<char>('0' + id % 10);
                id /= 10;
            } while (id != 0);
            while (count > 0)
                put(digits[--count]);
            ++c;
            continue;
        }
        put(*c);
    }
    if (length + 1 > size)
        return false;
    name[length] = '\0';
    return true;
}

void tellLimit() {
    if (limitTold.exchange(true))
        return;
    Line last(platform::monotonicMicroseconds());
    append<words::limitReached>(last, CAP_TRACE_LIMIT_BYTES);
    last.finish();
    platform::appendToFile(file, last.data(), last.size());
}

} // namespace

bool beginOpening() {
    int expected = Off;
    return mode.load(std::memory_order_relaxed) == Off &&
           mode.compare_exchange_strong(expected, Opening);
}

size_t namedRoom(const char* value) {
    size_t room = 8; // "-9", the NUL and some
    for (const char* c = value; *c != '\0'; ++c)
        room += c[0] == '%' && c[1] == 'p' ? 20 : 1;
    return room;
}

Opened open(const char* value, char* name, size_t size) {
    Opened opened = Opened::AsNamed;
    if (isDebugger(value)) {
        file = nullptr;
        written.store(0, std::memory_order_relaxed);
    } else {
        platform::AppendFile* appended = nullptr;
        uint64_t bytes = 0;
        platform::OpenOutcome outcome = platform::OpenOutcome::InUse;
        unsigned number = 1;
        for (; outcome == platform::OpenOutcome::InUse && number <= 9; ++number) {
            if (!fileName(value, number, name, size))
                break;
            appended = platform::openAppendFile(name, &bytes, &outcome);
        }
        if (appended != nullptr &&
            bytes >= CAP_TRACE_LIMIT_BYTES - lastLineRoom - CAP_TRACE_LINE_BYTES) {
            // At its limit already, which an earlier line said (the line that
            // crossed it began at most one line below it).
            platform::closeAppendFile(appended);
            appended = nullptr;
        }
        if (appended == nullptr) {
            mode.store(Off);
            return Opened::No;
        }
        file = appended;
        written.store(static_cast<uint32_t>(bytes), std::memory_order_relaxed);
        if (number > 2)
            opened = Opened::UnderAnotherName;
    }
    limitTold.store(false, std::memory_order_relaxed);
    openedAt = platform::monotonicMicroseconds();
    return opened;
}

void publish() {
    mode.store(On, std::memory_order_release);
}

bool toDebugger() {
    return file == nullptr;
}

uint64_t origin() {
    return openedAt;
}

void write(const char* data, size_t size) {
    if (file == nullptr) {
        platform::writeDebugOutput(data);
        return;
    }
    writing.fetch_add(1);
    // Each line takes its bytes first: the limit holds with many threads.
    const uint32_t bytes = static_cast<uint32_t>(size);
    const uint32_t before = written.fetch_add(bytes, std::memory_order_relaxed);
    const uint32_t room = CAP_TRACE_LIMIT_BYTES - lastLineRoom;
    if (before + bytes <= room) {
#if defined(CERTIS_TEST_SEAMS)
        if (void (*hook)() = heldWrites.load())
            hook();
#endif
        platform::appendToFile(file, data, size); // a failure changes nothing else
    } else if (before <= room) {
        // This line crossed it: from now on the trace points cost what they
        // cost while it is off.
        int expected = On;
        mode.compare_exchange_strong(expected, Full);
    }
    // The last line out after the crossing says so; every line that took
    // its bytes below the limit has been written by then.
    if (writing.fetch_sub(1) == 1 && mode.load() == Full)
        tellLimit();
}

void close(const char* data, size_t size) {
    int expected = On;
    if (mode.compare_exchange_strong(expected, Closing)) {
        write(data, size);
    } else {
        expected = Full;
        if (!mode.compare_exchange_strong(expected, Closing))
            return;
    }
    platform::closeAppendFile(file);
    file = nullptr;
    mode.store(Off);
}

#if defined(CERTIS_TEST_SEAMS)
void holdWritesForTesting(void (*hook)()) {
    heldWrites.store(hook);
}
#endif

} // namespace output
} // namespace trace
