#include "tools/readtrace/LoadWords.h"

#include "tools/common/TraceLines.h"
#include "trace/TraceWords.h"

#include <stdlib.h>
#include <string.h>

namespace readtrace {

namespace {

namespace words = trace::words;

const char* const checkHint =
    "certis-capture --check --host {program} tells which: it lists every place the plugin's "
    "search looks, in its order, each copy it meets with its machine, and the DLLs the reader "
    "library needs that are missing";

// The plugin's forms, whole, as it writes them from its lists (trace/
// TraceWords.h keeps a form's shared head apart from its ending): one for
// each trace::Registration, each platform::Finding of a place, and each
// kind of failure (without the time at its end, read apart).
std::string registrationForm(size_t outcome) {
    return words::nth(words::registrations, outcome);
}
std::string searchForm(size_t finding) {
    return std::string(words::searchHead) + words::nth(words::searchFindings, finding);
}
std::string failureForm(size_t failure) {
    return std::string(words::loadFailedHead) + words::nth(words::loadFailures, failure);
}
const std::string registrationDone = registrationForm(4), registrationNone = registrationForm(0),
                  registrationNoHost = registrationForm(1),
                  registrationNoEntry = registrationForm(2),
                  registrationNoMemory = registrationForm(3);
const std::string searchNothing = searchForm(0), searchFound = searchForm(1),
                  searchOtherArchitecture = searchForm(2), searchSkipped = searchForm(3),
                  searchNone = searchForm(4), searchNotSearched = searchForm(5),
                  searchLoaderFailed = searchForm(6);
const std::string loadFailedNotFound = failureForm(0), loadFailedArchitecture = failureForm(1),
                  loadFailedNeeds = failureForm(2), loadFailed = failureForm(3),
                  loadFailedNeedsUnnamed = failureForm(4);

const RegistrationWord registrationWords[] = {
    {registrationDone.c_str(), false, "registered with the host library {1} ({2}) through {3}",
     nullptr},
    {registrationNone.c_str(), false,
     "no registration at load in this module: the plugin object was made otherwise (by a test "
     "program, not by a host library)",
     nullptr},
    {registrationNoHost.c_str(), true,
     "no host library (lumarq.dll or lumarqjava.dll) was loaded when the plugin loaded: nothing "
     "registered, so the host library never had the plugin",
     "load the plugin from a process that has its host library loaded; certis-capture --check "
     "--host {program} names the host library the host's process finds"},
    {registrationNoEntry.c_str(), true,
     "the host library {1} ({2}) exports no registration entry: nothing registered",
     "use the host library of the host's own package; certis-capture --check --host {program} "
     "names the one the host's process finds, and the entries it exports"},
    {registrationNoMemory.c_str(), true,
     "the host library {1} ({2}) was not given the plugin: there was no memory for it",
     "the host's process was out of memory as it loaded the plugin: see what else it loads"},
};

const char* const neededDllsHint =
    "install the reader's own software again, which brings the DLLs its library needs; "
    "certis-capture --check --host {program} lists those that are missing";

// One entry per kind of line of a load, in the order they are tried: the
// plugin's words for it, and what it means. A failure's line ends with the
// time it took (words::loadTook); Loaded is read by readLoaded, whose form
// is followed by the version and the exports. The last, a failure's head
// alone, takes the words of any failure not listed, as the system's reason.
const LoadWord loadWords[] = {
    {words::loadBegins, LoadPart::Begins, "", nullptr, 0},
    {searchNothing.c_str(), LoadPart::Place, "{1}: {2}: nothing", nullptr, 0},
    {searchFound.c_str(), LoadPart::Place, "{1}: {2}: found", nullptr, 0},
    {searchOtherArchitecture.c_str(), LoadPart::Place, "{1}: {2}: a file of another architecture",
     nullptr, 0},
    {searchSkipped.c_str(), LoadPart::Place, "{1}: {2}: skipped, a relative folder", nullptr, 0},
    {searchNotSearched.c_str(), LoadPart::Place,
     "{1}: skipped, the folder set by SetDllDirectoryW is relative", nullptr, 0},
    {searchNone.c_str(), LoadPart::Place, "{1}: none in this process", nullptr, 0},
    {searchLoaderFailed.c_str(), LoadPart::Place, "{1}: {2}: nothing loaded, {3}", nullptr, 0},
    {loadFailedNotFound.c_str(), LoadPart::Failed,
     "{1} is in none of the places the plugin's search looks",
     "install the reader's own software, which puts CertisExports.dll where the host's process "
     "finds it, or copy it there (on Windows, beside the host's program); certis-capture "
     "--check --host {program} shows each place from outside the host",
     0},
    {loadFailedArchitecture.c_str(), LoadPart::Failed,
     "{1} is {2}, not {3} as the host's process is, and a process loads only libraries of its "
     "own architecture",
     "put the {3} CertisExports.dll where the plugin's search meets it first, beside the host's "
     "program; certis-capture --check --host {program} names each copy the search meets and its "
     "machine",
     0},
    {loadFailedNeeds.c_str(), LoadPart::Failed,
     "{1} needs {2}, which is in none of the places the loader looks for the DLLs a library "
     "needs",
     "install {2}, which comes with the reader's software: on Windows beside {1} or in the "
     "system folder, on Linux where dlopen finds it (LD_LIBRARY_PATH or the system's library "
     "folders)",
     0},
    {loadFailedNeedsUnnamed.c_str(), LoadPart::Failed,
     "{1} needs a library that is not found (its import table does not tell which)", neededDllsHint,
     0},
    {loadFailed.c_str(), LoadPart::Failed, nullptr, nullptr, 2},
    {words::loadReturned, LoadPart::Loaded, "", nullptr, 0},
    {words::loadFailedHead, LoadPart::Failed, nullptr, nullptr, 1},
};

// What the system's reasons mean, the first that fits: those of a failure
// the plugin tells in the system's words, and of a build that told every
// failure so. Windows gives the error's number, Linux dlopen's own text; a
// trace is read on any system.
const ReasonWord reasonWords[] = {
    {"error 126",
     "CertisExports.dll, or a DLL that it needs, is in none of the places the plugin's search "
     "looks (error 126: the module was not found)",
     checkHint},
    {"error 193",
     "the CertisExports.dll the search found is not a DLL of the host's architecture (error 193): "
     "a 64-bit library for a 32-bit host, or the other way round",
     "put the reader library of the host's architecture where the plugin's search meets it "
     "first, beside the host's program; certis-capture --check --host {program} names each copy "
     "and its machine"},
    {"error 127",
     "a DLL that CertisExports.dll imports lacks a function that it needs (error 127): another "
     "version of that DLL came first",
     checkHint},
    {"error 1114",
     "CertisExports.dll was found, but its own start-up (its DllMain) failed (error 1114)",
     "reinstall the reader's own software; its start-up may need its driver or its device"},
    {"error 14001",
     "CertisExports.dll needs a runtime that is not installed (error 14001: its side-by-side "
     "configuration)",
     "install the runtime that the reader's software names (a Visual C++ redistributable of the "
     "library's architecture), or reinstall the reader's software"},
    {"error 5", "the host's process may not read CertisExports.dll (error 5: access denied)",
     "give the host's account the right to read and run the file and its folder"},
    {"CertisExports.dll: cannot open shared object file",
     "CertisExports.dll is in none of the places dlopen looks ({reason})",
     "install the reader library where the host's process finds it (LD_LIBRARY_PATH or the "
     "system's library folders)"},
    {": cannot open shared object file",
     "{file}, a library that CertisExports.dll needs, is in none of the places dlopen looks "
     "({reason})",
     "install {file} where the host's process finds it (LD_LIBRARY_PATH or the system's library "
     "folders), or reinstall the reader's software"},
    {"wrong ELF class",
     "the CertisExports.dll found is not a library of the host's architecture ({reason})",
     "put the reader library of the host's architecture where dlopen finds it first"},
    {"", "the system's reason: {reason}", checkHint},
};

// Whether `reason` holds `words`, not as the start of a longer number
// ("error 5" is not "error 53").
bool holds(const std::string& reason, const char* words) {
    const size_t length = strlen(words);
    if (length == 0)
        return true;
    for (size_t at = reason.find(words); at != std::string::npos; at = reason.find(words, at + 1)) {
        const size_t after = at + length;
        if (after >= reason.size() || reason[after] < '0' || reason[after] > '9')
            return true;
    }
    return false;
}

const ReasonWord& reasonWord(const std::string& reason) {
    for (const ReasonWord& word : reasonWords)
        if (holds(reason, word.holds))
            return word;
    return reasonWords[sizeof reasonWords / sizeof reasonWords[0] - 1];
}

// The literal start of a form, up to its first directive.
std::string literalOf(const char* form) {
    const char* directive = strchr(form, '%');
    return directive != nullptr ? std::string(form, static_cast<size_t>(directive - form))
                                : std::string(form);
}

// The rest of a loaded line: " version 1.2.3.4" or " no version", then
// " exports all four functions" or " lacks A, B", then " in N us".
void readLoaded(const std::string& what, size_t at, Load& load) {
    std::vector<std::string> values;
    size_t end = at;
    if (matchFormAt(words::loadVersion, what, at, end, &values))
        load.version = values[0] + "." + values[1] + "." + values[2] + "." + values[3];
    else
        matchFormAt(words::loadNoVersion, what, at, end);
    at = end;
    const std::string lacks = literalOf(words::loadLacks), more = literalOf(words::loadLacksMore);
    if (what.compare(at, lacks.size(), lacks) == 0) {
        at += lacks.size();
        const size_t took = what.rfind(literalOf(words::loadTook));
        const std::string list = what.substr(
            at, took != std::string::npos && took >= at ? took - at : std::string::npos);
        for (size_t from = 0; from <= list.size() && load.lacks.size() < 8;) {
            const size_t comma = list.find(more, from);
            load.lacks.push_back(list.substr(from, comma - from));
            if (comma == std::string::npos)
                break;
            from = comma + more.size();
        }
    }
    const size_t took = what.rfind(literalOf(words::loadTook));
    if (took != std::string::npos && matchFormAt(words::loadTook, what, took, end, &values))
        load.tookUs = strtoull(values[0].c_str(), nullptr, 10);
}

} // namespace

std::string filled(const char* words, const std::vector<std::string>& values,
                   const std::string& program) {
    std::string text;
    for (const char* c = words; *c != '\0'; ++c) {
        const char* close = *c == '{' ? strchr(c, '}') : nullptr;
        if (close == nullptr) {
            text += *c;
            continue;
        }
        const std::string name(c + 1, static_cast<size_t>(close - c - 1));
        const size_t index = static_cast<size_t>(atoi(name.c_str()));
        if (name == "program")
            text += program.empty() ? std::string("PROGRAM") : "\"" + program + "\"";
        else if (index >= 1 && index <= values.size())
            text += values[index - 1];
        else
            text += "{" + name + "}";
        c = close;
    }
    return text;
}

const RegistrationWord* registrationWord(const std::string& what,
                                         std::vector<std::string>& values) {
    for (const RegistrationWord& word : registrationWords)
        if (matchForm(word.form, what, &values))
            return &word;
    return nullptr;
}

bool readLoadLine(const std::string& line, uint64_t at, unsigned long thread, Load& load) {
    // A failure's time at its end, apart from its words.
    std::string what = line;
    uint64_t took = 0;
    const std::string tookWords = literalOf(words::loadTook);
    const size_t tail = line.rfind(tookWords);
    size_t end = 0;
    std::vector<std::string> values;
    if (line.rfind(words::loadFailedHead, 0) == 0 && tail != std::string::npos &&
        matchFormAt(words::loadTook, line, tail, end, &values) && end == line.size()) {
        took = strtoull(values[0].c_str(), nullptr, 10);
        what = line.substr(0, tail);
    }
    for (const LoadWord& word : loadWords) {
        const bool head = word.reasonValue == 1 && strchr(word.form, '%') == nullptr;
        if (head ? what.rfind(word.form, 0) != 0
                 : !(word.part == LoadPart::Loaded ? matchFormAt(word.form, what, 0, end, &values)
                                                   : matchForm(word.form, what, &values)))
            continue;
        if (head)
            values = {what.substr(strlen(word.form))};
        switch (word.part) {
        case LoadPart::Begins:
            load = Load();
            load.begun = true;
            load.at = at;
            load.thread = thread;
            load.requested = values.empty() ? std::string() : values[0];
            break;
        case LoadPart::Place:
            if (load.places.size() < 64)
                load.places.push_back(filled(word.text, values));
            break;
        case LoadPart::Loaded:
            load.ended = load.loaded = true;
            load.ending = &word;
            load.path = values.empty() ? std::string() : values[0];
            load.values = values;
            readLoaded(what, end, load);
            break;
        case LoadPart::Failed:
            load.ended = true;
            load.loaded = false;
            load.ending = &word;
            load.values = values;
            load.tookUs = took;
            break;
        }
        return true;
    }
    return false;
}

namespace {

// The reason of a failure told as the system gave it, and what it names.
std::vector<std::string> reasonValues(const Load& load) {
    const size_t at = load.ending != nullptr ? load.ending->reasonValue : 0;
    const std::string reason =
        at >= 1 && at <= load.values.size() ? load.values[at - 1] : std::string();
    const size_t colon = reason.find(": ");
    return {reason, colon != std::string::npos ? reason.substr(0, colon) : reason};
}

std::string fillReason(const char* words, const Load& load, const std::string& program) {
    const std::vector<std::string> reason = reasonValues(load);
    std::string text = filled(words, {}, program);
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"{reason}", reason[0]}, {"{file}", reason[1]}})
        for (size_t at; (at = text.find(name)) != std::string::npos;)
            text.replace(at, name.size(), value);
    return text;
}

} // namespace

std::string failureText(const Load& load) {
    if (load.ending != nullptr && load.ending->text != nullptr)
        return filled(load.ending->text, load.values);
    // The file it came to, where the line names one, and the reason.
    const std::string text = fillReason(reasonWord(reasonValues(load)[0]).text, load, "");
    return load.ending != nullptr && load.ending->reasonValue > 1 ? load.values[0] + ": " + text
                                                                  : text;
}

std::string failureFix(const Load& load, const std::string& program) {
    if (load.ending != nullptr && load.ending->fix != nullptr)
        return filled(load.ending->fix, load.values, program);
    return fillReason(reasonWord(reasonValues(load)[0]).fix, load, program);
}

} // namespace readtrace
