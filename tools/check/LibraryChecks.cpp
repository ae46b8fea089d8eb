#include "tools/check/LibraryChecks.h"

namespace {

const char* const requiredExports[] = {CERTIS_GET_HEATING_NAME, CERTIS_GET_FINGERPRINT_NAME,
                                       CERTIS_ABORT_NAME, CERTIS_CLOSE_DLL_NAME};

// The real fix for a first copy of the wrong architecture: make the search
// meet a right one first.
std::string architectureFix(const Located& located, const Host& host, const ModuleFile& file) {
    const std::string wanted = architectureName(host.architecture);
    if (located.copies.empty())
        return "install the reader software's " + wanted + " " + libraryName +
               " (or use a host and plugin built for " + machineText(file) + ")";
    const Copy& bad = located.copies[0];
    if (const Copy* good = laterRightCopy(located, host)) {
        // A change of PATH is seen by every program: a copy beside the host's
        // program changes nothing for the others.
        if (bad.onPath && good->onPath)
            return "copy " + good->path + " (" + wanted + ") beside the host's program, into " +
                   host.folder +
                   ", which the search looks at first and which no other program's search "
                   "meets; putting " +
                   folderOf(good->path) + " before " + folderOf(bad.path) +
                   " on PATH would fix it too, but then every program that finds " + libraryName +
                   " on PATH meets " + good->path + " (" + wanted + ") first, and a " +
                   bad.machine + " one would fail instead";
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

} // namespace

void checkArchitecture(Report& report, const ModuleFile& file, const std::string& path,
                       const Host& host, const Located& located) {
    const std::string damage = damageText(file);
    if (file.format != FileFormat::Unreadable && !damage.empty()) {
        report.fail(Check::Architecture, path + " is damaged: " + damage,
                    "reinstall the reader's software");
    } else if (file.format == FileFormat::Unreadable) {
        report.fail(Check::Architecture, "cannot read " + path,
                    "check that this user may read the file");
    } else if (file.format != platformNames.nativeFormat) {
        report.fail(Check::Architecture, path + " is not " + platformNames.libraryFormatName,
                    "reinstall the reader's software: this file is damaged or not the reader "
                    "library");
    } else if (file.architecture != host.architecture) {
        report.fail(Check::Architecture,
                    libraryName + " is " + machineText(file) + " but " + host.name + " is " +
                        architectureName(host.architecture) +
                        ", and a process loads only libraries of its own machine",
                    architectureFix(located, host, file));
    } else {
        report.ok(Check::Architecture, machineText(file) + ", the same as " + host.name);
    }
}

void checkVersion(Report& report, const ModuleFile& file) {
    if (file.hasVersion)
        report.ok(Check::Version, libraryName + " file version " + versionText(file));
    else if (file.format == FileFormat::Pe)
        report.ok(Check::Version, libraryName +
                                      " has no version resource (for information: the plugin needs "
                                      "none)");
    else
        report.ok(Check::Version, "an ELF file carries no version resource (for information)");
}

void checkExports(Report& report, const ModuleFile& file) {
    if (!file.exportsRead) {
        report.fail(Check::Exports, "cannot read the export table of " + libraryName,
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
                decorated.push_back(printable(exported));
        }
        (found ? present : missing).push_back(name);
    }
    if (missing.empty()) {
        report.ok(Check::Exports, joined(present));
        return;
    }
    std::string text = joined(missing) + (missing.size() == 1 ? " is" : " are") + " not exported";
    if (!decorated.empty())
        text += " (only decorated names such as " + decorated[0] +
                ", which the plugin does not look up)";
    if (!present.empty())
        text += "; it exports " + joined(present);
    report.fail(Check::Exports, text,
                "this is not the reader library the plugin needs, or another version of it: "
                "reinstall the reader's software");
}
