// The trace that CERTIS_TRACE turns on: a scripted run through the plugin's
// module, line by line; lines of several threads; the size limit; outputs
// that cannot be used; no image data in it; the debugger's output. Each case
// runs in a process of its own, so each starts with the trace closed.
#include "trace/Trace.h"
#include "library/CertisApi.h"
#include "osutil/DebugOutput.h"
#include "osutil/Files.h"
#include "osutil/Pipes.h"
#include "osutil/Processes.h"
#include "platform/Identity.h"
#include "plugin/CertisAdapter.h"
#include "standins/host/StandInHost.h"
#include "tests/support/StandInHostModule.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdio.h>
#include <string.h>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const char* const id = "Certis";

// --- Reading a trace -------------------------------------------------------------

struct Line {
    uint64_t time;
    unsigned long thread;
    std::string what; // all after the time and the thread
};

// A trace file of the build's, removed first; CERTIS_TRACE names it.
std::string traceFile(const std::string& name) {
    const std::string path = artefactPath("trace-" + name + ".log");
    osutil::removeFile(path.c_str());
    return path;
}

void traceTo(const std::string& value) {
    ASSERT_TRUE(osutil::setEnvironment(CAP_TRACE_VARIABLE, value.c_str()));
}

std::string readFile(const std::string& path, long from = 0) {
    std::string text;
    FILE* file = osutil::openFile(path.c_str(), "rb");
    if (file == nullptr)
        return text;
    fseek(file, from, SEEK_SET);
    char buffer[65536];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, count);
    fclose(file);
    return text;
}

long fileSize(const std::string& path) {
    FILE* file = osutil::openFile(path.c_str(), "rb");
    if (file == nullptr)
        return -1;
    fseek(file, 0, SEEK_END);
    const long size = ftell(file);
    fclose(file);
    return size;
}

bool isKind(const std::string& word) {
    static const std::set<std::string> kinds = {"trace",  "registration", "slot",  "callback",
                                                "reader", "state",        "thread"};
    return kinds.count(word) != 0;
}

// A decimal number at `at`, moving past it; false when there is none.
bool number(const std::string& text, size_t& at, uint64_t& value) {
    const size_t start = at;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
        value = value * 10 + static_cast<uint64_t>(text[at++] - '0');
    return at > start;
}

// One line: a time, a thread, one of the kinds and printable text.
bool parseLine(const std::string& text, Line& line) {
    size_t at = 0;
    uint64_t thread = 0;
    if (!number(text, at, line.time) || at >= text.size() || text[at++] != ' ' ||
        !number(text, at, thread) || at >= text.size() || text[at++] != ' ')
        return false;
    line.thread = static_cast<unsigned long>(thread);
    line.what = text.substr(at);
    const size_t space = line.what.find(' ');
    if (space == std::string::npos || space + 1 >= line.what.size() ||
        !isKind(line.what.substr(0, space)))
        return false;
    return std::all_of(line.what.begin(), line.what.end(),
                       [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// Every line of `text`, each checked to be whole, ended by its newline.
std::vector<Line> parse(const std::string& text) {
    std::vector<Line> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "a line without its newline: " << text.substr(start);
            break;
        }
        Line line;
        if (parseLine(text.substr(start, end - start), line))
            lines.push_back(line);
        else
            ADD_FAILURE() << "not a whole line: \"" << text.substr(start, end - start) << "\"";
        start = end + 1;
    }
    return lines;
}

// The lines of one thread, in their order, as text.
std::string linesOf(const std::vector<Line>& lines, unsigned long thread) {
    std::string text;
    for (const Line& line : lines)
        if (line.thread == thread)
            text += line.what + "\n";
    return text;
}

unsigned long threadOf(const std::vector<Line>& lines, const std::string& what) {
    for (const Line& line : lines)
        if (line.what == what)
            return line.thread;
    return 0;
}

size_t countOf(const std::vector<Line>& lines, const std::string& what) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const Line& line) { return line.what == what; }));
}

