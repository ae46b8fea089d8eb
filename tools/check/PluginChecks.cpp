#include "tools/check/PluginChecks.h"

#include "osutil/Files.h"
#include "tools/common/Sha256.h"

#include <ctype.h>
#include <stdio.h>

#include <vector>

namespace {

// The files of a release package that are never deployed; the package's
// own folder names start with the prefix.
const char* const packagePrefix = "CertisPlugin-";
const char* const sumsFileName = "SHA256SUMS";
const char* const readmeFileName = "README.txt";
const char* const standInFolderName = "stand-in-host-for-certis-capture";
const char* const contractFolderName = "contract";

// Bounds on the look into the plugins folder: two levels below it, and no
// more entries than any real one holds.
const int scanDepth = 2;
const size_t maxScanned = 10000;

// The plugin beside this program, and what the package's SHA256SUMS says
// of it.
struct PackageCopy {
    bool known = false; // this program could read its own path
    std::string path;
    std::string digest; // empty when it cannot be read
    bool haveSums = false;
    std::string listed; // the SHA256SUMS line's digest; empty when none
};

// The digest that SHA256SUMS at `path` lists for `name`.
bool listedDigest(const std::string& path, const std::string& name, std::string& digest) {
    FILE* stream = osutil::openFile(path.c_str(), "rb");
    if (stream == nullptr)
        return false;
    char line[1024];
    while (fgets(line, sizeof line, stream) != nullptr) {
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        // "<64 hex digits>  NAME", or " *NAME" for a binary read.
        if (text.size() < 67 || text[64] != ' ' || (text[65] != ' ' && text[65] != '*'))
            continue;
        if (text.compare(66, std::string::npos, name) == 0) {
            digest = text.substr(0, 64);
            for (char& c : digest)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            fclose(stream);
            return true;
        }
    }
    fclose(stream);
    return true;
}

PackageCopy packageCopy() {
    PackageCopy copy;
    copy.known = osutil::besideExecutable(platformNames.pluginFileName, copy.path);
    if (!copy.known)
        return copy;
    sha256OfFile(copy.path, copy.digest);
    std::string sums;
    if (osutil::besideExecutable(sumsFileName, sums) && osutil::isFile(sums))
        copy.haveSums = listedDigest(sums, platformNames.pluginFileName, copy.listed);
    return copy;
}

// "version 1.0.0.0, x86 (32-bit), sha256 1a2b3c4d5e6f".
std::string about(const ModuleFile& file, const std::string& digest) {
    std::string version;
    if (file.hasVersion)
        version = "version " + versionText(file);
    else if (file.format == FileFormat::Pe)
        version = "no version resource";
    else
        version = "no version resource on this platform";
    return version + ", " + machineText(file) +
           (digest.empty() ? std::string() : ", sha256 " + shortDigest(digest));
}

// What is wrong with a plugin file's format or machine, or empty.
std::string machineProblem(const std::string& path, const ModuleFile& file, const Host& host,
                           std::string& fix) {
    if (file.format != platformNames.nativeFormat || file.architecture == Architecture::Unknown)
        return path + " is not " + platformNames.libraryFormatName + " of a known machine";
    if (file.architecture == host.architecture)
        return "";
    const std::string hostArchitecture = architectureName(host.architecture);
    fix = host.given
              ? "deploy the " + std::string(platformNames.pluginFileName) + " of " +
                    packageOf(host.architecture) + ", which is for " + hostArchitecture + " hosts"
              : "use the certis-capture of the plugin's own package, or check against "
                "the host with --host " +
                    std::string(platformNames.hostExample);
    return path + " is " + machineText(file) + " but " + host.name + " is " + hostArchitecture +
           ", and a process loads only DLLs of its own machine";
}

bool startsWithName(const std::string& name, const char* prefix) {
    const std::string start = name.substr(0, std::string(prefix).size());
    return sameName(start, prefix);
}

bool endsWithName(const std::string& name, const std::string& suffix) {
    return name.size() >= suffix.size() &&
           sameName(name.substr(name.size() - suffix.size()), suffix);
}

// What the plugins folder holds of the package, down to scanDepth.
struct FolderScan {
    std::vector<std::string> plugins;  // every copy of the plugin, by path
    std::vector<std::string> packages; // folders below that hold a package
    std::vector<std::string> stray;    // package files in the folder itself
    bool cut = false;                  // more entries than were looked at
};

void scan(const std::string& folder, int depth, const std::string& toolPath, FolderScan& found,
          size_t& seen) {
    std::vector<osutil::FolderEntry> entries;
    if (!osutil::listFolder(folder, entries))
        return;
    const std::string pluginName = platformNames.pluginFileName;
    const std::string suffix = pluginName.substr(pluginName.rfind('.'));
    bool package = false;
    for (const osutil::FolderEntry& entry : entries) {
        if (++seen > maxScanned) {
            found.cut = true;
            return;
        }
        const std::string path = inFolder(folder, entry.name);
        if (!entry.folder && startsWithName(entry.name, "CertisPlugin") &&
            endsWithName(entry.name, suffix))
            found.plugins.push_back(path);
        const bool tool = !entry.folder && sameName(entry.name, platformNames.toolFileName);
        const bool packageFile =
            tool ||
            (!entry.folder &&
             (sameName(entry.name, sumsFileName) || sameName(entry.name, readmeFileName))) ||
            (entry.folder &&
             (sameName(entry.name, standInFolderName) || sameName(entry.name, contractFolderName)));
        package = package || tool || (entry.folder && sameName(entry.name, standInFolderName));
        // certis-capture itself, run from here to check, is no stray file.
        if (depth == 0 && packageFile && !(tool && osutil::sameFile(path, toolPath)))
            found.stray.push_back(path);
        if (entry.folder && depth < scanDepth && !sameName(entry.name, standInFolderName) &&
            !sameName(entry.name, contractFolderName))
            scan(path, depth + 1, toolPath, found, seen);
    }
    if (depth > 0 && package)
        found.packages.push_back(folder);
}

// The plugins folder line.
void checkFolder(Report& report, const std::string& folder, const std::string& deployed,
                 const FolderScan& found) {
    std::vector<std::string> problems;
    for (const std::string& package : found.packages)
        problems.push_back(package + ": a package folder, unzipped into the plugins folder: the "
                                     "host loads no plugin from a folder below it, or, if it "
                                     "loads the DLLs below too, loads the package's as well");
    for (const std::string& plugin : found.plugins)
        if (!osutil::sameFile(plugin, deployed))
            problems.push_back(plugin + ": another copy of the plugin: a host that loads every "
                                        "DLL there or below loads each, and each registers");
    for (const std::string& file : found.stray)
        problems.push_back(file + ": of the package, never deployed" +
                           (endsWithName(file, standInFolderName)
                                ? ": certis-capture's stand-in for the host library, which a "
                                  "host that loads the DLLs below its plugins folder may take "
                                  "for its own"
                                : ""));
    if (problems.empty()) {
        report.ok(Check::PluginsFolder,
                  folder + " holds nothing of the package but " + platformNames.pluginFileName +
                      (found.cut
                           ? " (in the first " + std::to_string(maxScanned) + " entries looked at)"
                           : ""));
        return;
    }
    report.fail(Check::PluginsFolder,
                folder + " holds more of the package than " + platformNames.pluginFileName +
                    " (below)",
                "leave only " + std::string(platformNames.pluginFileName) + " in " + folder +
                    ": with the host closed, delete or move the rest");
    std::vector<std::string> shown;
    for (size_t i = 0; i < problems.size() && i < maxListed; ++i)
        report.detail(problems[i]);
    if (problems.size() > maxListed)
        report.detail("... and " + std::to_string(problems.size() - maxListed) + " more");
}

} // namespace

