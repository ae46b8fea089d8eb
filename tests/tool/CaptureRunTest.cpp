// certis-capture's capture runs that end badly, and runs after an earlier
// one. A run with a reader library of its own gets a folder below
// bin/run-work/ with a copy of the tool and the plugin and that reader
// beside them, where the plugin's search finds it; the others run the tool
// in bin/ against the simulated reader.
#include "osutil/Files.h"
#include "osutil/Processes.h"
#include "platform/Output.h"
#include "tests/support/TestSupport.h"
#include "tools/common/TraceReading.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// The tool's exit codes, as its help lists them.
const int noReaderCode = 4, noImageCode = 5, setupCode = 6, crashedCode = 8;

void collect(void* context, const char* data, size_t size) {
    static_cast<std::string*>(context)->append(data, size);
}

struct ToolRun {
    int exitCode = 0;
    std::string output;
    double seconds = 0;
};

ToolRun runTool(const fs::path& tool, const std::vector<std::string>& arguments,
                unsigned timeoutMs = 60000) {
    const std::string program = tool.u8string();
    std::vector<const char*> pointers = {program.c_str()};
    for (const std::string& argument : arguments)
        pointers.push_back(argument.c_str());
    pointers.push_back(nullptr);
    ToolRun run;
    const double start = nowMs();
    run.exitCode =
        osutil::runProcess(pointers.data(), scaledTimeoutMs(timeoutMs), &collect, &run.output);
    run.seconds = (nowMs() - start) / 1000;
    return run;
}

fs::path binFolder() {
    return fs::u8path(artefactPath(toolFile)).parent_path();
}

// A folder of its own with the tool, the plugin and the reader library of
// bin/check/<reader>/ beside them (none for null); the current folder is made
// that folder.
fs::path withReader(const char* name, const char* reader) {
    const fs::path bin = binFolder();
    const fs::path folder = bin / "run-work" / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const char* file : {toolFile, pluginFile})
        fs::copy_file(bin / file, folder / file);
    if (reader != nullptr)
        fs::copy_file(bin / "check" / reader / "CertisExports.dll", folder / "CertisExports.dll");
    fs::current_path(folder);
#if !defined(_WIN32)
    // dlopen does not look beside the executable.
    osutil::setEnvironment("LD_LIBRARY_PATH", folder.u8string().c_str());
#endif
    return folder;
}

// A run whose reader call never returns ends with its timeout's exit code
// within a second of the limit (and the time a process takes to start),
// saying that it ends without unloading: it hung for good before. With
// --trace it names the call from the plugin's trace; without, how to see it.
struct StuckCase {
    const char* name;
    const char* reader;
    bool traced;
    int exitCode;
    const char* said;
    const char* named;
};

void PrintTo(const StuckCase& stuck, std::ostream* out) {
    *out << stuck.name;
}

class StuckReader : public ::testing::TestWithParam<StuckCase> {};

