#include "tools/capture/Check.h"

#include "library/CertisApi.h"
#include "osutil/Console.h"
#include "osutil/Files.h"
#include "osutil/Processes.h"
#include "standins/reader/CertisSimulator.h"
#include "tools/capture/ModuleFile.h"
#include "tools/capture/Simulated.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

const char* const probeReaderOption = "--probe-reader";

namespace {

#if defined(_WIN32)
const char* const pluginFileName = "CertisPlugin.dll";
const FileFormat nativeFormat = FileFormat::Pe;
const char* const nativeFormatName = "a Windows DLL";
const char* const programFormatName = "a Windows program";
const char* const hostExample = "PATH\\TO\\host.exe";
#else
const char* const pluginFileName = "CertisPlugin.so";
const FileFormat nativeFormat = FileFormat::Elf;
const char* const nativeFormatName = "an ELF shared object";
const char* const programFormatName = "an ELF program";
const char* const hostExample = "PATH/TO/host";
#endif
const std::string libraryName = CERTIS_LIBRARY_FILE_NAME;
const char* const requiredExports[] = {CERTIS_GET_HEATING_NAME, CERTIS_GET_FINGERPRINT_NAME,
                                       CERTIS_ABORT_NAME, CERTIS_CLOSE_DLL_NAME};
// A reader library that has not loaded and answered the presence probe by
// then, in its own process, is stuck.
const unsigned probeTimeoutMs = 10000;
// What the probe process writes, one line for each step it reached.
const char* const probeStarted = "probe: started";
const char* const probeLoaded = "probe: loaded";
const char* const probeNotLoaded = "probe: not loaded: ";
const char* const probeNoEntry = "probe: no entry";
const char* const probeAnswered = "probe: answered ";
const char* const probeClosed = "probe: closed";

// Prints the check lines and counts the failures.
class Report {
  public:
    void ok(const char* check, const std::string& text) { line("ok", check, text); }
    void fail(const char* check, const std::string& text, const std::string& fix) {
        ++failures;
        line("FAIL", check, text + ". Fix: " + fix + ".");
    }
    // More about the check just told, indented below it.
    void detail(const std::string& text) { osutil::writeText(stdout, "       " + text + "\n"); }
    bool passed() const { return failures == 0; }

  private:
    static void line(const char* status, const char* check, const std::string& text) {
        char prefix[8];
        snprintf(prefix, sizeof prefix, "%-4s ", status);
        osutil::writeText(stdout, prefix + std::string(check) + ": " + text + "\n");
    }
    int failures = 0;
};

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string inFolder(const std::string& folder, const std::string& name) {
    return folder + osutil::pathSeparator + name;
}

std::string joined(const std::vector<std::string>& items, const char* separator = ", ") {
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : separator) + item;
    return text;
}

std::string hex(uint32_t code) {
    char text[16];
    snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(code));
    return text;
}

// "the win32 package's" for messages, where there is one.
std::string packageOf(Architecture architecture) {
    const std::string package = packageName(architecture);
    return package.empty() ? std::string("a build for ") + architectureName(architecture)
                           : "the " + package + " package";
}

// What the checks compare everything with: the host's program, or, without
// --host, certis-capture itself in its place.
struct Host {
    bool given = false;
    std::string path;
    // Where the search begins, the folder of the host's program.
    std::string folder;
    Architecture architecture = buildArchitecture();
    // "the host" or "certis-capture (standing in for the host)".
    std::string name = "certis-capture (standing in for the host)";
};

// The host line. False when the host given cannot be read: every other check
// compares with it.
bool checkHost(Report& report, const CheckOptions& options, Host& host) {
    if (options.host.empty()) {
        if (!osutil::executablePath(host.path) || !osutil::executableDirectory(host.folder)) {
            report.fail("host",
                        "certis-capture cannot read its own path, which stands in for the host's",
                        "run certis-capture from an ordinary folder on a local drive");
            return false;
        }
        report.ok("host", std::string("none given, so certis-capture stands in for it: ") +
                              host.path + ", " + architectureName(host.architecture) +
                              ", and the search runs as from its folder. To check against "
                              "the host, add --host " +
                              hostExample);
        return true;
    }
    host.given = true;
    host.name = "the host";
    if (!osutil::absolutePath(options.host, host.path)) {
        report.fail("host", "cannot make a full path of '" + options.host + "'",
                    std::string("give the host's program by its full path, --host ") + hostExample);
        return false;
    }
    host.folder = folderOf(host.path);
    const ModuleFile file = readModuleFile(host.path);
    const std::string fix = std::string("give the host's program itself, --host ") + hostExample;
    if (file.format == FileFormat::Unreadable) {
        report.fail("host", "cannot read " + host.path, fix);
        return false;
    }
    if (file.format != nativeFormat || file.architecture == Architecture::Unknown) {
        report.fail("host", host.path + " is not " + programFormatName + " of a known machine",
                    fix);
        return false;
    }
    if (file.peLibrary) {
        report.fail("host", host.path + " is a DLL, not the host's program", fix);
        return false;
    }
    host.architecture = file.architecture;
    report.ok("host", host.path + ", " + machineText(file));
    return true;
}

