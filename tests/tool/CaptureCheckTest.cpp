// certis-capture --check against working set-ups and against set-ups that
// each break one thing: every one must be told apart by which checks fail
// and by the text of their lines. A set-up gets a folder of its own below
// bin/check-work/ with a copy of the tool (and, unless it lacks it, of the
// plugin), the folders its PATH (on Linux LD_LIBRARY_PATH) names, a current
// folder to run the tool from and, for --host, a host's program. Set-ups that
// install a copy in the system folders hold those folders for themselves;
// every other one reads them, so the cases run one at a time.
#include "osutil/Files.h"
#include "osutil/Processes.h"
#include "tests/support/TestSupport.h"
#include "tools/capture/Check.h"
#include "tools/capture/ModuleFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctype.h>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string.h>
#include <string>
#include <vector>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
const char* const toolFile = "certis-capture.exe";
const char* const pluginFile = "CertisPlugin.dll";
const char* const hostFile = "Host.exe";
const char* const searchVariable = "PATH";
const char searchSeparator = ';';
#else
const char* const toolFile = "certis-capture";
const char* const pluginFile = "CertisPlugin.so";
const char* const hostFile = "Host";
const char* const searchVariable = "LD_LIBRARY_PATH";
const char searchSeparator = ':';
#endif

// The architecture that a library of the wrong one is made of.
Architecture otherArchitecture() {
    return buildArchitecture() == Architecture::X86 ? Architecture::X64 : Architecture::X86;
}

std::vector<unsigned char> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Rewrites the machine field of a PE or ELF file in place: the COFF
// header's Machine, or e_machine.
void setMachine(const fs::path& path, Architecture architecture) {
    std::vector<unsigned char> bytes = readBytes(path);
    ASSERT_GT(bytes.size(), 0x40u);
    size_t at = 18; // ELF e_machine
    uint16_t machine = elfMachine(architecture);
    if (bytes[0] == 'M' && bytes[1] == 'Z') {
        at = (bytes[0x3c] | bytes[0x3d] << 8 | bytes[0x3e] << 16 | bytes[0x3f] << 24) + 4u;
        machine = peMachine(architecture);
    }
    ASSERT_LT(at + 1, bytes.size());
    bytes[at] = static_cast<unsigned char>(machine);
    bytes[at + 1] = static_cast<unsigned char>(machine >> 8);
    writeBytes(path, bytes);
}

// A reader library as a set-up installs it.
enum class Library { Standard, OtherMachine, MissingDependency, Crashing, Hanging };

// Where it goes: beside the tool's copy, in the folders of the search path,
// in the current folder or a folder below it that the search path names by
// a relative entry ("relative"), beside the host's program, or in the system
// folder of this build's architecture or of the other one.
enum class Folder { Tool, PathOne, PathTwo, Current, Relative, Host, OwnSystem, OtherSystem };

struct Placed {
    Library library;
    Folder folder;
};

// A copy of the plugin, or a host's program (a copy of the tool): none, of
// this build's architecture, or of the other one (its machine rewritten; it
// is read, never run).
enum class Build { None, Own, Other };

struct CheckSetup {
    const char* name;
    // Non-null: run the tool in bin/ as built with --simulated=<this>, and
    // place nothing.
    const char* simulated;
    std::vector<Placed> copies;
    Build plugin;
    int exitCode;
    // Patterns that each must match one whole line, '*' standing for any
    // text. @SETUP@, @TOOL@, @PATH1@, @PATH2@, @CURRENT@ and @HOST@ stand
    // for those folders, @OWN@ and @OTHER@ for the names of this build's and
    // the other architecture, @OTHER_PACKAGE@ for the other one's package,
    // @OWN_SYSTEM@ and @OTHER_SYSTEM@ for the real system folders of this
    // build's and the other architecture, @REDIRECTED@ for what is said of
    // the first where it is not the folder it is named, @OWN_BITS@ and
    // @OTHER_BITS@ for "32-bit" and "64-bit".
    std::vector<std::string> lines;
    // The host's program for --host, in @HOST@.
    Build host = Build::None;
    // The search path, its entries separated by ';'. On Linux the tool's
    // folder comes first: dlopen does not look beside the executable.
    const char* searchPath = "@PATH1@";
    // The tool's folder below the set-up's, in UTF-8; null for the set-up's
    // own.
    const char* toolFolder = nullptr;
};

// A folder name that the 8-bit Windows calls cannot give back: CJK
// characters, which they turn into '?', and U+FF3C, a full-width reverse
// solidus, which they turn into a real '\'.
const char* const nonAsciiFolder = "\u6D4B\u8BD5 a\uFF3Cb";

#if defined(_WIN32)
#define ON_WINDOWS(windows, other) windows
#else
#define ON_WINDOWS(windows, other) other
#endif

