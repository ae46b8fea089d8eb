#include "tools/capture/Check.h"

#include "library/CertisApi.h"
#include "osutil/Console.h"
#include "osutil/Files.h"
#include "osutil/Processes.h"
#include "standins/reader/CertisSimulator.h"
#include "tools/capture/ModuleFile.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

#if defined(_WIN32)
const char* const pluginFileName = "CertisPlugin.dll";
const FileFormat nativeFormat = FileFormat::Pe;
const char* const nativeFormatName = "a Windows DLL";
#else
const char* const pluginFileName = "CertisPlugin.so";
const FileFormat nativeFormat = FileFormat::Elf;
const char* const nativeFormatName = "an ELF shared object";
#endif
const std::string libraryName = CERTIS_LIBRARY_FILE_NAME;
const char* const requiredExports[] = {CERTIS_GET_HEATING_NAME, CERTIS_GET_FINGERPRINT_NAME,
                                       CERTIS_ABORT_NAME, CERTIS_CLOSE_DLL_NAME};
// A reader library that does not answer the presence probe by then is stuck.
const unsigned probeTimeoutMs = 5000;

const char* const simulatedReaders[] = {"standard", "no-heating",  "no-fingerprint",
                                        "no-abort", "no-closedll", "unplugged"};

// Prints the check lines and counts the failures.
class Report {
  public:
    void ok(const char* check, const std::string& text) { line("ok", check, text); }
    void fail(const char* check, const std::string& text, const std::string& fix) {
        ++failures;
        line("FAIL", check, text + ". Fix: " + fix + ".");
    }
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

bool fileExists(const std::string& path) {
    FILE* file = osutil::openFile(path.c_str(), "rb");
    if (file != nullptr)
        fclose(file);
    return file != nullptr;
}

std::string joined(const std::vector<std::string>& items, const char* separator = ", ") {
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : separator) + item;
    return text;
}

std::string hex(int32_t code) {
    char text[16];
    snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(static_cast<uint32_t>(code)));
    return text;
}

// What the checks compare the reader library's machine with.
struct Reference {
    Architecture architecture = buildArchitecture();
    std::string name = "this certis-capture build";
};

// The plugin beside the tool: there, of this platform's format, of the
// tool's own machine (the load check runs in the tool's process), and its
// version.
Reference checkPlugin(Report& report) {
    Reference reference;
    std::string path;
    const std::string fix =
        std::string("copy ") + pluginFileName +
        " of the same build beside certis-capture, as in the build's bin folder";
    if (!osutil::besideExecutable(pluginFileName, path)) {
        report.fail("plugin", "certis-capture cannot read its own path, beside which the plugin is",
                    "run certis-capture from an ordinary folder on a local drive");
        return reference;
    }
    const ModuleFile plugin = readModuleFile(path);
    if (plugin.format == FileFormat::Unreadable) {
        report.fail("plugin",
                    std::string("no ") + pluginFileName + " beside certis-capture (" + path + ")",
                    fix);
        return reference;
    }
    if (plugin.format != nativeFormat || plugin.architecture == Architecture::Unknown) {
        report.fail("plugin", path + " is not " + nativeFormatName + " of a known machine", fix);
        return reference;
    }
    reference.architecture = plugin.architecture;
    reference.name = pluginFileName;
    if (plugin.architecture != buildArchitecture()) {
        report.fail("plugin",
                    path + " is " + machineText(plugin) + " but this certis-capture is " +
                        architectureName(buildArchitecture()),
                    "use the certis-capture built with this plugin, since the load check runs in "
                    "certis-capture's own process");
        return reference;
    }
    std::string version;
    if (plugin.hasVersion)
        version = "version " + versionText(plugin);
    else if (plugin.format == FileFormat::Pe)
        version = "no version resource";
    else
        version = "no version resource on this platform";
    report.ok("plugin", path + ", " + version + ", " + machineText(plugin));
    return reference;
}

// Which file the plugin's search would load.
struct Located {
    bool found = false;
    std::string path;
    // The library once loaded: by the load check on Windows, by the search
    // itself elsewhere, where dlopen's search is its load. With the system's
    // reason when it could not be.
    platform::ModuleHandle module = nullptr;
    std::string loadError;
};

#if defined(_WIN32)

struct Searched {
    platform::SearchPlace place;
    std::string candidate;
    bool found;
};

void observe(void* context, platform::SearchPlace place, const char* candidate, bool found) {
    static_cast<std::vector<Searched>*>(context)->push_back({place, candidate, found});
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
    default:
        return "PATH";
    }
}