// An address as the trace writes it.
template <typename T> std::string address(T pointer) {
    char text[32];
    snprintf(text, sizeof text, "0x%llx",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
    return text;
}

// --- The expected script ---------------------------------------------------------
// Its lines as they are, where "{}" stands for one word (a number, a code,
// an address). Lines join into a script; repeated() lets a group of them
// come again, '+' once or more, '*' any number of times.

std::string line(const std::string& pattern) {
    return pattern + "\n";
}

const char groupStart = '\x01', groupEnd = '\x02';

std::string repeated(const std::string& lines, char times) {
    return std::string(1, groupStart) + times + lines + groupEnd;
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

bool lineMatches(const std::string& pattern, const std::string& line) {
    size_t p = 0, l = 0;
    while (p < pattern.size()) {
        if (pattern.compare(p, 2, "{}") == 0) {
            const size_t word = l;
            while (l < line.size() && line[l] != ' ')
                ++l;
            if (l == word)
                return false;
            p += 2;
        } else if (l < line.size() && pattern[p] == line[l]) {
            ++p;
            ++l;
        } else {
            return false;
        }
    }
    return l == line.size();
}

struct Step {
    std::vector<std::string> lines;
    char times; // '1', '+' or '*'
};

std::vector<Step> steps(const std::string& script) {
    std::vector<Step> parsed;
    size_t at = 0;
    while (at < script.size()) {
        if (script[at] == groupStart) {
            const size_t end = script.find(groupEnd, at);
            parsed.push_back({split(script.substr(at + 2, end - at - 2)), script[at + 1]});
            at = end + 1;
        } else {
            const size_t end = script.find('\n', at);
            parsed.push_back({{script.substr(at, end - at)}, '1'});
            at = end + 1;
        }
    }
    return parsed;
}

// Whether lines[at...] follow steps[step...], trying the fewest repetitions
// first.
bool follows(const std::vector<Step>& script, size_t step, const std::vector<std::string>& lines,
             size_t at) {
    if (step == script.size())
        return at == lines.size();
    const Step& s = script[step];
    auto group = [&](size_t from) {
        if (from + s.lines.size() > lines.size())
            return false;
        for (size_t i = 0; i < s.lines.size(); ++i)
            if (!lineMatches(s.lines[i], lines[from + i]))
                return false;
        return true;
    };
    if (s.times == '1')
        return group(at) && follows(script, step + 1, lines, at + s.lines.size());
    if (s.times == '*' && follows(script, step + 1, lines, at))
        return true;
    for (size_t from = at; group(from);) {
        from += s.lines.size();
        if (follows(script, step + 1, lines, from))
            return true;
    }
    return false;
}

std::string quotedPath(const std::string& path) {
    return "\"" + path + "\"";
}

void expectScript(const std::string& actual, const std::string& script, const char* thread) {
    EXPECT_TRUE(follows(steps(script), 0, split(actual), 0))
        << "the lines of the " << thread << " are not as expected:\n"
        << actual;
}

// Each thread's times only grow.
void expectTimesInOrder(const std::vector<Line>& lines) {
    std::map<unsigned long, uint64_t> last;
    for (const Line& line : lines) {
        EXPECT_GE(line.time, last[line.thread]) << line.what;
        last[line.thread] = line.time;
    }
}

#if defined(_WIN32)
const char* const readerVersion = " version 0.9.0.0";
#else
const char* const readerVersion = " no version";
#endif

// The search's lines for a reader already loaded: on Windows the first place
// it looks; elsewhere the dynamic loader searches, untold.
std::string searchLines(const std::string& readerPath) {
#if defined(_WIN32)
    return line("reader search already loaded " + quotedPath(readerPath) + ": found");
#else
    (void)readerPath;
    return "";
#endif
}

// The line that counts the repeats of a call, if there is one.
std::string repeats(const std::string& function, const char* code) {
    return repeated(
        line("reader " + function + " returns " + code + " ... repeated {} times in {} ms"), '*');
}

std::string probe(const char* code) {
    return line("reader Certis_GetHeating begins") +
           line(std::string("reader Certis_GetHeating returns ") + code + " in {} us");
}

// The trace of a whole run through the plugin's module, as a host makes it:
// plug, start, two images, stop, unplug, finalize, slot 0 and the unload.
// The host's thread and the capture thread each write their lines in the
// order of their events; the loop's idle probes may come once more or less
// (none between the plug event and the first acquisition when the capture
// starts before the loop looks).
TEST(Trace, ScriptedRunWritesEachEventInOrder) {
    const std::string path = traceFile("scripted-run");
    traceTo(path);
    Simulator simulator;
    ASSERT_TRUE(simulator.loaded());
    std::string readerPath;
    ASSERT_TRUE(osutil::modulePath(simulator.handle(), readerPath));
    HostModule host;
    std::string hostPath, programPath;
    ASSERT_TRUE(osutil::modulePath(host.module.handle(), hostPath));
    ASSERT_TRUE(osutil::executablePath(programPath));
    Recorder recorder;
    CapturePlugin* plugin = nullptr;
    {
        LoadedModule module(artefactPath(pluginFile));
        plugin = host.registered();
        ASSERT_NE(plugin, nullptr);
        ASSERT_EQ(plugin->initialize(&Recorder::plug), CAP_OK);
        ASSERT_TRUE(recorder.waitForCount(Event::Plug, CAP_EVENT_PLUG, 1));
        ASSERT_EQ(plugin->startCapture(id, &Recorder::status, &Recorder::image, 0), CAP_OK);
        for (size_t image = 1; image <= 2; ++image) {
            ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
            simulator.placeFinger();
            ASSERT_TRUE(recorder.waitForCount(Event::Status, CAP_EVENT_FINGER_UP, image));
        }
        ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
        ASSERT_EQ(plugin->stopCapture(id), CAP_OK);
        simulator.setPlugged(0);
        ASSERT_TRUE(recorder.waitForCount(Event::Plug, CAP_EVENT_UNPLUG, 1));
        ASSERT_EQ(plugin->finalize(), CAP_OK);
        ASSERT_EQ(plugin->destroy(1), plugin);
    } // the module unloads: the trace's last line
    const std::vector<Event> events = recorder.events();
    ASSERT_EQ(events.size(), 8u);
    const std::string buffer = address(events[2].image);

    const std::vector<Line> lines = parse(readFile(path));
    ASSERT_FALSE(lines.empty());
    const unsigned long hostThread = lines.front().thread;
    const unsigned long captureThread = threadOf(lines, "thread capture begins");
    ASSERT_NE(captureThread, 0u);
    EXPECT_NE(captureThread, hostThread);
    for (const Line& line : lines)
        EXPECT_TRUE(line.thread == hostThread || line.thread == captureThread) << line.what;
    expectTimesInOrder(lines);
    EXPECT_EQ(lines.front().time, 0u);

    const std::string abort =
        line("reader Certis_Abort begins") + line("reader Certis_Abort returns {} in {} us");
    const std::string hostScript =
        line("trace begins CertisPlugin {} build {} {} {} process {} at {} to " +
             quotedPath(path)) +
        line("trace program " + quotedPath(programPath)) +
        line("trace plugin " + quotedPath(artefactPath(pluginFile))) +
        line("registration host lumarq.dll " + quotedPath(hostPath) +
             " entry " CAP_HOST_ENTRY_NAME " registered") +
        line("slot initialize begins plug " + address(&Recorder::plug)) +
        line("state Idle -> Starting") + line("reader load begins \"CertisExports.dll\"") +
        searchLines(readerPath) +
        line("reader load returns ok " + quotedPath(readerPath) + readerVersion +
             " exports all four functions in {} us") +
        line("state Starting -> Running") + line("slot initialize returns 0 in {} us") +
        line("slot startCapture begins id \"Certis\" status " + address(&Recorder::status) +
             " image " + address(&Recorder::image) + " reserved 0x0") +
        line("slot startCapture returns 0 in {} us") +
        line("slot stopCapture begins id \"Certis\"") + abort + repeats("Certis_Abort", "{}") +
        repeated(abort, '*') + line("slot stopCapture returns 0 in {} us") +
        line("slot finalize begins") + line("state Running -> Stopping") +
        line("reader Certis_CloseDll begins") + line("reader Certis_CloseDll returns in {} us") +
        line("reader unload begins") + line("reader unload returns in {} us") +
        line("state Stopping -> Idle") + line("slot finalize returns 0 in {} us") +
        line("slot destroy begins flags 0x1") + line("state Idle -> Destroyed") +
        line("slot destroy returns " + address(plugin) + " in {} us") +
        line("trace ends: the plugin is unloaded");
    expectScript(linesOf(lines, hostThread), hostScript, "host's thread");

    const std::string acquisition =
        line("reader Certis_GetFingerprint begins buffer " + buffer + " size 128400") +
        line("reader Certis_GetFingerprint returns {} in {} us");
    const std::string bracket =
        line("callback status begins event 11") + line("callback status returns in {} us") +
        line("callback image begins 300 x 428 resolution 500 x 500 buffer " + buffer) +
        line("callback image returns in {} us") + line("callback status begins event 10") +
        line("callback status returns in {} us");
    const std::string captureScript =
        line("thread capture begins") + probe("0xF000") + line("callback plug begins event 21") +
        line("callback plug returns in {} us") + repeated(probe("0xF000"), '*') +
        repeats("Certis_GetHeating", "0xF000") + acquisition + bracket + probe("0xF000") +
        acquisition + bracket + probe("0xF000") + acquisition + repeated(probe("0xF000"), '*') +
        repeats("Certis_GetHeating", "0xF000") + probe("0xF101") +
        line("callback plug begins event 20") + line("callback plug returns in {} us") +
        repeated(probe("0xF101"), '*') + repeats("Certis_GetHeating", "0xF101") +
        line("thread capture ends");
    expectScript(linesOf(lines, captureThread), captureScript, "capture thread");
    // The acquisitions' codes: two images, then the one the stop aborted.
    std::vector<std::string> results;
    for (const Line& line : lines)
        if (line.what.rfind("reader Certis_GetFingerprint returns ", 0) == 0)
            results.push_back(line.what.substr(37, 6));
    EXPECT_EQ(results, (std::vector<std::string>{"0xF000", "0xF000", "0xF102"}));
}

// The first lines answer a field fault's first questions: when (the date
// and time in UTC), which build and which process, which program, which
// file of the plugin, and where the lines go.
TEST(Trace, TheFirstLinesTellWhenWhichBuildAndWhere) {
    const std::string path = traceFile("first-lines");
    traceTo(path);
    Simulator simulator;
    ASSERT_TRUE(simulator.loaded());
    HostModule host;
    const time_t before = time(nullptr) - 1; // the system's clocks may differ by a tick
    {
        LoadedModule module(artefactPath(pluginFile));
        PluginHolder plugin(host.registered());
        ASSERT_NE(plugin.plugin, nullptr);
        ASSERT_EQ(plugin->initialize(nullptr), CAP_OK);
        ASSERT_EQ(plugin->finalize(), CAP_OK);
    }
    const time_t after = time(nullptr) + 1;
    const std::vector<Line> lines = parse(readFile(path));
    ASSERT_GE(lines.size(), 4u);
    std::string program;
    ASSERT_TRUE(osutil::executablePath(program));
    char process[32];
    snprintf(process, sizeof process, "%lu", platform::processNumber());
    EXPECT_TRUE(lineMatches("trace begins CertisPlugin 1.0.0.0 build development {} {} process " +
                                std::string(process) + " at {} to " + quotedPath(path),
                            lines[0].what))
        << lines[0].what;
    // The time: ISO 8601 in UTC, to the millisecond, and now.
    const size_t at = lines[0].what.find(" at ") + 4;
    const std::string stamp = lines[0].what.substr(at, lines[0].what.find(' ', at) - at);
    ASSERT_EQ(stamp.size(), 24u) << stamp;
    EXPECT_EQ(stamp[4], '-');
    EXPECT_EQ(stamp[10], 'T');
    EXPECT_EQ(stamp[19], '.');
    EXPECT_EQ(stamp[23], 'Z');
    char earliest[32], latest[32];
    strftime(earliest, sizeof earliest, "%Y-%m-%dT%H:%M:%S", gmtime(&before));
    strftime(latest, sizeof latest, "%Y-%m-%dT%H:%M:%S", gmtime(&after));
    EXPECT_GE(stamp.substr(0, 19), std::string(earliest));
    EXPECT_LE(stamp.substr(0, 19), std::string(latest));
    EXPECT_EQ(lines[1].what, "trace program " + quotedPath(program));
    EXPECT_EQ(lines[2].what, "trace plugin " + quotedPath(artefactPath(pluginFile)));
    EXPECT_EQ(lines[3].what.rfind("registration host lumarq.dll ", 0), 0u) << lines[3].what;
}

// A host whose entry point initializes the plugin while it registers, with
// the loader's lock held: no file is opened then, and the capture thread
// opens the trace in its first pass after the load.
TEST(Trace, AnInitializeWhileRegisteringIsTracedFromTheCaptureThread) {
    const std::string path = traceFile("initialize-while-registering");
    traceTo(path);
    Simulator simulator;
    ASSERT_TRUE(simulator.loaded());
    HostModule host;
    host.setRegistrationCalls(STANDIN_CALLS_INITIALIZE);
    {
        LoadedModule module(artefactPath(pluginFile));
        // The trace opened by a pass of the loop that began after the load
        // (on Linux the loop may have made one while the entry point ran,
        // and its probe may come after the load).
        ASSERT_TRUE(waitUntil([&] {
            return host.plugEvents() >= 1 &&
                   readFile(path).find(" registration host ") != std::string::npos;
        }));
        PluginHolder registered(host.registered());
        ASSERT_NE(registered.plugin, nullptr);
        EXPECT_EQ(registered->finalize(), CAP_OK);
    }
    host.setRegistrationCalls(STANDIN_CALLS_NONE);
    const std::vector<Line> lines = parse(readFile(path));
    ASSERT_GE(lines.size(), 4u);
    const unsigned long captureThread = threadOf(lines, "reader Certis_GetHeating begins");
    const unsigned long hostThread = platform::systemThreadNumber();
    EXPECT_NE(captureThread, hostThread);
    EXPECT_EQ(lines[0].thread, captureThread);
    EXPECT_EQ(lines[0].what.rfind("trace begins CertisPlugin ", 0), 0u) << lines[0].what;
    EXPECT_EQ(lines[3].what.rfind("registration host lumarq.dll ", 0), 0u) << lines[3].what;
    // The registration's own initialize was not traced; the finalize was.
    for (const Line& line : lines)
        EXPECT_EQ(line.what.rfind("slot initialize ", 0), std::string::npos) << line.what;
    EXPECT_EQ(threadOf(lines, "slot finalize begins"), hostThread);
}

// --- Through the adapter ---------------------------------------------------------

std::atomic<long> images{0};
void CAP_CALLBACK countImage(const char*, int, int, const unsigned char*, int, int) {
    ++images;
}
void CAP_CALLBACK ignoreStatus(const char*, int) {}

// Host threads calling slots while the capture thread delivers images: every
// line whole and each call's lines there once.
TEST(Trace, LinesOfSeveralThreadsAreWholeAndNoneIsLost) {
    const std::string path = traceFile("several-threads");
    traceTo(path);
    Simulator simulator;
    ASSERT_TRUE(simulator.loaded());
    simulator.placeFingerEvery(1);
    PluginHolder plugin(new CertisAdapter);
    ASSERT_EQ(plugin->initialize(nullptr), CAP_OK);
    ASSERT_EQ(plugin->startCapture(id, &ignoreStatus, &countImage, 0), CAP_OK);
    const uint32_t threads = 4, calls = 1000;
    std::vector<std::thread> callers;
    std::atomic<uint32_t> wrong{0}, ready{0};
    for (uint32_t t = 0; t < threads; ++t)
        callers.emplace_back([&, t] {
            // All at once, so that their lines meet.
            ++ready;
            while (ready.load() < threads)
                std::this_thread::yield();
            for (uint32_t call = 0; call < calls; ++call)
                if (plugin->reserved9(t, call) != CAP_ERROR_NOT_SUPPORTED)
                    ++wrong;
        });
    for (std::thread& caller : callers)
        caller.join();
    ASSERT_TRUE(waitUntil([] { return images.load() >= 20; }));
    ASSERT_EQ(plugin->finalize(), CAP_OK);
    EXPECT_EQ(wrong.load(), 0u);

    const std::string text = readFile(path);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    const std::vector<Line> lines = parse(text);
    expectTimesInOrder(lines);
    std::map<std::string, int> seen;
    for (const Line& line : lines)
        ++seen[line.what];
    char begins[64];
    for (uint32_t t = 0; t < threads; ++t)
        for (uint32_t call = 0; call < calls; ++call) {
            snprintf(begins, sizeof begins, "slot reserved9 begins 0x%x 0x%x", t, call);
            EXPECT_EQ(seen[begins], 1) << begins;
        }
    size_t answers = 0;
    for (const Line& line : lines)
        answers += line.what.rfind("slot reserved9 returns -6 in ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(answers, threads * calls);
    // The capture thread's lines, in between, are there too.
    size_t imageLines = 0;
    for (const Line& line : lines)
        imageLines += line.what.rfind("callback image begins ", 0) == 0 ? 1 : 0;
    EXPECT_GE(imageLines, 20u);
}

// The number of calls of `function` that the lines account for: each
// begins line one, each line of repeats its count.
uint32_t callsTold(const std::vector<Line>& lines, const std::string& function) {
    uint32_t calls = 0;
    const std::string begins = "reader " + function + " begins";
    const std::string returns = "reader " + function + " returns ";
    for (const Line& line : lines) {
        if (line.what.rfind(begins, 0) == 0)
            ++calls;
        const size_t repeated = line.what.find(" ... repeated ");
        if (line.what.rfind(returns, 0) == 0 && repeated != std::string::npos)
            calls += static_cast<uint32_t>(strtoul(line.what.c_str() + repeated + 14, nullptr, 10));
    }
    return calls;
}

// The most lines `what` that one slot call wrote on its thread, between its
// begins and its returns lines.
size_t mostInOneSlot(const std::vector<Line>& lines, const std::string& what) {
    size_t most = 0;
    for (size_t begins = 0; begins < lines.size(); ++begins) {
        const std::string& opening = lines[begins].what;
        if (opening.rfind("slot ", 0) != 0 || opening.find(" begins") == std::string::npos)
            continue;
        const std::string returns = opening.substr(0, opening.find(" begins")) + " returns ";
        size_t count = 0;
        for (size_t i = begins + 1; i < lines.size(); ++i) {
            if (lines[i].thread != lines[begins].thread)
                continue;
            if (lines[i].what.rfind(returns, 0) == 0)
                break;
            count += lines[i].what == what ? 1 : 0;
        }
        most = std::max(most, count);
    }
    return most;
}

size_t linesStarting(const std::vector<Line>& lines, const std::string& start) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const Line& line) {
        return line.what.rfind(start, 0) == 0;
    }));
}

