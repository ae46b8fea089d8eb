// The lines of the plugin's loading, in an integrator's words: its
// registration with the host library, and the reader library's load (what
// the search looked at, the file it came to, or why it failed). Each kind of
// line is one entry of a table (LoadWords.cpp), its form one of
// trace/TraceWords.h, so that a new kind of line is one entry to add.
#ifndef CERTIS_TOOLS_READTRACE_LOADWORDS_H
#define CERTIS_TOOLS_READTRACE_LOADWORDS_H

#include <stdint.h>

#include <string>
#include <vector>

namespace readtrace {

// In the words below, {1}, {2}... stand for the form's values in order,
// {program} for the host's program (from the trace's first lines).

// What a registration line means.
struct RegistrationWord {
    const char* form;
    bool failed;
    const char* text;
    const char* fix; // for one that failed
};

// Which part of a load a line tells.
enum class LoadPart {
    Begins, // the load begins: what was asked for
    Place,  // a place the search looked at, or what it found there
    Loaded, // the library loaded: its path, its version and its exports
    Failed  // it did not load, and why
};

struct LoadWord {
    const char* form;
    LoadPart part;
    const char* text; // for Place a detail line; for Failed why, in words
    const char* fix;  // for Failed; null where the reason decides (below)
    // For Failed: which value is the system's reason, read by the table
    // below (text and fix null); 0 for none. A form without values whose
    // value is 1 is a head: the rest of its line is the reason.
    size_t reasonValue;
};

// For a failure whose form gives the system's reason as it stands
// (words::loadFailed): what the reason means, by what it holds. {reason} is
// the reason, {file} the file it names before its first ": ".
struct ReasonWord {
    const char* holds;
    const char* text;
    const char* fix;
};

// One load of the reader library, as its lines tell it.
struct Load {
    bool begun = false, ended = false, loaded = false;
    uint64_t at = 0, tookUs = 0;
    unsigned long thread = 0;
    std::string requested, path, version; // version: empty when it has none
    std::vector<std::string> lacks;       // the functions it does not export
    const LoadWord* ending = nullptr;     // the line that ended it
    std::vector<std::string> values;      // that line's values
    std::vector<std::string> places;      // the search, place by place, in words
};

// The registration word that `what` is, and its values; null for none.
const RegistrationWord* registrationWord(const std::string& what, std::vector<std::string>& values);

// Reads `what` into `load` (a Begins line starts it afresh); false when it
// is no line of a load.
bool readLoadLine(const std::string& what, uint64_t at, unsigned long thread, Load& load);

// A failed load in words, and what to do, for the host's `program`.
std::string failureText(const Load& load);
std::string failureFix(const Load& load, const std::string& program);

// `words` with {1}... and {program} filled in.
std::string filled(const char* words, const std::vector<std::string>& values,
                   const std::string& program = "");

} // namespace readtrace

#endif