Located locate(Report& report) {
    Located located;
    std::vector<Searched> searched;
    std::vector<char> path(platform::longestPathBytes);
    if (platform::findLibrary(libraryName.c_str(), path.data(), path.size(), &observe, &searched)) {
        located.found = true;
        located.path = path.data();
        const platform::SearchPlace place =
            searched.empty() ? platform::SearchPlace::PathEntry : searched.back().place;
        report.ok("library search",
                  located.path + " (" + placeText(place) + "), the file the plugin loads");
        return located;
    }
    std::vector<std::string> places;
    for (const Searched& s : searched)
        places.push_back(std::string(placeLabel(s.place)) + ": " +
                         (s.place == platform::SearchPlace::Loaded ? "no" : s.candidate));
    report.fail("library search",
                libraryName + " is in none of the places the plugin searches, in this order: " +
                    joined(places, "; "),
                "install the reader's software, or copy " + libraryName +
                    " beside the host's .exe or into a folder on PATH");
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
            if (fileExists(candidate))
                return candidate;
        }
        start = end + 1;
    }
    return "";
}

Located locate(Report& report) {
    Located located;
    const bool already = platform::findLoadedModule(libraryName.c_str()) != nullptr;
    // The plugin loads the bare name; so does this check.
    located.module = platform::loadLibrary(libraryName.c_str());
    if (located.module == nullptr &&
        !osutil::lastLoadError(libraryName.c_str(), located.loadError))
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
// folders the plugin lets it use: the library's own, the executable's and
// the system folder.
std::vector<std::string> missingImports(const ModuleFile& file, const std::string& path) {
    std::vector<std::string> folders = {folderOf(path)};
    std::string folder;
    if (osutil::executableDirectory(folder))
        folders.push_back(folder);
    if (osutil::systemDirectory(folder))
        folders.push_back(folder);
    std::vector<std::string> missing;
    for (const std::string& name : file.imports) {
        // API sets are names the loader resolves itself.
        if (name.compare(0, 7, "api-ms-") == 0 || name.compare(0, 7, "ext-ms-") == 0)
            continue;
        bool found = platform::findLoadedModule(name.c_str()) != nullptr;
        for (size_t i = 0; i < folders.size() && !found; ++i)
            found = fileExists(folders[i] + osutil::pathSeparator + name);
        if (!found)
            missing.push_back(name);
    }
    return missing;
}

void checkArchitecture(Report& report, const ModuleFile& file, const std::string& path,
                       const Reference& reference) {
    if (file.format == FileFormat::Unreadable) {
        report.fail("architecture", "cannot read " + path,
                    "check that this user may read the file");
    } else if (file.format != nativeFormat) {
        report.fail("architecture", path + " is not " + nativeFormatName,
                    "reinstall the reader's software: this file is damaged or not the reader "
                    "library");
    } else if (file.architecture != reference.architecture) {
        const std::string wanted = architectureName(reference.architecture);
        report.fail("architecture",
                    libraryName + " is " + machineText(file) + " but " + reference.name + " is " +
                        wanted + ", and a process loads only libraries of its own machine",
                    "install the reader software's " + wanted + " " + libraryName +
                        " (or use a host and plugin built for " + machineText(file) + ")");
    } else {
        report.ok("architecture", machineText(file) + ", the same as " + reference.name);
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

// Loads the found file as the plugin does: on Windows by its full path, its
// own DLLs from its folder and the system folders; elsewhere the search above
// was the load.
platform::ModuleHandle checkLoad(Report& report, Located& located, const ModuleFile& file,
                                 bool architectureMatches) {
#if defined(_WIN32)
    located.module = platform::loadLibrary(located.path.c_str());
    if (located.module == nullptr &&
        !osutil::lastLoadError(located.path.c_str(), located.loadError))
        located.loadError = "no reason given";
    const std::string loader = "Windows";
#else
    const std::string loader = "dlopen";
#endif
    if (located.module != nullptr) {
        report.ok("load", "loaded " + located.path);
        return located.module;
    }
#if defined(_WIN32)
    const std::string what = located.path;
#else
    const std::string what = libraryName; // by name, as the plugin does
#endif
    std::string reason = loader + " could not load " + what + ": " + located.loadError;
    std::string fix = "reinstall the reader's software";
    const std::vector<std::string> missing = file.format == FileFormat::Pe
                                                 ? missingImports(file, located.path)
                                                 : std::vector<std::string>();
    if (!architectureMatches) {
        fix = "see architecture above";
    } else if (!missing.empty()) {
        reason += "; it needs " + joined(missing) +
                  ", found neither beside it, beside the executable nor in the system folder";
        fix = "install what provides " + joined(missing) +
              " (the reader's software or its runtime), or copy " +
              (missing.size() == 1 ? "it" : "them") + " beside " + libraryName;
    } else if (file.format == FileFormat::Elf) {
        fix = "install the libraries it needs (ldd " + located.path + " lists them)";
    }
    report.fail("load", reason, fix);
    return nullptr;
}

struct Probe {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int32_t code = 0;
};

// Asks the reader library once whether a reader is there.
void checkReader(Report& report, platform::ModuleHandle module, const ModuleFile& file) {
    const auto getHeating = reinterpret_cast<CertisGetHeatingFunction>(
        platform::resolveSymbol(module, CERTIS_GET_HEATING_NAME));
    if (getHeating == nullptr) {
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
    // On a thread of its own, so that a stuck library cannot hang the check.
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();
    std::thread caller([probe, getHeating] {
        int32_t heating = 0;
        const int32_t code = getHeating(&heating);
        std::lock_guard<std::mutex> guard(probe->mutex);
        probe->code = code;
        probe->finished = true;
        probe->done.notify_all();
    });
    std::unique_lock<std::mutex> guard(probe->mutex);
    if (!probe->done.wait_for(guard, std::chrono::milliseconds(probeTimeoutMs),
                              [&] { return probe->finished; })) {
        guard.unlock();
        caller.detach();
        report.fail("reader",
                    std::string(CERTIS_GET_HEATING_NAME) + " did not return within " +
                        std::to_string(probeTimeoutMs / 1000) + " s",
                    "unplug the reader and plug it in again, or restart the machine: the reader "
                    "library is stuck");
        // The library cannot be unloaded while the call is in it, and nothing
        // else may run: end the process here, without module notifications.
        fflush(stdout);
        fflush(stderr);
        osutil::terminateProcess(checkFailedExitCode);
    }
    const int32_t code = probe->code;
    guard.unlock();
    caller.join();
    if (code == CERTIS_OK || code == CERTIS_OK_WARM)
        report.ok("reader", std::string(CERTIS_GET_HEATING_NAME) + " answered " + hex(code) +
                                ": a reader is present");
    else
        report.fail("reader",
                    "no reader answered: " + std::string(CERTIS_GET_HEATING_NAME) + " returned " +
                        hex(code) + " (0xF000 or 0xF007 means present)",
                    "plug the reader in (another USB port or cable, and check that its driver is "
                    "installed), then run --check again");

    // As the plugin does before it unloads the library.
    const auto closeDll = reinterpret_cast<CertisCloseDllFunction>(
        platform::resolveSymbol(module, CERTIS_CLOSE_DLL_NAME));
    if (closeDll != nullptr)
        closeDll();
}

} // namespace

bool isSimulatedReader(const std::string& name) {
    for (const char* known : simulatedReaders)
        if (name == known)
            return true;
    return false;
}

std::string simulatedReaderBuild(const std::string& name) {
    return name == "unplugged" ? "standard" : name;
}

bool runCheck(const CheckOptions& options) {
    Report report;
    platform::ModuleHandle simulator = nullptr;
    if (options.simulated) {
        // Loaded by path, so that the search finds it already loaded.
        const std::string build =
            "standins/reader/" + simulatedReaderBuild(options.simulatedReader) + "/" + libraryName;
        std::string path;
        if (osutil::besideExecutable(build, path))
            simulator = platform::loadLibrary(path.c_str());
        const auto reset = reinterpret_cast<CertisSimResetFunction>(
            platform::resolveSymbol(simulator, "CertisSim_Reset"));
        const auto setPlugged = reinterpret_cast<CertisSimSetPluggedFunction>(
            platform::resolveSymbol(simulator, "CertisSim_SetPlugged"));
        if (reset == nullptr || setPlugged == nullptr) {
            report.fail("simulated reader", "cannot load " + (path.empty() ? build : path),
                        "run the certis-capture of the build's bin folder, beside standins/");
            platform::freeLibrary(simulator);
            return false;
        }
        reset();
        if (options.simulatedReader == "unplugged")
            setPlugged(0);
    }

    const Reference reference = checkPlugin(report);
    Located located = locate(report);
    if (located.found) {
        const ModuleFile file = readModuleFile(located.path);
        checkArchitecture(report, file, located.path, reference);
        const bool readable = file.format == nativeFormat;
        if (readable) {
            checkVersion(report, file);
            checkExports(report, file);
        }
        platform::ModuleHandle module = checkLoad(
            report, located, file, readable && file.architecture == reference.architecture);
        if (module != nullptr)
            checkReader(report, module, file);
    }
    platform::freeLibrary(located.module);
    platform::freeLibrary(simulator);
    return report.passed();
}
