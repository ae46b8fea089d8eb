// Where initialize finds the reader library on Windows: never in the current
// folder, which anyone may have planted a copy in. This program runs from a
// folder of its own (bin/search/), so that the tests decide what lies beside
// it; its cases take turns (a resource lock) since some put a copy there.
// Cases that need the executable in a folder of a given name, or a process
// whose DLL search was changed, run a copy of search_host there.
#include "library/CertisApi.h"
#include "osutil/Files.h"
#include "osutil/Processes.h"
#include "platform/Module.h"
#include "plugin/CertisAdapter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdlib.h>
#include <string>
#include <vector>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// This program's folder, bin/search/.
fs::path executableFolder() {
    return fs::path(artefactPath("x")).parent_path();
}

// The simulated readers, built below bin/standins/reader/.
fs::path simulatorFile(const char* variant) {
    return executableFolder().parent_path() / "standins" / "reader" / variant /
           CERTIS_LIBRARY_FILE_NAME;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return c == '/' ? '\\' : static_cast<char>(tolower(c)); });
    return text;
}

// The file the loaded reader library came from, or "" when none is loaded.
std::string loadedReaderFile() {
    std::string path;
    platform::ModuleHandle module = platform::findLoadedModule(CERTIS_LIBRARY_FILE_NAME);
    return module != nullptr && osutil::modulePath(module, path) ? lower(path) : "";
}

class LibrarySearch : public ::testing::Test {
  protected:
    void SetUp() override {
        beside = executableFolder() / CERTIS_LIBRARY_FILE_NAME;
        fs::remove(beside);
        work = executableFolder().parent_path() / "search-work" /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(work);
        fs::create_directories(work / "current" / "relative");
        fs::create_directories(work / "installed");
        // A planted copy is a reader that is never present, so that loading
        // it by mistake would also show as no plug event.
        plant(work / "current");
        plant(work / "current" / "relative");
        install(work / "installed");
        savedFolder = fs::current_path();
        fs::current_path(work / "current");
        const char* path = getenv("PATH");
        savedPath = path != nullptr ? path : "";
    }

    void TearDown() override {
        fs::current_path(savedFolder);
        setPath(savedPath);
        fs::remove(beside);
    }

    static void plant(const fs::path& folder) {
        fs::copy_file(simulatorFile("no-heating"), folder / CERTIS_LIBRARY_FILE_NAME,
                      fs::copy_options::overwrite_existing);
    }
    static void install(const fs::path& folder) {
        fs::copy_file(simulatorFile("standard"), folder / CERTIS_LIBRARY_FILE_NAME,
                      fs::copy_options::overwrite_existing);
    }
    static void setPath(const std::string& value) { _putenv_s("PATH", value.c_str()); }

    std::string installed() const {
        return lower((work / "installed" / CERTIS_LIBRARY_FILE_NAME).string());
    }

    // Initializes a plugin; returns its code and, on success, the file the
    // reader library was loaded from and whether the reader was seen.
    int initialize(std::string& loadedFrom, bool& plugged) {
        Recorder recorder;
        PluginHolder plugin(new CertisAdapter);
        const int result = plugin->initialize(&Recorder::plug);
        loadedFrom = loadedReaderFile();
        plugged = result == CAP_OK && recorder.waitForCount(Event::Plug, CAP_EVENT_PLUG, 1);
        return result;
    }

    fs::path work, beside, savedFolder;
    std::string savedPath;
};

// Folder names as UTF-8, the form the tools' seam takes and gives.
fs::path utf8Path(const std::string& text) {
    return fs::u8path(text);
}
std::string utf8(const fs::path& path) {
    return path.u8string();
}

void collect(void* context, const char* data, size_t size) {
    static_cast<std::string*>(context)->append(data, size);
}