const char* const noHostLine =
    "ok   host: none given, so certis-capture stands in for it: *certis-capture*, @OWN@, and the "
    "search runs as from its folder. To check against the host, add --host *";
const char* const exportsOk =
    "ok   exports: Certis_GetHeating, Certis_GetFingerprint, Certis_Abort, Certis_CloseDll";
const char* const readerOk = "ok   reader: Certis_GetHeating answered 0xF000: a reader is present";
const char* const simulatorVersion =
    ON_WINDOWS("ok   version: CertisExports.dll file version 0.9.0.0",
               "ok   version: an ELF file carries no version resource (for information)");
const char* const standingIn = "certis-capture (standing in for the host)";

std::string missingExport(const char* name, const char* others) {
    return std::string("FAIL exports: ") + name + " is not exported; it exports " + others +
           ". Fix: this is not the reader library the plugin needs, or another version of it: "
           "reinstall the reader's software.";
}

// What each set-up's check lines say, one column per check in the tool's
// own order (checkNames): ok, FAIL, or - for a line left out.
struct Expected {
    const char* setup;
    const char* statuses;
};

// clang-format off
//                                                          host plug srch arch ver  exp  load rdr
const Expected expectations[] = {
    {"simulated_standard",                                "ok   ok   ok   ok   ok   ok   ok   ok"},
    {"simulated_no_heating",                              "ok   ok   ok   ok   ok   FAIL ok   -"},
    {"simulated_no_fingerprint",                          "ok   ok   ok   ok   ok   FAIL ok   ok"},
    {"simulated_no_abort",                                "ok   ok   ok   ok   ok   FAIL ok   ok"},
    {"simulated_no_closedll",                             "ok   ok   ok   ok   ok   FAIL ok   ok"},
    {"simulated_unplugged",                               "ok   ok   ok   ok   ok   ok   ok   FAIL"},
    {"installed_beside_tool",                             "ok   ok   ok   ok   ok   ok   ok   ok"},
    {"installed_on_path",                                 "ok   ok   ok   ok   ok   ok   ok   ok"},
    {"not_installed",                                     "ok   ok   FAIL -    -    -    -    -"},
    {"other_architecture",                                "ok   ok   ok   FAIL ok   ok   FAIL -"},
    {"missing_dependency",                                "ok   ok   ok   ok   ok   ok   FAIL -"},
    {"non_ascii_folder_beside_tool",                      "ok   ok   ok   ok   ok   ok   ok   ok"},
    {"non_ascii_folder_on_path",                          "ok   ok   ok   ok   ok   ok   ok   ok"},
    {"plugin_missing",                                    "ok   FAIL ok   ok   ok   ok   ok   ok"},
    {"mixed_architectures",                               "ok   ok   ok   FAIL ok   ok   FAIL -"},
    {"mixed_architectures_without_host",                  "ok   FAIL ok   ok   ok   ok   ok   ok"},
    {"crashing_reader",                                   "ok   ok   ok   ok   ok   ok   ok   FAIL"},
    {"hanging_reader",                                    "ok   ok   ok   ok   ok   ok   ok   FAIL"},
    {"host_elsewhere",                                    "ok   ok   FAIL -    -    -    -    -"},
    {"host_elsewhere_with_its_reader",                    "ok   ok   ok   ok   ok   ok   ok   ok"},
    {"shadowed_on_path",                                  "ok   ok   ok   FAIL ok   ok   FAIL -"},
    {"current_folder",                                    "ok   ok   FAIL -    -    -    -    -"},
    {"relative_path_entry",                               "ok   ok   ok   ok   ok   ok   ok   ok"},
    {"system_folder",                                     "ok   ok   ok   ok   ok   ok   ok   ok"},
    {"other_system_folder",                               "ok   ok   FAIL -    -    -    -    -"},
    {"system_folder_of_a_host_of_the_other_architecture", "ok   ok   ok   ok   ok   ok   FAIL -"},
};
// clang-format on

