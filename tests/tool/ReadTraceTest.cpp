// certis-capture --read-trace against traces that the suite's own runs
// make, one row each: certis-capture's own captures with --trace (a good
// one, no reader library, a reader whose own DLL is missing), and the test
// builds' adapter in this process with CERTIS_TRACE set (a stuck
// acquisition, a reader that fails every acquisition, startCapture after
// finalize, a callback that blocks, a trace cut at its size limit). Each row gives the verdict, its
// key sentence and the exit code, and the JSON must say the same. Then the words of the states
// against those of docs/tracing.md.
#include "osutil/Files.h"
#include "osutil/Processes.h"
#include "tests/support/TestSupport.h"
#include "tools/common/TraceLines.h"
#include "tools/readtrace/AnswerWords.h"
#include "tools/readtrace/TraceStory.h"
#include "trace/Trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const char* const id = "Certis";

void collect(void* context, const char* data, size_t size) {
    static_cast<std::string*>(context)->append(data, size);
}

struct ToolRun {
    int exitCode = 0;
    std::string output;
};

ToolRun runTool(const fs::path& tool, const std::vector<std::string>& arguments) {
    const std::string program = tool.u8string();
    std::vector<const char*> pointers = {program.c_str()};
    for (const std::string& argument : arguments)
        pointers.push_back(argument.c_str());
    pointers.push_back(nullptr);
    ToolRun run;
    run.exitCode =
        osutil::runProcess(pointers.data(), scaledTimeoutMs(60000), &collect, &run.output);
    // Lines as the text is, whatever the platform ends them with.
    run.output.erase(std::remove(run.output.begin(), run.output.end(), '\r'), run.output.end());
    return run;
}

fs::path binFolder() {
    return fs::u8path(artefactPath(toolFile)).parent_path();
}