// The plugin beside the tool: there, of this platform's format, of the
// host's machine, and its version.
void checkPlugin(Report& report, const Host& host) {
    std::string path;
    const std::string fix = std::string("put the ") + pluginFileName +
                            " of the same package (or build) beside certis-capture";
    if (!osutil::besideExecutable(pluginFileName, path)) {
        report.fail("plugin", "certis-capture cannot read its own path, beside which the plugin is",
                    "run certis-capture from an ordinary folder on a local drive");
        return;
    }
    const ModuleFile plugin = readModuleFile(path);
    if (plugin.format == FileFormat::Unreadable) {
        report.fail("plugin",
                    std::string("no ") + pluginFileName + " beside certis-capture (" + path + ")",
                    fix);
        return;
    }
    if (plugin.format != nativeFormat || plugin.architecture == Architecture::Unknown) {
        report.fail("plugin", path + " is not " + nativeFormatName + " of a known machine", fix);
        return;
    }
    if (plugin.architecture != host.architecture) {
        const std::string hostArchitecture = architectureName(host.architecture);
        report.fail("plugin",
                    path + " is " + machineText(plugin) + " but " + host.name + " is " +
                        hostArchitecture + ", and a process loads only DLLs of its own machine",
                    host.given ? "deploy the " + std::string(pluginFileName) + " of " +
                                     packageOf(host.architecture) + ", which is for " +
                                     hostArchitecture + " hosts"
                               : "use the certis-capture of the plugin's own package, or check "
                                 "against the host with --host " +
                                     std::string(hostExample));
        return;
    }
    std::string version;
    if (plugin.hasVersion)
        version = "version " + versionText(plugin);
    else if (plugin.format == FileFormat::Pe)
        version = "no version resource";
    else
        version = "no version resource on this platform";
    report.ok("plugin", path + ", " + version + ", " + machineText(plugin));
}

// One copy of the reader library that the search met, in its order.
struct Copy {
    std::string path;     // by its real name
    std::string readable; // the path through which this process reads it
    std::string where;    // "beside the executable" and so on
    bool onPath = false;
    bool besideHost = false;
    Architecture architecture = Architecture::Unknown;
    std::string machine;
};

// A copy that the search never looks at, and why.
struct Unsearched {
    Copy copy;
    std::string why;
};

// What the search found.
struct Located {
    bool found = false;
    std::string path;     // the first copy, by its real name
    std::string readable; // and as this process reads it
    // Every copy met, the one loaded first; and copies it never looked at.
    std::vector<Copy> copies;
    std::vector<Unsearched> unsearched;
    // The library once loaded by the search itself, where dlopen's search is
    // its load (not Windows), with the system's reason when it could not be.
    platform::ModuleHandle module = nullptr;
    std::string loadError;
};

// The first of the copies that has the host's architecture, after the first.
const Copy* laterRightCopy(const Located& located, const Host& host) {
    for (size_t i = 1; i < located.copies.size(); ++i)
        if (located.copies[i].architecture == host.architecture)
            return &located.copies[i];
    return nullptr;
}

const Unsearched* unsearchedRightCopy(const Located& located, const Host& host) {
    for (const Unsearched& other : located.unsearched)
        if (other.copy.architecture == host.architecture)
            return &other;
    return nullptr;
}

#if defined(_WIN32)

// Whether two paths name the same file, as the platform compares names.
bool samePath(const std::string& a, const std::string& b) {
#if defined(_WIN32)
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] == '/' ? '\\' : a[i], y = b[i] == '/' ? '\\' : b[i];
        if (tolower(static_cast<unsigned char>(x)) != tolower(static_cast<unsigned char>(y)))
            return false;
    }
    return true;
#else
    return a == b;
#endif
}

Copy describe(const std::string& path, const std::string& where) {
    Copy copy;
    copy.path = copy.readable = path;
    copy.where = where;
    const ModuleFile file = readModuleFile(path);
    copy.architecture = file.format == nativeFormat ? file.architecture : Architecture::Unknown;
    copy.machine = file.format == nativeFormat             ? machineText(file)
                   : file.format == FileFormat::Unreadable ? "unreadable"
                                                           : std::string("not ") + nativeFormatName;
    return copy;
}

void tellCopies(Report& report, const Located& located, const Host& host) {
    if (located.copies.size() > 1)
        for (size_t i = 0; i < located.copies.size(); ++i) {
            const Copy& copy = located.copies[i];
            const bool wrong = copy.architecture != host.architecture;
            std::string verdict = i == 0
                                      ? std::string("the one the plugin loads, the first it meets")
                                      : std::string("passed over, later in the order");
            if (wrong)
                verdict += std::string(i == 0 ? ", and" : ", and anyway") + " not " +
                           architectureName(host.architecture) + " as " + host.name + " is";
            report.detail(std::to_string(i + 1) + ". " + copy.path + " (" + copy.where + "), " +
                          copy.machine + ": " + verdict);
        }
    for (const Unsearched& other : located.unsearched)
        report.detail("never searched: " + other.copy.path + ", " + other.copy.machine + ": " +
                      other.why);
}