std::string checkPlugin(Report& report, Host& host, const std::string& pluginsFolder) {
    const PackageCopy package = packageCopy();
    const std::string pluginName = platformNames.pluginFileName;
    host.pluginsGiven = !pluginsFolder.empty();
    if (!host.pluginsGiven && package.known)
        host.pluginFolder = folderOf(package.path);
    if (!package.known) {
        report.fail(Check::Plugin,
                    "certis-capture cannot read its own path, beside which the plugin is",
                    "run certis-capture from an ordinary folder on a local drive");
        return "";
    }
    // Where the package's own copy is not what its SHA256SUMS lists, nothing
    // can be compared with it.
    if (package.haveSums && !package.digest.empty() && !package.listed.empty() &&
        package.digest != package.listed) {
        report.fail(Check::Plugin,
                    package.path + " (sha256 " + shortDigest(package.digest) +
                        ") is not the file that this package's " + sumsFileName +
                        " lists (sha256 " + shortDigest(package.listed) + "): damaged or replaced",
                    "unzip the package again, from a zip whose checksum is the one the release "
                    "publishes");
        return "";
    }
    const std::string own = architectureName(buildArchitecture());
    if (pluginsFolder.empty()) {
        const ModuleFile& plugin = fileAt(package.path);
        if (plugin.format == FileFormat::Unreadable) {
            report.fail(Check::Plugin,
                        "no " + pluginName + " beside certis-capture (" + package.path + ")",
                        "put the " + pluginName +
                            " of the same package (or build) beside "
                            "certis-capture");
            return "";
        }
        // Loaded all the same: the system's reason tells more.
        const std::string damage = damageText(plugin);
        if (!damage.empty()) {
            report.fail(Check::Plugin, package.path + " is damaged: " + damage,
                        "unzip the package again");
            return package.path;
        }
        // This package's copy is for hosts of its own machine: for another
        // host it is no fault, only not the one to check.
        if (host.otherTool && plugin.architecture == buildArchitecture()) {
            report.note(Check::Plugin,
                        package.path + ", " + about(plugin, package.digest) +
                            ", this package's copy, for " + own +
                            " hosts: not the one for this host, and not checked",
                        "To check the host's, run the certis-capture of " +
                            packageOf(host.architecture) +
                            " with --plugins DIR, the folder from which the host loads its "
                            "plugins");
            return "";
        }
        std::string fix = "put the " + pluginName +
                          " of the same package (or build) beside "
                          "certis-capture";
        const std::string problem = machineProblem(package.path, plugin, host, fix);
        if (!problem.empty()) {
            report.fail(Check::Plugin, problem, fix);
            return "";
        }
        report.note(Check::Plugin,
                    package.path + ", " + about(plugin, package.digest) +
                        (package.haveSums
                             ? ", as this package's " + std::string(sumsFileName) + " lists it"
                             : ", and no " + std::string(sumsFileName) +
                                   " beside certis-capture to compare it with"),
                    "This is the package's own copy: the one the host loads was not checked. To "
                    "check it, add --plugins DIR, the folder from which the host loads its "
                    "plugins");
        return package.path;
    }

    std::string folder;
    if (!osutil::absolutePath(pluginsFolder, folder) || !osutil::isFolder(folder)) {
        report.fail(Check::Plugin, "no folder " + (folder.empty() ? pluginsFolder : folder),
                    "give --plugins the folder from which the host loads its plugins");
        return "";
    }
    while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/'))
        folder.pop_back();
    host.pluginFolder = folder;
    std::string toolPath;
    osutil::executablePath(toolPath);
    FolderScan found;
    size_t seen = 0;
    scan(folder, 0, toolPath, found, seen);
    const std::string deployed = inFolder(folder, pluginName);
    std::string toLoad;
    // The package whose plugin the host needs: this one's, or for a host of
    // another machine the other's.
    const std::string hostsPackage =
        host.otherTool ? packageOf(host.architecture) + "'s" : std::string("this package's");
    if (!osutil::isFile(deployed)) {
        std::string text = "no " + pluginName + " in " + folder + ", so the host loads none";
        std::string fix =
            "with the host closed, copy this package's " + pluginName + " into " + folder;
        if (!found.packages.empty()) {
            text +=
                ": the package was unzipped into it as a folder of its own, " + found.packages[0];
            fix = "with the host closed, move " + inFolder(found.packages[0], pluginName) +
                  " into " + folder + " and delete the folder " + found.packages[0];
        }
        report.fail(Check::Plugin, text, fix);
    } else {
        const ModuleFile& plugin = fileAt(deployed);
        std::string digest, fix;
        sha256OfFile(deployed, digest);
        const std::string problem = machineProblem(deployed, plugin, host, fix);
        const std::string reference = package.listed.empty() ? package.digest : package.listed;
        const std::string damage = damageText(plugin);
        if (!damage.empty()) {
            // Loaded all the same: the system's reason tells more.
            report.fail(Check::Plugin, deployed + " is damaged: " + damage,
                        "with the host closed, deploy " + hostsPackage + " " + pluginName +
                            " again");
            toLoad = deployed;
        } else if (!problem.empty()) {
            report.fail(Check::Plugin, problem, fix);
        } else if (host.otherTool) {
            // This package's copy is for other hosts: comparing with it would
            // have the right plugin replaced.
            report.note(Check::Plugin,
                        deployed + ", " + about(plugin, digest) +
                            ", not compared with this package's copy, which is for " + own +
                            " hosts",
                        "To compare it, run the certis-capture of " + packageOf(host.architecture) +
                            " with the same arguments");
            toLoad = deployed;
        } else if (reference.empty()) {
            report.ok(Check::Plugin, deployed + ", " + about(plugin, digest) + ", with no " +
                                         pluginName + " beside certis-capture to compare it with");
            toLoad = deployed;
        } else if (digest != reference) {
            report.fail(Check::Plugin,
                        deployed + ", " + about(plugin, digest) + ", is not this package's " +
                            pluginName + " (sha256 " + shortDigest(reference) +
                            "): it is another build",
                        "with the host closed, replace it with this package's " + pluginName +
                            ", or check it with the certis-capture of the package it came from");
            toLoad = deployed;
        } else {
            report.ok(Check::Plugin,
                      deployed + ", " + about(plugin, digest) +
                          ", byte-identical to this package's copy" +
                          (package.listed.empty()
                               ? std::string()
                               : " (as its " + std::string(sumsFileName) + " lists it)"));
            toLoad = deployed;
        }
    }
    // Which folder the host loads its plugins from, only the host's settings
    // tell: the check has the one it was given.
    report.detail("as --plugins gives it, " + folder +
                  " is taken for the folder from which the host loads its plugins: the check "
                  "cannot see which folder that is");
    checkFolder(report, folder, deployed, found);
    return toLoad;
}

std::string pluginDigestText() {
    const PackageCopy package = packageCopy();
    if (!package.known)
        return "certis-capture cannot read its own path, beside which the plugin is";
    if (package.digest.empty())
        return "no " + std::string(platformNames.pluginFileName) + " beside it (" + package.path +
               ")";
    return "sha256 " + shortDigest(package.digest) + " (" + package.path + ")";
}