const CheckSetup setups[] = {
    {"simulated_standard",
     "standard",
     {},
     Build::Own,
     0,
     {noHostLine,
      ON_WINDOWS("ok   plugin: *\\CertisPlugin.dll, version 1.0.0.0, @OWN@",
                 "ok   plugin: */CertisPlugin.so, no version resource on this platform, @OWN@"),
      ON_WINDOWS("ok   library search: *\\standins\\reader\\standard\\CertisExports.dll (already "
                 "loaded in this process), the file the plugin loads",
                 "ok   library search: dlopen's own rules apply *; it is already loaded from "
                 "*/standins/reader/standard/CertisExports.dll"),
      std::string("ok   architecture: @OWN@, the same as ") + standingIn, simulatorVersion,
      exportsOk, "ok   load: loaded *standins*reader*standard*CertisExports.dll", readerOk}},
    {"simulated_no_heating",
     "no-heating",
     {},
     Build::Own,
     7,
     {missingExport("Certis_GetHeating", "Certis_GetFingerprint, Certis_Abort, Certis_CloseDll")}},
    {"simulated_no_fingerprint",
     "no-fingerprint",
     {},
     Build::Own,
     7,
     {missingExport("Certis_GetFingerprint", "Certis_GetHeating, Certis_Abort, Certis_CloseDll"),
      readerOk}},
    {"simulated_no_abort",
     "no-abort",
     {},
     Build::Own,
     7,
     {missingExport("Certis_Abort", "Certis_GetHeating, Certis_GetFingerprint, Certis_CloseDll")}},
    {"simulated_no_closedll",
     "no-closedll",
     {},
     Build::Own,
     7,
     {missingExport("Certis_CloseDll", "Certis_GetHeating, Certis_GetFingerprint, Certis_Abort")}},
    {"simulated_unplugged",
     "unplugged",
     {},
     Build::Own,
     7,
     {exportsOk, "FAIL reader: no reader answered: Certis_GetHeating returned 0xF101 (0xF000 or "
                 "0xF007 means present). Fix: plug the reader in *, then run --check again."}},
    {"installed_beside_tool",
     nullptr,
     {{Library::Standard, Folder::Tool}},
     Build::Own,
     0,
     {ON_WINDOWS("ok   host: none given, so certis-capture stands in for it: "
                 "@TOOL@\\certis-capture.exe, *",
                 "ok   host: none given, so certis-capture stands in for it: "
                 "@TOOL@/certis-capture, *"),
      ON_WINDOWS("ok   library search: @TOOL@\\CertisExports.dll (beside the "
                 "executable), the file the plugin loads",
                 "ok   library search: dlopen's own rules apply *; it loaded "
                 "@TOOL@/CertisExports.dll"),
      simulatorVersion, "ok   load: loaded @TOOL@*CertisExports.dll", readerOk}},
    {"installed_on_path",
     nullptr,
     {{Library::Standard, Folder::PathOne}},
     Build::Own,
     0,
     {ON_WINDOWS("ok   library search: @PATH1@\\CertisExports.dll (in a folder on PATH), "
                 "the file the plugin loads",
                 "ok   library search: dlopen's own rules apply *; it loaded "
                 "@PATH1@/CertisExports.dll"),
      readerOk}},
    {"not_installed",
     nullptr,
     {},
     Build::Own,
     7,
     {ON_WINDOWS("FAIL library search: CertisExports.dll is in none of the places the plugin "
                 "searches, in this order: loaded in this process: no; beside the executable: "
                 "@TOOL@\\CertisExports.dll; system folder: @OWN_SYSTEM@\\CertisExports.dll"
                 "@REDIRECTED@; Windows folder: *\\CertisExports.dll; PATH: "
                 "@PATH1@\\CertisExports.dll. Fix: install the reader's software, or copy "
                 "CertisExports.dll beside the host's program or into a folder on PATH.",
                 "FAIL library search: dlopen's own rules apply *; it found no CertisExports.dll "
                 "(\"CertisExports.dll: cannot open shared object file: *\"), nor is there "
                 "one in any LD_LIBRARY_PATH folder (@TOOL@:@PATH1@). Fix: put the folder that "
                 "holds CertisExports.dll on LD_LIBRARY_PATH.")}},
    {"other_architecture",
     nullptr,
     {{Library::OtherMachine, Folder::Tool}},
     Build::Own,
     7,
     {std::string("FAIL architecture: CertisExports.dll is @OTHER@ but ") + standingIn +
          " is @OWN@, and a process loads only libraries of its own machine. Fix: install the "
          "reader software's @OWN@ CertisExports.dll (or use a host and plugin built for "
          "@OTHER@).",
      ON_WINDOWS("FAIL load: Windows could not load @TOOL@\\CertisExports.dll: * (error "
                 "193). Fix: see architecture above.",
                 "FAIL load: dlopen could not load CertisExports.dll: *. Fix: see "
                 "architecture above.")}},
    {"missing_dependency",
     nullptr,
     {{Library::MissingDependency, Folder::Tool}},
     Build::Own,
     7,
     {ON_WINDOWS("ok   version: CertisExports.dll has no version resource (for information: "
                 "the plugin needs none)",
                 "ok   version: an ELF file carries no version resource (for information)"),
      exportsOk,
      ON_WINDOWS("FAIL load: Windows could not load @TOOL@\\CertisExports.dll: * (error "
                 "126); it needs CertisCheckDependency.dll, found neither beside it, beside "
                 "the host's program nor in the system folder. Fix: install what provides "
                 "CertisCheckDependency.dll (the reader's software or its runtime), or copy "
                 "it beside CertisExports.dll.",
                 "FAIL load: dlopen could not load CertisExports.dll: "
                 "CertisCheckDependency.so: cannot open shared object file: *. Fix: install "
                 "the libraries it needs (ldd @TOOL@/CertisExports.dll lists them).")}},
    {"non_ascii_folder_beside_tool",
     nullptr,
     {{Library::Standard, Folder::Tool}},
     Build::Own,
     0,
     {ON_WINDOWS("ok   plugin: @TOOL@\\CertisPlugin.dll, version 1.0.0.0, @OWN@",
                 "ok   plugin: @TOOL@/CertisPlugin.so, no version resource on this platform, "
                 "@OWN@"),
      ON_WINDOWS("ok   library search: @TOOL@\\CertisExports.dll (beside the "
                 "executable), the file the plugin loads",
                 "ok   library search: dlopen's own rules apply *; it loaded "
                 "@TOOL@/CertisExports.dll"),
      "ok   load: loaded @TOOL@*CertisExports.dll", readerOk},
     Build::None,
     "@PATH1@",
     nonAsciiFolder},
    {"non_ascii_folder_on_path",
     nullptr,
     {{Library::Standard, Folder::PathOne}},
     Build::Own,
     0,
     {ON_WINDOWS("ok   library search: @PATH1@\\CertisExports.dll (in a folder on PATH), "
                 "the file the plugin loads",
                 "ok   library search: dlopen's own rules apply *; it loaded "
                 "@PATH1@/CertisExports.dll"),
      "ok   load: loaded @PATH1@*CertisExports.dll", readerOk},
     Build::None,
     "@PATH1@",
     nonAsciiFolder},
    {"plugin_missing",
     nullptr,
     {{Library::Standard, Folder::Tool}},
     Build::None,
     7,
     {"FAIL plugin: no CertisPlugin.* beside certis-capture (@TOOL@*CertisPlugin.*). Fix: put the "
      "CertisPlugin.* of the same package (or build) beside certis-capture.",
      std::string("ok   architecture: @OWN@, the same as ") + standingIn, readerOk}},
    // The tool, the plugin and a reader of this build's architecture in a
    // host's folder, the host of the other: the host decides, and without
    // --host the tool stands in for it.
    {"mixed_architectures",
     nullptr,
     {{Library::Standard, Folder::Tool}},
     Build::Other,
     7,
     {ON_WINDOWS("ok   host: @HOST@\\Host.exe, @OTHER@", "ok   host: @HOST@/Host, @OTHER@"),
      "ok   plugin: @TOOL@*CertisPlugin.*, @OTHER@",
      "FAIL architecture: CertisExports.dll is @OWN@ but the host is @OTHER@, and a process loads "
      "only libraries of its own machine. Fix: install the reader software's @OTHER@ "
      "CertisExports.dll (or use a host and plugin built for @OWN@).",
      "FAIL load: not tried: this certis-capture is @OWN@ and loads no library for @OTHER@ "
      "processes. Fix: run the certis-capture of the @OTHER_PACKAGE@ package (for @OTHER@ hosts) "
      "with the same --host."},
     Build::Other,
     "@PATH1@",
     "host"},
    {"mixed_architectures_without_host",
     nullptr,
     {{Library::Standard, Folder::Tool}},
     Build::Other,
     7,
     {std::string("FAIL plugin: @TOOL@*CertisPlugin.* is @OTHER@ but ") + standingIn +
          " is @OWN@, and a process loads only DLLs of its own machine. Fix: use the "
          "certis-capture of the plugin's own package, or check against the host with --host *.",
      std::string("ok   architecture: @OWN@, the same as ") + standingIn, readerOk}},
    {"crashing_reader",
     nullptr,
     {{Library::Crashing, Folder::Tool}},
     Build::Own,
     7,
     {"FAIL reader: the reader library crashed when called: wrong build or damaged "
      "(Certis_GetHeating ended a separate certis-capture process with *). Fix: reinstall the "
      "reader's software, the build for this host's architecture."}},
    {"hanging_reader",
     nullptr,
     {{Library::Hanging, Folder::Tool}},
     Build::Own,
     7,
     {"FAIL reader: the reader library hung when called: wrong build or damaged, or the reader "
      "is stuck (Certis_GetHeating had not ended after * s, in a separate certis-capture "
      "process). Fix: unplug the reader and plug it in again, or restart the machine; if it "
      "stays so, reinstall the reader's software."}},
#if defined(_WIN32)
    // The tool, the plugin and the reader in the host's plugins folder: the
    // search looks beside the host's program, one folder up.
    {"host_elsewhere",
     nullptr,
     {{Library::Standard, Folder::Tool}},
     Build::Own,
     7,
     {"ok   host: @HOST@\\Host.exe, @OWN@",
      "FAIL library search: CertisExports.dll is in none of the places the plugin searches, in "
      "this order: loaded in this process: no; beside the executable: @HOST@\\CertisExports.dll; "
      "*. Fix: copy @TOOL@\\CertisExports.dll beside the host's program, into @HOST@ (or "
      "install the reader's software).",
      "       never searched: @TOOL@\\CertisExports.dll, @OWN@: beside certis-capture (and the "
      "plugin), not beside the host's program in @HOST@, and only that folder is searched"},
     Build::Own,
     "@PATH1@",
     "host\\plugins"},
    {"host_elsewhere_with_its_reader",
     nullptr,
     {{Library::Standard, Folder::Host}},
     Build::Own,
     0,
     {"ok   library search: @HOST@\\CertisExports.dll (beside the executable), the file the "
      "plugin loads",
      "ok   architecture: @OWN@, the same as the host", readerOk},
     Build::Own,
     "@PATH1@",
     "host\\plugins"},
    // A copy of the other architecture first on PATH shadows the right one.
    {"shadowed_on_path",
     nullptr,
     {{Library::OtherMachine, Folder::PathOne}, {Library::Standard, Folder::PathTwo}},
     Build::Own,
     7,
     {"ok   library search: @PATH1@\\CertisExports.dll (in a folder on PATH), the file the "
      "plugin loads, the first of the 2 copies the search meets:",
      std::string("       1. @PATH1@\\CertisExports.dll (in a folder on PATH), @OTHER@: the one "
                  "the plugin loads, the first it meets, and not @OWN@ as ") +
          standingIn + " is",
      "       2. @PATH2@\\CertisExports.dll (in a folder on PATH), @OWN@: passed over, later in "
      "the order",
      "FAIL architecture: *. Fix: put @PATH2@ before @PATH1@ on PATH, so that the search meets "
      "@PATH2@\\CertisExports.dll (@OWN@) first."},
     Build::None,
     "@PATH1@;@PATH2@"},
    // A copy in the current folder, and "." on PATH: neither is searched.
    {"current_folder",
     nullptr,
     {{Library::Standard, Folder::Current}},
     Build::Own,
     7,
     {"FAIL library search: CertisExports.dll is in none of the places the plugin searches, in "
      "this order: *; PATH entry \".\" skipped (relative); PATH: @PATH1@\\CertisExports.dll. "
      "Fix: copy @CURRENT@\\CertisExports.dll beside the host's program, into @TOOL@ (or install "
      "the reader's software).",
      "       never searched: @CURRENT@\\CertisExports.dll, @OWN@: in the current folder, which "
      "is never searched"},
     Build::None,
     ".;@PATH1@"},
    {"relative_path_entry",
     nullptr,
     {{Library::Standard, Folder::Relative}, {Library::Standard, Folder::PathOne}},
     Build::Own,
     0,
     {"ok   library search: @PATH1@\\CertisExports.dll (in a folder on PATH), the file the "
      "plugin loads",
      "       never searched: @CURRENT@\\relative\\CertisExports.dll, @OWN@: PATH entry "
      "\"relative\" is relative (to the current folder), and relative entries are skipped"},
     Build::None,
     "relative;@PATH1@"},
    // The system folders of 64-bit Windows: each kind of process has its own,
    // and a 32-bit one's is named System32 but is SysWOW64.
    {"system_folder",
     nullptr,
     {{Library::Standard, Folder::OwnSystem}},
     Build::Own,
     0,
     {"ok   library search: @OWN_SYSTEM@\\CertisExports.dll (in the system folder@REDIRECTED@), "
      "the file the plugin loads",
      "ok   load: loaded @OWN_SYSTEM@\\CertisExports.dll"}},
    {"other_system_folder",
     nullptr,
     {{Library::OtherMachine, Folder::OtherSystem}},
     Build::Own,
     7,
     {"FAIL library search: *. Fix: install the reader software's @OWN@ CertisExports.dll: "
      "@OTHER_SYSTEM@\\CertisExports.dll is @OTHER@.",
      std::string("       never searched: @OTHER_SYSTEM@\\CertisExports.dll, @OTHER@: in the "
                  "system folder of @OTHER_BITS@ processes, which ") +
          standingIn + ", @OWN_BITS@, never searches (its own is @OWN_SYSTEM@)"}},
    {"system_folder_of_a_host_of_the_other_architecture",
     nullptr,
     {{Library::OtherMachine, Folder::OtherSystem}},
     Build::Other,
     7,
     {"ok   library search: @OTHER_SYSTEM@\\CertisExports.dll (in the system folder*), the file "
      "the plugin loads",
      "ok   architecture: @OTHER@, the same as the host",
      "FAIL load: not tried: this certis-capture is @OWN@ *"},
     Build::Other},
#endif
};
// Whether `text` matches `pattern`, in which '*' stands for any run of
// characters and every other character for itself (on Windows in either
// case).
bool sameCharacter(char a, char b) {
#if defined(_WIN32)
    return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
#else
    return a == b;
#endif
}