struct Searched {
    platform::SearchPlace place;
    std::string candidate;
    bool found;
};

bool observe(void* context, platform::SearchPlace place, const char* candidate, bool found) {
    static_cast<std::vector<Searched>*>(context)->push_back({place, candidate, found});
    return true; // the whole search, past the file it loads
}

const char* placeText(platform::SearchPlace place) {
    switch (place) {
    case platform::SearchPlace::Loaded:
        return "already loaded in this process";
    case platform::SearchPlace::ExecutableFolder:
        return "beside the executable";
    case platform::SearchPlace::SystemFolder:
        return "in the system folder";
    case platform::SearchPlace::WindowsFolder:
        return "in the Windows folder";
    case platform::SearchPlace::DllDirectory:
        return "in the folder set by SetDllDirectoryW";
    case platform::SearchPlace::AddedDllDirectory:
        return "in a folder added by AddDllDirectory";
    case platform::SearchPlace::HostLibraryFolder:
        return "beside the host library";
    case platform::SearchPlace::PluginFolder:
        return "beside the plugin";
    default:
        return "in a folder on PATH";
    }
}

const char* placeLabel(platform::SearchPlace place) {
    switch (place) {
    case platform::SearchPlace::Loaded:
        return "loaded in this process";
    case platform::SearchPlace::ExecutableFolder:
        return "beside the executable";
    case platform::SearchPlace::SystemFolder:
        return "system folder";
    case platform::SearchPlace::WindowsFolder:
        return "Windows folder";
    case platform::SearchPlace::DllDirectory:
        return "SetDllDirectoryW folder";
    case platform::SearchPlace::AddedDllDirectory:
        return "AddDllDirectory folders";
    case platform::SearchPlace::HostLibraryFolder:
        return "beside the host library";
    case platform::SearchPlace::PluginFolder:
        return "beside the plugin";
    default:
        return "PATH";
    }
}

// The host's system folder: the path through which this process reads it,
// its real name, and what the host calls it where that differs.
struct HostSystemFolder {
    std::string readable;
    std::string real;
    std::string named;
    // The other system folder of 64-bit Windows, which the host never
    // searches, as this process reads it and by its real name.
    std::string otherReadable;
    std::string otherReal;
    // Whether the host is a 32-bit process on 64-bit Windows.
    bool wow64 = false;
};

HostSystemFolder hostSystemFolder(const Host& host) {
    HostSystemFolder folder;
    osutil::SystemFolders system;
    if (!osutil::systemFolders(system))
        return folder;
    folder.named = system.named;
    folder.wow64 = system.windows64 && host.architecture == Architecture::X86;
    if (folder.wow64) {
        folder.readable = folder.real = system.wow64;
        folder.otherReadable = system.nativeReadable;
        folder.otherReal = system.native;
    } else {
        folder.readable = system.nativeReadable;
        folder.real = system.native;
        if (system.windows64)
            folder.otherReadable = folder.otherReal = system.wow64;
    }
    return folder;
}

// A path as the host sees it: the path through which this process reads the
// same file, and its real name. A path in the system folder, whether named
// as every process names it or as this process reads the host's, is in the
// host's own (on 64-bit Windows a 32-bit host's System32 is SysWOW64).
struct Seen {
    std::string readable;
    std::string real;
    bool redirected = false; // named otherwise than it really is
};

bool startsWithFolder(const std::string& path, const std::string& folder) {
    return !folder.empty() && path.size() > folder.size() &&
           (path[folder.size()] == '\\' || path[folder.size()] == '/') &&
           samePath(path.substr(0, folder.size()), folder);
}

Seen seenByHost(const std::string& path, const HostSystemFolder& system) {
    Seen seen;
    seen.readable = seen.real = path;
    if (startsWithFolder(path, system.readable)) {
        seen.real = system.real + path.substr(system.readable.size());
    } else if (startsWithFolder(path, system.named)) {
        const std::string rest = path.substr(system.named.size());
        seen.readable = system.readable + rest;
        seen.real = system.real + rest;
    }
    seen.redirected =
        !samePath(system.real, system.named) &&
        (startsWithFolder(path, system.named) || startsWithFolder(path, system.readable));
    return seen;
}

// What to say of the host's system folder where it is not what it is named.
std::string redirection(const HostSystemFolder& system) {
    if (system.real.empty() || samePath(system.real, system.named))
        return "";
    return ", where a 32-bit process on 64-bit Windows finds " + system.named;
}