// A call that comes again and again with the same answer (an acquisition
// that fails at once, the probe before it, an abort the reader ignores) is
// written once, and its repeats are counted: every call is accounted for,
// in a few lines.
TEST(Trace, RepeatsOfAReaderCallAreWrittenOnceAndCounted) {
    const std::string path = traceFile("repeats");
    traceTo(path);
    Simulator simulator;
    ASSERT_TRUE(simulator.loaded());
    const uint32_t failing = 8;
    simulator.failNext(CERTIS_SIM_GET_FINGERPRINT, failing, 0);
    PluginHolder plugin(new CertisAdapter);
    Recorder recorder;
    ASSERT_EQ(plugin->initialize(&Recorder::plug), CAP_OK);
    ASSERT_TRUE(recorder.waitForCount(Event::Plug, CAP_EVENT_PLUG, 1));
    ASSERT_EQ(plugin->startCapture(id, nullptr, nullptr, 0), CAP_OK);
    // Every failed one, then one that waits for a finger.
    ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
    ASSERT_EQ(simulator.callCount(CERTIS_SIM_GET_FINGERPRINT), failing + 1);
    // Aborts that the reader loses: the stop retries them.
    simulator.failNext(CERTIS_SIM_ABORT, 4, 0);
    ASSERT_EQ(plugin->stopCapture(id), CAP_OK);
    ASSERT_EQ(plugin->finalize(), CAP_OK);

    const std::vector<Line> lines = parse(readFile(path));
    expectTimesInOrder(lines);
    for (const char* function : {"Certis_GetFingerprint", "Certis_GetHeating", "Certis_Abort"}) {
        SCOPED_TRACE(function);
        const int number = std::string(function) == "Certis_GetFingerprint"
                               ? CERTIS_SIM_GET_FINGERPRINT
                           : std::string(function) == "Certis_GetHeating" ? CERTIS_SIM_GET_HEATING
                                                                          : CERTIS_SIM_ABORT;
        EXPECT_EQ(callsTold(lines, function), simulator.callCount(number));
    }
    EXPECT_GE(simulator.callCount(CERTIS_SIM_ABORT), 2u);
    // Within each slot that makes them, the first abort and the one whose
    // answer differs from the lost ones'. (On a busy machine the stop's
    // retries may run out of their budget before the reader takes one: the
    // finalize then makes the rest, after lines of its own.)
    EXPECT_LE(mostInOneSlot(lines, "reader Certis_Abort begins"), 2u);
    // The failures' repeats in a line or two (how many depends on what the
    // host's thread traced meanwhile): far fewer lines than two a call.
    EXPECT_GE(linesStarting(lines, "reader Certis_GetFingerprint returns 0xF104 ... repeated "),
              1u);
    EXPECT_LE(linesStarting(lines, "reader Certis_GetFingerprint "), 8u);
}

