#include "tools/readtrace/AnswerWords.h"

#include "contract/CapturePlugin.h"
#include "library/CertisApi.h"
#include "plugin/Constants.h"

#include <stdlib.h>

namespace readtrace {

namespace {

const char* const nothingToDo = "nothing to do, unless the host expected otherwise";

const AnswerWord answerWords[] = {
    {"initialize", CAP_ERROR_LIBRARY, true,
     "the reader library could not be loaded (see reader load above)", "see reader load above"},
    {"initialize", CAP_ERROR_ALREADY_INITIALIZED, false,
     "initialize was called again without finalize between: the plugin was already initialized, "
     "and the call changed nothing",
     nothingToDo},
    {"initialize", CAP_ERROR_THREAD, true,
     "the capture thread could not be started: the system gave the host's process no new thread",
     "see what holds the host's memory and handles; the plugin needs one thread of its own"},
    {nullptr, CAP_ERROR_INVALID_ID, true,
     "the sensor id was not \"Certis\", byte for byte (it was {id})",
     "pass the sensor id \"Certis\" exactly: the plugin checks it before anything else"},
    {"startCapture", CAP_ERROR_NOT_INITIALIZED, true,
     "startCapture was called before initialize (or after finalize)",
     "call initialize first, and startCapture once it has answered 0; after a finalize, "
     "initialize again"},
    {"startCapture", CAP_ERROR_ALREADY_CAPTURING, false,
     "a capture was already started: startCapture came twice without a stopCapture between, "
     "and the second changed nothing",
     nothingToDo},
    {"stopCapture", CAP_ERROR_NOT_INITIALIZED, false,
     "stopCapture came while the plugin was not initialized (before initialize, after finalize, "
     "or during one): there was no capture to stop",
     nothingToDo},
    {"stopCapture", CAP_ERROR_NOT_CAPTURING, false,
     "no capture was under way: stopCapture came without a startCapture before it, or twice",
     nothingToDo},
    {"finalize", CAP_ERROR_NOT_INITIALIZED, false,
     "finalize came while the plugin was not initialized (twice, or before initialize)",
     nothingToDo},
    {"finalize", CAP_ERROR_CAPTURE_THREAD, true,
     "finalize was called on the plugin's own capture thread, from inside a callback: it cannot "
     "wait for the thread it runs on",
     "call finalize from a thread of the host's own, once the callback has returned"},
    {nullptr, CAP_ERROR_NOT_SUPPORTED, false,
     "{slot} is not supported: the plugin answers -6 to slots 6 to 21",
     "nothing to do if the host only asks; a host that counts on {slot} has its table declared "
     "otherwise than contract/CapturePlugin.h"},
    {nullptr, 0, true, "{slot} answered a code that the plugin does not give",
     "the host's table of slots is declared otherwise than contract/CapturePlugin.h, or the trace "
     "is of another plugin"},
};

struct StateWord {
    const char* state;
    const char* words;
};

// The table "The states" of docs/tracing.md.
const StateWord stateTable[] = {
    {"Idle", "not initialized: no reader library loaded, no capture thread (also before the "
             "first initialize, and after finalize)"},
    {"Starting", "initialize is loading the reader library"},
    {"Running", "initialized: the capture thread watches the reader, and captures while a "
                "capture is started"},
    {"Stopping", "finalize is ending the capture thread: it aborts an acquisition under way and "
                 "waits for the thread"},
    {"Ending", "the capture thread is ending by itself and releases the reader library: "
               "finalize came while the plugin registered, with the loader's lock held, so "
               "nobody could wait for it"},
    {"Stranded",
     "finalize (or a call that waited for the end of one) gave up waiting for the "
     "reader after {stuck}; the reader still holds the capture thread, which closes and "
     "unloads the reader library once it lets go; until then initialize answers -1"},
    {"Destroyed", "destroyed through slot 0; the object is freed"},
};

} // namespace

const AnswerWord strandedInitialize = {
    "initialize", CAP_ERROR_LIBRARY, true,
    "the reader library cannot be used yet: a reader call still holds the capture thread after "
    "a finalize that gave up waiting for it (the state Stranded)",
    "the reader must let go first (see under way and states); once it has, the plugin closes "
    "the library itself and initialize works again"};

const AnswerWord& answerWord(const std::string& slot, const std::string& answer) {
    char* end = nullptr;
    const long code = strtol(answer.c_str(), &end, 10);
    const bool number = end != answer.c_str() && *end == '\0';
    const size_t count = sizeof answerWords / sizeof answerWords[0];
    for (size_t i = 0; number && i + 1 < count; ++i) {
        const AnswerWord& word = answerWords[i];
        if (word.code == code && (word.slot == nullptr || slot == word.slot))
            return word;
    }
    return answerWords[count - 1];
}

std::string stateWords(const std::string& state) {
    static const char toDestroy[] = "ToDestroy";
    const size_t suffix = sizeof toDestroy - 1;
    const bool destroying =
        state.size() > suffix && state.compare(state.size() - suffix, suffix, toDestroy) == 0;
    const std::string base = destroying ? state.substr(0, state.size() - suffix) : state;
    for (const StateWord& word : stateTable)
        if (base == word.state) {
            std::string words = word.words;
            const size_t stuck = words.find("{stuck}");
            if (stuck != std::string::npos)
                words.replace(stuck, 7,
                              CAP_STUCK_READER_MS % 1000 == 0
                                  ? std::to_string(CAP_STUCK_READER_MS / 1000) + " s"
                                  : std::to_string(CAP_STUCK_READER_MS) + " ms");
            if (destroying)
                words += "; and slot 0 came meanwhile: the object is freed once that is over";
            return words;
        }
    return "";
}

std::string functionWords(const std::string& function) {
    if (function == CERTIS_GET_HEATING_NAME)
        return "the presence probe";
    if (function == CERTIS_GET_FINGERPRINT_NAME)
        return "an acquisition";
    if (function == CERTIS_ABORT_NAME)
        return "the abort of an acquisition";
    if (function == CERTIS_CLOSE_DLL_NAME)
        return "the library's close";
    if (function == "load")
        return "the reader library's load, which runs its start-up";
    if (function == "unload")
        return "the reader library's unload";
    return "a call of the reader library";
}

std::string lackingWords(const std::string& function) {
    if (function == CERTIS_GET_HEATING_NAME)
        return "no reader is ever seen";
    if (function == CERTIS_GET_FINGERPRINT_NAME)
        return "no image ever comes";
    if (function == CERTIS_ABORT_NAME)
        return "no stop can end an acquisition that waits";
    if (function == CERTIS_CLOSE_DLL_NAME)
        return "the library is never closed";
    return "the plugin never calls it";
}

} // namespace readtrace
