#include "tools/capture/HostChecks.h"

#include "osutil/Files.h"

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
    const ModuleFile file = readModuleFile(host.path);
    const std::string fix =
        std::string("give the host's program itself, --host ") + platformNames.hostExample;
    if (file.format == FileFormat::Unreadable) {
        report.fail(Check::Host, "cannot read " + host.path, fix);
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
    report.ok(Check::Host, host.path + ", " + machineText(file));
    return true;
}

void checkPlugin(Report& report, const Host& host) {
    std::string path;
    const std::string fix = std::string("put the ") + platformNames.pluginFileName +
                            " of the same package (or build) beside certis-capture";
    if (!osutil::besideExecutable(platformNames.pluginFileName, path)) {
        report.fail(Check::Plugin,
                    "certis-capture cannot read its own path, beside which the plugin is",
                    "run certis-capture from an ordinary folder on a local drive");
        return;
    }
    const ModuleFile plugin = readModuleFile(path);
    if (plugin.format == FileFormat::Unreadable) {
        report.fail(Check::Plugin,
                    std::string("no ") + platformNames.pluginFileName + " beside certis-capture (" +
                        path + ")",
                    fix);
        return;
    }
    if (plugin.format != platformNames.nativeFormat ||
        plugin.architecture == Architecture::Unknown) {
        report.fail(Check::Plugin,
                    path + " is not " + platformNames.libraryFormatName + " of a known machine",
                    fix);
        return;
    }
    if (plugin.architecture != host.architecture) {
        const std::string hostArchitecture = architectureName(host.architecture);
        report.fail(Check::Plugin,
                    path + " is " + machineText(plugin) + " but " + host.name + " is " +
                        hostArchitecture + ", and a process loads only DLLs of its own machine",
                    host.given ? "deploy the " + std::string(platformNames.pluginFileName) +
                                     " of " + packageOf(host.architecture) + ", which is for " +
                                     hostArchitecture + " hosts"
                               : "use the certis-capture of the plugin's own package, or check "
                                 "against the host with --host " +
                                     std::string(platformNames.hostExample));
        return;
    }
    std::string version;
    if (plugin.hasVersion)
        version = "version " + versionText(plugin);
    else if (plugin.format == FileFormat::Pe)
        version = "no version resource";
    else
        version = "no version resource on this platform";
    report.ok(Check::Plugin, path + ", " + version + ", " + machineText(plugin));
}