Located locate(Report& report, const Host& host) {
    Located located;
    const HostSystemFolder system = hostSystemFolder(host);
    const platform::SearchFolders folders = {
        host.folder.c_str(), system.readable.empty() ? nullptr : system.readable.c_str()};
    std::vector<Searched> searched;
    std::vector<char> first(platform::longestPathBytes);
    platform::findLibrary(libraryName.c_str(), &folders, first.data(), first.size(), &observe,
                          &searched);
    std::vector<std::string> places, skipped;
    bool toldRedirection = false;
    for (const Searched& s : searched) {
        if (s.place == platform::SearchPlace::SkippedPathEntry) {
            skipped.push_back(s.candidate);
            places.push_back("PATH entry \"" + s.candidate + "\" skipped (relative)");
            continue;
        }
        if (s.place == platform::SearchPlace::Loaded) {
            places.push_back(std::string(placeLabel(s.place)) + ": " +
                             (s.found ? s.candidate : "no"));
            if (s.found)
                located.copies.push_back(describe(s.candidate, placeText(s.place)));
            continue;
        }
        // This process may see another file there than the host does.
        const Seen seen = seenByHost(s.candidate, system);
        const bool present =
            samePath(seen.readable, s.candidate) ? s.found : osutil::isFile(seen.readable);
        std::string where = placeText(s.place);
        if (seen.redirected)
            where += redirection(system);
        // A folder named twice (PATH names the system folder) holds no
        // other copy.
        bool again = false;
        for (const Copy& copy : located.copies)
            again = again || samePath(copy.path, seen.real);
        if (present && !again) {
            located.copies.push_back(describe(seen.readable, where));
            located.copies.back().path = seen.real;
            located.copies.back().onPath = s.place == platform::SearchPlace::PathEntry;
            located.copies.back().besideHost = s.place == platform::SearchPlace::ExecutableFolder;
        }
        // What the system folder really is, told once.
        places.push_back(std::string(placeLabel(s.place)) + ": " + seen.real +
                         (seen.redirected && !toldRedirection ? redirection(system) : ""));
        toldRedirection = toldRedirection || seen.redirected;
    }
    // Where this process sees another file than the host would, the host's
    // view counts: the first copy is the first it would find.
    located.found = !located.copies.empty();

    // Copies where the search never looks, which someone may have meant.
    auto unsearched = [&](const std::string& readable, const std::string& real,
                          const std::string& why) {
        if (!osutil::isFile(readable))
            return;
        for (const Copy& copy : located.copies)
            if (samePath(copy.readable, readable) || samePath(copy.path, real))
                return;
        for (const Unsearched& other : located.unsearched)
            if (samePath(other.copy.readable, readable))
                return;
        located.unsearched.push_back({describe(readable, ""), why});
        located.unsearched.back().copy.path = real;
    };
    std::string folder;
    if (host.given && osutil::executableDirectory(folder) && !samePath(folder, host.folder)) {
        const std::string path = inFolder(folder, libraryName);
        unsearched(path, path,
                   "beside certis-capture (and the plugin), not beside the host's program in " +
                       host.folder + ", and only that folder is searched");
    }
    if (osutil::currentDirectory(folder)) {
        const Seen seen = seenByHost(inFolder(folder, libraryName), system);
        unsearched(seen.readable, seen.real, "in the current folder, which is never searched");
    }
    for (const std::string& entry : skipped) {
        std::string path;
        if (osutil::absolutePath(inFolder(entry, libraryName), path)) {
            const Seen seen = seenByHost(path, system);
            unsearched(seen.readable, seen.real,
                       "PATH entry \"" + entry +
                           "\" is relative (to the current folder), and relative entries are "
                           "skipped");
        }
    }
    if (!system.otherReadable.empty()) {
        const bool host32 = system.wow64;
        unsearched(inFolder(system.otherReadable, libraryName),
                   inFolder(system.otherReal, libraryName),
                   "in the system folder of " + std::string(host32 ? "64-bit" : "32-bit") +
                       " processes, which " + host.name + ", " + (host32 ? "32-bit" : "64-bit") +
                       ", never searches (its own is " + system.real + ")");
    }

    if (located.found) {
        located.path = located.copies[0].path;
        located.readable = located.copies[0].readable;
        std::string text =
            located.path + " (" + located.copies[0].where + "), the file the plugin loads";
        if (located.copies.size() > 1)
            text += ", the first of the " + std::to_string(located.copies.size()) +
                    " copies the search meets:";
        report.ok("library search", text);
        tellCopies(report, located, host);
        return located;
    }
    std::string fix = "install the reader's software, or copy " + libraryName +
                      " beside the host's program or into a folder on PATH";
    if (const Unsearched* right = unsearchedRightCopy(located, host))
        fix = "copy " + right->copy.path + " beside the host's program, into " + host.folder +
              " (or install the reader's software)";
    else if (!located.unsearched.empty())
        fix = "install the reader software's " + std::string(architectureName(host.architecture)) +
              " " + libraryName + ": " + located.unsearched[0].copy.path + " is " +
              located.unsearched[0].copy.machine;
    report.fail("library search",
                libraryName + " is in none of the places the plugin searches, in this order: " +
                    joined(places, "; "),
                fix);
    tellCopies(report, located, host);
    return located;
}

#else