// A call held back as a likely repeat shows as under way, a begins line
// without its returns line, as soon as anything else is traced: here a probe
// that does not return, after probes that all answered alike.
TEST(Trace, ACallHeldBackAsARepeatShowsAsUnderWay) {
    ScaledWaits scaled; // the probes' pauses, which it waits for, a twentieth
    const std::string path = traceFile("held-repeat");
    traceTo(path);
    Simulator simulator;
    ASSERT_TRUE(simulator.loaded());
    simulator.setPlugged(0);
    PluginHolder plugin(new CertisAdapter);
    ASSERT_EQ(plugin->initialize(nullptr), CAP_OK);
    ASSERT_TRUE(waitUntil([&] { return simulator.callCount(CERTIS_SIM_GET_HEATING) >= 3; },
                          scaledTimeoutMs(hangGuardMs)));
    simulator.holdNext(CERTIS_SIM_HOLD_PROBE);
    ASSERT_EQ(simulator.waitForHold(CERTIS_SIM_HOLD_PROBE, scaledTimeoutMs(hangGuardMs)), 1);
    EXPECT_STREQ(plugin->shortName(), "Cert");

    std::vector<Line> lines = parse(readFile(path));
    const unsigned long captureThread = threadOf(lines, "thread capture begins");
    ASSERT_NE(captureThread, 0u);
    std::vector<Line> capture;
    for (const Line& line : lines)
        if (line.thread == captureThread)
            capture.push_back(line);
    ASSERT_GE(capture.size(), 3u);
    EXPECT_EQ(capture.back().what, "reader Certis_GetHeating begins");
    EXPECT_EQ(callsTold(lines, "Certis_GetHeating"), simulator.callCount(CERTIS_SIM_GET_HEATING));
    // The probe before it answered, and the ones before that were counted.
    EXPECT_EQ(capture[capture.size() - 2].what.rfind("reader Certis_GetHeating returns 0xF101 ", 0),
              0u)
        << capture[capture.size() - 2].what;

    simulator.releaseHold(CERTIS_SIM_HOLD_PROBE);
    ASSERT_EQ(plugin->finalize(), CAP_OK);
    lines = parse(readFile(path));
    expectTimesInOrder(lines);
    EXPECT_EQ(callsTold(lines, "Certis_GetHeating"), simulator.callCount(CERTIS_SIM_GET_HEATING));
    std::string last;
    for (const Line& line : lines)
        if (line.thread == captureThread && line.what.rfind("reader Certis_GetHeating ", 0) == 0)
            last = line.what;
    EXPECT_EQ(last.rfind("reader Certis_GetHeating returns 0xF101 in ", 0), 0u) << last;
}

