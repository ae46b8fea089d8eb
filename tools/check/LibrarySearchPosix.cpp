// Posix: the search report, where dlopen's search is its load.
#include "tools/check/LibrarySearch.h"

#include "osutil/Files.h"

#include <stdlib.h>

namespace {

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

} // namespace

Located locate(Report& report, const Host&) {
    Located located;
    const bool already = platform::findLoadedModule(libraryName.c_str()) != nullptr;
    // The plugin loads the bare name; so does this check.
    located.module = platform::loadLibrary(libraryName.c_str());
    if (located.module == nullptr && !osutil::lastLoadError(libraryName.c_str(), located.loadError))
        located.loadError = "no reason given";
    // dlopen's search was the load.
    located.loadable = located.module != nullptr;
    if (located.module != nullptr && osutil::modulePath(located.module, located.path)) {
        located.found = true;
        report.ok(Check::LibrarySearch,
                  std::string(dlopenRules) + "; " +
                      (already ? "it is already loaded from " : "it loaded ") + located.path);
        return located;
    }
    std::vector<std::string> folders;
    located.path = onLibraryPath(folders);
    if (!located.path.empty()) {
        located.found = true;
        report.ok(Check::LibrarySearch,
                  std::string(dlopenRules) +
                      "; it could not load it (see load), so the file checked "
                      "here is the first on LD_LIBRARY_PATH: " +
                      located.path);
        return located;
    }
    report.fail(Check::LibrarySearch,
                std::string(dlopenRules) + "; it found no " + libraryName + " (\"" +
                    located.loadError + "\"), nor is there one in any LD_LIBRARY_PATH folder (" +
                    (folders.empty() ? "none set" : joined(folders, ":")) + ")",
                "put the folder that holds " + libraryName + " on LD_LIBRARY_PATH");
    return located;
}

std::vector<Copy> findAsHost(const std::string& name, const Host& host) {
    std::vector<std::string> folders = {host.folder};
    const char* variable = getenv("LD_LIBRARY_PATH");
    const std::string entries = variable != nullptr ? variable : "";
    for (size_t start = 0; start <= entries.size();) {
        size_t end = entries.find_first_of(":;", start);
        if (end == std::string::npos)
            end = entries.size();
        if (end > start)
            folders.push_back(entries.substr(start, end - start));
        start = end + 1;
    }
    std::vector<Copy> copies;
    for (size_t i = 0; i < folders.size(); ++i) {
        const std::string path = folders[i] + "/" + name;
        bool again = false;
        for (const Copy& copy : copies)
            again = again || copy.path == path;
        if (again || !osutil::isFile(path))
            continue;
        Copy copy;
        copy.path = copy.readable = path;
        copy.where = i == 0 ? "in the executable's folder" : "in a folder on LD_LIBRARY_PATH";
        const ModuleFile& file = fileAt(path);
        copy.architecture =
            file.format == platformNames.nativeFormat ? file.architecture : Architecture::Unknown;
        copy.machine = file.format == platformNames.nativeFormat ? machineText(file)
                       : file.format == FileFormat::Unreadable
                           ? "unreadable"
                           : std::string("not ") + platformNames.libraryFormatName;
        copies.push_back(copy);
    }
    return copies;
}