const char* const dlopenRules =
    "dlopen's own rules apply (LD_LIBRARY_PATH, RUNPATH, /etc/ld.so.cache, the system folders)";

// The first LD_LIBRARY_PATH folder that holds the file; writes the folders.
std::string onLibraryPath(std::vector<std::string>& folders) {
    const char* variable = getenv("LD_LIBRARY_PATH");
    std::string entries = variable != nullptr ? variable : "";
    size_t start = 0;
    while (start <= entries.size()) {
        size_t end = entries.find_first_of(":;", start);
        if (end == std::string::npos)
            end = entries.size();
        const std::string folder = entries.substr(start, end - start);
        if (!folder.empty()) {
            folders.push_back(folder);
            const std::string candidate = folder + "/" + libraryName;
            if (osutil::isFile(candidate))
                return candidate;
        }
        start = end + 1;
    }
    return "";
}

Located locate(Report& report, const Host&) {
    Located located;
    const bool already = platform::findLoadedModule(libraryName.c_str()) != nullptr;
    // The plugin loads the bare name; so does this check.
    located.module = platform::loadLibrary(libraryName.c_str());
    if (located.module == nullptr && !osutil::lastLoadError(libraryName.c_str(), located.loadError))
        located.loadError = "no reason given";
    if (located.module != nullptr && osutil::modulePath(located.module, located.path)) {
        located.found = true;
        report.ok("library search", std::string(dlopenRules) + "; " +
                                        (already ? "it is already loaded from " : "it loaded ") +
                                        located.path);
        return located;
    }
    std::vector<std::string> folders;
    located.path = onLibraryPath(folders);
    if (!located.path.empty()) {
        located.found = true;
        report.ok("library search", std::string(dlopenRules) +
                                        "; it could not load it (see load), so the file checked "
                                        "here is the first on LD_LIBRARY_PATH: " +
                                        located.path);
        return located;
    }
    report.fail("library search",
                std::string(dlopenRules) + "; it found no " + libraryName + " (\"" +
                    located.loadError + "\"), nor is there one in any LD_LIBRARY_PATH folder (" +
                    (folders.empty() ? "none set" : joined(folders, ":")) + ")",
                "put the folder that holds " + libraryName + " on LD_LIBRARY_PATH");
    return located;
}

#endif

// The DLLs a PE file imports that the loader would find in none of the
// folders the plugin lets it use: the library's own, the host's and the
// system folder.
std::vector<std::string> missingImports(const ModuleFile& file, const std::string& path,
                                        const Host& host) {
    std::vector<std::string> folders = {folderOf(path), host.folder};
    std::string folder;
    if (osutil::systemDirectory(folder))
        folders.push_back(folder);
    std::vector<std::string> missing;
    for (const std::string& name : file.imports) {
        // API sets are names the loader resolves itself.
        if (name.compare(0, 7, "api-ms-") == 0 || name.compare(0, 7, "ext-ms-") == 0)
            continue;
        bool found = platform::findLoadedModule(name.c_str()) != nullptr;
        for (size_t i = 0; i < folders.size() && !found; ++i)
            found = osutil::isFile(inFolder(folders[i], name));
        if (!found)
            missing.push_back(name);
    }
    return missing;
}

// The real fix for a first copy of the wrong architecture: make the search
// meet a right one first.
std::string architectureFix(const Located& located, const Host& host, const ModuleFile& file) {
    const std::string wanted = architectureName(host.architecture);
    if (located.copies.empty())
        return "install the reader software's " + wanted + " " + libraryName +
               " (or use a host and plugin built for " + machineText(file) + ")";
    const Copy& bad = located.copies[0];
    if (const Copy* good = laterRightCopy(located, host)) {
        if (bad.onPath && good->onPath)
            return "put " + folderOf(good->path) + " before " + folderOf(bad.path) +
                   " on PATH, so that the search meets " + good->path + " (" + wanted + ") first";
        if (bad.besideHost)
            return "replace " + bad.path + " with the " + wanted + " " + libraryName +
                   ", such as " + good->path;
        return "copy " + good->path + " (" + wanted + ") beside the host's program, into " +
               host.folder + ", which the search looks at first, or remove " + bad.path;
    }
    if (const Unsearched* right = unsearchedRightCopy(located, host))
        return "copy " + right->copy.path + " (" + wanted + ") beside the host's program, into " +
               host.folder + (bad.besideHost ? ", in place of " + bad.path : "");
    return "install the reader software's " + wanted + " " + libraryName +
           " (or use a host and plugin built for " + machineText(file) + ")";
}

void checkArchitecture(Report& report, const ModuleFile& file, const std::string& path,
                       const Host& host, const Located& located) {
    if (file.format == FileFormat::Unreadable) {
        report.fail("architecture", "cannot read " + path,
                    "check that this user may read the file");
    } else if (file.format != nativeFormat) {
        report.fail("architecture", path + " is not " + nativeFormatName,
                    "reinstall the reader's software: this file is damaged or not the reader "
                    "library");
    } else if (file.architecture != host.architecture) {
        report.fail("architecture",
                    libraryName + " is " + machineText(file) + " but " + host.name + " is " +
                        architectureName(host.architecture) +
                        ", and a process loads only libraries of its own machine",
                    architectureFix(located, host, file));
    } else {
        report.ok("architecture", machineText(file) + ", the same as " + host.name);
    }
}

