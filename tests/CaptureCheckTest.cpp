// certis-capture --check against working set-ups and against set-ups that
// each break one thing: every one must be told apart by which checks fail
// and by the text of their lines. A set-up gets a folder of its own below
// bin/check-work/ with a copy of the tool (and, unless it lacks it, of the
// plugin), since the search looks beside the executable; its PATH (on Linux
// LD_LIBRARY_PATH) names only its own folders. So set-ups running in
// parallel never see each other's files.
#include "osutil/Processes.h"
#include "tests/support/TestSupport.h"
#include "tools/capture/ModuleFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctype.h>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
const char* const toolFile = "certis-capture.exe";
const char* const pluginFile = "CertisPlugin.dll";
const char* const searchVariable = "PATH";
#else
const char* const toolFile = "certis-capture";
const char* const pluginFile = "CertisPlugin.so";
const char* const searchVariable = "LD_LIBRARY_PATH";
#endif

// The architecture that a library of the wrong one is made of.
Architecture otherArchitecture() {
    // An X86 build gets X64 and every other build gets X86, so the result always differs from the
    // build's own architecture.
    return buildArchitecture() == Architecture::X86 ? Architecture::X64 : Architecture::X86;
}

// A file that cannot be opened gives an empty vector rather than an error, so callers check the
// result: setMachine by its size, the truncation test by whether the exports could be read. Binary
// mode keeps Windows from translating line ends inside the library.
std::vector<unsigned char> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>());
}