TEST_P(StuckReader, EndsWithinASecondOfTheLimit) {
    const StuckCase& stuck = GetParam();
    const fs::path folder = withReader(stuck.name, stuck.reader);
    const double limit = 2;
    std::vector<std::string> arguments = {"--count", "1", "--timeout", "2", "--out", "out"};
    if (stuck.traced) {
        // An earlier run's lines, whose call did return, come first.
        std::ofstream(folder / "trace.log")
            << "0 7 trace begins CertisPlugin\n5 7 reader Certis_Abort begins\n";
        arguments.insert(arguments.end(), {"--trace", "trace.log"});
    }
    const ToolRun run = runTool(folder / toolFile, arguments);
    SCOPED_TRACE("output:\n" + run.output);
    EXPECT_EQ(run.exitCode, stuck.exitCode);
    EXPECT_NE(run.output.find(stuck.said), std::string::npos);
    EXPECT_NE(run.output.find(stuck.named), std::string::npos);
    EXPECT_EQ(run.output.find("Certis_Abort on"), std::string::npos);
    EXPECT_NE(run.output.find("ends without unloading the plugin and the reader library"),
              std::string::npos);
    // Clauses joined as sentences: none after a question mark.
    EXPECT_EQ(run.output.find("?;"), std::string::npos);
    // The limit, the second the shutdown may take, and a generous allowance
    // for starting the process (and Wine) on a busy machine.
    EXPECT_LT(run.seconds, limit + 1 + 10);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StuckReader,
    ::testing::Values(
        StuckCase{"no_reader_while_the_probe_hangs", "hanging-reader", false, noReaderCode,
                  "no reader within 2 s; is it plugged in?",
                  "certis-capture --trace FILE names the reader call under way"},
        StuckCase{"no_image_while_the_acquisition_hangs", "fingerprint-hanging-reader", false,
                  noImageCode, "no image within 2 s",
                  "certis-capture --trace FILE names the reader call under way"},
        StuckCase{"traced_probe_hangs", "hanging-reader", true, noReaderCode,
                  "no reader within 2 s; is it plugged in? The trace (trace.log) shows a "
                  "reader call still under way: Certis_GetHeating on the plugin's capture thread",
                  "has not returned from a call 1.0 s after the run ended; the trace (trace.log) "
                  "shows a reader call still under way: Certis_GetHeating on the plugin's "
                  "capture thread"},
        StuckCase{"traced_acquisition_hangs", "fingerprint-hanging-reader", true, noImageCode,
                  "no image within 2 s; the trace (trace.log) shows a reader call still under "
                  "way: Certis_GetFingerprint on the plugin's capture thread",
                  "has not returned from a call 1.0 s after the run ended; the trace (trace.log) "
                  "shows a reader call still under way: Certis_GetFingerprint on the plugin's "
                  "capture thread"}),
    [](const ::testing::TestParamInfo<StuckCase>& info) { return std::string(info.param.name); });

// The calls a trace shows under way: a reader call's begins line without
// its returns line on the same thread, whatever the other threads did.
struct UnderWayCase {
    const char* name;
    const char* trace;
    const char* expected; // "function thread capture|other" per call, in order
};

const UnderWayCase underWayCases[] = {
    {"none",
     "0 5 trace begins\n10 9 reader Certis_GetHeating begins\n"
     "12 9 reader Certis_GetHeating returns 0xF000 in 2 us\n",
     ""},
    {"on_the_capture_thread",
     "0 5 slot initialize begins plug 0x1\n40 9 thread capture begins\n"
     "50 9 reader Certis_GetHeating begins\n",
     "Certis_GetHeating 9 capture"},
    {"another_threads_return_ends_nothing",
     "1 9 thread capture begins\n2 9 reader Certis_GetFingerprint begins buffer 0x10 size 8\n"
     "3 5 reader Certis_Abort begins\n4 5 reader Certis_Abort returns 0xF000 in 1 us\n",
     "Certis_GetFingerprint 9 capture"},
    {"two_threads",
     "1 9 thread capture begins\n2 9 reader Certis_GetFingerprint begins\n"
     "3 5 reader Certis_Abort begins\n",
     "Certis_GetFingerprint 9 capture, Certis_Abort 5 other"},
    {"repeats_then_one_held_back_and_told",
     "1 9 thread capture begins\n2 9 reader Certis_GetHeating begins\n"
     "3 9 reader Certis_GetHeating returns 0xF000 in 1 us\n"
     "4000 9 reader Certis_GetHeating returns 0xF000 ... repeated 4 times in 3997 ms\n"
     "5000 9 reader Certis_GetHeating begins\n6000 5 slot finalize begins\n",
     "Certis_GetHeating 9 capture"},
    {"repeats_after_the_last_call",
     "1 9 thread capture begins\n2 9 reader Certis_GetHeating begins\n"
     "3 9 reader Certis_GetHeating returns 0xF000 in 1 us\n"
     "4000 9 reader Certis_GetHeating returns 0xF000 ... repeated 4 times in 3997 ms\n"
     "6000 9 thread capture ends\n",
     ""},
    {"a_load_and_a_cut_last_line",
     "0 5 reader load begins \"CertisExports.dll\"\nnot a line\n6 7 reader Certis_Ab",
     "load 5 other"},
};