// A file near its limit takes lines up to it, then one that says so, and
// nothing more; one already at its limit takes nothing. The plugin answers
// as ever.
// A trace file `room` bytes below its limit; CERTIS_TRACE names it.
void traceNearLimit(const std::string& path, long room) {
    // Sparse where the system allows: only the end is ever read.
    FILE* file = osutil::openFile(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fseek(file, static_cast<long>(CAP_TRACE_LIMIT_BYTES) - room - 1, SEEK_SET);
    fputc('\n', file);
    fclose(file);
    traceTo(path);
}

TEST(Trace, TheFileStopsAtItsLimitWithOneLastLine) {
    const std::string path = traceFile("limit");
    const long room = 4096;
    traceNearLimit(path, room);
    Simulator simulator;
    ASSERT_TRUE(simulator.loaded());
    PluginHolder plugin(new CertisAdapter);
    ASSERT_EQ(plugin->initialize(nullptr), CAP_OK);
    // About 90 bytes a call: past the limit.
    for (uint32_t call = 0; call < 200; ++call)
        ASSERT_EQ(plugin->reserved9(call, call), CAP_ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(trace::on());
    const long full = fileSize(path);
    EXPECT_LE(full, static_cast<long>(CAP_TRACE_LIMIT_BYTES));
    EXPECT_GT(full, static_cast<long>(CAP_TRACE_LIMIT_BYTES) - 200);
    for (uint32_t call = 0; call < 20; ++call)
        ASSERT_EQ(plugin->reserved9(call, call), CAP_ERROR_NOT_SUPPORTED);
    ASSERT_EQ(plugin->finalize(), CAP_OK);
    EXPECT_EQ(fileSize(path), full);

    const std::vector<Line> lines =
        parse(readFile(path, static_cast<long>(CAP_TRACE_LIMIT_BYTES) - room));
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines.front().what.rfind("trace begins CertisPlugin ", 0), 0u);
    EXPECT_EQ(lines.back().what, "trace ends at its size limit of 16777216 bytes");
    EXPECT_EQ(countOf(lines, lines.back().what), 1u);

    // Full already: nothing more, not even its first lines, in a new process
    // or after the unload.
    trace::stop("the test opens it again");
    EXPECT_EQ(fileSize(path), full);
    PluginHolder again(new CertisAdapter);
    ASSERT_EQ(again->initialize(nullptr), CAP_OK);
    EXPECT_FALSE(trace::on());
    EXPECT_EQ(again->reserved9(1, 2), CAP_ERROR_NOT_SUPPORTED);
    ASSERT_EQ(again->finalize(), CAP_OK);
    EXPECT_EQ(fileSize(path), full);
}

// The line that says the limit was reached is the file's last, also when
// another thread's line took its bytes before the crossing and writes them
// after it: here held between the two, while this thread crosses.
std::atomic<unsigned long> heldThread{0};
std::atomic<bool> held{false}, letGo{false};
void holdOneWrite() {
    if (platform::systemThreadNumber() != heldThread.load() || held.load())
        return;
    held = true;
    while (!letGo.load())
        std::this_thread::yield();
}

TEST(Trace, TheLimitLineIsTheLastWhateverTheOtherThreadsWrite) {
    const std::string path = traceFile("limit-threads");
    const long room = 4096;
    traceNearLimit(path, room);
    Simulator simulator;
    ASSERT_TRUE(simulator.loaded());
    PluginHolder plugin(new CertisAdapter);
    ASSERT_EQ(plugin->initialize(nullptr), CAP_OK);
    trace::output::holdWritesForTesting(&holdOneWrite);
    std::thread other([&] {
        heldThread = platform::systemThreadNumber();
        plugin->reserved7(77);
    });
    ASSERT_TRUE(waitUntil([] { return held.load(); }));
    for (uint32_t call = 0; call < 200 && trace::on(); ++call)
        ASSERT_EQ(plugin->reserved9(call, call), CAP_ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(trace::on());
    letGo = true;
    other.join();
    trace::output::holdWritesForTesting(nullptr);
    ASSERT_EQ(plugin->finalize(), CAP_OK);

    const std::vector<Line> lines =
        parse(readFile(path, static_cast<long>(CAP_TRACE_LIMIT_BYTES) - room));
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(countOf(lines, "slot reserved7 begins 0x4d"), 1u) << "the held line was lost";
    EXPECT_EQ(lines.back().what, "trace ends at its size limit of 16777216 bytes");
    EXPECT_EQ(countOf(lines, "trace ends at its size limit of 16777216 bytes"), 1u);
    EXPECT_LE(fileSize(path), static_cast<long>(CAP_TRACE_LIMIT_BYTES));
}

// One writer per file: a second copy of the plugin in the process, whose
// trace names the same file, gets a file of its own, and its first line
// says why; the first one's trace holds nothing of it.
TEST(Trace, TwoCopiesOfThePluginWriteTwoFiles) {
    const std::string path = traceFile("two-copies");
    const std::string second = traceFile("two-copies-2");
    traceTo(path);
    Simulator simulator;
    ASSERT_TRUE(simulator.loaded());
    HostModule host;
    const fs::path copy = fs::u8path(artefactPath("trace-second")) / pluginFile;
    fs::remove_all(copy.parent_path());
    fs::create_directories(copy.parent_path());
    fs::copy_file(fs::u8path(artefactPath(pluginFile)), copy);
    {
        LoadedModule firstModule(artefactPath(pluginFile));
        PluginHolder first(host.registered());
        LoadedModule secondModule(copy.u8string());
        PluginHolder other(host.registered());
        ASSERT_NE(first.plugin, nullptr);
        ASSERT_NE(other.plugin, nullptr);
        ASSERT_NE(first.plugin, other.plugin);
        ASSERT_EQ(first->initialize(nullptr), CAP_OK);
        ASSERT_EQ(other->initialize(nullptr), CAP_OK);
        EXPECT_EQ(first->reserved7(1), CAP_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(other->reserved7(2), CAP_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(other->finalize(), CAP_OK);
        EXPECT_EQ(first->finalize(), CAP_OK);
    }
    const std::vector<Line> firsts = parse(readFile(path));
    const std::vector<Line> seconds = parse(readFile(second));
    ASSERT_GE(firsts.size(), 4u);
    ASSERT_GE(seconds.size(), 4u);
    EXPECT_TRUE(lineMatches("trace begins CertisPlugin {} build {} {} {} process {} at {} to " +
                                quotedPath(path),
                            firsts[0].what))
        << firsts[0].what;
    EXPECT_EQ(firsts[2].what, "trace plugin " + quotedPath(artefactPath(pluginFile)));
    EXPECT_EQ(countOf(firsts, "slot reserved7 begins 0x1"), 1u);
    EXPECT_EQ(countOf(firsts, "slot reserved7 begins 0x2"), 0u);
    EXPECT_TRUE(lineMatches("trace begins CertisPlugin {} build {} {} {} process {} at {} to " +
                                quotedPath(second) + " instead of " + quotedPath(path) +
                                ", which another copy of the plugin or another process is writing",
                            seconds[0].what))
        << seconds[0].what;
    EXPECT_EQ(seconds[2].what, "trace plugin " + quotedPath(copy.u8string()));
    EXPECT_EQ(countOf(seconds, "slot reserved7 begins 0x2"), 1u);
    EXPECT_EQ(countOf(seconds, "slot reserved7 begins 0x1"), 0u);
}

// %p in the variable's value is the process's number, so that every
// process of a host may have a file of its own.
TEST(Trace, PercentPNamesTheProcess) {
    char name[64];
    snprintf(name, sizeof name, "trace-pid-%lu.log", platform::processNumber());
    const std::string path = traceFile(std::string(name).substr(6, strlen(name) - 10));
    traceTo(artefactPath("trace-pid-%p.log"));
    Simulator simulator;
    ASSERT_TRUE(simulator.loaded());
    PluginHolder plugin(new CertisAdapter);
    ASSERT_EQ(plugin->initialize(nullptr), CAP_OK);
    EXPECT_TRUE(trace::on());
    ASSERT_EQ(plugin->finalize(), CAP_OK);
    const std::vector<Line> lines = parse(readFile(path));
    ASSERT_GE(lines.size(), 1u);
    EXPECT_NE(lines[0].what.find(" to " + quotedPath(path)), std::string::npos) << lines[0].what;
}

// Where the variable names nothing that can be written, there is no trace
// and the plugin answers and calls back as without one.
TEST(Trace, AnOutputThatCannotBeUsedLeavesThePluginAsWithoutATrace) {
    std::string folder;
    ASSERT_TRUE(osutil::executableDirectory(folder));
    struct Case {
        const char* name;
        std::string value;
    };
    // A link at the path, to a file the trace must not reach.
    const std::string target = traceFile("link-target");
    const std::string link = traceFile("link");
    { std::ofstream(fs::u8path(target)) << "not the trace's\n"; }
    std::error_code error;
    fs::create_symlink(fs::u8path(target), fs::u8path(link), error);
    const bool linked = !error;
    // A pipe of this test's, which the trace must not connect to: its server
    // could act with this process's rights.
    osutil::PipeServer pipe("certis-trace-test-" + std::to_string(platform::processNumber()));
    std::vector<Case> cases = {
        {"unset (empty)", ""},
        {"a folder that does not exist",
         folder + osutil::pathSeparator + "no-such-folder" + osutil::pathSeparator + "trace.log"},
        {"a folder", folder},
    };
    if (linked)
        cases.push_back({"a link", link});
#if defined(_WIN32)
    cases.push_back({"a device", "NUL"});
    cases.push_back({"a device by its own path", "\\\\.\\NUL"});
    cases.push_back({"a device as a file's name", folder + "\\con.log"});
    cases.push_back({"a network path", "\\\\localhost\\share\\trace.log"});
    cases.push_back({"a network path in its long form", "\\\\?\\UNC\\localhost\\share\\trace.log"});
    ASSERT_TRUE(pipe.listening());
    cases.push_back({"a pipe", pipe.path()});
#else
    cases.push_back({"a device", "/dev/null"});
#endif
    Simulator simulator;
    ASSERT_TRUE(simulator.loaded());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        traceTo(c.value);
        Recorder recorder;
        PluginHolder plugin(new CertisAdapter);
        ASSERT_EQ(plugin->initialize(&Recorder::plug), CAP_OK);
        EXPECT_FALSE(trace::on());
        ASSERT_TRUE(recorder.waitForCount(Event::Plug, CAP_EVENT_PLUG, 1));
        EXPECT_EQ(plugin->startCapture(nullptr, nullptr, nullptr, 0), CAP_ERROR_INVALID_ID);
        ASSERT_EQ(plugin->startCapture(id, &Recorder::status, &Recorder::image, 0), CAP_OK);
        ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
        simulator.placeFinger();
        ASSERT_TRUE(recorder.waitForCount(Event::Status, CAP_EVENT_FINGER_UP, 1));
        EXPECT_EQ(plugin->stopCapture(id), CAP_OK);
        EXPECT_EQ(plugin->stopCapture(id), CAP_ERROR_NOT_CAPTURING);
        EXPECT_EQ(plugin->reserved20(1, 2, 3), CAP_ERROR_NOT_SUPPORTED);
        EXPECT_STREQ(plugin->shortName(), "Cert");
        EXPECT_EQ(plugin->finalize(), CAP_OK);
        EXPECT_EQ(plugin->finalize(), CAP_ERROR_NOT_INITIALIZED);
        EXPECT_EQ(recorder.codes(), (std::vector<int>{CAP_EVENT_PLUG, CAP_EVENT_FINGER_DOWN, 0,
                                                      CAP_EVENT_FINGER_UP}));
    }
    EXPECT_FALSE(osutil::isFile(cases[1].value));
    EXPECT_FALSE(pipe.clientConnected()) << "the trace connected to a pipe";
    if (linked) {
        EXPECT_EQ(readFile(target), "not the trace's\n") << "the trace followed a link";
    }
}

// The trace never holds image data: no run of 16 bytes of an image the host
// was given, and no rendering of its pixels in hex or decimal.
TEST(Trace, NoImageDataReachesTheTrace) {
    const std::string path = traceFile("no-image-data");
    traceTo(path);
    Simulator simulator;
    ASSERT_TRUE(simulator.loaded());
    std::mutex mutex;
    std::vector<std::vector<unsigned char>> delivered;
    Recorder recorder;
    recorder.setOnEvent([&](const Event& event) {
        if (event.kind != Event::Image)
            return;
        std::lock_guard<std::mutex> guard(mutex);
        delivered.emplace_back(event.image, event.image + CERTIS_IMAGE_BYTES);
    });
    PluginHolder plugin(new CertisAdapter);
    ASSERT_EQ(plugin->initialize(&Recorder::plug), CAP_OK);
    ASSERT_EQ(plugin->startCapture(id, &Recorder::status, &Recorder::image, 0), CAP_OK);
    for (size_t image = 1; image <= 3; ++image) {
        simulator.setSeed(static_cast<uint32_t>(image * 7919));
        ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
        simulator.placeFinger();
        ASSERT_TRUE(recorder.waitForCount(Event::Status, CAP_EVENT_FINGER_UP, image));
    }
    ASSERT_EQ(plugin->finalize(), CAP_OK);
    recorder.setOnEvent(nullptr);
    const std::string text = readFile(path);
    ASSERT_NE(text.find("callback image begins 300 x 428"), std::string::npos);

    // Every 16-byte window of the trace, against every one of each image.
    const size_t run = 16;
    std::set<std::string> windows;
    for (size_t i = 0; i + run <= text.size(); ++i)
        windows.insert(text.substr(i, run));
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    ASSERT_EQ(delivered.size(), 3u);
    for (const std::vector<unsigned char>& image : delivered) {
        size_t varied = 0;
        for (size_t i = 0; i + run <= image.size(); ++i) {
            const std::string window(reinterpret_cast<const char*>(&image[i]), run);
            ASSERT_EQ(windows.count(window), 0u) << "16 bytes of the image at " << i;
        }
        // Six pixels in a row, where they differ (on a ridge), as text.
        for (size_t i = 0; i + 6 <= image.size() && varied < 200; i += 97) {
            std::set<unsigned char> values(image.begin() + i, image.begin() + i + 6);
            if (values.size() < 4)
                continue;
            ++varied;
            std::string hexJoined, hexSpaced, decimalSpaced, decimalCommas;
            char part[8];
            for (size_t k = i; k < i + 6; ++k) {
                snprintf(part, sizeof part, "%02x", image[k]);
                hexJoined += part;
                hexSpaced += std::string(k > i ? " " : "") + part;
                snprintf(part, sizeof part, "%u", image[k]);
                decimalSpaced += std::string(k > i ? " " : "") + part;
                decimalCommas += std::string(k > i ? "," : "") + part;
            }
            for (const std::string& rendering :
                 {hexJoined, hexSpaced, decimalSpaced, decimalCommas})
                ASSERT_EQ(lower.find(rendering), std::string::npos) << rendering;
        }
        EXPECT_GT(varied, 50u);
    }
}

// CERTIS_TRACE=debugger: the lines go to the debugger's output (on Linux
// standard error), and no file of that name is made.
TEST(Trace, DebuggerSendsTheLinesToTheDebuggersOutput) {
    std::string current;
    ASSERT_TRUE(osutil::currentDirectory(current));
    const std::string stray = current + osutil::pathSeparator + "debugger";
    const bool strayBefore = osutil::isFile(stray);
    Simulator simulator;
    ASSERT_TRUE(simulator.loaded());
    std::string text;
    {
        osutil::DebugOutputCapture output;
        ASSERT_TRUE(output.started());
        traceTo("Debugger");
        PluginHolder plugin(new CertisAdapter);
        ASSERT_EQ(plugin->initialize(nullptr), CAP_OK);
        EXPECT_TRUE(trace::on());
        EXPECT_EQ(plugin->reserved7(5), CAP_ERROR_NOT_SUPPORTED);
        ASSERT_EQ(plugin->finalize(), CAP_OK);
        text = output.text();
    }
    const std::vector<Line> lines = parse(text);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0].what.rfind("trace begins CertisPlugin ", 0), 0u) << lines[0].what;
    EXPECT_NE(lines[0].what.find(" to the debugger's output"), std::string::npos);
    EXPECT_EQ(lines[3].what, "registration none at load in this module");
    EXPECT_EQ(countOf(lines, "slot reserved7 begins 0x5"), 1u);
    EXPECT_EQ(countOf(lines, "slot finalize begins"), 1u);
    EXPECT_EQ(osutil::isFile(stray), strayBefore);
}

} // namespace