// Replaces the whole file. Binary mode matters here as well: in text mode Windows would put a CR
// before every 0x0A byte and shift everything after it.
void writeBytes(const fs::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Rewrites the machine field of a PE or ELF file in place: the COFF
// header's Machine, or e_machine.
void setMachine(const fs::path& path, Architecture architecture) {
    std::vector<unsigned char> bytes = readBytes(path);
    // More than 0x40 bytes means that the ELF field at 18 and the four PE offset bytes at 0x3c to
    // 0x3f can be read without further checks.
    ASSERT_GT(bytes.size(), 0x40u);
    // The offset holds for 32-bit and 64-bit ELF alike, since only the 16 identification bytes and
    // the two-byte file type come before the field.
    size_t at = 18; // ELF e_machine
    uint16_t machine = elfMachine(architecture);
    if (bytes[0] == 'M' && bytes[1] == 'Z') {
        // The four bytes at 0x3c hold the offset of the PE signature, lowest byte first; the COFF
        // header, whose first field is Machine, follows the four signature bytes. With 80 00 00 00
        // there, the signature is at 0x80 and Machine at 0x84.
        at = (bytes[0x3c] | bytes[0x3d] << 8 | bytes[0x3e] << 16 | bytes[0x3f] << 24) + 4u;
        machine = peMachine(architecture);
    }
    // The PE offset comes from the file itself, so both bytes of the field must be shown to lie
    // inside it before they are written.
    ASSERT_LT(at + 1, bytes.size());
    // Low byte first, as PE and the x86 and x64 forms of ELF store it: 0x8664 becomes 64 86.
    // Nothing else in the file changes, so its exports and version can still be read.
    bytes[at] = static_cast<unsigned char>(machine);
    bytes[at + 1] = static_cast<unsigned char>(machine >> 8);
    writeBytes(path, bytes);
}

enum class Library { None, Standard, OtherMachine, MissingDependency };

// Where the library goes: beside the tool's copy, or in a folder on the
// search path. Beside the tool, that folder is the search path too on
// Linux, where dlopen does not look beside the executable.
enum class Place { BesideTool, OnSearchPath };

// The order is part of the expectation: the test joins the checks in the order the tool prints
// them and compares the whole string.
const char* const allPass =
    "plugin ok, library search ok, architecture ok, version ok, exports ok, load ok, reader ok";

// One row both prepares a set-up and states what the tool must say about it. When `simulated` is
// set, `library` and `plugin` are not looked at; `place` still decides which folder the search
// variable names.
struct CheckSetup {
    // Serves as folder name and as test name, so it must be unique, or parallel tests would delete
    // each other's folder, and may hold only ASCII letters, digits and underscores, as GoogleTest
    // demands of parameter names.
    const char* name;
    // Non-null: run the tool in bin/ as built with --simulated=<this>, and
    // place nothing.
    const char* simulated;
    Library library;
    Place place;
    bool plugin; // a copy of the plugin beside the tool's
    // In the table this is 0 where every check passes and 7 as soon as one of them fails,
    // whichever it is.
    int exitCode;
    // "check status" of every line, in order.
    const char* checks;
    // Patterns that each must match one whole line, '*' standing for any
    // text. @SETUP@ stands for the tool's folder, @LIBRARY@ for the folder
    // that holds the library, @OWN@ and @OTHER@ for the names of this
    // build's and the other architecture.
    std::vector<std::string> lines;
    // The tool's folder below the set-up's, in UTF-8; null for the set-up's
    // own.
    const char* toolFolder = nullptr;
};

// A folder name that the 8-bit Windows calls cannot give back: CJK
// characters, which they turn into '?', and U+FF3C, a full-width reverse
// solidus, which they turn into a real '\'.
const char* const nonAsciiFolder = "\u6D4B\u8BD5 a\uFF3Cb";

#if defined(_WIN32)
// The preprocessor drops the argument that is not chosen, so it is never compiled. A comma outside
// quotes or parentheses would split an argument in two; those inside the string literals do no
// harm.
#define ON_WINDOWS(windows, other) windows
#else
#define ON_WINDOWS(windows, other) other
#endif

const char* const exportsOk =
    "ok   exports: Certis_GetHeating, Certis_GetFingerprint, Certis_Abort, Certis_CloseDll";
const char* const readerOk = "ok   reader: Certis_GetHeating answered 0xF000: a reader is present";
const char* const simulatorVersion =
    ON_WINDOWS("ok   version: CertisExports.dll file version 0.9.0.0",
               "ok   version: an ELF file carries no version resource (for information)");

// The result has no '*', so the tool's line must agree from end to end. `others` therefore has to
// list the remaining exports in the tool's order; a second missing export would change that list
// and fail the match.
std::string missingExport(const char* name, const char* others) {
    return std::string("FAIL exports: ") + name + " is not exported; it exports " + others +
           ". Fix: this is not the reader library the plugin needs, or another version of it: "
           "reinstall the reader's software.";
}

// `checks` must account for every check line, while `lines` names just the ones whose wording
// matters to the row. A check that is not reported is left out of `checks`: not_installed ends
// after the library search, and simulated_no_heating has no reader entry, because the reader check
// relies on Certis_GetHeating. Rows that leave out the last member get a null toolFolder.
const CheckSetup setups[] = {
    {"simulated_standard",
     "standard",
     Library::None,
     Place::OnSearchPath,
     true,
     0,
     allPass,
     {ON_WINDOWS("ok   plugin: *\\CertisPlugin.dll, version 1.0.0.0, @OWN@",
                 "ok   plugin: */CertisPlugin.so, no version resource on this platform, @OWN@"),
      ON_WINDOWS("ok   library search: *\\standins\\reader\\standard\\CertisExports.dll (already "
                 "loaded in this process), the file the plugin loads",
                 "ok   library search: dlopen's own rules apply *; it is already loaded from "
                 "*/standins/reader/standard/CertisExports.dll"),
      "ok   architecture: @OWN@, the same as CertisPlugin.*", simulatorVersion, exportsOk,
      "ok   load: loaded *standins*reader*standard*CertisExports.dll", readerOk}},
    {"simulated_no_heating",
     "no-heating",
     Library::None,
     Place::OnSearchPath,
     true,
     7,
     "plugin ok, library search ok, architecture ok, version ok, exports FAIL, load ok",
     {missingExport("Certis_GetHeating", "Certis_GetFingerprint, Certis_Abort, Certis_CloseDll")}},
    {"simulated_no_fingerprint",
     "no-fingerprint",
     Library::None,
     Place::OnSearchPath,
     true,
     7,
     "plugin ok, library search ok, architecture ok, version ok, exports FAIL, load ok, reader ok",
     {missingExport("Certis_GetFingerprint", "Certis_GetHeating, Certis_Abort, Certis_CloseDll"),
      readerOk}},
    {"simulated_no_abort",
     "no-abort",
     Library::None,
     Place::OnSearchPath,
     true,
     7,
     "plugin ok, library search ok, architecture ok, version ok, exports FAIL, load ok, reader ok",
     {missingExport("Certis_Abort", "Certis_GetHeating, Certis_GetFingerprint, Certis_CloseDll")}},
    {"simulated_no_closedll",
     "no-closedll",
     Library::None,
     Place::OnSearchPath,
     true,
     7,
     "plugin ok, library search ok, architecture ok, version ok, exports FAIL, load ok, reader ok",
     {missingExport("Certis_CloseDll", "Certis_GetHeating, Certis_GetFingerprint, Certis_Abort")}},
    {"simulated_unplugged",
     "unplugged",
     Library::None,
     Place::OnSearchPath,
     true,
     7,
     "plugin ok, library search ok, architecture ok, version ok, exports ok, load ok, reader FAIL",
     {exportsOk, "FAIL reader: no reader answered: Certis_GetHeating returned 0xF101 (0xF000 or "
                 "0xF007 means present). Fix: plug the reader in *, then run --check again."}},
    {"installed_beside_tool",
     nullptr,
     Library::Standard,
     Place::BesideTool,
     true,
     0,
     allPass,
     {ON_WINDOWS("ok   library search: @LIBRARY@\\CertisExports.dll (beside the "
                 "executable), the file the plugin loads",
                 "ok   library search: dlopen's own rules apply *; it loaded "
                 "@LIBRARY@/CertisExports.dll"),
      simulatorVersion, "ok   load: loaded @LIBRARY@*CertisExports.dll", readerOk}},
    {"installed_on_path",
     nullptr,
     Library::Standard,
     Place::OnSearchPath,
     true,
     0,
     allPass,
     {ON_WINDOWS("ok   library search: @LIBRARY@\\CertisExports.dll (in a folder on PATH), "
                 "the file the plugin loads",
                 "ok   library search: dlopen's own rules apply *; it loaded "
                 "@LIBRARY@/CertisExports.dll"),
      readerOk}},
    {"not_installed",
     nullptr,
     Library::None,
     Place::OnSearchPath,
     true,
     7,
     "plugin ok, library search FAIL",
     {ON_WINDOWS("FAIL library search: CertisExports.dll is in none of the places the plugin "
                 "searches, in this order: loaded in this process: no; beside the executable: "
                 "@SETUP@\\CertisExports.dll; system folder: *\\CertisExports.dll; "
                 "Windows folder: *\\CertisExports.dll; PATH: @LIBRARY@\\CertisExports.dll"
                 ". Fix: install the reader's software, or copy CertisExports.dll beside the "
                 "host's .exe or into a folder on PATH.",
                 "FAIL library search: dlopen's own rules apply *; it found no CertisExports.dll "
                 "(\"CertisExports.dll: cannot open shared object file: *\"), nor is there "
                 "one in any LD_LIBRARY_PATH folder (@LIBRARY@). Fix: put the folder that "
                 "holds CertisExports.dll on LD_LIBRARY_PATH.")}},
    {"other_architecture",
     nullptr,
     Library::OtherMachine,
     Place::BesideTool,
     true,
     7,
     "plugin ok, library search ok, architecture FAIL, version ok, exports ok, load FAIL",
     {"FAIL architecture: CertisExports.dll is @OTHER@ but CertisPlugin.* is @OWN@, and "
      "a process loads only libraries of its own machine. Fix: install the reader software's "
      "@OWN@ CertisExports.dll (or use a host and plugin built for @OTHER@).",
      ON_WINDOWS("FAIL load: Windows could not load @LIBRARY@\\CertisExports.dll: * (error "
                 "193). Fix: see architecture above.",
                 "FAIL load: dlopen could not load CertisExports.dll: *. Fix: see "
                 "architecture above.")}},
    {"missing_dependency",
     nullptr,
     Library::MissingDependency,
     Place::BesideTool,
     true,
     7,
     "plugin ok, library search ok, architecture ok, version ok, exports ok, load FAIL",
     {ON_WINDOWS("ok   version: CertisExports.dll has no version resource (for information: "
                 "the plugin needs none)",
                 "ok   version: an ELF file carries no version resource (for information)"),
      exportsOk,
      ON_WINDOWS("FAIL load: Windows could not load @LIBRARY@\\CertisExports.dll: * (error "
                 "126); it needs CertisCheckDependency.dll, found neither beside it, beside "
                 "the executable nor in the system folder. Fix: install what provides "
                 "CertisCheckDependency.dll (the reader's software or its runtime), or copy "
                 "it beside CertisExports.dll.",
                 "FAIL load: dlopen could not load CertisExports.dll: "
                 "CertisCheckDependency.so: cannot open shared object file: *. Fix: install "
                 "the libraries it needs (ldd @LIBRARY@/CertisExports.dll lists them).")}},
    {"non_ascii_folder_beside_tool",
     nullptr,
     Library::Standard,
     Place::BesideTool,
     true,
     0,
     allPass,
     {ON_WINDOWS("ok   plugin: @SETUP@\\CertisPlugin.dll, version 1.0.0.0, @OWN@",
                 "ok   plugin: @SETUP@/CertisPlugin.so, no version resource on this platform, "
                 "@OWN@"),
      ON_WINDOWS("ok   library search: @LIBRARY@\\CertisExports.dll (beside the "
                 "executable), the file the plugin loads",
                 "ok   library search: dlopen's own rules apply *; it loaded "
                 "@LIBRARY@/CertisExports.dll"),
      "ok   load: loaded @LIBRARY@*CertisExports.dll", readerOk},
     nonAsciiFolder},
    {"non_ascii_folder_on_path",
     nullptr,
     Library::Standard,
     Place::OnSearchPath,
     true,
     0,
     allPass,
     {ON_WINDOWS("ok   library search: @LIBRARY@\\CertisExports.dll (in a folder on PATH), "
                 "the file the plugin loads",
                 "ok   library search: dlopen's own rules apply *; it loaded "
                 "@LIBRARY@/CertisExports.dll"),
      "ok   load: loaded @LIBRARY@*CertisExports.dll", readerOk},
     nonAsciiFolder},
    {"plugin_missing",
     nullptr,
     Library::Standard,
     Place::BesideTool,
     false,
     7,
     "plugin FAIL, library search ok, architecture ok, version ok, exports ok, load ok, reader ok",
     {"FAIL plugin: no CertisPlugin.* beside certis-capture "
      "(@SETUP@*CertisPlugin.*). Fix: copy CertisPlugin.* of the same build "
      "beside certis-capture, as in the build's bin folder.",
      "ok   architecture: @OWN@, the same as this certis-capture build", readerOk}},
};

// Whether `text` matches `pattern`, in which '*' stands for any run of
// characters and every other character for itself (on Windows in either
// case).
bool sameCharacter(char a, char b) {
#if defined(_WIN32)
    // The casts are needed because tolower is undefined for negative values, which the bytes of
    // non-ASCII UTF-8 text are where char is signed.
    return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
#else
    return a == b;
#endif
}

// The pattern must cover the whole text, not just a part of it. Going back to the last '*' alone
// is enough, since giving an earlier one more text could only leave less for what follows. For
// "a*c" and "abcc", the '*' first takes nothing, then "b", which fails because a 'c' is left over,
// and at last "bc", which matches.
bool matches(const char* pattern, const char* text) {
    // On a mismatch, let the last '*' take one more character and go on.
    const char* star = nullptr;
    // Where the text after the last '*' is taken to begin; it moves forward by one on each retry,
    // so the loop must end.
    const char* resume = nullptr;
    while (*text != '\0') {
        if (*pattern == '*') {
            // The '*' starts out matching nothing, and the text does not advance.
            star = pattern++;
            resume = text;
        } else if (*pattern != '\0' && sameCharacter(*pattern, *text)) {
            ++pattern;
            ++text;
        } else if (star != nullptr) {
            pattern = star + 1;
            text = ++resume;
        } else {
            // Without an earlier '*' there is nothing that could take up the difference.
            return false;
        }
    }
    // The text is used up, so what is left of the pattern can match only if it is all '*'. This
    // lets "load: *" match a line that ends right after the blank.
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}

// Replaces every occurrence of each key, in the order of `values`. The search starts again from
// the front after each replacement, so a value must not contain its own key, or the loop would not
// end. A '*' in a value would act as a wildcard in matches.
std::string substituted(std::string pattern,
                        const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& value : values)
        for (size_t at; (at = pattern.find(value.first)) != std::string::npos;)
            pattern.replace(at, value.first.size(), value.second);
    return pattern;
}

