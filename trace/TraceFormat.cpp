// The one formatter of the trace's lines: a form of TraceWords.h and its
// values, as Trace.h passes them.
#include "trace/Trace.h"

#include "platform/Time.h"

#include <stdarg.h>

namespace trace {

namespace {

void format(Line& line, const char* form, va_list values) {
    for (const char* c = form; *c != '\0'; ++c) {
        if (*c != '%') {
            line.character(*c);
            continue;
        }
        const char directive = *++c;
        if (directive == 's' || directive == 'q' || directive == 'f') {
            const char* text = va_arg(values, const char*);
            if (directive == 's')
                line.text(text != nullptr ? text : "?");
            else if (directive == 'q')
                line.quoted(text);
            else
                line.path(text);
            continue;
        }
        switch (directive) {
        case 't':
            line.since(va_arg(values, uint64_t));
            break;
        case 'm':
            line.milliseconds(va_arg(values, uint64_t));
            break;
        case 'a':
            line.pointer(va_arg(values, uintptr_t));
            break;
        case 'd':
            line.signedNumber(va_arg(values, int32_t));
            break;
        case 'c':
            line.code(va_arg(values, int32_t));
            break;
        case 'x':
            line.hex(va_arg(values, uint32_t), false);
            break;
        default: // 'u'
            line.number(va_arg(values, uint32_t));
            break;
        }
    }
}

} // namespace

void appendValues(Line& line, const char* form, ...) {
    va_list values;
    va_start(values, form);
    format(line, form, values);
    va_end(values);
}

uint64_t writeValues(const char* form, ...) {
    Line line(platform::monotonicMicroseconds());
    va_list values;
    va_start(values, form);
    format(line, form, values);
    va_end(values);
    line.send();
    return line.time();
}

} // namespace trace