bool matches(const char* pattern, const char* text) {
    // On a mismatch, let the last '*' take one more character and go on.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*text != '\0') {
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (*pattern != '\0' && sameCharacter(*pattern, *text)) {
            ++pattern;
            ++text;
        } else if (star != nullptr) {
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}

std::string substituted(std::string pattern,
                        const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& value : values)
        for (size_t at; (at = pattern.find(value.first)) != std::string::npos;)
            pattern.replace(at, value.first.size(), value.second);
    return pattern;
}

void collect(void* context, const char* data, size_t size) {
    static_cast<std::string*>(context)->append(data, size);
}

// Test names and messages show the set-up's name, not its bytes.
void PrintTo(const CheckSetup& setup, std::ostream* out) {
    *out << setup.name;
}

bool isSystemFolder(Folder folder) {
    return folder == Folder::OwnSystem || folder == Folder::OtherSystem;
}

// The system folders of this build's and the other architecture: as this
// process writes to them, and by their real names. False where there are
// none of both (not 64-bit Windows).
struct SystemFolders {
    fs::path own, other;
    std::string ownReal, otherReal, named;
};

bool systemFolders(SystemFolders& folders) {
    osutil::SystemFolders system;
    if (!osutil::systemFolders(system) || !system.windows64)
        return false;
    const bool own32 = buildArchitecture() == Architecture::X86;
    folders.own = fs::u8path(own32 ? system.wow64 : system.nativeReadable);
    folders.other = fs::u8path(own32 ? system.nativeReadable : system.wow64);
    folders.ownReal = own32 ? system.wow64 : system.native;
    folders.otherReal = own32 ? system.native : system.wow64;
    folders.named = system.named;
    return true;
}

