// What the plugin's answers and states mean, in a host author's words
// (docs/host-interface.md's "Status codes", docs/tracing.md's "The states"):
// one table entry each.
#ifndef CERTIS_TOOLS_READTRACE_ANSWERWORDS_H
#define CERTIS_TOOLS_READTRACE_ANSWERWORDS_H

#include <string>

namespace readtrace {

// A slot's answer other than 0. {slot} in the words stands for the slot.
struct AnswerWord {
    const char* slot; // null for any slot
    int code;
    bool failed; // a fault of the set-up or the host; otherwise worth a note
    const char* text;
    const char* fix;
};

// The words for `slot` answering `answer` (as the trace wrote it); one for
// any code the plugin does not give too.
const AnswerWord& answerWord(const std::string& slot, const std::string& answer);

// initialize's -1 after a finalize that gave up on the reader, which is not
// a failed load.
extern const AnswerWord strandedInitialize;

// What the plugin being in `state` means; empty for a state it does not have.
std::string stateWords(const std::string& state);

// What a reader function is, for a line about a call of it: "the presence
// probe", "an acquisition".
std::string functionWords(const std::string& function);

// What the reader library not exporting `function` does.
std::string lackingWords(const std::string& function);

} // namespace readtrace

#endif