// The value after `key` and a blank on its own line of `output`.
std::string field(const std::string& output, const std::string& key) {
    const size_t at = output.find(key + " ");
    if (at == std::string::npos)
        return "<none>";
    const size_t start = at + key.size() + 1;
    const size_t end = output.find_first_of("\r\n", start);
    return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST_F(LibrarySearch, FoldersAreSearchedByTheirOwnNamesWhateverTheCharacters) {
    // Seen through the 8-bit calls, U+FF3C (a full-width reverse solidus)
    // turns into a real '\\', so "a\uFF3Cb" reads as the folder b in a, and
    // CJK characters turn into '?'.
    struct Case {
        const char* name;
        const char* executableFolder; // below the case's folder, UTF-8
        const char* readerFolder;     // where the real reader is, or null
        const char* plantedFolder;    // where a planted copy is, or null
        const char* pathEntry;        // the only PATH entry, or null for none
        const char* expected;         // the folder it loads from, or null for none
    };
    const Case cases[] = {
        {"U+FF3C in the executable's folder, the reader beside it, a copy in the look-alike",
         "a\uFF3Cb", "a\uFF3Cb", "a\\b", nullptr, "a\uFF3Cb"},
        {"U+FF3C in the executable's folder, the reader on PATH, a copy in the look-alike",
         "a\uFF3Cb", "installed", "a\\b", "installed", "installed"},
        {"the executable in a folder with a CJK name, the reader beside it", "\u6D4B\u8BD5",
         "\u6D4B\u8BD5", nullptr, nullptr, "\u6D4B\u8BD5"},
        {"a PATH entry with CJK and accented characters", "plain", "\u8BFB\u5361 \u00FC", nullptr,
         "\u8BFB\u5361 \u00FC", "\u8BFB\u5361 \u00FC"},
        {"nothing but a copy in the look-alike of the executable's folder", "a\uFF3Cb", nullptr,
         "a\\b", nullptr, nullptr},
    };
    const fs::path host = executableFolder().parent_path() / "search_host.exe";
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = work / std::to_string(++number);
        const fs::path executable = folder / utf8Path(c.executableFolder) / "search_host.exe";
        fs::create_directories(executable.parent_path());
        fs::copy_file(host, executable);
        if (c.readerFolder != nullptr) {
            fs::create_directories(folder / utf8Path(c.readerFolder));
            install(folder / utf8Path(c.readerFolder));
        }
        if (c.plantedFolder != nullptr) {
            fs::create_directories(folder / utf8Path(c.plantedFolder));
            plant(folder / utf8Path(c.plantedFolder));
        }
        const std::string path = c.pathEntry != nullptr ? utf8(folder / utf8Path(c.pathEntry)) : "";
        ASSERT_TRUE(osutil::setEnvironment("PATH", path.c_str()));

        const std::string program = utf8(executable);
        const char* arguments[] = {program.c_str(), nullptr};
        std::string output;
        ASSERT_EQ(osutil::runProcess(arguments, scaledTimeoutMs(60000), &collect, &output), 0)
            << output;
        SCOPED_TRACE("output:\n" + output);
        if (c.expected == nullptr) {
            EXPECT_EQ(field(output, "initialize"), std::to_string(CAP_ERROR_LIBRARY));
            EXPECT_EQ(field(output, "loaded"), "");
        } else {
            EXPECT_EQ(field(output, "initialize"), std::to_string(CAP_OK));
            EXPECT_EQ(lower(field(output, "loaded")),
                      lower(utf8(folder / utf8Path(c.expected) / CERTIS_LIBRARY_FILE_NAME)));
            EXPECT_EQ(field(output, "plugged"), "1");
        }
    }
}

// The places a bare-name load of the process would also look in: the folders
// the process set with SetDllDirectoryW or added with AddDllDirectory, and, in
// place of the current folder, the folder of the host library the plugin
// registered with and the plugin's own. Each case runs search_host, from a
// folder that holds no reader, with the current folder's planted copies.
TEST_F(LibrarySearch, ReaderIsFoundWhereTheProcessAndItsModulesPointTheSearch) {
    struct Case {
        const char* name;
        const char* dllDirectory;         // given to SetDllDirectoryW, or null
        const char* addedDirectory;       // given to AddDllDirectory, or null
        const char* hostLibrary;          // the host library in "library", with the plugin
                                          // in "plugins"; null: the plugin in the program
        std::vector<const char*> readers; // folders holding the reader
        const char* expected;             // the folder it loads from, or null for none
    };
    const Case cases[] = {
        {"the folder set by SetDllDirectoryW", "set", nullptr, nullptr, {"set"}, "set"},
        {"a folder added by AddDllDirectory, the search restricted to the default folders",
         nullptr,
         "added",
         nullptr,
         {"added"},
         "added"},
        {"a folder added by AddDllDirectory without the reader: the current folder's copy is "
         "still never loaded",
         nullptr,
         "added",
         nullptr,
         {},
         nullptr},
        {"a Java host: its program elsewhere, the reader beside lumarqjava.dll",
         nullptr,
         nullptr,
         CAP_HOST_JAVA_MODULE_NAME,
         {"library"},
         "library"},
        {"the program elsewhere, the reader beside the plugin",
         nullptr,
         nullptr,
         CAP_HOST_MODULE_NAME,
         {"plugins"},
         "plugins"},
        {"the reader beside the host library and beside the plugin: the host library's first",
         nullptr,
         nullptr,
         CAP_HOST_MODULE_NAME,
         {"plugins", "library"},
         "library"},
    };
    const fs::path bin = executableFolder().parent_path();
    ASSERT_TRUE(osutil::setEnvironment("PATH", ""));
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = work / std::to_string(++number);
        for (const char* sub : {"program", "library", "plugins", "set", "added"})
            fs::create_directories(folder / sub);
        const fs::path program = folder / "program" / "search_host.exe";
        fs::copy_file(bin / "search_host.exe", program);
        for (const char* reader : c.readers)
            install(folder / reader);

        std::vector<std::string> arguments = {utf8(program)};
        if (c.dllDirectory != nullptr)
            arguments.insert(arguments.end(), {"--dll-directory", utf8(folder / c.dllDirectory)});
        if (c.addedDirectory != nullptr)
            arguments.insert(arguments.end(),
                             {"--add-dll-directory", utf8(folder / c.addedDirectory)});
        if (c.hostLibrary != nullptr) {
            const fs::path library = folder / "library" / c.hostLibrary;
            const fs::path plugin = folder / "plugins" / "CertisPlugin.dll";
            fs::copy_file(bin / "standins" / "host" / "standard" / c.hostLibrary, library);
            fs::copy_file(bin / "CertisPlugin.dll", plugin);
            arguments.insert(arguments.end(),
                             {"--host-library", utf8(library), "--plugin", utf8(plugin)});
        }
        std::vector<const char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(argument.c_str());
        argv.push_back(nullptr);
        std::string output;
        ASSERT_EQ(osutil::runProcess(argv.data(), scaledTimeoutMs(60000), &collect, &output), 0)
            << output;
        SCOPED_TRACE("output:\n" + output);
        if (c.expected == nullptr) {
            EXPECT_EQ(field(output, "initialize"), std::to_string(CAP_ERROR_LIBRARY));
            EXPECT_EQ(field(output, "loaded"), "");
        } else {
            EXPECT_EQ(field(output, "initialize"), std::to_string(CAP_OK));
            EXPECT_EQ(lower(field(output, "loaded")),
                      lower(utf8(folder / c.expected / CERTIS_LIBRARY_FILE_NAME)));
            EXPECT_EQ(field(output, "plugged"), "1");
        }
    }
}