void PrintTo(const UnderWayCase& underWay, std::ostream* out) {
    *out << underWay.name;
}

class TraceUnderWay : public ::testing::TestWithParam<UnderWayCase> {};

TEST_P(TraceUnderWay, NamesTheReaderCallsWithoutTheirReturns) {
    std::string got;
    for (const ReaderCallUnderWay& call : readerCallsUnderWay(GetParam().trace))
        got += (got.empty() ? "" : ", ") + call.function + " " + std::to_string(call.thread) +
               (call.captureThread ? " capture" : " other");
    EXPECT_EQ(got, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TraceUnderWay, ::testing::ValuesIn(underWayCases),
                         [](const ::testing::TestParamInfo<UnderWayCase>& info) {
                             return std::string(info.param.name);
                         });

// A reader that crashes in its acquisition: the tool names the module and
// the exception, and ends with its own code (it died with the system's crash
// report and nothing of its own before).
TEST(CaptureRun, ACrashIsToldWithItsModule) {
    const fs::path folder = withReader("crash_in_the_acquisition", "fingerprint-crashing-reader");
    const ToolRun run =
        runTool(folder / toolFile, {"--count", "1", "--timeout", "10", "--out", "out"});
    SCOPED_TRACE("output:\n" + run.output);
    EXPECT_EQ(run.exitCode, crashedCode);
    EXPECT_NE(run.output.find("certis-capture: the reader library crashed ("), std::string::npos);
    EXPECT_NE(run.output.find((folder / "CertisExports.dll").u8string()), std::string::npos);
#if defined(_WIN32)
    EXPECT_NE(run.output.find("exception 0xC0000005, an access violation"), std::string::npos);
#else
    EXPECT_NE(run.output.find("signal 11 (SIGSEGV)"), std::string::npos);
#endif
}

// Runs that end with an error, a timeout or a stuck call leave nothing in
// the temporary folder: the stand-in host library's private folder is gone,
// also where a plugin ends the check's probe process as it loads. (It was
// left behind by all but the first.) Each run gets a temporary folder of its
// own.
struct LeftCase {
    const char* name;
    const char* reader; // in bin/check/, or null for none
    bool endingPlugin;  // the plugin ends the process that loads it
    bool check;         // --check rather than a capture
    int exitCode;
};

void PrintTo(const LeftCase& left, std::ostream* out) {
    *out << left.name;
}

class NothingLeft : public ::testing::TestWithParam<LeftCase> {};

TEST_P(NothingLeft, InTheTemporaryFolder) {
    const LeftCase& left = GetParam();
    const fs::path folder = withReader(left.name, left.reader);
    const fs::path temporary = folder / "temp";
    fs::create_directories(temporary);
    for (const char* variable : {"TMP", "TEMP", "TMPDIR"})
        ASSERT_TRUE(osutil::setEnvironment(variable, temporary.u8string().c_str()));
    if (left.endingPlugin) {
        fs::remove(folder / pluginFile);
        fs::copy_file(binFolder() / "check/planted/Planted.dll", folder / pluginFile);
    }
    const std::vector<std::string> arguments =
        left.check ? std::vector<std::string>{"--check"}
                   : std::vector<std::string>{"--count", "1", "--timeout", "2", "--out", "out"};
    const ToolRun run = runTool(folder / toolFile, arguments);
    SCOPED_TRACE("output:\n" + run.output);
    EXPECT_EQ(run.exitCode, left.exitCode);
    for (const fs::directory_entry& entry : fs::directory_iterator(temporary))
        ADD_FAILURE() << "left behind: " << entry.path().u8string();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NothingLeft,
    ::testing::Values(LeftCase{"left_without_a_reader_library", nullptr, false, false, 3},
                      LeftCase{"left_when_the_probe_hangs", "hanging-reader", false, false,
                               noReaderCode},
                      LeftCase{"left_when_the_acquisition_hangs", "fingerprint-hanging-reader",
                               false, false, noImageCode},
                      LeftCase{"left_when_the_plugin_ends_the_probe", "fingerprint-crashing-reader",
                               true, true, 7}),
    [](const ::testing::TestParamInfo<LeftCase>& info) { return std::string(info.param.name); });

fs::path workFolder(const char* name) {
    const fs::path folder = binFolder() / "run-work" / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::current_path(folder);
    return folder;
}

// A file where the folder should be: the folder, and why it cannot be made.
TEST(CaptureRun, AFolderThatCannotBeMadeIsToldWhy) {
    const fs::path folder = workFolder("folder_in_the_way");
    std::ofstream(folder / "captures") << "a file";
    const ToolRun run = runTool(binFolder() / toolFile, {"--simulated", "--count", "1", "--out",
                                                         (folder / "captures").u8string()});
    SCOPED_TRACE("output:\n" + run.output);
    EXPECT_EQ(run.exitCode, setupCode);
    EXPECT_NE(run.output.find("cannot create the folder " + (folder / "captures").u8string() +
                              ": a file of that name is in the way"),
              std::string::npos);
}

// A second run into the same folder numbers its images after the first's,
// says so, and replaces only the contact sheet, saying that too. Every path
// it prints has the platform's own separator.
TEST(CaptureRun, ASecondRunKeepsTheFirstsImages) {
    const fs::path folder = workFolder("second_run");
    const std::string out = (folder / "captures").u8string();
    const std::vector<std::string> arguments = {"--simulated", "--count", "2", "--timeout",
                                                "30",          "--out",   out};
    const ToolRun first = runTool(binFolder() / toolFile, arguments);
    ASSERT_EQ(first.exitCode, 0) << first.output;
    const std::string separator = osutil::pathSeparator;
    EXPECT_NE(first.output.find("saved " + out + separator + "finger-001.png (1/2)"),
              std::string::npos)
        << first.output;
    const auto firstImage = fs::last_write_time(folder / "captures" / "finger-001.png");

    const ToolRun second = runTool(binFolder() / toolFile, arguments);
    SCOPED_TRACE("output:\n" + second.output);
    ASSERT_EQ(second.exitCode, 0);
    EXPECT_NE(second.output.find(out + " already holds images up to " + out + separator +
                                 "finger-002.png: this run's are numbered from " + out + separator +
                                 "finger-003.png"),
              std::string::npos);
    EXPECT_NE(second.output.find("saved " + out + separator + "finger-004.png (2/2)"),
              std::string::npos);
    EXPECT_NE(second.output.find("saved " + out + separator +
                                 "contact-sheet.png (in place of an earlier run's)"),
              std::string::npos);
    EXPECT_EQ(fs::last_write_time(folder / "captures" / "finger-001.png"), firstImage);
    EXPECT_TRUE(fs::exists(folder / "captures" / "finger-004.png"));
    EXPECT_FALSE(fs::exists(folder / "captures" / "finger-005.png"));
}

// One writer per trace file, across processes too: while this process
// writes a trace file, a certis-capture run that names the same one writes
// a file of its own, and says so in its first line.
TEST(CaptureRun, AnotherProcessesTraceFileIsLeftToIt) {
    const fs::path folder = workFolder("trace_of_another_process");
    const std::string path = (folder / "shared.log").u8string();
    uint64_t size = 0;
    platform::OpenOutcome outcome = platform::OpenOutcome::Failed;
    platform::AppendFile* held = platform::openAppendFile(path.c_str(), &size, &outcome);
    ASSERT_NE(held, nullptr);
    const ToolRun run = runTool(binFolder() / toolFile,
                                {"--simulated", "--count", "1", "--timeout", "30", "--quiet",
                                 "--out", (folder / "captures").u8string(), "--trace", path});
    platform::closeAppendFile(held);
    SCOPED_TRACE("output:\n" + run.output);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(fs::file_size(fs::u8path(path)), 0u) << "the other process wrote this one's file";
    std::ifstream second(folder / "shared-2.log");
    std::string first;
    ASSERT_TRUE(std::getline(second, first)) << "no file of its own";
    EXPECT_NE(first.find(" instead of \"" + path +
                         "\", which another copy of the plugin or another process is writing"),
              std::string::npos)
        << first;
}

} // namespace