void checkVersion(Report& report, const ModuleFile& file) {
    if (file.hasVersion)
        report.ok("version", libraryName + " file version " + versionText(file));
    else if (file.format == FileFormat::Pe)
        report.ok("version", libraryName +
                                 " has no version resource (for information: the plugin needs "
                                 "none)");
    else
        report.ok("version", "an ELF file carries no version resource (for information)");
}

void checkExports(Report& report, const ModuleFile& file) {
    if (!file.exportsRead) {
        report.fail("exports", "cannot read the export table of " + libraryName,
                    "reinstall the reader's software: the file is damaged");
        return;
    }
    std::vector<std::string> present, missing, decorated;
    for (const char* name : requiredExports) {
        bool found = false;
        for (const std::string& exported : file.exports) {
            if (exported == name)
                found = true;
            else if (exported.find(name) != std::string::npos &&
                     exported.find('@') != std::string::npos)
                decorated.push_back(exported);
        }
        (found ? present : missing).push_back(name);
    }
    if (missing.empty()) {
        report.ok("exports", joined(present));
        return;
    }
    std::string text = joined(missing) + (missing.size() == 1 ? " is" : " are") + " not exported";
    if (!decorated.empty())
        text += " (only decorated names such as " + decorated[0] +
                ", which the plugin does not look up)";
    if (!present.empty())
        text += "; it exports " + joined(present);
    report.fail("exports", text,
                "this is not the reader library the plugin needs, or another version of it: "
                "reinstall the reader's software");
}

// What the probe process told, and how it ended.
struct Probe {
    bool started = false;
    // Probed in this process, where no separate one could be started; one
    // that hung leaves a call this process cannot end but by ending.
    bool inProcess = false;
    bool mustEnd = false;
    bool loaded = false;
    bool notLoaded = false;
    std::string loadError;
    bool noEntry = false;
    bool answered = false;
    uint32_t code = 0;
    bool closed = false;
    bool timedOut = false;
    int exitCode = 0;
};

void collect(void* context, const char* data, size_t size) {
    static_cast<std::string*>(context)->append(data, size);
}

// The text after `prefix` on the line that begins with it, if there is one.
bool lineAfter(const std::string& output, const char* prefix, std::string& rest) {
    for (size_t start = 0; start < output.size();) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.compare(0, strlen(prefix), prefix) == 0) {
            rest = line.substr(strlen(prefix));
            return true;
        }
        start = end + 1;
    }
    return false;
}

struct Call {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int32_t code = 0;
};

// Where no process can be started (on Windows from a folder whose path is
// longer than CreateProcess takes), the probe runs here: a library that
// crashes then ends the check, and one that hangs is left on its thread.
Probe probeHere(const std::string& path) {
    Probe probe;
    probe.started = probe.inProcess = true;
    platform::ModuleHandle module = platform::loadLibrary(path.c_str());
    if (module == nullptr) {
        probe.notLoaded = true;
        if (!osutil::lastLoadError(path.c_str(), probe.loadError))
            probe.loadError = "no reason given";
        return probe;
    }
    probe.loaded = true;
    const auto getHeating = reinterpret_cast<CertisGetHeatingFunction>(
        platform::resolveSymbol(module, CERTIS_GET_HEATING_NAME));
    if (getHeating == nullptr) {
        probe.noEntry = true;
        platform::freeLibrary(module);
        return probe;
    }
    std::shared_ptr<Call> call = std::make_shared<Call>();
    std::thread caller([call, getHeating] {
        int32_t heating = 0;
        const int32_t code = getHeating(&heating);
        std::lock_guard<std::mutex> guard(call->mutex);
        call->code = code;
        call->finished = true;
        call->done.notify_all();
    });
    std::unique_lock<std::mutex> guard(call->mutex);
    if (!call->done.wait_for(guard, std::chrono::milliseconds(probeTimeoutMs),
                             [&] { return call->finished; })) {
        guard.unlock();
        // The library cannot be unloaded while the call is in it.
        caller.detach();
        probe.timedOut = probe.mustEnd = true;
        return probe;
    }
    probe.answered = true;
    probe.code = static_cast<uint32_t>(call->code);
    guard.unlock();
    caller.join();
    const auto closeDll = reinterpret_cast<CertisCloseDllFunction>(
        platform::resolveSymbol(module, CERTIS_CLOSE_DLL_NAME));
    if (closeDll != nullptr)
        closeDll();
    probe.closed = true;
    platform::freeLibrary(module);
    return probe;
}