TEST_F(LibrarySearch, InstalledCopyOnPathIsLoadedAndAPlantedOneNever) {
    struct Case {
        const char* name;
        std::string path;
    };
    const std::string folder = (work / "installed").string();
    const Case cases[] = {
        {"PATH holds only the installed folder", folder},
        {"the current folder named by \".\" comes first", ".;" + folder},
        {"a relative entry that holds a planted copy", "relative;" + folder},
        {"the installed folder in quotes", "\"" + folder + "\""},
        {"an empty entry and a trailing separator", ";" + folder + ";"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setPath(c.path);
        std::string loadedFrom;
        bool plugged = false;
        ASSERT_EQ(initialize(loadedFrom, plugged), CAP_OK);
        EXPECT_EQ(loadedFrom, installed());
        EXPECT_TRUE(plugged);
        EXPECT_EQ(loadedReaderFile(), "") << "unloaded with the plugin";
    }
}

TEST_F(LibrarySearch, CopyBesideTheExecutableComesBeforeThePlantedOne) {
    install(beside.parent_path());
    setPath(".");
    std::string loadedFrom;
    bool plugged = false;
    ASSERT_EQ(initialize(loadedFrom, plugged), CAP_OK);
    EXPECT_EQ(loadedFrom, lower(beside.string()));
    EXPECT_TRUE(plugged);
}

TEST_F(LibrarySearch, NothingFoundOutsideTheCurrentFolderAnswersLibraryError) {
    for (const char* path : {"", ".", "relative", ".\\relative"}) {
        SCOPED_TRACE(std::string("PATH=") + path);
        setPath(path);
        std::string loadedFrom;
        bool plugged = false;
        EXPECT_EQ(initialize(loadedFrom, plugged), CAP_ERROR_LIBRARY);
        EXPECT_EQ(loadedReaderFile(), "");
    }
}

TEST_F(LibrarySearch, WorksInAProcessThatRestrictedItsDllSearch) {
    typedef int(__attribute__((stdcall)) * SetDefaultDllDirectoriesFunction)(unsigned long);
    const auto restrict =
        reinterpret_cast<SetDefaultDllDirectoriesFunction>(platform::resolveSymbol(
            platform::findLoadedModule("kernel32.dll"), "SetDefaultDllDirectories"));
    ASSERT_NE(restrict, nullptr);
    const unsigned long defaultDirectories = 0x1000; // LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
    ASSERT_NE(restrict(defaultDirectories), 0);
    setPath(".;" + (work / "installed").string());
    std::string loadedFrom;
    bool plugged = false;
    ASSERT_EQ(initialize(loadedFrom, plugged), CAP_OK);
    EXPECT_EQ(loadedFrom, installed());
    EXPECT_TRUE(plugged);
}

} // namespace