// Takes the copies a set-up put in the system folders out again, also when
// the case fails.
struct SystemFolderCopies {
    std::vector<fs::path> folders;
    void clear() {
        std::error_code ignored;
        for (const fs::path& folder : folders)
            fs::remove(folder / "CertisExports.dll", ignored);
    }
    ~SystemFolderCopies() { clear(); }
};

// A set-up's row of the table as the tool prints its lines, "host ok,
// plugin ok, ...", in the tool's order; empty when it has no row.
std::string expectedChecks(const char* setup) {
    for (const Expected& expected : expectations) {
        if (strcmp(expected.setup, setup) != 0)
            continue;
        std::istringstream statuses(expected.statuses);
        std::string text, status;
        for (size_t i = 0; statuses >> status; ++i) {
            if (i >= checkCount)
                return "more columns than checks: " + std::string(expected.statuses);
            if (status != "-")
                text += (text.empty() ? "" : ", ") + std::string(checkNames[i]) + " " + status;
        }
        return text;
    }
    return "";
}

TEST(CheckTable, HasOneRowOfEveryCheckForEachSetup) {
    for (const Expected& expected : expectations) {
        std::istringstream statuses(expected.statuses);
        size_t columns = 0;
        for (std::string status; statuses >> status; ++columns)
            EXPECT_TRUE(status == "ok" || status == "FAIL" || status == "-")
                << expected.setup << ": " << status;
        EXPECT_EQ(columns, checkCount) << expected.setup;
    }
    for (const CheckSetup& setup : setups)
        EXPECT_NE(expectedChecks(setup.name), "") << "no row for " << setup.name;
}