// Output callback for osutil::runProcess; `context` is the std::string passed along with it.
// Appending by size lets the output come in several pieces and needs no terminating null.
void collect(void* context, const char* data, size_t size) {
    static_cast<std::string*>(context)->append(data, size);
}

// Test names and messages show the set-up's name, not its bytes.
void PrintTo(const CheckSetup& setup, std::ostream* out) {
    *out << setup.name;
}

// The fixture holds no state: everything a test needs is in its CheckSetup parameter and in the
// folder it builds.
class CaptureCheck : public ::testing::TestWithParam<CheckSetup> {};

// Works in three stages: build the set-up's folder and search variable, run the tool and gather
// its output, then compare the exit code, the list of checks and the wording of single lines. The
// comparisons are EXPECTs, so one run shows all the differences.
TEST_P(CaptureCheck, TellsTheSetupApart) {
    const CheckSetup& setup = GetParam();
    const fs::path bin = fs::u8path(artefactPath(toolFile)).parent_path();
    // Must come before the copying: copy_file throws when its target exists, and a library or
    // plugin left from an earlier run could make a broken set-up pass. Nothing happens if the
    // folder is not there.
    fs::remove_all(bin / "check-work" / setup.name);
    fs::path folder = bin / "check-work" / setup.name;
    // u8path is needed because a plain narrow string would be read in the 8-bit code page on
    // Windows and would not name the intended folder.
    if (setup.toolFolder != nullptr)
        folder /= fs::u8path(setup.toolFolder);
    // Creates the tool's folder along with its "path" subfolder. The latter stays empty unless a
    // library is placed on the search path.
    fs::create_directories(folder / "path");
    // For BesideTool the search variable names the tool's folder too. The report on Windows still
    // says "beside the executable", as that place comes before PATH in the search order.
    const fs::path libraryFolder = setup.place == Place::BesideTool ? folder : folder / "path";

    fs::path tool = bin / toolFile;
    if (setup.simulated == nullptr) {
        tool = folder / toolFile;
        fs::copy_file(bin / toolFile, tool);
        if (setup.plugin)
            fs::copy_file(bin / pluginFile, folder / pluginFile);
        // The library keeps its .dll name on Linux as well, where the file is in ELF format.
        const fs::path library = libraryFolder / "CertisExports.dll";
        switch (setup.library) {
        case Library::None:
            break;
        case Library::Standard:
            fs::copy_file(bin / "standins" / "reader" / "standard" / "CertisExports.dll", library);
            break;
        case Library::OtherMachine:
            fs::copy_file(bin / "standins" / "reader" / "standard" / "CertisExports.dll", library);
            // A failed ASSERT in setMachine returns from that function only. This wrapper ends the
            // test too, so the tool is not run on a library that was not changed.
            ASSERT_NO_FATAL_FAILURE(setMachine(library, otherArchitecture()));
            break;
        case Library::MissingDependency:
            // Without CertisCheckDependency, which stays in bin/check/dependency/.
            fs::copy_file(bin / "check" / "broken-reader" / "CertisExports.dll", library);
            break;
        }
    }
    // Has to precede runProcess to affect the tool. In the simulated rows and in not_installed the
    // folder named is empty, so no library can come from the search path.
    ASSERT_TRUE(osutil::setEnvironment(searchVariable, libraryFolder.u8string().c_str()));

    // `arguments` keeps bare pointers, so this string and toolPath must live until runProcess
    // returns. Without a simulated reader the string is just "--simulated=" and is not passed.
    const std::string simulated =
        std::string("--simulated=") + (setup.simulated ? setup.simulated : "");
    const std::string toolPath = tool.u8string();
    std::vector<const char*> arguments = {toolPath.c_str(), "--check"};
    if (setup.simulated != nullptr)
        arguments.push_back(simulated.c_str());
    // runProcess gets no count, so a null pointer has to mark the end of the arguments.
    arguments.push_back(nullptr);
    std::string output;
    const int exitCode =
        osutil::runProcess(arguments.data(), scaledTimeoutMs(60000), &collect, &output);
    // Adds the tool's full output to every failure reported from here on.
    SCOPED_TRACE("output:\n" + output);
    EXPECT_EQ(exitCode, setup.exitCode);

    // Every line, CR (from Wine) removed; and the checks with their status.
    std::vector<std::string> lines;
    std::string checks;
    // A last line without a newline ends at the end of the output: start then becomes size + 1 and
    // the loop stops. Empty output gives no lines and an empty `checks`, which fails the
    // comparison below.
    for (size_t start = 0; start < output.size();) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(start, end - start);
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        // For "ok   exports: Certis_GetHeating" the status ends at 2, the name starts at 5 and the
        // colon is at 12, which adds "exports ok". If a line has no blank, all three positions
        // become npos and the line is not counted as a check.
        const size_t status = line.find(' ');
        const size_t name = line.find_first_not_of(' ', status);
        const size_t colon = line.find(": ", name);
        if (status != std::string::npos && name != std::string::npos &&
            colon != std::string::npos &&
            (line.compare(0, status, "ok") == 0 || line.compare(0, status, "FAIL") == 0))
            checks += (checks.empty() ? "" : ", ") + line.substr(name, colon - name) + " " +
                      line.substr(0, status);
        // Lines that are not checks are kept as well, so the patterns are tried against the
        // complete output.
        lines.push_back(line);
        start = end + 1;
    }
    // Comparing the whole string also catches a check that is extra, missing or out of order,
    // which the patterns below would not notice.
    EXPECT_EQ(checks, setup.checks);

    const std::vector<std::pair<std::string, std::string>> values = {
        {"@SETUP@", folder.u8string()},
        {"@LIBRARY@", libraryFolder.u8string()},
        {"@OWN@", architectureName(buildArchitecture())},
        {"@OTHER@", architectureName(otherArchitecture())}};
    // The patterns are independent of one another: each may match any line, and the order of the
    // lines is not tested here.
    for (const std::string& expected : setup.lines) {
        const std::string pattern = substituted(expected, values);
        bool matched = false;
        for (const std::string& line : lines)
            matched = matched || matches(pattern.c_str(), line.c_str());
        EXPECT_TRUE(matched) << "no line matches " << pattern;
    }
}