// Loads the library and calls it in a process of its own: certis-capture
// run again with the hidden option.
Probe probeReader(const std::string& path) {
    Probe probe;
    std::string self;
    if (!osutil::executablePath(self))
        return probeHere(path);
    const char* arguments[] = {self.c_str(), probeReaderOption, path.c_str(), nullptr};
    std::string output, rest;
    probe.exitCode = osutil::runProcess(arguments, probeTimeoutMs, &collect, &output);
    probe.started = lineAfter(output, probeStarted, rest);
    if (!probe.started && probe.exitCode == -1)
        return probeHere(path);
    probe.started = true;
    probe.timedOut = probe.exitCode == osutil::runTimedOut;
    probe.loaded = lineAfter(output, probeLoaded, rest);
    probe.notLoaded = lineAfter(output, probeNotLoaded, probe.loadError);
    probe.noEntry = lineAfter(output, probeNoEntry, rest);
    probe.answered = lineAfter(output, probeAnswered, rest);
    if (probe.answered)
        probe.code = static_cast<uint32_t>(strtoul(rest.c_str(), nullptr, 16));
    probe.closed = lineAfter(output, probeClosed, rest);
    return probe;
}

// What to say of a probe that stopped short at `step` ("loaded", or
// "called" for the function `function`): "crashed when ...: wrong build or
// damaged (...)" or "hung ...".
std::string howItEnded(const Probe& probe, const char* step, const char* function) {
    const std::string what = function != nullptr ? std::string(function) : "loading it";
    if (probe.timedOut)
        return std::string("hung when ") + step + ": wrong build or damaged, or the reader is " +
               "stuck (" + what + " had not ended after " + std::to_string(probeTimeoutMs / 1000) +
               " s" + (probe.inProcess ? "" : ", in a separate certis-capture process") + ")";
    char code[48];
#if defined(_WIN32)
    // An exception's code has its top bits set; anything else is an exit code.
    if (static_cast<unsigned>(probe.exitCode) >= 0xC0000000u)
        snprintf(code, sizeof code, "exception 0x%08X", static_cast<unsigned>(probe.exitCode));
    else
        snprintf(code, sizeof code, "exit code %d", probe.exitCode);
#else
    if (probe.exitCode > 128)
        snprintf(code, sizeof code, "signal %d", probe.exitCode - 128);
    else
        snprintf(code, sizeof code, "exit code %d", probe.exitCode);
#endif
    return std::string("crashed when ") + step + ": wrong build or damaged (" + what +
           " ended a separate certis-capture process with " + code + ")";
}

// The load line. True when the library loaded.
bool checkLoad(Report& report, const Located& located, const ModuleFile& file,
               bool architectureMatches, const Host& host, const Probe& probe) {
#if defined(_WIN32)
    const bool loaded = probe.loaded;
    const std::string loadError = probe.loadError;
    const std::string loader = "Windows";
    const std::string what = located.path;
#else
    // dlopen's search was the load.
    const bool loaded = located.module != nullptr;
    const std::string loadError = located.loadError;
    const std::string loader = "dlopen";
    const std::string what = libraryName; // by name, as the plugin does
#endif
    if (loaded) {
        report.ok("load", "loaded " + located.path);
        return true;
    }
#if defined(_WIN32)
    if (!probe.started) {
        report.fail("load", "certis-capture cannot run itself to load " + located.path,
                    "run certis-capture from an ordinary folder on a local drive");
        return false;
    }
    if (!probe.notLoaded) {
        report.fail("load", "the reader library " + howItEnded(probe, "loaded", nullptr),
                    "reinstall the reader's software");
        return false;
    }
#else
    (void)probe;
#endif
    std::string reason = loader + " could not load " + what + ": " + loadError;
    std::string fix = "reinstall the reader's software";
    const std::vector<std::string> missing = file.format == FileFormat::Pe
                                                 ? missingImports(file, located.readable, host)
                                                 : std::vector<std::string>();
    if (!architectureMatches) {
        fix = "see architecture above";
    } else if (!missing.empty()) {
        reason += "; it needs " + joined(missing) +
                  ", found neither beside it, beside the host's program nor in the system folder";
        fix = "install what provides " + joined(missing) +
              " (the reader's software or its runtime), or copy " +
              (missing.size() == 1 ? "it" : "them") + " beside " + libraryName;
    } else if (file.format == FileFormat::Elf) {
        fix = "install the libraries it needs (ldd " + located.path + " lists them)";
    }
    report.fail("load", reason, fix);
    return false;
}