// The README's list "The checks, in order" names the tool's own checks, in
// its order.
TEST(CheckTable, ReadmeListsTheChecksInTheToolsOrder) {
    std::ifstream readme(CERTIS_README);
    ASSERT_TRUE(readme) << "cannot read " << CERTIS_README;
    std::vector<std::string> listed;
    bool inList = false;
    for (std::string line; std::getline(readme, line);) {
        if (!inList) {
            inList = line.find("The checks, in order:") != std::string::npos;
            continue;
        }
        if (line.empty() && !listed.empty())
            break;
        const std::string bullet = "- **";
        const size_t end = line.find("**", bullet.size());
        if (line.compare(0, bullet.size(), bullet) == 0 && end != std::string::npos)
            listed.push_back(line.substr(bullet.size(), end - bullet.size()));
    }
    ASSERT_TRUE(inList) << "no \"The checks, in order:\" in the README";
    EXPECT_EQ(listed, std::vector<std::string>(checkNames, checkNames + checkCount));
}

class CaptureCheck : public ::testing::TestWithParam<CheckSetup> {};

TEST_P(CaptureCheck, TellsTheSetupApart) {
    const CheckSetup& setup = GetParam();
    const fs::path bin = fs::u8path(artefactPath(toolFile)).parent_path();
    const fs::path root = bin / "check-work" / setup.name;
    fs::remove_all(root);
    const fs::path tool = setup.toolFolder != nullptr ? root / fs::u8path(setup.toolFolder) : root;
    const fs::path current = root / "current";
    const fs::path host = root / "host";
    for (const fs::path& folder : {tool, root / "path", root / "path2", current / "relative", host})
        fs::create_directories(folder);

    SystemFolders system;
    const bool haveSystemFolders = systemFolders(system);
    SystemFolderCopies installed;
    if (haveSystemFolders) {
        installed.folders = {system.own, system.other};
        installed.clear(); // what a case that failed before may have left
    }
    for (const Placed& placed : setup.copies) {
        if (isSystemFolder(placed.folder) && !haveSystemFolders) {
            GTEST_SKIP() << "needs the system folders of 64-bit Windows";
        }
    }

    auto folderOf = [&](Folder folder) {
        switch (folder) {
        case Folder::Tool:
            return tool;
        case Folder::PathOne:
            return root / "path";
        case Folder::PathTwo:
            return root / "path2";
        case Folder::Current:
            return current;
        case Folder::Relative:
            return current / "relative";
        case Folder::Host:
            return host;
        case Folder::OwnSystem:
            return system.own;
        default:
            return system.other;
        }
    };

    fs::path toolPath = bin / toolFile;
    if (setup.simulated == nullptr) {
        toolPath = tool / toolFile;
        fs::copy_file(bin / toolFile, toolPath);
        if (setup.plugin != Build::None)
            fs::copy_file(bin / pluginFile, tool / pluginFile);
        if (setup.plugin == Build::Other) {
            ASSERT_NO_FATAL_FAILURE(setMachine(tool / pluginFile, otherArchitecture()));
        }
        for (const Placed& placed : setup.copies) {
            const fs::path library = folderOf(placed.folder) / "CertisExports.dll";
            const char* source = "standins/reader/standard";
            if (placed.library == Library::MissingDependency)
                source = "check/broken-reader"; // without CertisCheckDependency
            else if (placed.library == Library::Crashing)
                source = "check/crashing-reader";
            else if (placed.library == Library::Hanging)
                source = "check/hanging-reader";
            fs::copy_file(bin / source / "CertisExports.dll", library);
            if (placed.library == Library::OtherMachine) {
                ASSERT_NO_FATAL_FAILURE(setMachine(library, otherArchitecture()));
            }
        }
        if (setup.host != Build::None) {
            fs::copy_file(bin / toolFile, host / hostFile);
            if (setup.host == Build::Other) {
                ASSERT_NO_FATAL_FAILURE(setMachine(host / hostFile, otherArchitecture()));
            }
        }
    }

    const bool own32 = buildArchitecture() == Architecture::X86;
    const std::vector<std::pair<std::string, std::string>> values = {
        {"@SETUP@", root.u8string()},
        {"@TOOL@", tool.u8string()},
        {"@PATH1@", (root / "path").u8string()},
        {"@PATH2@", (root / "path2").u8string()},
        {"@CURRENT@", current.u8string()},
        {"@HOST@", host.u8string()},
        {"@OWN_PACKAGE@", packageName(buildArchitecture())},
        {"@OTHER_PACKAGE@", packageName(otherArchitecture())},
        {"@OWN_SYSTEM@", system.ownReal},
        {"@OTHER_SYSTEM@", system.otherReal},
        {"@REDIRECTED@", own32 && haveSystemFolders
                             ? ", where a 32-bit process on 64-bit Windows finds " + system.named
                             : ""},
        {"@OWN_BITS@", own32 ? "32-bit" : "64-bit"},
        {"@OTHER_BITS@", own32 ? "64-bit" : "32-bit"},
        {"@OWN@", architectureName(buildArchitecture())},
        {"@OTHER@", architectureName(otherArchitecture())}};

    std::string searchPath = substituted(setup.searchPath, values);
#if !defined(_WIN32)
    searchPath = tool.u8string() + ":" + searchPath;
#endif
    std::replace(searchPath.begin(), searchPath.end(), ';', searchSeparator);
    ASSERT_TRUE(osutil::setEnvironment(searchVariable, searchPath.c_str()));
    // Each case runs in a process of its own: the current folder is its own.
    fs::current_path(current);

    const std::string simulated =
        std::string("--simulated=") + (setup.simulated ? setup.simulated : "");
    const std::string toolText = toolPath.u8string();
    const std::string hostText = (host / hostFile).u8string();
    std::vector<const char*> arguments = {toolText.c_str(), "--check"};
    if (setup.simulated != nullptr)
        arguments.push_back(simulated.c_str());
    if (setup.host != Build::None) {
        arguments.push_back("--host");
        arguments.push_back(hostText.c_str());
    }
    arguments.push_back(nullptr);
    std::string output;
    const int exitCode =
        osutil::runProcess(arguments.data(), scaledTimeoutMs(60000), &collect, &output);
    SCOPED_TRACE("output:\n" + output);
    EXPECT_EQ(exitCode, setup.exitCode);

    // Every line, CR (from Wine) removed; and the checks with their status.
    std::vector<std::string> lines;
    std::string checks;
    for (size_t start = 0; start < output.size();) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(start, end - start);
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        const size_t status = line.find(' ');
        const size_t name = line.find_first_not_of(' ', status);
        const size_t colon = line.find(": ", name);
        if (status != std::string::npos && name != std::string::npos &&
            colon != std::string::npos &&
            (line.compare(0, status, "ok") == 0 || line.compare(0, status, "FAIL") == 0))
            checks += (checks.empty() ? "" : ", ") + line.substr(name, colon - name) + " " +
                      line.substr(0, status);
        lines.push_back(line);
        start = end + 1;
    }
    EXPECT_EQ(checks, expectedChecks(setup.name));

    for (const std::string& expected : setup.lines) {
        const std::string pattern = substituted(expected, values);
        bool matched = false;
        for (const std::string& line : lines)
            matched = matched || matches(pattern.c_str(), line.c_str());
        EXPECT_TRUE(matched) << "no line matches " << pattern;
    }
}