// The names make a single set-up selectable, for example
// Setups/CaptureCheck.TellsTheSetupApart/not_installed.
INSTANTIATE_TEST_SUITE_P(Setups, CaptureCheck, ::testing::ValuesIn(setups),
                         [](const ::testing::TestParamInfo<CheckSetup>& info) {
                             return std::string(info.param.name);
                         });

// What the check reads from a file without loading it.
TEST(ModuleFile, ReadsTheBuiltLibraries) {
    const ModuleFile plugin = readModuleFile(artefactPath(pluginFile));
    const ModuleFile reader = readModuleFile(artefactPath("standins/reader/standard/CertisExports.dll"));
    const ModuleFile noHeating =
        readModuleFile(artefactPath("standins/reader/no-heating/CertisExports.dll"));
    // exportsRead is tested for all three files so that an absent name below means the library
    // does not export it, not that its export table could not be read.
    for (const ModuleFile* file : {&plugin, &reader, &noHeating}) {
        EXPECT_EQ(file->format, ON_WINDOWS(FileFormat::Pe, FileFormat::Elf));
        EXPECT_EQ(file->architecture, buildArchitecture());
        EXPECT_TRUE(file->exportsRead);
    }
    auto exports = [](const ModuleFile& file, const char* name) {
        return std::find(file.exports.begin(), file.exports.end(), name) != file.exports.end();
    };
    EXPECT_TRUE(exports(reader, "Certis_GetHeating"));
    // This export is not among the four the plugin needs, which shows that the whole table is read
    // and not just the expected names.
    EXPECT_TRUE(exports(reader, "CertisSim_Reset"));
    EXPECT_FALSE(exports(noHeating, "Certis_GetHeating"));
    EXPECT_TRUE(exports(noHeating, "Certis_CloseDll"));
    EXPECT_TRUE(plugin.exports.empty()) << "the plugin exports nothing";
#if defined(_WIN32)
    EXPECT_TRUE(plugin.hasVersion);
    EXPECT_TRUE(reader.hasVersion);
    EXPECT_EQ(versionText(reader), "0.9.0.0");
    // The dependency must be listed by reading the file alone, since this library cannot be loaded
    // without it. The missing_dependency set-up expects the tool to name that same file.
    const ModuleFile broken = readModuleFile(artefactPath("check/broken-reader/CertisExports.dll"));
    EXPECT_FALSE(broken.hasVersion);
    EXPECT_NE(std::find(broken.imports.begin(), broken.imports.end(), "CertisCheckDependency.dll"),
              broken.imports.end());
#endif
    // A path without a file is reported through the format, not by an exception.
    EXPECT_EQ(readModuleFile(artefactPath("no-such-file")).format, FileFormat::Unreadable);
}

