// Text read from a file or a trace, fit to print on a terminal: what
// certis-capture's reports (--check, --read-trace) show of names they did not
// write themselves.
#ifndef CERTIS_TOOLS_COMMON_PRINTABLE_H
#define CERTIS_TOOLS_COMMON_PRINTABLE_H

#include <string>

// `text` as read from a file, fit to print: every character that is not
// printable (control characters such as ESC, C1 controls, bidirectional
// overrides, lone surrogates, bytes that are not UTF-8) as a visible escape,
// \x1B, \u202E or \uD800.
std::string printable(const std::string& text);

#endif