INSTANTIATE_TEST_SUITE_P(Setups, CaptureCheck, ::testing::ValuesIn(setups),
                         [](const ::testing::TestParamInfo<CheckSetup>& info) {
                             return std::string(info.param.name);
                         });

// What the check reads from a file without loading it.
TEST(ModuleFile, ReadsTheBuiltLibraries) {
    const ModuleFile plugin = readModuleFile(artefactPath(pluginFile));
    const ModuleFile reader =
        readModuleFile(artefactPath("standins/reader/standard/CertisExports.dll"));
    const ModuleFile noHeating =
        readModuleFile(artefactPath("standins/reader/no-heating/CertisExports.dll"));
    for (const ModuleFile* file : {&plugin, &reader, &noHeating}) {
        EXPECT_EQ(file->format, ON_WINDOWS(FileFormat::Pe, FileFormat::Elf));
        EXPECT_EQ(file->architecture, buildArchitecture());
        EXPECT_TRUE(file->exportsRead);
    }
    auto exports = [](const ModuleFile& file, const char* name) {
        return std::find(file.exports.begin(), file.exports.end(), name) != file.exports.end();
    };
    EXPECT_TRUE(exports(reader, "Certis_GetHeating"));
    EXPECT_TRUE(exports(reader, "CertisSim_Reset"));
    EXPECT_FALSE(exports(noHeating, "Certis_GetHeating"));
    EXPECT_TRUE(exports(noHeating, "Certis_CloseDll"));
    EXPECT_TRUE(plugin.exports.empty()) << "the plugin exports nothing";
#if defined(_WIN32)
    // The tool's version resource, numbered as the plugin's.
    const ModuleFile tool = readModuleFile(artefactPath(toolFile));
    EXPECT_TRUE(tool.hasVersion);
    EXPECT_EQ(versionText(tool), versionText(plugin));
    EXPECT_FALSE(tool.peLibrary);
    EXPECT_TRUE(plugin.peLibrary);
    EXPECT_TRUE(plugin.hasVersion);
    EXPECT_TRUE(reader.hasVersion);
    EXPECT_EQ(versionText(reader), "0.9.0.0");
    const ModuleFile broken = readModuleFile(artefactPath("check/broken-reader/CertisExports.dll"));
    EXPECT_FALSE(broken.hasVersion);
    EXPECT_NE(std::find(broken.imports.begin(), broken.imports.end(), "CertisCheckDependency.dll"),
              broken.imports.end());
#endif
    EXPECT_EQ(readModuleFile(artefactPath("no-such-file")).format, FileFormat::Unreadable);
}