// The reader line: what the presence probe answered.
void checkReader(Report& report, const ModuleFile& file, const Probe& probe) {
    if (!probe.started) {
        report.fail("reader", "certis-capture cannot run itself to call the reader library",
                    "run certis-capture from an ordinary folder on a local drive");
        return;
    }
    if (probe.noEntry) {
        // A missing export is told by the exports line; anything else is odd.
        bool listed = false;
        for (const std::string& name : file.exports)
            listed = listed || name == CERTIS_GET_HEATING_NAME;
        if (listed)
            report.fail("reader",
                        std::string(CERTIS_GET_HEATING_NAME) +
                            " is in the export table but cannot be resolved",
                        "reinstall the reader's software");
        return;
    }
    if (!probe.answered) {
        report.fail("reader",
                    "the reader library " + howItEnded(probe, "called", CERTIS_GET_HEATING_NAME),
                    probe.timedOut ? "unplug the reader and plug it in again, or restart the "
                                     "machine; if it stays so, reinstall the reader's software"
                                   : "reinstall the reader's software, the build for this "
                                     "host's architecture");
        return;
    }
    const uint32_t code = probe.code;
    if (code == static_cast<uint32_t>(CERTIS_OK) || code == static_cast<uint32_t>(CERTIS_OK_WARM))
        report.ok("reader", std::string(CERTIS_GET_HEATING_NAME) + " answered " + hex(code) +
                                ": a reader is present");
    else
        report.fail("reader",
                    "no reader answered: " + std::string(CERTIS_GET_HEATING_NAME) + " returned " +
                        hex(code) + " (0xF000 or 0xF007 means present)",
                    "plug the reader in (another USB port or cable, and check that its driver is "
                    "installed), then run --check again");
    if (!probe.closed && probe.exitCode != 0)
        report.fail("reader",
                    "the reader library " + howItEnded(probe, "called", CERTIS_CLOSE_DLL_NAME),
                    "reinstall the reader's software");
}

} // namespace

int runReaderProbe(const std::string& path) {
    // A library that crashes ends this process, quietly, for the check to
    // tell.
    osutil::endQuietlyOnCrash();
    osutil::writeText(stdout, std::string(probeStarted) + "\n");
    platform::ModuleHandle module = platform::loadLibrary(path.c_str());
    if (module == nullptr) {
        std::string reason;
        if (!osutil::lastLoadError(path.c_str(), reason))
            reason = "no reason given";
        osutil::writeText(stdout, std::string(probeNotLoaded) + reason + "\n");
        return 0;
    }
    osutil::writeText(stdout, std::string(probeLoaded) + "\n");
    const auto getHeating = reinterpret_cast<CertisGetHeatingFunction>(
        platform::resolveSymbol(module, CERTIS_GET_HEATING_NAME));
    if (getHeating == nullptr) {
        osutil::writeText(stdout, std::string(probeNoEntry) + "\n");
    } else {
        int32_t heating = 0;
        const int32_t code = getHeating(&heating);
        osutil::writeText(stdout, probeAnswered + hex(static_cast<uint32_t>(code)) + "\n");
        // As the plugin does before it unloads the library.
        const auto closeDll = reinterpret_cast<CertisCloseDllFunction>(
            platform::resolveSymbol(module, CERTIS_CLOSE_DLL_NAME));
        if (closeDll != nullptr)
            closeDll();
        osutil::writeText(stdout, std::string(probeClosed) + "\n");
    }
    platform::freeLibrary(module);
    return 0;
}

bool runCheck(const CheckOptions& options) {
    Report report;
    platform::ModuleHandle simulator = nullptr;
    if (options.simulated) {
        // Loaded by path, so that the search finds it already loaded; the
        // probe process gets its behaviour through the environment.
        SimulatedReader reader;
        std::string path;
        if (chooseSimulatedReader(options.simulatedReader, reader))
            simulator = loadSimulatedReader(reader, path);
        if (simulator == nullptr) {
            report.fail("simulated reader",
                        "cannot load " + (path.empty() ? options.simulatedReader : path),
                        "--simulated needs a build's certis-capture, with standins/ beside it");
            return false;
        }
        osutil::setEnvironment(certisSimBehaviourVariable, reader.behaviour.c_str());
    }

    Host host;
    if (checkHost(report, options, host)) {
        checkPlugin(report, host);
        Located located = locate(report, host);
        if (located.found) {
            if (located.readable.empty())
                located.readable = located.path;
            const ModuleFile file = readModuleFile(located.readable);
            checkArchitecture(report, file, located.path, host, located);
            const bool readable = file.format == nativeFormat;
            if (readable) {
                checkVersion(report, file);
                checkExports(report, file);
            }
            const bool architectureMatches = readable && file.architecture == host.architecture;
            if (host.architecture != buildArchitecture()) {
                const std::string wanted = architectureName(host.architecture);
                report.fail("load",
                            std::string("not tried: this certis-capture is ") +
                                architectureName(buildArchitecture()) +
                                " and loads no library for " + wanted + " processes",
                            "run the certis-capture of " + packageOf(host.architecture) + " (for " +
                                wanted + " hosts) with the same --host");
            } else {
                Probe probe;
#if !defined(_WIN32)
                // dlopen's search loaded it already, or could not.
                if (located.module != nullptr)
#endif
                    probe = probeReader(located.readable);
                if (checkLoad(report, located, file, architectureMatches, host, probe))
                    checkReader(report, file, probe);
                if (probe.mustEnd) {
                    // A call is stuck in the library: nothing else may run.
                    fflush(stdout);
                    fflush(stderr);
                    osutil::terminateProcess(checkFailedExitCode);
                }
            }
        }
        platform::freeLibrary(located.module);
    }
    platform::freeLibrary(simulator);
    return report.passed();
}
