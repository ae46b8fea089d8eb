#include "tools/check/HostChecks.h"

#include "osutil/Files.h"
#include "standins/host/StandInHost.h"
#include "tools/check/LibrarySearch.h"

#include <algorithm>

namespace {

// The host's registration entry, by both of its names: the stdcall
// decorated one that 32-bit Windows hosts export, and the plain one of
// x64 and Linux. The plugin looks up its own build's first, then the other.
const char* const decoratedEntry = "_LqCapAddPlugin@4";
const char* const plainEntry = "LqCapAddPlugin";

bool exports(const ModuleFile& file, const char* name) {
    return std::find(file.exports.begin(), file.exports.end(), name) != file.exports.end();
}

// The file name at the end of `path`.
std::string fileName(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A folder given on the command line, by its full path, without a trailing
// separator.
std::string fullFolder(const std::string& given) {
    std::string folder;
    if (!osutil::absolutePath(given, folder))
        folder = given;
    while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/'))
        folder.pop_back();
    return folder;
}

// What is wrong with a host library the host's process would load, or
// empty; `entry` gets what to say of its entry.
std::string problemOf(const Copy& copy, const Host& host, std::string& entry, std::string& fix) {
    const ModuleFile& file = fileAt(copy.readable);
    const bool ownFirst = host.architecture == Architecture::X86;
    const char* first = ownFirst ? decoratedEntry : plainEntry;
    const char* second = ownFirst ? plainEntry : decoratedEntry;
    fix = "reinstall the host's software";
    const std::string damage = damageText(file);
    if (!damage.empty())
        return copy.path + " is damaged: " + damage;
    if (file.format != platformNames.nativeFormat)
        return copy.path + " is " + copy.machine;
    // The stand-in names its own query functions; no host library does.
    if (exports(file, STANDIN_HOST_REGISTERED_PLUGIN)) {
        fix = "delete it and reinstall the host's software: certis-capture loads its stand-in by "
              "full path from its own package, and nothing else may";
        return copy.path + " is certis-capture's stand-in for the host library, not the host "
                           "library: a plugin registers with it and the host never hears of it";
    }
    if (file.architecture != host.architecture)
        return copy.path + " is " + copy.machine + " but the host is " +
               architectureName(host.architecture) +
               ", and a process loads only libraries of its own machine";
    if (exports(file, first))
        entry = std::string("exports ") + first + ", the name the plugin looks up first";
    else if (exports(file, second))
        entry = std::string("exports ") + second + " (not " + first +
                "), which the plugin looks up when the other is missing";
    if (!entry.empty())
        return "";
    fix = "this is not the host library the plugin registers with, or another version of it: "
          "reinstall the host's software";
    return copy.path + " exports neither " + decoratedEntry + " nor " + plainEntry +
           ", the entry a plugin registers through";
}

// The host library line for the one given to --host-library.
void checkGivenLibrary(Report& report, Host& host) {
    const std::string& path = host.libraryGiven;
    const std::string fix = std::string("give --host-library the host library that the host's "
                                        "process loads (") +
                            CAP_HOST_MODULE_NAME + " or " + CAP_HOST_JAVA_MODULE_NAME +
                            "), by its full path";
    if (!osutil::isFile(path)) {
        report.fail(Check::HostLibrary, "no file " + path + " (given to --host-library)", fix);
        return;
    }
    const std::string name = fileName(path);
    if (!sameName(name, CAP_HOST_MODULE_NAME) && !sameName(name, CAP_HOST_JAVA_MODULE_NAME)) {
        report.fail(Check::HostLibrary,
                    path + " (given to --host-library) is not named " + CAP_HOST_MODULE_NAME +
                        " or " + CAP_HOST_JAVA_MODULE_NAME +
                        ", the names of the host library the plugin registers with",
                    fix);
        return;
    }
    host.libraryFolder = folderOf(path);
    Copy copy;
    copy.path = copy.readable = path;
    copy.where = "given to --host-library";
    const ModuleFile& file = fileAt(path);
    copy.machine = file.format == platformNames.nativeFormat ? machineText(file)
                   : file.format == FileFormat::Unreadable
                       ? "unreadable"
                       : std::string("not ") + platformNames.libraryFormatName;
    std::string entry, problemFix;
    const std::string problem = problemOf(copy, host, entry, problemFix);
    if (!problem.empty()) {
        report.fail(Check::HostLibrary, problem, problemFix);
        return;
    }
    report.ok(Check::HostLibrary,
              copy.path + " (" + copy.where + "), " + copy.machine +
                  (file.hasVersion ? ", version " + versionText(file) : std::string()) + ", " +
                  entry);
}

} // namespace

bool checkHost(Report& report, const CheckOptions& options, Host& host) {
    if (options.host.empty()) {
        if (!osutil::executablePath(host.path) || !osutil::executableDirectory(host.folder)) {
            report.fail(Check::Host,
                        "certis-capture cannot read its own path, which stands in for the host's",
                        "run certis-capture from an ordinary folder on a local drive");
            return false;
        }
        report.ok(Check::Host, std::string("none given, so certis-capture stands in for it: ") +
                                   host.path + ", " + architectureName(host.architecture) +
                                   ", and the search runs as from its folder. To check against "
                                   "the host, add --host " +
                                   platformNames.hostExample);
        return true;
    }
    host.given = true;
    host.name = "the host";
    if (!osutil::absolutePath(options.host, host.path)) {
        report.fail(Check::Host, "cannot make a full path of '" + options.host + "'",
                    std::string("give the host's program by its full path, --host ") +
                        platformNames.hostExample);
        return false;
    }
    host.folder = folderOf(host.path);
    for (const std::string& folder : options.dllFolders)
        host.dllFolders.push_back(fullFolder(folder));
    host.dllFoldersGiven = !host.dllFolders.empty();
    if (!options.hostLibrary.empty() &&
        !osutil::absolutePath(options.hostLibrary, host.libraryGiven))
        host.libraryGiven = options.hostLibrary;
    for (const char* java : platformNames.javaPrograms)
        host.java = host.java || sameName(fileName(host.path), java);
    const ModuleFile& file = fileAt(host.path);
    const std::string fix =
        std::string("give the host's program itself, --host ") + platformNames.hostExample;
    if (file.format == FileFormat::Unreadable) {
        report.fail(Check::Host, "cannot read " + host.path, fix);
        return false;
    }
    const std::string damage = damageText(file);
    if (!damage.empty()) {
        report.fail(Check::Host, host.path + " is damaged: " + damage,
                    "reinstall the host's software, or " + fix);
        return false;
    }
    if (file.format != platformNames.nativeFormat || file.architecture == Architecture::Unknown) {
        report.fail(
            Check::Host,
            host.path + " is not " + platformNames.programFormatName + " of a known machine", fix);
        return false;
    }
    if (file.peLibrary) {
        report.fail(Check::Host, host.path + " is a DLL, not the host's program", fix);
        return false;
    }
    host.architecture = file.architecture;
    // Its package's plugin and the libraries this process can load are for
    // hosts of its own machine: only the other package's tool checks this
    // host fully, and this one must not have its own package's files put in.
    host.otherTool = host.architecture != buildArchitecture();
    if (host.otherTool) {
        const std::string own = architectureName(buildArchitecture());
        report.fail(Check::Host,
                    host.path + " is " + machineText(file) + ", but this certis-capture is " + own +
                        ", of " + packageOf(buildArchitecture()) + " for " + own +
                        " hosts: it loads nothing built for the host's machine, and its "
                        "package's plugin is not the one for this host",
                    "run the certis-capture of " + packageOf(host.architecture) + " (for " +
                        architectureName(host.architecture) + " hosts) with the same arguments");
        return true;
    }
    report.ok(Check::Host, host.path + ", " + machineText(file));
    return true;
}

void checkHostLibrary(Report& report, Host& host) {
    if (!host.given)
        return; // certis-capture stands in, with a stand-in of its own
    if (!host.libraryGiven.empty()) {
        checkGivenLibrary(report, host);
        return;
    }
    struct Named {
        const char* name;
        std::vector<Copy> copies;
    } named[] = {{CAP_HOST_MODULE_NAME, findAsHost(CAP_HOST_MODULE_NAME, host)},
                 {CAP_HOST_JAVA_MODULE_NAME, findAsHost(CAP_HOST_JAVA_MODULE_NAME, host)}};
    if (named[0].copies.empty() && named[1].copies.empty()) {
        const std::string where = std::string("neither ") + CAP_HOST_MODULE_NAME + " nor " +
                                  CAP_HOST_JAVA_MODULE_NAME +
                                  " is where its process looks for its libraries (beside its "
                                  "program in " +
                                  host.folder + platformNames.librarySearchRest + ")";
        // A Java runtime is the program of many applications: the host
        // library is the application's, wherever that keeps it.
        if (host.java) {
            report.open(Check::HostLibrary,
                        host.path + " is the program of a Java runtime, and " + where +
                            ": a Java application loads its host library from a folder of its "
                            "own, which the check cannot tell from the program",
                        std::string("To check it, add --host-library PATH, the ") +
                            CAP_HOST_JAVA_MODULE_NAME + " (or " + CAP_HOST_MODULE_NAME +
                            ") that the application loads");
            return;
        }
        report.fail(Check::HostLibrary,
                    std::string("neither ") + CAP_HOST_MODULE_NAME + " nor " +
                        CAP_HOST_JAVA_MODULE_NAME +
                        " is where the host's process looks for its libraries: beside its "
                        "program in " +
                        host.folder + platformNames.librarySearchRest,
                    "give --host the program that loads the host library (the host's own .exe, "
                    "not a launcher), or name the host library with --host-library PATH where "
                    "it is elsewhere, or reinstall the host's software");
        return;
    }
    // The plugin registers with the first of the two that the process has
    // loaded; each is told, the one it prefers first.
    host.libraryFolder =
        folderOf((named[0].copies.empty() ? named[1] : named[0]).copies[0].readable);
    std::string text, fix, failure;
    std::vector<std::string> details;
    for (const Named& library : named) {
        if (library.copies.empty())
            continue;
        const Copy& copy = library.copies[0];
        std::string entry, problemFix;
        const std::string problem = problemOf(copy, host, entry, problemFix);
        const ModuleFile& file = fileAt(copy.readable);
        const std::string about =
            copy.path + " (" + copy.where + "), " + copy.machine +
            (file.hasVersion ? ", version " + versionText(file) : std::string()) +
            (entry.empty() ? std::string() : ", " + entry);
        if (!problem.empty() && failure.empty()) {
            failure = problem;
            fix = problemFix;
        }
        if (text.empty())
            text = about;
        else
            details.push_back("also " + about +
                              ": the plugin registers with it where the "
                              "process has not loaded " +
                              CAP_HOST_MODULE_NAME);
        for (size_t i = 1; i < library.copies.size(); ++i)
            details.push_back("passed over, later in the order: " + library.copies[i].path + " (" +
                              library.copies[i].where + "), " + library.copies[i].machine);
    }
    if (failure.empty())
        report.ok(Check::HostLibrary, text);
    else
        report.fail(Check::HostLibrary, failure, fix);
    for (const std::string& detail : details)
        report.detail(detail);
}
