// Win32: the load line, from the probe process, which loads the library as
// the plugin does.
#include "tools/check/ProbeChecks.h"

#include "osutil/Files.h"
#include "platform/Module.h"

namespace {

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
            missing.push_back(printable(name));
    }
    return missing;
}

} // namespace

bool checkLoad(Report& report, const ProbeContext& context, const Probe& probe, bool& told) {
    const Located& located = *context.located;
    const Probe::Reader& reader = probe.reader;
    told = reader.loaded || reader.notLoaded || probe.ended;
    if (!told)
        return false;
    if (reader.loaded) {
        report.ok(Check::Load, "loaded " + located.path);
        return true;
    }
    if (!probe.started) {
        report.fail(Check::Load, "certis-capture cannot run itself to load " + located.path,
                    "run certis-capture from an ordinary folder on a local drive");
        return false;
    }
    if (!reader.notLoaded) {
        report.fail(Check::Load, "the reader library " + howItEnded(probe, "loaded", "loading it"),
                    "reinstall the reader's software");
        return false;
    }
    std::string reason = "Windows could not load " + located.path + ": " + reader.loadError;
    std::string fix = "reinstall the reader's software";
    const ModuleFile& file = *context.file;
    const std::vector<std::string> missing =
        file.format == FileFormat::Pe ? missingImports(file, located.readable, *context.host)
                                      : std::vector<std::string>();
    if (!context.architectureMatches) {
        fix = "see architecture above";
    } else if (!missing.empty()) {
        // The list once, however long.
        reason += "; it needs " + listed(missing) +
                  ", found neither beside it, beside the host's program nor in the system folder";
        fix = std::string("install what provides ") + (missing.size() == 1 ? "it" : "them") +
              " (the reader's software or its runtime), or copy " +
              (missing.size() == 1 ? "it" : "them") + " beside " + libraryName;
    }
    report.fail(Check::Load, reason, fix);
    return false;
}