// A cut-off file gives less, never a wrong answer and never a read past its
// end (which the sanitizer builds would catch).
TEST(ModuleFile, TruncatedFilesGiveLessNeverMore) {
    const std::vector<unsigned char> whole =
        readBytes(artefactPath("standins/reader/standard/CertisExports.dll"));
    // The result for the complete file is the yardstick for every shortened one, so its exports
    // must have been read or the comparisons below would prove nothing.
    const ModuleFile full = parseModuleFile(whole);
    ASSERT_TRUE(full.exportsRead);
    for (size_t size :
         {size_t(0), size_t(1), size_t(3), size_t(20), size_t(63), size_t(64), size_t(200),
          size_t(512), size_t(4096), whole.size() / 2, whole.size() - 1}) {
        SCOPED_TRACE("first " + std::to_string(size) + " bytes");
        // A copy of exactly this length, rather than a view into `whole`, puts the end of the data
        // at the end of a heap block, where a sanitizer can notice a read beyond it.
        const std::vector<unsigned char> part(whole.begin(),
                                              whole.begin() + static_cast<long>(size));
        const ModuleFile file = parseModuleFile(part);
        // Unknown is a fair answer for a file cut before its machine field; a known architecture
        // has to be the right one.
        if (file.architecture != Architecture::Unknown) {
            EXPECT_EQ(file.architecture, full.architecture);
        }
        EXPECT_LE(file.exports.size(), full.exports.size());
        // A name that was cut short, or read from the wrong place, would not be among the full
        // file's exports.
        for (const std::string& name : file.exports)
            EXPECT_NE(std::find(full.exports.begin(), full.exports.end(), name),
                      full.exports.end());
        // The version may be lost with the end of the file, but one that is reported must equal
        // the full file's.
        if (file.hasVersion) {
            EXPECT_EQ(versionText(file), versionText(full));
        }
    }
}

} // namespace