// A cut-off file gives less, never a wrong answer and never a read past its
// end (which the sanitizer builds would catch).
TEST(ModuleFile, TruncatedFilesGiveLessNeverMore) {
    const std::vector<unsigned char> whole =
        readBytes(artefactPath("standins/reader/standard/CertisExports.dll"));
    const ModuleFile full = parseModuleFile(whole);
    ASSERT_TRUE(full.exportsRead);
    for (size_t size :
         {size_t(0), size_t(1), size_t(3), size_t(20), size_t(63), size_t(64), size_t(200),
          size_t(512), size_t(4096), whole.size() / 2, whole.size() - 1}) {
        SCOPED_TRACE("first " + std::to_string(size) + " bytes");
        const std::vector<unsigned char> part(whole.begin(),
                                              whole.begin() + static_cast<long>(size));
        const ModuleFile file = parseModuleFile(part);
        if (file.architecture != Architecture::Unknown) {
            EXPECT_EQ(file.architecture, full.architecture);
        }
        EXPECT_LE(file.exports.size(), full.exports.size());
        for (const std::string& name : file.exports)
            EXPECT_NE(std::find(full.exports.begin(), full.exports.end(), name),
                      full.exports.end());
        if (file.hasVersion) {
            EXPECT_EQ(versionText(file), versionText(full));
        }
    }
}

} // namespace
