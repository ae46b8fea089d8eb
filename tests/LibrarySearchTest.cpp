// Where initialize finds the reader library on Windows: never in the current
// folder, which anyone may have planted a copy in. This program runs from a
// folder of its own (bin/search/), so that the tests decide what lies beside
// it; its cases take turns (a resource lock) since some put a copy there.
#include "library/CertisApi.h"
#include "plugin/CertisAdapter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdlib.h>
#include <string>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// This program's folder, bin/search/.
fs::path executableFolder() {
    return fs::path(artefactPath("x")).parent_path();
}

// The simulated readers, built below bin/simulator/.
fs::path simulatorFile(const char* variant) {
    return executableFolder().parent_path() / "simulator" / variant / CERTIS_LIBRARY_FILE_NAME;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return c == '/' ? '\\' : static_cast<char>(tolower(c)); });
    return text;
}

// The file the loaded reader library came from, or "" when none is loaded.
std::string loadedReaderFile() {
    char path[1024];
    platform::ModuleHandle module = platform::findLoadedModule(CERTIS_LIBRARY_FILE_NAME);
    return module != nullptr && platform::modulePath(module, path, sizeof path) ? lower(path) : "";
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