// A folder of its own below bin/read-trace-work/, made afresh.
fs::path workFolder(const std::string& name) {
    const fs::path folder = binFolder() / "read-trace-work" / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// A folder of the row's own, beside its trace: rows run at once.
fs::path besideTrace(const std::string& path, const std::string& name) {
    const fs::path folder = fs::u8path(path).parent_path() / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

std::string readFile(const std::string& path) {
    std::ifstream in(fs::u8path(path), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What a row's run leaves running while its trace is read: a reader that
// holds on, a callback that blocks; let go, in order, when it ends.
struct Scene {
    std::unique_ptr<Simulator> simulator;
    std::unique_ptr<PluginHolder> plugin;
    std::function<void()> letGo;
    std::thread other;
    ~Scene() {
        if (letGo)
            letGo();
        if (other.joinable())
            other.join();
        plugin.reset();
        simulator.reset();
    }
    CapturePlugin* operator->() const { return plugin->plugin; }
    // The simulated reader and an adapter of the test build, tracing to `path`.
    void start(const std::string& path) {
        ASSERT_TRUE(osutil::setEnvironment(CAP_TRACE_VARIABLE, path.c_str()));
        simulator = std::make_unique<Simulator>();
        ASSERT_TRUE(simulator->loaded());
        plugin = std::make_unique<PluginHolder>(new CertisAdapter);
    }
};

using Maker = void (*)(const std::string& path, Scene& scene);

// --- certis-capture's own runs -------------------------------------------------

void goodCapture(const std::string& path, Scene&) {
    const fs::path out = besideTrace(path, "images");
    const ToolRun run =
        runTool(binFolder() / toolFile, {"--simulated", "--count", "1", "--timeout", "30",
                                         "--quiet", "--out", out.u8string(), "--trace", path});
    ASSERT_EQ(run.exitCode, 0) << run.output;
}

// certis-capture copied into a folder of its own with the plugin and the
// reader library of bin/check/<reader>/ (none for null), where the plugin's
// search finds it.
void captureWith(const std::string& path, const char* reader) {
    const fs::path folder = besideTrace(path, std::string("capture-") + (reader ? reader : "none"));
    for (const char* file : {toolFile, pluginFile})
        fs::copy_file(binFolder() / file, folder / file);
    if (reader != nullptr)
        fs::copy_file(binFolder() / "check" / reader / "CertisExports.dll",
                      folder / "CertisExports.dll");
#if !defined(_WIN32)
    // dlopen does not look beside the executable.
    osutil::setEnvironment("LD_LIBRARY_PATH", folder.u8string().c_str());
#endif
    const ToolRun run = runTool(folder / toolFile, {"--count", "1", "--timeout", "2", "--out",
                                                    (folder / "out").u8string(), "--trace", path});
    ASSERT_EQ(run.exitCode, 3) << run.output; // the reader library cannot be loaded
}

void missingReader(const std::string& path, Scene&) {
    captureWith(path, nullptr);
}

void readerWithoutItsDll(const std::string& path, Scene&) {
    captureWith(path, "broken-reader");
}

// Appended to: a good capture, then one without its reader library.
void twoRuns(const std::string& path, Scene& scene) {
    goodCapture(path, scene);
    captureWith(path, nullptr);
}

// A good capture's trace, then lines of another program between its own,
// an overlong one, bytes that are no text, and its last line cut short.
void amongForeignLines(const std::string& path, Scene& scene) {
    goodCapture(path, scene);
    const std::string text = readFile(path);
    std::string mixed;
    size_t lines = 0;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        mixed += text.substr(start, end + 1 - start);
        if (++lines % 5 == 0)
            mixed += "[host] 12:00:01 capture requested\n\x1b[31m\xff\xfe\x01 12 x\n";
    }
    mixed += std::string(100000, 'x') + "\n";
    mixed.resize(mixed.size() - 20); // the last line, cut
    std::ofstream(fs::u8path(path), std::ios::binary) << mixed;
}

// --- The adapter in this process -------------------------------------------------

// An acquisition that ignores every abort: stopCapture answers, finalize
// gives up on it and leaves the plugin Stranded, and the trace is read
// while the reader still holds on.
void stuckAcquisition(const std::string& path, Scene& scene) {
    scene.start(path);
    Simulator& simulator = *scene.simulator;
    Recorder recorder;
    ASSERT_EQ(scene->initialize(&Recorder::plug), CAP_OK);
    ASSERT_TRUE(recorder.waitForCount(Event::Plug, CAP_EVENT_PLUG, 1));
    simulator.holdNext(CERTIS_SIM_HOLD_AT_START);
    ASSERT_EQ(scene->startCapture(id, nullptr, nullptr, 0), CAP_OK);
    ASSERT_EQ(simulator.waitForHold(CERTIS_SIM_HOLD_AT_START, scaledTimeoutMs(hangGuardMs)), 1);
    scene.letGo = [&simulator] {
        simulator.placeFinger();
        simulator.releaseHold(CERTIS_SIM_HOLD_AT_START);
        EXPECT_TRUE(waitUntil([&] { return simulator.callCount(CERTIS_SIM_CLOSE_DLL) == 1; }));
    };
    ASSERT_EQ(scene->stopCapture(id), CAP_OK);
    ASSERT_EQ(scene->finalize(), CAP_OK); // once its bound has passed
}

// A reader that fails every acquisition at once (the simulated one's own
// code for it, 0xF104), then waits for a finger; the host's next call tells
// the repeats the plugin counted.
const uint32_t failures = 20;
void failingAcquisitions(const std::string& path, Scene& scene) {
    scene.start(path);
    Simulator& simulator = *scene.simulator;
    Recorder recorder;
    ASSERT_EQ(scene->initialize(&Recorder::plug), CAP_OK);
    ASSERT_TRUE(recorder.waitForCount(Event::Plug, CAP_EVENT_PLUG, 1));
    simulator.failNext(CERTIS_SIM_GET_FINGERPRINT, failures, 0);
    ASSERT_EQ(scene->startCapture(id, &Recorder::status, &Recorder::image, 0), CAP_OK);
    ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
    ASSERT_EQ(simulator.callCount(CERTIS_SIM_GET_FINGERPRINT), failures + 1);
    EXPECT_STREQ(scene->shortName(), "Cert");
}

void startAfterFinalize(const std::string& path, Scene& scene) {
    scene.start(path);
    ASSERT_EQ(scene->initialize(nullptr), CAP_OK);
    ASSERT_EQ(scene->finalize(), CAP_OK);
    ASSERT_EQ(scene->startCapture(id, nullptr, nullptr, 0), CAP_ERROR_NOT_INITIALIZED);
}

std::atomic<bool> inImageCallback{false}, leaveImageCallback{false};
void CAP_CALLBACK blockingImage(const char*, int, int, const unsigned char*, int, int) {
    inImageCallback = true;
    while (!leaveImageCallback.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// An image callback that does not return, held past the tool's limit for a
// long callback, and then the host's finalize, which waits for it.
void blockingCallback(const std::string& path, Scene& scene) {
    scene.start(path);
    ASSERT_EQ(scene->initialize(nullptr), CAP_OK);
    ASSERT_EQ(scene->startCapture(id, nullptr, &blockingImage, 0), CAP_OK);
    ASSERT_EQ(scene.simulator->waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
    scene.letGo = [] { leaveImageCallback = true; };
    scene.simulator->placeFinger();
    ASSERT_TRUE(waitUntil([] { return inImageCallback.load(); }));
    const double entered = nowMs();
    while (nowMs() - entered < 2.0 * readtrace::longCallbackUs / 1000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    CapturePlugin* plugin = scene.plugin->plugin;
    scene.other = std::thread([plugin] { EXPECT_EQ(plugin->finalize(), CAP_OK); });
    ASSERT_TRUE(waitUntil(
        [&] { return readFile(path).find(" slot finalize begins\n") != std::string::npos; }));
}

// A file 4 KiB below the trace's limit (sparse where the system allows), and
// a run that fills it.
void cutAtItsLimit(const std::string& path, Scene& scene) {
    FILE* file = osutil::openFile(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fseek(file, static_cast<long>(CAP_TRACE_LIMIT_BYTES) - 4096 - 1, SEEK_SET);
    fputc('\n', file);
    fclose(file);
    scene.start(path);
    ASSERT_EQ(scene->initialize(nullptr), CAP_OK);
    for (uint32_t call = 0; call < 200 && trace::on(); ++call)
        ASSERT_EQ(scene->reserved9(call, call), CAP_ERROR_NOT_SUPPORTED);
    ASSERT_FALSE(trace::on());
    ASSERT_EQ(scene->finalize(), CAP_OK);
}

// --- The table -------------------------------------------------------------------

struct TraceCase {
    const char* name;
    Maker make;
    const char* verdict; // the verdict's status: ok, open or FAIL
    const char* key;     // the verdict's key sentence
    int exitCode;
    const char* also; // another sentence of the diagnosis, or null
};

void PrintTo(const TraceCase& row, std::ostream* out) {
    *out << row.name;
}

#if defined(_WIN32)
const char* const libraryExtension = ".dll";
// The search, place by place, on Windows.
const char* const searched = "       2. the executable's folder: ";
#else
const char* const libraryExtension = ".so";
const char* const searched = "FAIL initialize: answered -1 at ";
#endif
const char* const noReaderLibrary =
    "the reader library could not be loaded: CertisExports.dll is in none of the places the "
    "plugin's search looks";
const std::string noDependency = std::string("needs CertisCheckDependency") + libraryExtension +
                                 ", which is in none of the places the loader looks for the DLLs a "
                                 "library needs";

const TraceCase traceCases[] = {
    {"good_capture", &goodCapture, "ok", "no fault in the trace: 1 image reached the host", 0,
     "ok   images: 1 image reached the host, at "},
    {"missing_reader", &missingReader, "FAIL", noReaderLibrary, 7, searched},
    {"reader_without_its_dll", &readerWithoutItsDll, "FAIL", noDependency.c_str(), 7, nullptr},
    {"stuck_acquisition", &stuckAcquisition, "FAIL",
     "the reader ignores the abort: Certis_GetFingerprint (an acquisition) has held the plugin's "
     "capture thread (thread ",
     7, "; it is Stranded since "},
    {"failing_acquisitions", &failingAcquisitions, "FAIL",
     "no image reached the host: the reader failed every acquisition: 0xF104, 20 times in ", 7,
     "the plugin's capture thread waits in Certis_GetFingerprint for a finger"},
    {"start_after_finalize", &startAfterFinalize, "FAIL",
     "startCapture was called before initialize (or after finalize)", 7, nullptr},
    {"blocking_callback", &blockingCallback, "FAIL",
     "the host's image callback has held the plugin's capture thread (thread ", 7,
     "it waits for the capture thread, which is in the host's image callback: if that callback "
     "waits for something this thread holds, neither ever returns"},
    {"cut_at_its_limit", &cutAtItsLimit, "open",
     "the trace ends at its size limit of 16777216 bytes, at ", 9,
     "1 line is not the plugin's, and passed over"},
    {"two_runs", &twoRuns, "FAIL", noReaderLibrary, 7,
     "the file holds 2 runs, appended one after another: this reads the last one"},
    {"among_foreign_lines", &amongForeignLines, "ok", "no fault in the trace: 1 image reached", 0,
     "lines are not the plugin's, and passed over"},
};

class ReadTrace : public ::testing::TestWithParam<TraceCase> {};

TEST_P(ReadTrace, TellsTheVerdictItsKeySentenceAndItsExitCode) {
    const TraceCase& row = GetParam();
    const fs::path folder = workFolder(row.name);
    const std::string path = (folder / "trace.log").u8string();
    Scene scene;
    row.make(path, scene);
    ASSERT_FALSE(HasFatalFailure()) << "the run that makes the trace";
    SCOPED_TRACE("the trace:\n" + readFile(path).substr(0, 20000));

    const ToolRun text = runTool(binFolder() / toolFile, {"--read-trace", path});
    SCOPED_TRACE("--read-trace:\n" + text.output);
    // Kept beside the trace, which the run may go on writing once it is let go.
    std::ofstream(folder / "read-trace.txt", std::ios::binary) << text.output;
    EXPECT_EQ(text.exitCode, row.exitCode);
    const size_t last = text.output.rfind("\nverdict: ");
    ASSERT_NE(last, std::string::npos);
    const std::string verdict = text.output.substr(last + 1);
    EXPECT_NE(verdict.find(row.key), std::string::npos);
    EXPECT_EQ(verdict.find(" Fix: ") != std::string::npos, std::string(row.verdict) == "FAIL");
    if (row.also != nullptr) {
        EXPECT_NE(text.output.find(row.also), std::string::npos) << row.also;
    }
    // Each line an item of the report, a detail below one, or the verdict.
    std::istringstream lines(text.output);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.rfind("ok   ", 0) == 0 || line.rfind("note ", 0) == 0 ||
                    line.rfind("open ", 0) == 0 || line.rfind("FAIL ", 0) == 0 ||
                    line.rfind("       ", 0) == 0 || line.rfind("verdict: ", 0) == 0)
            << line;

    // The JSON: the same verdict and exit code.
    const ToolRun json = runTool(binFolder() / toolFile, {"--read-trace", path, "--json"});
    SCOPED_TRACE("--read-trace --json:\n" + json.output);
    EXPECT_EQ(json.exitCode, row.exitCode);
    EXPECT_EQ(json.output.rfind("{\"checks\": [\n", 0), 0u);
    EXPECT_NE(json.output.find("\"exitCode\": " + std::to_string(row.exitCode) + ", \"text\": "),
              std::string::npos);
    EXPECT_NE(json.output.find(std::string("\"status\": \"") + row.verdict + "\", \"text\": "),
              std::string::npos);
    EXPECT_NE(json.output.find(row.key), std::string::npos);

    // --quiet: only what needs doing something, and the verdict.
    const ToolRun quiet = runTool(binFolder() / toolFile, {"--read-trace", path, "--quiet"});
    EXPECT_EQ(quiet.exitCode, row.exitCode);
    EXPECT_EQ(quiet.output.find("ok   "), std::string::npos) << quiet.output;
    EXPECT_NE(quiet.output.find(verdict), std::string::npos) << quiet.output;
}

INSTANTIATE_TEST_SUITE_P(Traces, ReadTrace, ::testing::ValuesIn(traceCases),
                         [](const ::testing::TestParamInfo<TraceCase>& info) {
                             return std::string(info.param.name);
                         });

// A text of a line runs to where the rest of its form matches: a place of
// the search has words, and the words that follow it, in it.
TEST(ReadTraceLines, ATextRunsToWhereTheRestOfItsFormMatches) {
    const std::string searchNothing =
        std::string(trace::words::searchHead) + trace::words::nth(trace::words::searchFindings, 0);
    std::vector<std::string> values;
    ASSERT_TRUE(matchForm(searchNothing.c_str(),
                          "reader search the executable's folder \"C:\\App in\\"
                          "CertisExports.dll\": nothing",
                          &values));
    EXPECT_EQ(values, (std::vector<std::string>{"the executable's folder",
                                                "C:\\App in\\CertisExports.dll"}));
    EXPECT_FALSE(matchForm(searchNothing.c_str(), "reader search the system folder: none"));
}

// A file that is no trace, or none at all.
TEST(ReadTraceFile, ThatIsNoTraceFailsAndOneMissingIsASetupFailure) {
    const fs::path folder = workFolder("no-trace");
    std::ofstream(folder / "empty.log").close();
    const ToolRun empty =
        runTool(binFolder() / toolFile, {"--read-trace", (folder / "empty.log").u8string()});
    EXPECT_EQ(empty.exitCode, 7) << empty.output;
    EXPECT_NE(empty.output.find("is empty: the plugin never wrote to it"), std::string::npos)
        << empty.output;
    const ToolRun missing =
        runTool(binFolder() / toolFile, {"--read-trace", (folder / "missing.log").u8string()});
    EXPECT_EQ(missing.exitCode, 6) << missing.output;
    EXPECT_NE(missing.output.find("cannot read the trace "), std::string::npos) << missing.output;
    const ToolRun mixed = runTool(
        binFolder() / toolFile, {"--read-trace", (folder / "empty.log").u8string(), "--simulated"});
    EXPECT_EQ(mixed.exitCode, 2) << mixed.output;
}

// The states in the words of docs/tracing.md's table, "The states".
TEST(ReadTraceWords, TheStatesAreTheReadmes) {
    std::ifstream readme(CERTIS_README);
    ASSERT_TRUE(readme.is_open());
    size_t rows = 0;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("| `", 0) != 0 || line.find("` | ") == std::string::npos)
            continue;
        const std::string state = line.substr(3, line.find('`', 3) - 3);
        if (state.find(' ') != std::string::npos || state.find("ToDestroy") != std::string::npos)
            continue;
        std::string words = line.substr(line.find("` | ") + 4);
        words = words.substr(0, words.rfind(" |"));
        words.erase(std::remove(words.begin(), words.end(), '`'), words.end());
        if (readtrace::stateWords(state).empty())
            continue; // another table's row
        EXPECT_EQ(readtrace::stateWords(state), words) << state;
        ++rows;
    }
    EXPECT_EQ(rows, 7u) << "docs/tracing.md's states, Idle to Destroyed";
}

} // namespace
