// certis-capture --check against working set-ups and against set-ups that
// each break one thing: every one must be told apart by which checks fail
// and by the text of their lines. A set-up gets a folder of its own below
// bin/check-work/ with a copy of the tool (and, unless it lacks it, of the
// plugin), the folders its
// PATH (on Linux LD_LIBRARY_PATH) names, a current folder to run the tool
// from and, for --host, a host's program with its host library beside it,
// and for --plugins the host's plugins folder. Set-ups that install a copy in
// the system folders hold those folders for themselves; every other one
// reads them, so the cases run one at a time.
#include "osutil/Files.h"
#include "osutil/Processes.h"
#include "platform/Module.h"
#include "tests/support/TestSupport.h"
#include "tools/check/Check.h"
#include "tools/check/LibrarySearch.h"
#include "tools/common/ModuleFile.h"
#include "tools/common/Sha256.h"
#include "trace/TraceWords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctype.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string.h>
#include <string>
#include <vector>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
const char* const hostFile = "Host.exe";
const char* const searchVariable = "PATH";
const char searchSeparator = ';';
#else
const char* const hostFile = "Host";
const char* const searchVariable = "LD_LIBRARY_PATH";
const char searchSeparator = ':';
#endif

// Whether this is the 32-bit Windows build, where a function may be cdecl or
// stdcall.
#if defined(_WIN32) && defined(__i386__)
const bool twoConventions = true;
#else
const bool twoConventions = false;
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

void put16(std::vector<unsigned char>& bytes, size_t at, uint32_t value) {
    bytes[at] = static_cast<unsigned char>(value);
    bytes[at + 1] = static_cast<unsigned char>(value >> 8);
}

void put32(std::vector<unsigned char>& bytes, size_t at, uint32_t value) {
    put16(bytes, at, value & 0xffff);
    put16(bytes, at + 2, value >> 16);
}

