#include "trace/TraceLine.h"

#include "platform/Identity.h"
#include "trace/TraceOutput.h"
#include "trace/TraceRepeats.h"

namespace trace {

namespace {
// The most of a host's string a line shows.
const size_t quotedLongest = 64;
} // namespace

Line::Line(uint64_t now) {
    begin(now, platform::systemThreadNumber());
}

Line::Line(uint64_t at, unsigned long thread) {
    begin(at, thread);
}

void Line::begin(uint64_t at, unsigned long thread) {
    length = 0;
    cut = false;
    when = at;
    // Sees the origin that the output published with On.
    output::mode.load(std::memory_order_acquire);
    const uint64_t origin = output::origin();
    number(at >= origin ? at - origin : 0);
    put(' ');
    number(thread);
    put(' ');
}

__attribute__((noinline)) void Line::put(char c) {
    // Room for "...\n" and the NUL stays.
    if (length + 5 < sizeof buffer)
        buffer[length++] = c;
    else
        cut = true;
}

Line& Line::text(const char* value) {
    while (*value != '\0')
        put(*value++);
    return *this;
}

Line& Line::number(uint64_t value) {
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

Line& Line::signedNumber(int64_t value) {
    if (value < 0) {
        put('-');
        return number(0 - static_cast<uint64_t>(value));
    }
    return number(static_cast<uint64_t>(value));
}

Line& Line::hex(uint64_t value, bool upper) {
    put('0');
    put('x');
    int shift = 60;
    while (shift > 0 && (value >> shift) == 0)
        shift -= 4;
    for (; shift >= 0; shift -= 4)
        put(digit(static_cast<unsigned>(value >> shift) & 0xF, upper));
    return *this;
}

Line& Line::quoted(const char* value) {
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

Line& Line::path(const char* value) {
    put('"');
    for (; value != nullptr && *value != '\0'; ++value) {
        const unsigned char c = static_cast<unsigned char>(*value);
        if (c < 0x20 || c == 0x7F || c == '"')
            escape(c);
        else
            put(static_cast<char>(c));
    }
    put('"');
    return *this;
}

Line& Line::since(uint64_t began) {
    return number(when >= began ? when - began : 0);
}

Line& Line::milliseconds(uint64_t microseconds) {
    // The microseconds' digits but the last three.
    const size_t start = length;
    number(microseconds);
    if (length - start > 3) {
        length -= 3;
        return *this;
    }
    length = start;
    return character('0');
}

Line& Line::digits(uint32_t value, int least) {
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

void Line::escape(unsigned char c) {
    put('\\');
    put('x');
    put(digit(c >> 4, true));
    put(digit(c & 0xF, true));
}

char Line::digit(unsigned value, bool upper) {
    return static_cast<char>(value < 10 ? '0' + value : (upper ? 'A' : 'a') + value - 10);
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
    if (output::mode.load(std::memory_order_acquire) != output::On)
        return;
    beforeOtherLine(when);
    output::write(buffer, length);
}

void Line::sendAlone() {
    finish();
    if (output::mode.load(std::memory_order_acquire) == output::On)
        output::write(buffer, length);
}

} // namespace trace