// A PE library of this build's machine crafted to cost its reader: with
// `sections` sections, the last of them holding `exports` export names and
// `imports` imported DLL names ("d00000.dll" ...). One export name is a
// decorated Certis_GetHeating with an ESC sequence in front, which a
// terminal would obey.
std::vector<unsigned char> craftedLibrary(uint32_t sections, uint32_t exports, uint32_t imports) {
    const bool wide = buildArchitecture() == Architecture::X64;
    const size_t optional = 0x58, optionalSize = wide ? 240 : 224;
    const size_t table = optional + optionalSize;
    const size_t data = (table + 40ull * sections + 15) & ~size_t(15);
    std::vector<unsigned char> bytes(data);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    put32(bytes, 0x3c, 0x40);
    put32(bytes, 0x40, 0x00004550);
    put16(bytes, 0x44, peMachine(buildArchitecture()));
    put16(bytes, 0x46, sections);
    put16(bytes, 0x54, static_cast<uint32_t>(optionalSize));
    put16(bytes, 0x56, 0x2102); // a DLL
    put16(bytes, optional, wide ? 0x20b : 0x10b);
    const size_t directories = optional + (wide ? 112 : 96);
    put32(bytes, directories - 4, 16);
    // The data: the export directory, its name pointers and names, then the
    // import descriptors and their names.
    const uint32_t base = 0x1000;
    auto rva = [&](size_t offset) { return static_cast<uint32_t>(base + offset - data); };
    std::vector<unsigned char> names;
    const size_t exportDirectory = data, pointers = data + 40;
    const size_t exportNames = pointers + 4ull * exports;
    const size_t descriptors = exportNames + 32ull * exports;
    const size_t importNames = descriptors + 20ull * (imports + 1);
    bytes.resize(importNames + 16ull * imports, 0);
    put32(bytes, exportDirectory + 24, exports);
    put32(bytes, exportDirectory + 32, rva(pointers));
    for (uint32_t i = 0; i < exports; ++i) {
        char name[32];
        snprintf(name, sizeof name, "f%05u", i);
        const std::string text = i == 0 ? "\x1b[31mCertis_GetHeating@4" : name;
        memcpy(&bytes[exportNames + 32ull * i], text.c_str(), text.size());
        put32(bytes, pointers + 4ull * i, rva(exportNames + 32ull * i));
    }
    for (uint32_t i = 0; i < imports; ++i) {
        char name[16];
        snprintf(name, sizeof name, "d%05u.dll", i);
        memcpy(&bytes[importNames + 16ull * i], name, strlen(name));
        put32(bytes, descriptors + 20ull * i + 12, rva(importNames + 16ull * i));
    }
    put32(bytes, directories, rva(exportDirectory));
    put32(bytes, directories + 4, 40);
    put32(bytes, directories + 8, rva(descriptors));
    put32(bytes, directories + 12, 20 * (imports + 1));
    // Every section but the last maps nothing; the last maps the data.
    for (uint32_t i = 0; i < sections; ++i) {
        const size_t at = table + 40ull * i;
        const bool last = i + 1 == sections;
        const uint32_t size = static_cast<uint32_t>(bytes.size() - data);
        put32(bytes, at + 8, last ? size : 0x1000);
        put32(bytes, at + 12, last ? base : 0x80000000u + 0x1000u * i);
        put32(bytes, at + 16, last ? size : 0);
        put32(bytes, at + 20, last ? static_cast<uint32_t>(data) : 0);
    }
    return bytes;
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
enum class Library {
    Standard,
    OtherMachine,
    MissingDependency,
    Crashing,
    Hanging,
    FingerprintCrashing,
    HelperStarting,
    Crafted,
    // The simulated reader built cdecl; a presence probe that takes 8 bytes
    // off the stack for its 4 bytes of arguments, as neither convention does.
    Cdecl,
    StackOff,
    // Its first 4,096 bytes only: its headers, none of its code.
    Truncated
};

// Where it goes: beside the tool's copy, in the folders of the search path,
// in the current folder or a folder below it that the search path names by
// a relative entry ("relative"), beside the host's program, in the host's
// plugins folder, or in the system folder of this build's architecture or of
// the other one; or in a folder that no place of the search names
// ("elsewhere"), such as one the host adds at run time, in two more of them
// ("added1", "added2") or in a Java application's own folder ("app").
enum class Folder {
    Tool,
    PathOne,
    PathTwo,
    Current,
    Relative,
    Host,
    Plugins,
    OwnSystem,
    OtherSystem,
    Elsewhere,
    AddedOne,
    AddedTwo,
    App
};

struct Placed {
    Library library;
    Folder folder;
};

// A copy of the plugin, or a host's program (a copy of the tool): none, of
// this build's architecture, of the other one (its machine rewritten; it is
// read, never run), or its first bytes only.
enum class Build { None, Own, Other, Truncated };

// What --plugins names, the host's plugins folder: not given; one that does
// not exist; the package's plugin, the same file; one of the other machine;
// another build (the same with bytes appended); the package unzipped into it
// as a folder of its own; the plugin and a second copy in a folder below;
// the plugin with files of the package that are never deployed; its first
// 4,096 bytes only.
enum class Deployed {
    NotGiven,
    NoFolder,
    Same,
    OtherMachine,
    Stale,
    Nested,
    TwoCopies,
    Stray,
    Truncated
};

// The host library beside the host's program, with --host: none; one that
// exports the registration entry by this build's name, or by the other; one
// that exports no entry; one of the other machine than the host's;
// certis-capture's own stand-in.
enum class HostLibrary { None, OwnEntry, OtherEntry, NoEntry, OtherMachine, StandIn };

// A SHA256SUMS beside the tool: none, one that lists the plugin beside it,
// one that lists another file under its name.
enum class Sums { None, Right, Wrong };

struct CheckSetup {
    const char* name;
    // Non-null: run the tool in bin/ as built with --simulated=<this>, and
    // place nothing.
    const char* simulated;
    std::vector<Placed> copies;
    Build plugin;
    int exitCode;
    // Patterns that each must match one whole line, '*' standing for any
    // text. @SETUP@, @TOOL@, @PATH1@, @PATH2@, @CURRENT@, @HOST@ and
    // @PLUGINS@ stand for those folders, @OWN@ and @OTHER@ for the names of
    // this build's and the other architecture, @OWN_PACKAGE@ and
    // @OTHER_PACKAGE@ for their packages, @OWN_SYSTEM@ and @OTHER_SYSTEM@ for
    // the real system folders of this build's and the other architecture,
    // @REDIRECTED@ for what is said of the first where it is not the folder
    // it is named, @OWN_BITS@ and @OTHER_BITS@ for "32-bit" and "64-bit",
    // @OWN_ENTRY@ and @OTHER_ENTRY@ for the host entry's name on this
    // build's architecture and on the other, @PLUGIN_SHA@ for the short
    // SHA-256 of the plugin beside the tool, @WINDOWS@ for the Windows folder,
    // @NATIVE_SYSTEM@ for the 64-bit processes' system folder, and
    // @ELSEWHERE@, @ADDED1@, @ADDED2@ and @APP@ for the folders that no place
    // of the search names.
    std::vector<std::string> lines;
    // The host's program for --host, in @HOST@.
    Build host = Build::None;
    // The search path, its entries separated by ';'. On Linux the tool's
    // folder comes first: dlopen does not look beside the executable.
    const char* searchPath = "@PATH1@";
    // The tool's folder below the set-up's, in UTF-8; null for the set-up's
    // own.
    const char* toolFolder = nullptr;
    Deployed plugins = Deployed::NotGiven;
    HostLibrary hostLibrary = HostLibrary::OwnEntry;
    Sums sums = Sums::None;
    // More arguments for the tool.
    std::vector<std::string> arguments = {};
    // The patterns must match lines in their order. The arguments may hold
    // the folders' names as the patterns do.
    bool inOrder = false;
    // The summary line's pattern; null for the one the set-up's row gives.
    const char* summary = nullptr;
    // Where the host library goes, with --host.
    Folder hostLibraryFolder = Folder::Host;
    // --host names the host's program by its 8.3 short name, @HOST_SHORT@.
    bool hostByShortName = false;
    // Patterns that no line may match.
    std::vector<std::string> absent = {};
    // The host's program's file name, and the host library's.
    const char* hostProgram = hostFile;
    const char* hostLibraryName = "lumarq.dll";
};

// A set-up as `base`, changed by `change`: for the fields that come late.
CheckSetup with(CheckSetup base, const std::function<void(CheckSetup&)>& change) {
    change(base);
    return base;
}

// What each set-up's check lines say, one column per check in the tool's
// own order (checkNames): ok, note, FAIL, or - for a line left out.
struct Expected {
    const char* setup;
    const char* statuses;
};

// clang-format off
//                                                          host hlib plug pfld srch arch ver  exp  reg  load rdr  acq
const Expected expectations[] = {
    {"simulated_standard",                                "ok   -    note -    ok   ok   ok   ok   ok   ok   ok   -"},
    {"simulated_no_heating",                              "ok   -    note -    ok   ok   ok   FAIL ok   ok   -    -"},
    {"simulated_no_fingerprint",                          "ok   -    note -    ok   ok   ok   FAIL ok   ok   ok   -"},
    {"simulated_no_abort",                                "ok   -    note -    ok   ok   ok   FAIL ok   ok   ok   -"},
    {"simulated_no_closedll",                             "ok   -    note -    ok   ok   ok   FAIL ok   ok   ok   -"},
    {"simulated_unplugged",                               "ok   -    note -    ok   ok   ok   ok   ok   ok   FAIL -"},
    {"installed_beside_tool",                             "ok   -    note -    ok   ok   ok   ok   ok   ok   ok   -"},
    {"installed_on_path",                                 "ok   -    note -    ok   ok   ok   ok   ok   ok   ok   -"},
    {"not_installed",                                     "ok   -    note -    FAIL -    -    -    ok   -    -    -"},
    {"other_architecture",                                "ok   -    note -    ok   FAIL ok   ok   ok   FAIL -    -"},
    {"missing_dependency",                                "ok   -    note -    ok   ok   ok   ok   ok   FAIL -    -"},
    {"non_ascii_folder_beside_tool",                      "ok   -    note -    ok   ok   ok   ok   ok   ok   ok   -"},
    {"non_ascii_folder_on_path",                          "ok   -    note -    ok   ok   ok   ok   ok   ok   ok   -"},
    {"plugin_missing",                                    "ok   -    FAIL -    ok   ok   ok   ok   -    ok   ok   -"},
    {"plugin_truncated",                                  "ok   -    FAIL -    ok   ok   ok   ok   FAIL ok   ok   -"},
    {"mixed_architectures",                               "FAIL ok   note -    ok   FAIL ok   ok   -    FAIL -    -"},
    {"mixed_architectures_without_host",                  "ok   -    FAIL -    ok   ok   ok   ok   -    ok   ok   -"},
    {"crashing_reader",                                   "ok   -    note -    ok   ok   ok   ok   ok   ok   FAIL -"},
    {"hanging_reader",                                    "ok   -    note -    ok   ok   ok   ok   ok   ok   FAIL -"},
    {"reader_starts_a_helper",                            "ok   -    note -    ok   ok   ok   ok   ok   ok   ok   -"},
    {"plugins_deployed",                                  "ok   ok   ok   ok   ok   ok   ok   ok   ok   ok   ok   -"},
    {"plugins_folder_missing",                            "ok   ok   FAIL -    ok   ok   ok   ok   -    ok   ok   -"},
    {"plugins_of_the_other_machine",                      "ok   ok   FAIL ok   ok   ok   ok   ok   -    ok   ok   -"},
    {"plugins_another_build",                             "ok   ok   FAIL ok   ok   ok   ok   ok   ok   ok   ok   -"},
    {"plugins_nested_package",                            "ok   ok   FAIL FAIL ok   ok   ok   ok   -    ok   ok   -"},
    {"plugins_two_copies",                                "ok   ok   ok   FAIL ok   ok   ok   ok   ok   ok   ok   -"},
    {"plugins_stray_package_files",                       "ok   ok   ok   FAIL ok   ok   ok   ok   ok   ok   ok   -"},
    {"package_plugin_not_in_its_sums",                    "ok   -    FAIL -    ok   ok   ok   ok   -    ok   ok   -"},
    {"host_library_own_entry",                            "ok   ok   note -    ok   ok   ok   ok   ok   ok   ok   -"},
    {"host_library_missing",                              "ok   FAIL note -    ok   ok   ok   ok   ok   ok   ok   -"},
    {"host_library_without_entry",                        "ok   FAIL note -    ok   ok   ok   ok   ok   ok   ok   -"},
    {"host_library_of_the_other_machine",                 "ok   FAIL note -    ok   ok   ok   ok   ok   ok   ok   -"},
    {"host_library_is_the_stand_in",                      "ok   FAIL note -    ok   ok   ok   ok   ok   ok   ok   -"},
    {"acquire_an_image",                                  "ok   -    note -    ok   ok   ok   ok   ok   ok   ok   ok"},
    {"acquire_without_a_finger",                          "ok   -    note -    ok   ok   ok   ok   ok   ok   ok   FAIL"},
    {"acquire_crashes",                                   "ok   -    note -    ok   ok   ok   ok   ok   ok   ok   FAIL"},
    {"quiet_prints_the_failures",                         "-    -    -    -    -    -    -    -    -    -    FAIL -"},
    {"host_library_other_entry",                          "ok   ok   note -    ok   ok   ok   ok   ok   ok   ok   -"},
    {"host_elsewhere",                                    "ok   ok   note -    ok   ok   ok   ok   ok   ok   ok   -"},
    {"host_elsewhere_with_its_reader",                    "ok   ok   note -    ok   ok   ok   ok   ok   ok   ok   -"},
    {"shadowed_on_path",                                  "ok   -    note -    ok   FAIL ok   ok   ok   FAIL -    -"},
    {"current_folder",                                    "ok   -    note -    FAIL -    -    -    ok   -    -    -"},
    {"relative_path_entry",                               "ok   -    note -    ok   ok   ok   ok   ok   ok   ok   -"},
    {"system_folder",                                     "ok   -    note -    ok   ok   ok   ok   ok   ok   ok   -"},
    {"other_system_folder",                               "ok   -    note -    FAIL -    -    -    ok   -    -    -"},
    {"own_machine_in_the_other_system_folder",            "ok   -    note -    FAIL -    -    -    ok   -    -    -"},
    {"system_folder_of_a_host_of_the_other_architecture", "FAIL ok   note -    ok   ok   ok   ok   -    FAIL -    -"},
    {"crafted_library",                                   "ok   -    note -    ok   ok   ok   FAIL ok   FAIL -    -"},
    {"not_installed_for_a_host",                          "ok   ok   note -    open -    -    -    ok   -    -    -"},
    {"reader_beside_the_deployed_plugin",                 "ok   ok   ok   ok   ok   ok   ok   ok   ok   ok   ok   -"},
    {"reader_beside_the_host_library",                    "ok   ok   note -    ok   ok   ok   ok   ok   ok   ok   -"},
    {"cdecl_reader",                                      "ok   -    note -    ok   ok   ok   ok   ok   ok   ok   -"},
    {"reader_of_neither_convention",                      "ok   -    note -    ok   ok   ok   ok   ok   ok   FAIL -"},
    {"path_entry_without_a_utf8_name",                    "ok   -    note -    ok   ok   ok   ok   ok   ok   ok   -"},
    {"path_entry_without_a_utf8_name_other_machine",      "ok   -    note -    ok   FAIL ok   ok   ok   FAIL -    -"},
    {"host_by_its_short_name",                            "ok   ok   ok   ok   ok   ok   ok   ok   ok   ok   ok   -"},
    // A 32-bit host: checked by the 32-bit tool, which loads its plugin, and
    // by the x64 one, which cannot.
    {"sysnative_on_path", buildArchitecture() == Architecture::X86
                                                        ? "ok   ok   note -    ok   FAIL ok   ok   ok   FAIL -    -"
                                                        : "FAIL ok   note -    ok   FAIL ok   ok   -    FAIL -    -"},
    // What the host adds to its search at run time, and its host library
    // where it is not beside its program (a Java host).
    {"reader_in_the_folder_the_host_sets",                "ok   ok   note -    open -    -    -    ok   -    -    -"},
    {"reader_in_folders_the_host_adds",                   "ok   ok   note -    ok   ok   ok   ok   ok   ok   ok   -"},
    {"dll_folder_given_without_the_reader",               "ok   ok   note -    FAIL -    -    -    ok   -    -    -"},
    {"java_host",                                         "ok   open note -    open -    -    -    ok   -    -    -"},
    {"java_host_with_its_host_library",                   "ok   ok   note -    ok   ok   ok   ok   ok   ok   ok   -"},
    {"host_library_given",                                "ok   ok   note -    ok   ok   ok   ok   ok   ok   ok   -"},
    // No wrong verdict and no harmful fix.
    {"tool_of_the_other_package",                         "FAIL ok   note ok   ok   ok   ok   ok   -    FAIL -    -"},
    {"plugins_truncated",                                 "ok   ok   FAIL ok   ok   ok   ok   ok   FAIL ok   ok   -"},
    {"reader_truncated",                                  "ok   -    note -    ok   FAIL -    -    ok   -    -    -"},
    {"plugins_taken_as_given",                            "ok   ok   ok   ok   ok   ok   ok   ok   ok   ok   ok   -"},
    {"quiet_on_a_good_setup",                             "-    -    -    -    -    -    -    -    -    -    -    -"},
    {"acquisition_not_tried",                             "ok   -    note -    ok   ok   ok   ok   ok   ok   ok   -"},
};
// clang-format on

// A folder name that the 8-bit Windows calls cannot give back: CJK
// characters, which they turn into '?', and U+FF3C, a full-width reverse
// solidus, which they turn into a real '\'.
const char* const nonAsciiFolder = "\u6D4B\u8BD5 a\uFF3Cb";

// A search path whose first entry holds a lone surrogate, U+D800, which has
// no UTF-8 form (here in WTF-8, as the tools hold such a name), in a folder
// name that ".." then leaves: the entry names the first PATH folder.
const char* const loneSurrogatePath = "@PATH1@\\\xED\xA0\x80\\..;@PATH2@";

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
// The convention the reader line tells below it on 32-bit Windows (where
// there is one convention, the reader line itself stands in).
const char* const stdcallHeating =
    twoConventions ? "       Certis_GetHeating is stdcall: it removed its 4 bytes of arguments "
                     "from the stack (the plugin takes cdecl and stdcall alike)"
                   : readerOk;
const char* const cdeclHeating =
    twoConventions ? "       Certis_GetHeating is cdecl: it left its 4 bytes of arguments on the "
                     "stack for the caller (the plugin takes cdecl and stdcall alike)"
                   : readerOk;
const char* const simulatorVersion =
    ON_WINDOWS("ok   version: CertisExports.dll file version 0.9.0.0",
               "ok   version: an ELF file carries no version resource (for information)");
const char* const standingIn = "certis-capture (standing in for the host)";
const char* const pluginNote =
    ON_WINDOWS("note plugin: @TOOL@\\CertisPlugin.dll, version 1.0.0.0, @OWN@, sha256 "
               "@PLUGIN_SHA@, and no SHA256SUMS beside certis-capture to compare it with. This is "
               "the package's own copy: the one the host loads was not checked. To check it, add "
               "--plugins DIR, the folder from which the host loads its plugins.",
               "note plugin: @TOOL@/CertisPlugin.so, no version resource on this platform, @OWN@, "
               "sha256 @PLUGIN_SHA@, and no SHA256SUMS beside certis-capture to compare it with. "
               "This is the package's own copy: the one the host loads was not checked. To check "
               "it, add --plugins DIR, the folder from which the host loads its plugins.");
const char* const registeredBesideTool =
    "ok   registration: @TOOL@*CertisPlugin.* loads and registers with certis-capture's stand-in "
    "host library, in a separate certis-capture process; shortName answers \"Cert\"";
const char* const registeredFromPlugins =
    "ok   registration: @PLUGINS@*CertisPlugin.* loads and registers with certis-capture's "
    "stand-in host library, in a separate certis-capture process; shortName answers \"Cert\"";
// Where the reader is found in a set-up with a host: beside it (on Linux,
// dlopen looks in the tool's folder, first on LD_LIBRARY_PATH).
const Folder readerFolder = ON_WINDOWS(Folder::Host, Folder::Tool);
const char* const readerBesideHost = ON_WINDOWS(
    "ok   library search: @HOST@\\CertisExports.dll (in the executable's folder), the file "
    "the plugin loads",
    "ok   library search: dlopen's own rules apply *; it loaded "
    "@TOOL@/CertisExports.dll");

std::string missingExport(const char* name, const char* others) {
    return std::string("FAIL exports: ") + name + " is not exported; it exports " + others +
           ". Fix: this is not the reader library the plugin needs, or another version of it: "
           "reinstall the reader's software.";
}

// The host's program, with the reader beside it, and --plugins: the host's
// plugins folder as `plugins` says.
CheckSetup pluginsSetup(const char* name, int exitCode, Deployed plugins,
                        std::vector<std::string> lines) {
    CheckSetup setup = {name,  nullptr,   {{Library::Standard, readerFolder}}, Build::Own, exitCode,
                        lines, Build::Own};
    setup.plugins = plugins;
    return setup;
}

// The host's program, with the reader and the host library beside it.
CheckSetup hostLibrarySetup(const char* name, int exitCode, HostLibrary library,
                            std::vector<std::string> lines) {
    CheckSetup setup = {name,  nullptr,   {{Library::Standard, readerFolder}}, Build::Own, exitCode,
                        lines, Build::Own};
    setup.hostLibrary = library;
    return setup;
}

const CheckSetup setups[] = {
    {"simulated_standard",
     "standard",
     {},
     Build::Own,
     0,
     {noHostLine,
      ON_WINDOWS("note plugin: *\\CertisPlugin.dll, version 1.0.0.0, @OWN@, sha256 *",
                 "note plugin: */CertisPlugin.so, no version resource on this platform, @OWN@, "
                 "sha256 *"),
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
      pluginNote,
      ON_WINDOWS("ok   library search: @TOOL@\\CertisExports.dll (in the executable's "
                 "folder), the file the plugin loads",
                 "ok   library search: dlopen's own rules apply *; it loaded "
                 "@TOOL@/CertisExports.dll"),
      simulatorVersion, registeredBesideTool, "ok   load: loaded @TOOL@*CertisExports.dll",
      readerOk, stdcallHeating}},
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
    // Each place on its own line, in order.
    {"not_installed",
     nullptr,
     {},
     Build::Own,
     7,
     ON_WINDOWS(std::vector<std::string>(
                    {"FAIL library search: CertisExports.dll is in none of "
                     "the * places the plugin searches (below, in their "
                     "order). Fix: install the reader's software, or copy "
                     "CertisExports.dll beside the host's program or into a "
                     "folder on PATH.",
                     "       1. already loaded: no",
                     "       2. the executable's folder: "
                     "@TOOL@\\CertisExports.dll",
                     "       3. the folder set by SetDllDirectoryW: none "
                     "(certis-capture, standing in for the host, sets none)",
                     "       4. the folders added by AddDllDirectory: none "
                     "(certis-capture adds none)",
                     "       5. the system folder: "
                     "@OWN_SYSTEM@\\CertisExports.dll@REDIRECTED@",
                     "       6. the Windows folder: @WINDOWS@\\CertisExports.dll",
                     "       7. the host library's folder: none to search "
                     "(certis-capture's stand-in for it is in a new "
                     "temporary folder of its own)",
                     "       8. the plugin's own folder: "
                     "@TOOL@\\CertisExports.dll (certis-capture's folder: "
                     "without --plugins, the plugin is taken to be this "
                     "package's, beside it)",
                     "       9. PATH: @PATH1@\\CertisExports.dll", registeredBesideTool}),
                std::vector<std::string>(
                    {"FAIL library search: dlopen's own rules apply *; it found no "
                     "CertisExports.dll (\"CertisExports.dll: cannot open shared object file: "
                     "*\"), nor is there one in any LD_LIBRARY_PATH folder (@TOOL@:@PATH1@). Fix: "
                     "put the folder that holds CertisExports.dll on LD_LIBRARY_PATH."})),
     Build::None,
     "@PATH1@",
     nullptr,
     Deployed::NotGiven,
     HostLibrary::OwnEntry,
     Sums::None,
     {},
     true},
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
                 "it (the reader's software or its runtime), or copy it beside "
                 "CertisExports.dll.",
                 "FAIL load: dlopen could not load CertisExports.dll: "
                 "CertisCheckDependency.so: cannot open shared object file: *. Fix: install "
                 "the libraries it needs (ldd @TOOL@/CertisExports.dll lists them).")}},
    {"non_ascii_folder_beside_tool",
     nullptr,
     {{Library::Standard, Folder::Tool}},
     Build::Own,
     0,
     {pluginNote,
      ON_WINDOWS("ok   library search: @TOOL@\\CertisExports.dll (in the executable's "
                 "folder), the file the plugin loads",
                 "ok   library search: dlopen's own rules apply *; it loaded "
                 "@TOOL@/CertisExports.dll"),
      registeredBesideTool, "ok   load: loaded @TOOL@*CertisExports.dll", readerOk},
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
    // A damaged plugin used to pass as one "without a version resource": it
    // is told damaged, with its size and the size its headers give; it is
    // loaded, and fails with the system's reason.
    {"plugin_truncated",
     nullptr,
     {{Library::Standard, Folder::Tool}},
     Build::Truncated,
     7,
     {"FAIL plugin: @TOOL@*CertisPlugin.* is damaged: it has 4,096 bytes, and its headers say * "
      "(it was cut short, or written over). Fix: unzip the package again.",
      ON_WINDOWS("FAIL registration: Windows could not load @TOOL@\\CertisPlugin.dll: * (error "
                 "*). Fix: with the host closed, deploy this package's CertisPlugin.dll again: "
                 "this copy is damaged, or not a plugin for this machine.",
                 // Mapped, it may crash as it loads instead.
                 "FAIL registration: *. Fix: with the host closed, deploy this package's "
                 "CertisPlugin.so again*"),
      readerOk}},
    // The tool, the plugin and a reader of this build's architecture in a
    // host's folder, the host of the other: the host decides, and without
    // --host the tool stands in for it.
    {"mixed_architectures",
     nullptr,
     {{Library::Standard, Folder::Tool}},
     Build::Other,
     7,
     {ON_WINDOWS("FAIL host: @HOST@\\Host.exe is @OTHER@, but this certis-capture is *",
                 "FAIL host: @HOST@/Host is @OTHER@, but this certis-capture is *"),
      "note plugin: @TOOL@*CertisPlugin.*, @OTHER@, sha256 *",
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
    // Each line as soon as it is known, and the wait told while it lasts.
    with({"hanging_reader",
          nullptr,
          {{Library::Hanging, Folder::Tool}},
          Build::Own,
          7,
          {"ok   load: loaded @TOOL@*CertisExports.dll",
           "certis-capture: waiting for Certis_GetHeating to answer (up to 10 s)",
           "FAIL reader: the reader library hung when called: wrong build or damaged, or the "
           "reader is stuck (Certis_GetHeating had not ended after 10 s, in a separate "
           "certis-capture process). Fix: unplug the reader and plug it in again, or restart "
           "the machine; if it stays so, reinstall the reader's software."}},
         [](CheckSetup& setup) { setup.inOrder = true; }),
    // A helper process that the reader starts, holding the probe's output,
    // neither holds the check nor outlives it.
    {"reader_starts_a_helper",
     nullptr,
     {{Library::HelperStarting, Folder::Tool}},
     Build::Own,
     0,
     {readerOk}},
    // The simulated reader built cdecl: the probe calls it as the plugin
    // does, and tells which convention it used.
    {"cdecl_reader",
     nullptr,
     {{Library::Cdecl, Folder::Tool}},
     Build::Own,
     0,
     {readerOk, cdeclHeating}},

    // The plugin the host loads, from its plugins folder.
    pluginsSetup("plugins_deployed", 0, Deployed::Same,
                 {"ok   plugin: @PLUGINS@*CertisPlugin.*, * @OWN@, sha256 @PLUGIN_SHA@, "
                  "byte-identical to this package's copy",
                  "ok   plugins folder: @PLUGINS@ holds nothing of the package but CertisPlugin.*",
                  readerBesideHost, registeredFromPlugins}),
    pluginsSetup("plugins_folder_missing", 7, Deployed::NoFolder,
                 {"FAIL plugin: no folder @PLUGINS@. Fix: give --plugins the folder from which "
                  "the host loads its plugins."}),
    pluginsSetup("plugins_of_the_other_machine", 7, Deployed::OtherMachine,
                 {"FAIL plugin: @PLUGINS@*CertisPlugin.* is @OTHER@ but the host is @OWN@, and a "
                  "process loads only DLLs of its own machine. Fix: deploy the CertisPlugin.* of "
                  "the @OWN_PACKAGE@ package, which is for @OWN@ hosts."}),
    with(pluginsSetup(
             "plugins_another_build", 7, Deployed::Stale,
             {"FAIL plugin: @PLUGINS@*CertisPlugin.*, * @OWN@, sha256 *, is not this package's "
              "CertisPlugin.* (sha256 @PLUGIN_SHA@): it is another build. Fix: with the host "
              "closed, replace it with this package's CertisPlugin.*, or check it with the "
              "certis-capture of the package it came from.",
              registeredFromPlugins}),
         [](CheckSetup& setup) { setup.sums = Sums::Right; }),
    pluginsSetup(
        "plugins_nested_package", 7, Deployed::Nested,
        {"FAIL plugin: no CertisPlugin.* in @PLUGINS@, so the host loads none: the package was "
         "unzipped into it as a folder of its own, @PLUGINS@*CertisPlugin-1.0.0.0-pkg. Fix: with "
         "the host closed, move @PLUGINS@*CertisPlugin-1.0.0.0-pkg*CertisPlugin.* into "
         "@PLUGINS@ and delete the folder @PLUGINS@*CertisPlugin-1.0.0.0-pkg.",
         "FAIL plugins folder: @PLUGINS@ holds more of the package than CertisPlugin.* (below). "
         "Fix: leave only CertisPlugin.* in @PLUGINS@: with the host closed, delete or move the "
         "rest.",
         "       @PLUGINS@*CertisPlugin-1.0.0.0-pkg: a package folder, unzipped into the plugins "
         "folder: *"}),
    pluginsSetup("plugins_two_copies", 7, Deployed::TwoCopies,
                 {"       @PLUGINS@*old*CertisPlugin.*: another copy of the plugin: a host that "
                  "loads every DLL there or below loads each, and each registers",
                  registeredFromPlugins}),
    pluginsSetup("plugins_stray_package_files", 7, Deployed::Stray,
                 {"       @PLUGINS@*README.txt: of the package, never deployed",
                  "       @PLUGINS@*stand-in-host-for-certis-capture: of the package, never "
                  "deployed: certis-capture's stand-in for the host library, which a host that "
                  "loads the DLLs below its plugins folder may take for its own"}),
    with({"package_plugin_not_in_its_sums",
          nullptr,
          {{Library::Standard, Folder::Tool}},
          Build::Own,
          7,
          {"FAIL plugin: @TOOL@*CertisPlugin.* (sha256 @PLUGIN_SHA@) is not the file that this "
           "package's SHA256SUMS lists (sha256 000000000000): damaged or replaced. Fix: unzip "
           "the package again, from a zip whose checksum is the one the release publishes."}},
         [](CheckSetup& setup) { setup.sums = Sums::Wrong; }),

    // The host library, as the host's process finds it.
    hostLibrarySetup("host_library_own_entry", 0, HostLibrary::OwnEntry,
                     {"ok   host library: @HOST@*lumarq.dll (in the executable's folder), @OWN@, "
                      "exports @OWN_ENTRY@, the name the plugin looks up first"}),
    hostLibrarySetup(
        "host_library_missing", 7, HostLibrary::None,
        {ON_WINDOWS(
            "FAIL host library: neither lumarq.dll nor lumarqjava.dll is where the host's "
            "process looks for its libraries: beside its program in @HOST@, in the "
            "system folders or on PATH. Fix: give --host the program that loads the host "
            "library (the host's own .exe, not a launcher), or name the host library with "
            "--host-library PATH where it is elsewhere, or reinstall the host's software.",
            "FAIL host library: neither lumarq.dll nor lumarqjava.dll is where the host's "
            "process looks for its libraries: beside its program in @HOST@ or on "
            "LD_LIBRARY_PATH. Fix: give --host the program that loads the host library "
            "(the host's own .exe, not a launcher), or name the host library with "
            "--host-library PATH where it is elsewhere, or reinstall the host's software.")}),
    hostLibrarySetup("host_library_without_entry", 7, HostLibrary::NoEntry,
                     {"FAIL host library: @HOST@*lumarq.dll exports neither _LqCapAddPlugin@4 nor "
                      "LqCapAddPlugin, the entry a plugin registers through. Fix: this is not the "
                      "host library the plugin registers with, or another version of it: "
                      "reinstall the host's software."}),
    hostLibrarySetup("host_library_of_the_other_machine", 7, HostLibrary::OtherMachine,
                     {"FAIL host library: @HOST@*lumarq.dll is @OTHER@ but the host is @OWN@, and "
                      "a process loads only libraries of its own machine. Fix: reinstall the "
                      "host's software."}),
    hostLibrarySetup("host_library_is_the_stand_in", 7, HostLibrary::StandIn,
                     {"FAIL host library: @HOST@*lumarq.dll is certis-capture's stand-in for the "
                      "host library, not the host library: a plugin registers with it and the "
                      "host never hears of it. Fix: delete it and reinstall the host's software: "
                      "certis-capture loads its stand-in by full path from its own package, and "
                      "nothing else may."}),

    // One test acquisition.
    with({"acquire_an_image",
          "standard",
          {},
          Build::Own,
          0,
          {readerOk, "ok   acquisition: Certis_GetFingerprint returned 0xF000 with an image of "
                     "300 x 428 pixels"}},
         [](CheckSetup& setup) { setup.arguments = {"--acquire"}; }),
    with({"acquire_without_a_finger",
          nullptr,
          {{Library::Standard, Folder::Tool}},
          Build::Own,
          7,
          {readerOk,
           "FAIL acquisition: no image: Certis_GetFingerprint had not returned after 1 s, in a "
           "separate certis-capture process. Fix: place a finger on the reader while --check "
           "--acquire waits (--timeout S gives it longer), or unplug the reader and plug it in "
           "again."}},
         [](CheckSetup& setup) {
             setup.arguments = {"--acquire", "--timeout", "1"};
         }),
    with({"acquire_crashes",
          nullptr,
          {{Library::FingerprintCrashing, Folder::Tool}},
          Build::Own,
          7,
          {readerOk, "FAIL acquisition: the reader library crashed when called: wrong build or "
                     "damaged (Certis_GetFingerprint ended a separate certis-capture process "
                     "with *). Fix: reinstall the reader's software, the build for this host's "
                     "architecture."}},
         [](CheckSetup& setup) { setup.arguments = {"--acquire"}; }),
    // --quiet: the failures alone, and the summary.
    with({"quiet_prints_the_failures",
          "unplugged",
          {},
          Build::Own,
          7,
          {"FAIL reader: no reader answered: *"}},
         [](CheckSetup& setup) {
             setup.arguments = {"--quiet"};
             setup.summary = "1 of 9 checks failed";
         }),

    // The host library named where it is not beside the host's program.
    with(hostLibrarySetup("host_library_given", 0, HostLibrary::OwnEntry,
                          {"ok   host library: @ELSEWHERE@*lumarq.dll (given to --host-library), "
                           "@OWN@, exports @OWN_ENTRY@, the name the plugin looks up first"}),
         [](CheckSetup& setup) {
             setup.hostLibraryFolder = Folder::Elsewhere;
             setup.arguments = {"--host-library",
                                std::string("@ELSEWHERE@") + osutil::pathSeparator + "lumarq.dll"};
         }),
    // The tool of the package for the other architecture, against a host
    // with the right plugin deployed: its first FAIL names the package whose
    // tool to run, and no line has the right plugin replaced by this
    // package's.
    with(
        pluginsSetup(
            "tool_of_the_other_package", 7, Deployed::OtherMachine,
            {ON_WINDOWS("FAIL host: @HOST@\\Host.exe is @OTHER@, but this certis-capture is @OWN@, "
                        "*. Fix: run the certis-capture of the @OTHER_PACKAGE@ package (for "
                        "@OTHER@ hosts) with the same arguments.",
                        "FAIL host: @HOST@/Host is @OTHER@, but this certis-capture is @OWN@, *. "
                        "Fix: run the certis-capture of the @OTHER_PACKAGE@ package (for @OTHER@ "
                        "hosts) with the same arguments."),
             "note plugin: @PLUGINS@*CertisPlugin.*, *@OTHER@, sha256 *, not compared with this "
             "package's copy, which is for @OWN@ hosts. To compare it, run the certis-capture of "
             "the @OTHER_PACKAGE@ package with the same arguments.",
             "ok   architecture: @OTHER@, the same as the host"}),
        [](CheckSetup& setup) {
            setup.host = Build::Other;
            setup.copies = {{Library::OtherMachine, readerFolder}};
            setup.sums = Sums::Right;
            setup.inOrder = true;
            setup.absent = {"*replace it with this package's*", "*another build*"};
        }),
    // A plugin cut short is damaged, with its size and its headers' size: it
    // was "another build" before.
    with(pluginsSetup("plugins_truncated", 7, Deployed::Truncated,
                      {"FAIL plugin: @PLUGINS@*CertisPlugin.* is damaged: it has 4,096 bytes, and "
                       "its headers say * (it was cut short, or written over). Fix: with the host "
                       "closed, deploy this package's CertisPlugin.* again."}),
         [](CheckSetup& setup) {
             setup.sums = Sums::Right;
             setup.absent = {"*another build*"};
         }),
    // The folder given to --plugins is taken as given, and said to be.
    pluginsSetup("plugins_taken_as_given", 0, Deployed::Same,
                 {"ok   plugin: @PLUGINS@*CertisPlugin.*, byte-identical to this package's copy",
                  "       as --plugins gives it, @PLUGINS@ is taken for the folder from which the "
                  "host loads its plugins: the check cannot see which folder that is"}),
    // --quiet prints the summary of a set-up where nothing failed too.
    with({"quiet_on_a_good_setup", "standard", {}, Build::Own, 0, {}},
         [](CheckSetup& setup) {
             setup.arguments = {"--quiet"};
             setup.summary = "all 9 checks passed, 1 with a note; no test acquisition was tried "
                             "(--acquire tries one: place a finger on the reader when asked)";
             setup.absent = {"ok *", "note *"};
         }),
    // A reader that crashes on its first image passes every check tried:
    // the summary says that no acquisition was.
    with({"acquisition_not_tried",
          nullptr,
          {{Library::FingerprintCrashing, Folder::Tool}},
          Build::Own,
          0,
          {readerOk}},
         [](CheckSetup& setup) {
             setup.summary = "all 9 checks passed, 1 with a note; no test acquisition was tried "
                             "(--acquire tries one: place a finger on the reader when asked)";
         }),

#if defined(_WIN32)
    // A library crafted to cost its reader, 65,536 export names and 65,535
    // imported DLLs: each list told once and cut short, and every character
    // that a terminal would obey escaped.
    {"crafted_library",
     nullptr,
     {{Library::Crafted, Folder::Tool}},
     Build::Own,
     7,
     {"FAIL exports: Certis_GetHeating, Certis_GetFingerprint, Certis_Abort, Certis_CloseDll are "
      "not exported (only decorated names such as \\x1B[31mCertis_GetHeating@4, which the "
      "plugin does not look up). Fix: *",
      "FAIL load: Windows could not load @TOOL@\\CertisExports.dll: *; it needs d00000.dll, "
      "d00001.dll, d00002.dll, d00003.dll, d00004.dll, d00005.dll, d00006.dll, d00007.dll, "
      "d00008.dll, d00009.dll, ... and 1014 more, found neither beside it, beside the host's "
      "program nor in the system folder. Fix: install what provides them (the reader's "
      "software or its runtime), or copy them beside CertisExports.dll."}},
    hostLibrarySetup("host_library_other_entry", 0, HostLibrary::OtherEntry,
                     {"ok   host library: @HOST@\\lumarq.dll (in the executable's folder), @OWN@, "
                      "exports @OTHER_ENTRY@ (not @OWN_ENTRY@), which the plugin looks up when "
                      "the other is missing"}),
    // The tool, the plugin and the reader in the host's plugins folder, the
    // host one folder up: without --plugins the plugin is the one beside the
    // tool, whose own folder the search looks in.
    with({"host_elsewhere",
          nullptr,
          {{Library::Standard, Folder::Tool}},
          Build::Own,
          0,
          {"ok   host: @HOST@\\Host.exe, @OWN@",
           "ok   library search: @TOOL@\\CertisExports.dll (in the plugin's own folder, "
           "certis-capture's, without --plugins), the file the plugin loads"},
          Build::Own,
          "@PATH1@",
          "host\\plugins"},
         [](CheckSetup& setup) { setup.absent = {"*never searched*"}; }),
    {"host_elsewhere_with_its_reader",
     nullptr,
     {{Library::Standard, Folder::Host}},
     Build::Own,
     0,
     {readerBesideHost, "ok   architecture: @OWN@, the same as the host", readerOk},
     Build::Own,
     "@PATH1@",
     "host\\plugins"},
    // A copy of the other architecture first on PATH shadows the right one;
    // the fix that changes nothing for other programs comes first.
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
      "FAIL architecture: *. Fix: copy @PATH2@\\CertisExports.dll (@OWN@) beside the host's "
      "program, into @TOOL@, which the search looks at first and which no other program's "
      "search meets; putting @PATH2@ before @PATH1@ on PATH would fix it too, but then every "
      "program that finds CertisExports.dll on PATH meets @PATH2@\\CertisExports.dll (@OWN@) "
      "first, and a @OTHER@ one would fail instead."},
     Build::None,
     "@PATH1@;@PATH2@"},
    // A copy in the current folder, and "." on PATH: neither is searched.
    {"current_folder",
     nullptr,
     {{Library::Standard, Folder::Current}},
     Build::Own,
     7,
     {"FAIL library search: CertisExports.dll is in none of the * places the plugin searches "
      "(below, in their order). Fix: copy @CURRENT@\\CertisExports.dll beside the host's "
      "program, into @TOOL@ (or install the reader's software).",
      "       *. PATH entry \".\" skipped (relative)", "       *. PATH: @PATH1@\\CertisExports.dll",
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
    // A library of the host's kind in the other kind's system folder: the
    // reader's own software of the host's kind puts it where it belongs.
    {"own_machine_in_the_other_system_folder",
     nullptr,
     {{Library::Standard, Folder::OtherSystem}},
     Build::Own,
     7,
     {"FAIL library search: *. Fix: install the reader's @OWN_BITS@ software, which puts its "
      "CertisExports.dll into @OWN_SYSTEM@, the system folder of @OWN_BITS@ processes (or copy "
      "@OTHER_SYSTEM@\\CertisExports.dll beside the host's program, into @TOOL@)."}},
    {"system_folder_of_a_host_of_the_other_architecture",
     nullptr,
     {{Library::OtherMachine, Folder::OtherSystem}},
     Build::Other,
     7,
     {"FAIL host: @HOST@\\Host.exe is @OTHER@, but this certis-capture is *",
      "ok   library search: @OTHER_SYSTEM@\\CertisExports.dll (in the system folder*), the file "
      "the plugin loads",
      "ok   architecture: @OTHER@, the same as the host",
      "FAIL load: not tried: this certis-capture is @OWN@ *"},
     Build::Other},
    // Every place of the plugin's search from the host's process, in order;
    // what that process set inside itself told as unknown, and so the verdict
    // open: a FAIL would have the reader copied about.
    with({"not_installed_for_a_host",
          nullptr,
          {},
          Build::Own,
          9,
          {"open library search: CertisExports.dll is in none of the 8 places the plugin searches, "
           "as far as this check can see them (below, in their order), but it may be in a place "
           "that only the host's process knows: the folders it sets with SetDllDirectoryW or adds "
           "with AddDllDirectory at run time. To know, name each such folder with --dll-folder "
           "DIR, or read a trace of the host (CERTIS_TRACE=FILE in its environment) with "
           "certis-capture --read-trace FILE; if the reader is in none of them, install the "
           "reader's software, or copy CertisExports.dll beside the host's program or into a "
           "folder on PATH.",
           "       1. already loaded: no",
           "       2. the executable's folder: @HOST@\\CertisExports.dll",
           "       3. the folder set by SetDllDirectoryW and the folders added by "
           "AddDllDirectory: those of the host's process cannot be read from outside it (a copy "
           "there would come before the system folder)",
           "       4. the system folder: @OWN_SYSTEM@\\CertisExports.dll@REDIRECTED@",
           "       5. the Windows folder: @WINDOWS@\\CertisExports.dll",
           "       6. the host library's folder: @HOST@\\CertisExports.dll",
           "       7. the plugin's own folder: @TOOL@\\CertisExports.dll (certis-capture's folder: "
           "without --plugins, the plugin is taken to be this package's, beside it)",
           "       8. PATH: @PATH1@\\CertisExports.dll"},
          Build::Own},
         [](CheckSetup& setup) { setup.inOrder = true; }),
    // The reader beside the plugin the host loads, the tool elsewhere.
    with(pluginsSetup("reader_beside_the_deployed_plugin", 0, Deployed::Same,
                      {"ok   library search: @PLUGINS@\\CertisExports.dll (in the plugin's own "
                       "folder), the file the plugin loads",
                       "ok   load: loaded @PLUGINS@\\CertisExports.dll", readerOk}),
         [](CheckSetup& setup) {
             setup.copies = {{Library::Standard, Folder::Plugins}};
         }),
    // The host library on PATH with the reader beside it, and one of the
    // other machine earlier on PATH: the host library's folder comes first.
    with(hostLibrarySetup(
             "reader_beside_the_host_library", 0, HostLibrary::OwnEntry,
             {"ok   host library: @PATH2@\\lumarq.dll (in a folder on PATH), @OWN@, exports "
              "@OWN_ENTRY@, the name the plugin looks up first",
              "ok   library search: @PATH2@\\CertisExports.dll (in the host library's folder), the "
              "file the plugin loads, the first of the 2 copies the search meets:",
              "       2. @PATH1@\\CertisExports.dll (in a folder on PATH), @OTHER@: passed over, "
              "later in the order, and anyway not @OWN@ as the host is",
              "       the folder set by SetDllDirectoryW and the folders added by AddDllDirectory "
              "of the host's process cannot be read from outside it: a copy there would come "
              "before this one",
              "ok   load: loaded @PATH2@\\CertisExports.dll", readerOk}),
         [](CheckSetup& setup) {
             setup.copies = {{Library::OtherMachine, Folder::PathOne},
                             {Library::Standard, Folder::PathTwo}};
             setup.searchPath = "@PATH1@;@PATH2@";
             setup.hostLibraryFolder = Folder::PathTwo;
         }),
    // A PATH entry whose text holds a lone surrogate, which UTF-8 cannot
    // hold, and names the first folder: its copy is the one the plugin
    // loads, told with an escape and probed; of the other machine, it fails.
    {"path_entry_without_a_utf8_name",
     nullptr,
     {{Library::Standard, Folder::PathOne}, {Library::Standard, Folder::PathTwo}},
     Build::Own,
     0,
     {"ok   library search: @PATH1@\\\\uD800\\..\\CertisExports.dll (in a folder on PATH), the "
      "file the plugin loads, the first of the 2 copies the search meets:",
      "       2. @PATH2@\\CertisExports.dll (in a folder on PATH), @OWN@: passed over, later in "
      "the order",
      "ok   load: loaded @PATH1@\\\\uD800\\..\\CertisExports.dll", readerOk},
     Build::None,
     loneSurrogatePath},
    {"path_entry_without_a_utf8_name_other_machine",
     nullptr,
     {{Library::OtherMachine, Folder::PathOne}, {Library::Standard, Folder::PathTwo}},
     Build::Own,
     7,
     {std::string("FAIL architecture: CertisExports.dll is @OTHER@ but ") + standingIn +
          " is @OWN@, *",
      "FAIL load: Windows could not load @PATH1@\\\\uD800\\..\\CertisExports.dll: * (error 193). "
      "Fix: see architecture above."},
     Build::None,
     loneSurrogatePath},
    // --host spells the tool's own folder by its 8.3 short name: the same
    // folder, so the copy there is met, and nothing is "never searched".
    with(pluginsSetup("host_by_its_short_name", 0, Deployed::Same,
                      {"ok   host: @HOST_SHORT@\\Host.exe, @OWN@",
                       "ok   library search: @HOST_SHORT@\\CertisExports.dll (in the executable's "
                       "folder), the file the plugin loads"}),
         [](CheckSetup& setup) {
             setup.toolFolder = "host";
             setup.hostByShortName = true;
             setup.absent = {"*never searched*"};
         }),
    // Sysnative on PATH, for a 32-bit host on 64-bit Windows: the 64-bit
    // system folder, whose x64 copy the host's plugin meets (and the x64
    // tool, which has no Sysnative, must see so too).
    {"sysnative_on_path",
     nullptr,
     {{buildArchitecture() == Architecture::X86 ? Library::OtherMachine : Library::Standard,
       buildArchitecture() == Architecture::X86 ? Folder::OtherSystem : Folder::OwnSystem}},
     buildArchitecture() == Architecture::X86 ? Build::Own : Build::Other,
     7,
     {"ok   library search: @NATIVE_SYSTEM@\\CertisExports.dll (in a folder on PATH, "
      "@WINDOWS@\\Sysnative, through which a 32-bit process on 64-bit Windows reaches the 64-bit "
      "system folder), the file the plugin loads",
      "FAIL architecture: CertisExports.dll is x64 (64-bit) but the host is x86 (32-bit), *"},
     buildArchitecture() == Architecture::X86 ? Build::Own : Build::Other,
     "@WINDOWS@\\Sysnative"},
    // A reader in a folder that the host sets with SetDllDirectoryW, or adds
    // with AddDllDirectory, at run time: from outside the verdict is open,
    // with the two ways to know (a FAIL had the reader copied about); with
    // the folders named, it is found there, or it fails.
    with(hostLibrarySetup(
             "reader_in_the_folder_the_host_sets", 9, HostLibrary::OwnEntry,
             {"open library search: CertisExports.dll is in none of the 8 places the plugin "
              "searches, as far as this check can see them (below, in their order), but *"
              "SetDllDirectoryW*. To know, name each such folder with --dll-folder DIR, or read a "
              "trace of the host (CERTIS_TRACE=FILE in its environment) with certis-capture "
              "--read-trace FILE; *",
              "       3. the folder set by SetDllDirectoryW and the folders added by "
              "AddDllDirectory: those of the host's process cannot be read from outside it (a copy "
              "there would come before the system folder)"}),
         [](CheckSetup& setup) {
             setup.copies = {{Library::Standard, Folder::Elsewhere}};
             setup.absent = {"FAIL *"};
         }),
    with(hostLibrarySetup("reader_in_folders_the_host_adds", 0, HostLibrary::OwnEntry,
                          {"ok   library search: @ADDED2@\\CertisExports.dll (in a folder given to "
                           "--dll-folder, which the host adds at run time), the file the plugin "
                           "loads",
                           "ok   load: loaded @ADDED2@\\CertisExports.dll"}),
         [](CheckSetup& setup) {
             setup.copies = {{Library::Standard, Folder::AddedTwo}};
             setup.arguments = {"--dll-folder", "@ADDED1@", "--dll-folder", "@ADDED2@"};
             setup.absent = {"*cannot be read from outside*"};
         }),
    with(hostLibrarySetup(
             "dll_folder_given_without_the_reader", 7, HostLibrary::OwnEntry,
             {"FAIL library search: CertisExports.dll is in none of the 8 places the plugin "
              "searches (below, in their order). Fix: *",
              "       3. the folder set by SetDllDirectoryW and the folders added by "
              "AddDllDirectory: @ADDED1@\\CertisExports.dll (given to --dll-folder)"}),
         [](CheckSetup& setup) {
             setup.copies = {};
             setup.arguments = {"--dll-folder", "@ADDED1@"};
         }),
    // A Java host: its program is java.exe, in the runtime's folder, and
    // lumarqjava.dll with the reader in the application's. Without
    // --host-library both are open, and it is not taken for a launcher.
    with(hostLibrarySetup("java_host", 9, HostLibrary::OwnEntry,
                          {"ok   host: @HOST@\\java.exe, @OWN@",
                           "open host library: @HOST@\\java.exe is the program of a Java runtime, "
                           "*. To check it, add --host-library PATH, *",
                           "open library search: *--host-library PATH*--dll-folder DIR*"}),
         [](CheckSetup& setup) {
             setup.hostProgram = "java.exe";
             setup.hostLibraryName = "lumarqjava.dll";
             setup.hostLibraryFolder = Folder::App;
             setup.copies = {{Library::Standard, Folder::App}};
             setup.absent = {"*launcher*", "FAIL *"};
         }),
    with(hostLibrarySetup("java_host_with_its_host_library", 0, HostLibrary::OwnEntry,
                          {"ok   host library: @APP@\\lumarqjava.dll (given to --host-library), "
                           "@OWN@, exports @OWN_ENTRY@, the name the plugin looks up first",
                           "ok   library search: @APP@\\CertisExports.dll (in the host library's "
                           "folder), the file the plugin loads"}),
         [](CheckSetup& setup) {
             setup.hostProgram = "java.exe";
             setup.hostLibraryName = "lumarqjava.dll";
             setup.hostLibraryFolder = Folder::App;
             setup.copies = {{Library::Standard, Folder::App}};
             setup.arguments = {"--host-library", "@APP@\\lumarqjava.dll"};
         }),
    // A reader library cut short is damaged: the checks that read it further
    // are left out.
    {"reader_truncated",
     nullptr,
     {{Library::Truncated, Folder::Tool}},
     Build::Own,
     7,
     {"FAIL architecture: @TOOL@\\CertisExports.dll is damaged: it has 4,096 bytes, and its "
      "headers say * (it was cut short, or written over). Fix: reinstall the reader's software."}},
#if defined(__i386__)
    // A presence probe that takes 8 bytes off the stack for its 4 bytes of
    // arguments: neither convention.
    {"reader_of_neither_convention",
     nullptr,
     {{Library::StackOff, Folder::Tool}},
     Build::Own,
     7,
     {"FAIL reader: Certis_GetHeating answered 0xF000, but is neither cdecl nor stdcall: the "
      "stack was off by 8 bytes after the call (cdecl leaves it as it was, stdcall removes its 4 "
      "bytes of arguments). Fix: this is not the reader library the plugin needs (its "
      "Certis_GetHeating takes other arguments), or another version of it: reinstall the "
      "reader's software."}},
#endif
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

// The statuses of a set-up's row, one for each check; empty when it has no
// row.
std::vector<std::string> rowOf(const char* setup) {
    for (const Expected& expected : expectations) {
        if (strcmp(expected.setup, setup) != 0)
            continue;
        std::istringstream statuses(expected.statuses);
        std::vector<std::string> row;
        for (std::string status; statuses >> status;)
            row.push_back(status);
        return row;
    }
    return {};
}

// A set-up's row of the table as the tool prints its lines, "host ok,
// plugin note, ...", in the tool's order.
std::string expectedChecks(const std::vector<std::string>& row) {
    std::string text;
    for (size_t i = 0; i < row.size() && i < checkCount; ++i)
        if (row[i] != "-")
            text += (text.empty() ? "" : ", ") + std::string(checkNames[i]) + " " + row[i];
    return text;
}

// The summary line that the row's statuses make: the failures, or the checks
// that cannot be told from outside the host ("open"), or that all passed;
// and, where a reader answered and no acquisition was asked for, that none
// was tried.
std::string expectedSummary(const std::vector<std::string>& row, bool acquired) {
    const long checks = static_cast<long>(row.size() - std::count(row.begin(), row.end(), "-"));
    const long failed = static_cast<long>(std::count(row.begin(), row.end(), "FAIL"));
    const long notes = static_cast<long>(std::count(row.begin(), row.end(), "note"));
    const long open = static_cast<long>(std::count(row.begin(), row.end(), "open"));
    const std::string of = " of " + std::to_string(checks) + " checks";
    std::string summary;
    if (failed > 0)
        summary = std::to_string(failed) + of + " failed" +
                  (open > 0 ? ", " + std::to_string(open) + " open" : "");
    else if (open > 0)
        summary = std::to_string(open) + of +
                  " open: not to be told from outside the host's process; the others passed";
    else
        summary = "all " + std::to_string(checks) + " checks passed";
    if (failed == 0 && notes > 0)
        summary += ", " + std::to_string(notes) + " with a note";
    const size_t reader = static_cast<size_t>(Check::Reader);
    if (!acquired && row.size() > reader && row[reader] == "ok")
        summary += "; no test acquisition was tried (--acquire tries one: place a finger on "
                   "the reader when asked)";
    return summary;
}

TEST(CheckTable, HasOneRowOfEveryCheckForEachSetup) {
    for (const Expected& expected : expectations) {
        std::istringstream statuses(expected.statuses);
        size_t columns = 0;
        for (std::string status; statuses >> status; ++columns)
            EXPECT_TRUE(status == "ok" || status == "note" || status == "open" ||
                        status == "FAIL" || status == "-")
                << expected.setup << ": " << status;
        EXPECT_EQ(columns, checkCount) << expected.setup;
    }
    for (const CheckSetup& setup : setups)
        EXPECT_FALSE(rowOf(setup.name).empty()) << "no row for " << setup.name;
}

// The deployer's document's list "The checks, in order" names the tool's own
// checks, in its order.
TEST(CheckTable, ReadmeListsTheChecksInTheToolsOrder) {
    std::ifstream readme(CERTIS_DEPLOYING_DOC);
    ASSERT_TRUE(readme) << "cannot read " << CERTIS_DEPLOYING_DOC;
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
    ASSERT_TRUE(inList) << "no \"The checks, in order:\" in " << CERTIS_DEPLOYING_DOC;
    EXPECT_EQ(listed, std::vector<std::string>(checkNames, checkNames + checkCount));
}

// The deployer's document's list of the places the plugin searches (its
// section "Where the plugin finds the reader library") begins each item with
// the words --check gives that place, in the tool's order.
TEST(CheckTable, ReadmeNamesTheSearchPlacesInTheToolsOrder) {
    std::ifstream readme(CERTIS_DEPLOYING_DOC);
    ASSERT_TRUE(readme) << "cannot read " << CERTIS_DEPLOYING_DOC;
    std::vector<std::string> listed;
    bool inSection = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.compare(0, 3, "## ") == 0) {
            if (inSection)
                break;
            inSection = line.find("Where the plugin finds the reader library") != std::string::npos;
            continue;
        }
        // "  1. **already loaded**: ..."
        const size_t number = line.find_first_not_of(' ');
        const size_t dot = line.find(". **");
        if (!inSection || number == std::string::npos || dot == std::string::npos ||
            line.find_first_not_of("0123456789", number) != dot)
            continue;
        const size_t end = line.find("**", dot + 4);
        if (end != std::string::npos)
            listed.push_back(line.substr(dot + 4, end - dot - 4));
    }
    EXPECT_EQ(listed,
              std::vector<std::string>(searchPlaceNames, searchPlaceNames + searchPlaceCount));
}

// The trace's search lines name each place in the same words.
TEST(CheckTable, TheTraceNamesTheSearchPlacesInTheSameWords) {
    using platform::SearchPlace;
    const SearchPlace places[] = {SearchPlace::Loaded,
                                  SearchPlace::ExecutableFolder,
                                  SearchPlace::DllDirectory,
                                  SearchPlace::AddedDllDirectory,
                                  SearchPlace::SystemFolder,
                                  SearchPlace::WindowsFolder,
                                  SearchPlace::HostLibraryFolder,
                                  SearchPlace::PluginFolder,
                                  SearchPlace::PathEntry};
    ASSERT_EQ(sizeof places / sizeof places[0], searchPlaceCount);
    for (size_t i = 0; i < searchPlaceCount; ++i)
        EXPECT_STREQ(trace::words::searchPlaces[static_cast<size_t>(places[i])],
                     searchPlaceNames[i]);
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
    const fs::path plugins = host / "plugins";
    for (const fs::path& folder :
         {tool, root / "path", root / "path2", current / "relative", host, root / "elsewhere",
          root / "added1", root / "added2", root / "app"})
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
        case Folder::Plugins:
            return plugins;
        case Folder::OwnSystem:
            return system.own;
        case Folder::Elsewhere:
            return root / "elsewhere";
        case Folder::AddedOne:
            return root / "added1";
        case Folder::AddedTwo:
            return root / "added2";
        case Folder::App:
            return root / "app";
        default:
            return system.other;
        }
    };

    fs::path toolPath = bin / toolFile;
    std::vector<fs::path> helperFolders;
    if (setup.simulated == nullptr) {
        toolPath = tool / toolFile;
        fs::copy_file(bin / toolFile, toolPath);
        if (setup.plugin != Build::None)
            fs::copy_file(bin / pluginFile, tool / pluginFile);
        if (setup.plugin == Build::Other) {
            ASSERT_NO_FATAL_FAILURE(setMachine(tool / pluginFile, otherArchitecture()));
        }
        if (setup.plugin == Build::Truncated) {
            std::vector<unsigned char> bytes = readBytes(tool / pluginFile);
            // Its headers, and none of its code: past them the loader finds
            // nothing of what they promise.
            bytes.resize(std::min<size_t>(bytes.size() / 2, 4096));
            writeBytes(tool / pluginFile, bytes);
        }
        for (const Placed& placed : setup.copies) {
            const fs::path folder = folderOf(placed.folder);
            fs::create_directories(folder);
            const fs::path library = folder / "CertisExports.dll";
            const char* source = "standins/reader/standard";
            if (placed.library == Library::MissingDependency)
                source = "check/broken-reader"; // without CertisCheckDependency
            else if (placed.library == Library::Crashing)
                source = "check/crashing-reader";
            else if (placed.library == Library::Hanging)
                source = "check/hanging-reader";
            else if (placed.library == Library::FingerprintCrashing)
                source = "check/fingerprint-crashing-reader";
            else if (placed.library == Library::HelperStarting)
                source = "check/helper-starting-reader";
            else if (placed.library == Library::Cdecl)
                source = "standins/reader/cdecl";
            else if (placed.library == Library::StackOff)
                source = "check/stack-off-reader";
            if (placed.library == Library::Crafted)
                writeBytes(library, craftedLibrary(3, 65536, 65535));
            else
                fs::copy_file(bin / source / "CertisExports.dll", library);
            if (placed.library == Library::Truncated) {
                std::vector<unsigned char> bytes = readBytes(library);
                bytes.resize(4096);
                writeBytes(library, bytes);
            }
            if (placed.library == Library::OtherMachine) {
                ASSERT_NO_FATAL_FAILURE(setMachine(library, otherArchitecture()));
            }
            if (placed.library == Library::HelperStarting) {
                helperFolders.push_back(folder);
#if defined(_WIN32)
                fs::copy_file(bin / source / "CertisCheckHelper.exe",
                              folder / "CertisCheckHelper.exe");
#endif
            }
        }
        if (setup.host != Build::None) {
            fs::copy_file(bin / toolFile, host / setup.hostProgram);
            if (setup.host == Build::Other) {
                ASSERT_NO_FATAL_FAILURE(setMachine(host / setup.hostProgram, otherArchitecture()));
            }
            const fs::path library = folderOf(setup.hostLibraryFolder) / setup.hostLibraryName;
            switch (setup.hostLibrary) {
            case HostLibrary::None:
                break;
            case HostLibrary::StandIn:
                fs::copy_file(bin / "standins/host/standard/lumarq.dll", library);
                break;
            default: {
                const char* variant = setup.hostLibrary == HostLibrary::OtherEntry ? "other-entry"
                                      : setup.hostLibrary == HostLibrary::NoEntry  ? "no-entry"
                                                                                   : "own-entry";
                fs::copy_file(bin / "check/host-library" / variant / "lumarq.dll", library);
                // The host's machine, or for this case the other one.
                const bool otherHost = setup.host == Build::Other;
                const bool flip = setup.hostLibrary == HostLibrary::OtherMachine;
                if (otherHost != flip) {
                    ASSERT_NO_FATAL_FAILURE(setMachine(library, otherArchitecture()));
                }
            }
            }
        }
        const fs::path plugin = plugins / pluginFile;
        switch (setup.plugins) {
        case Deployed::NotGiven:
        case Deployed::NoFolder:
            break;
        case Deployed::Nested: {
            // The whole package, unzipped into the plugins folder.
            const fs::path package = plugins / "CertisPlugin-1.0.0.0-pkg";
            fs::create_directories(package);
            fs::copy_file(bin / pluginFile, package / pluginFile);
            fs::copy_file(bin / toolFile, package / toolFile);
            writeBytes(package / "README.txt", {'R', 'E', 'A', 'D', '\n'});
            break;
        }
        default:
            fs::create_directories(plugins);
            fs::copy_file(bin / pluginFile, plugin);
            if (setup.plugins == Deployed::OtherMachine) {
                ASSERT_NO_FATAL_FAILURE(setMachine(plugin, otherArchitecture()));
            }
            if (setup.plugins == Deployed::Truncated) {
                std::vector<unsigned char> bytes = readBytes(plugin);
                bytes.resize(4096);
                writeBytes(plugin, bytes);
            }
            if (setup.plugins == Deployed::Stale) {
                // Another build: the same code, other bytes at its end.
                std::vector<unsigned char> bytes = readBytes(plugin);
                bytes.push_back(0);
                writeBytes(plugin, bytes);
            }
            if (setup.plugins == Deployed::TwoCopies) {
                fs::create_directories(plugins / "old");
                fs::copy_file(bin / pluginFile, plugins / "old" / pluginFile);
            }
            if (setup.plugins == Deployed::Stray) {
                writeBytes(plugins / "README.txt", {'R', 'E', 'A', 'D', '\n'});
                fs::create_directories(plugins / "stand-in-host-for-certis-capture");
                fs::copy_file(bin / "standins/host/standard/lumarq.dll",
                              plugins / "stand-in-host-for-certis-capture/lumarq.dll");
            }
        }
    }
    std::string pluginDigest;
    sha256OfFile((toolPath.parent_path() / pluginFile).u8string(), pluginDigest);
    if (setup.sums != Sums::None) {
        const std::string listed = setup.sums == Sums::Right ? pluginDigest : std::string(64, '0');
        const std::string line = listed + "  " + pluginFile + "\n";
        writeBytes(tool / "SHA256SUMS", std::vector<unsigned char>(line.begin(), line.end()));
    }

    const bool own32 = buildArchitecture() == Architecture::X86;
    std::string hostShort;
    if (setup.hostByShortName && !osutil::shortPath(host.u8string(), hostShort)) {
        GTEST_SKIP() << "no 8.3 short name for " << host.u8string();
    }
    const std::vector<std::pair<std::string, std::string>> values = {
        {"@SETUP@", root.u8string()},
        {"@TOOL@", tool.u8string()},
        {"@PATH1@", (root / "path").u8string()},
        {"@PATH2@", (root / "path2").u8string()},
        {"@CURRENT@", current.u8string()},
        {"@PLUGINS@", plugins.u8string()},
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
        {"@OWN_ENTRY@",
         ON_WINDOWS(own32 ? "_LqCapAddPlugin@4" : "LqCapAddPlugin", "LqCapAddPlugin")},
        {"@OTHER_ENTRY@", own32 ? "LqCapAddPlugin" : "_LqCapAddPlugin@4"},
        {"@PLUGIN_SHA@", pluginDigest.substr(0, 12)},
        {"@HOST_SHORT@", hostShort},
        {"@WINDOWS@", fs::u8path(system.named).parent_path().u8string()},
        {"@NATIVE_SYSTEM@", own32 ? system.otherReal : system.ownReal},
        {"@ELSEWHERE@", (root / "elsewhere").u8string()},
        {"@ADDED1@", (root / "added1").u8string()},
        {"@ADDED2@", (root / "added2").u8string()},
        {"@APP@", (root / "app").u8string()},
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
    const std::string hostText = setup.hostByShortName ? hostShort + "\\" + setup.hostProgram
                                                       : (host / setup.hostProgram).u8string();
    const std::string pluginsText = plugins.u8string();
    std::vector<const char*> arguments = {toolText.c_str(), "--check"};
    if (setup.simulated != nullptr)
        arguments.push_back(simulated.c_str());
    if (setup.host != Build::None) {
        arguments.push_back("--host");
        arguments.push_back(hostText.c_str());
    }
    if (setup.plugins != Deployed::NotGiven) {
        arguments.push_back("--plugins");
        arguments.push_back(pluginsText.c_str());
    }
    std::vector<std::string> more;
    for (const std::string& argument : setup.arguments)
        more.push_back(substituted(argument, values));
    for (const std::string& argument : more)
        arguments.push_back(argument.c_str());
    arguments.push_back(nullptr);
    std::string output;
    const double start = nowMs();
    const int exitCode =
        osutil::runProcess(arguments.data(), scaledTimeoutMs(60000), &collect, &output);
    const double seconds = (nowMs() - start) / 1000;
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
            (line.compare(0, status, "ok") == 0 || line.compare(0, status, "note") == 0 ||
             line.compare(0, status, "open") == 0 || line.compare(0, status, "FAIL") == 0))
            checks += (checks.empty() ? "" : ", ") + line.substr(name, colon - name) + " " +
                      line.substr(0, status);
        lines.push_back(line);
        start = end + 1;
    }
    const std::vector<std::string> row = rowOf(setup.name);
    EXPECT_EQ(checks, expectedChecks(row));
    const bool acquired = std::find(setup.arguments.begin(), setup.arguments.end(), "--acquire") !=
                          setup.arguments.end();
    const std::string summary =
        setup.summary != nullptr ? setup.summary : expectedSummary(row, acquired);
    EXPECT_NE(std::find(lines.begin(), lines.end(), summary), lines.end())
        << "no summary line \"" << summary << "\"";

    // No line of megabytes, whatever a file holds; and clauses joined as
    // sentences, none after a question mark.
    for (const std::string& line : lines) {
        EXPECT_LT(line.size(), 8192u) << line.substr(0, 200) << "...";
        EXPECT_EQ(line.find("?;"), std::string::npos) << line;
        EXPECT_EQ(line.find("?."), std::string::npos) << line;
    }

    size_t from = 0;
    for (const std::string& expected : setup.lines) {
        const std::string pattern = substituted(expected, values);
        size_t at = setup.inOrder ? from : 0;
        while (at < lines.size() && !matches(pattern.c_str(), lines[at].c_str()))
            ++at;
        EXPECT_LT(at, lines.size())
            << "no line " << (setup.inOrder ? "further on " : "") << "matches " << pattern;
        if (at < lines.size())
            from = at + 1;
    }

    for (const std::string& unwanted : setup.absent) {
        const std::string pattern = substituted(unwanted, values);
        for (const std::string& line : lines)
            EXPECT_FALSE(matches(pattern.c_str(), line.c_str())) << "a line matches " << pattern;
    }

    // A helper that a reader library started ends with the probe, and holds
    // the check no longer than the probe's own limit would.
    for (const fs::path& folder : helperFolders) {
        std::ifstream pidFile(folder / "helper.pid");
        unsigned long id = 0;
        ASSERT_TRUE(pidFile >> id) << "the helper never started";
        EXPECT_TRUE(osutil::processEnded(id, scaledTimeoutMs(10000)))
            << "the reader's helper process " << id << " outlived the check";
        EXPECT_LT(seconds, 30.0) << "the check waited for the reader's helper process";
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

// A file crafted to cost (65,535 sections; 65,536 export and 65,535 import
// names) is read in well under a second, and only as far as the limits go.
TEST(ModuleFile, CraftedFilesCostLittle) {
    for (const uint32_t sections : {65535u, 3u}) {
        SCOPED_TRACE(std::to_string(sections) + " sections");
        const std::vector<unsigned char> bytes = craftedLibrary(sections, 65536, 65535);
        const double start = nowMs();
        const ModuleFile file = parseModuleFile(bytes);
        EXPECT_LT(nowMs() - start, scaledTimeoutMs(1000));
        EXPECT_TRUE(file.cut);
        EXPECT_LE(file.imports.size(), moduleFileLimits.imports);
        EXPECT_LE(file.exports.size(), moduleFileLimits.names);
        if (sections < moduleFileLimits.sections) {
            // Within the limits, all of it.
            EXPECT_EQ(file.exports.size(), 65536u);
            EXPECT_EQ(file.imports.size(), moduleFileLimits.imports);
            EXPECT_EQ(file.exports[1], "f00001");
        }
    }
}

} // namespace
