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
#include "trace/TraceWords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdio.h>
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
        const char* dllDirectory;   // given to SetDllDirectoryW below the case's folder, or null
        const char* addedDirectory; // given to AddDllDirectory, or null
        const char* hostLibrary;    // the host library in "library", with the plugin
                                    // in "plugins"; null: the plugin in the program
        std::vector<const char*> readers; // folders holding the reader
        const char* expected;             // the folder it loads from, or null for none
    };
    const Case cases[] = {
        {"the folder set by SetDllDirectoryW", "set", nullptr, nullptr, {"set"}, "set"},
        // A relative folder, as given, from the current folder: never
        // searched, by no step of the search.
        {"SetDllDirectoryW(\".\"): the current folder's copy is never loaded",
         "=.",
         nullptr,
         nullptr,
         {},
         nullptr},
        {"SetDllDirectoryW(\"relative\"): the copy in the current folder's \"relative\" is "
         "never loaded",
         "=relative",
         nullptr,
         nullptr,
         {},
         nullptr},
        {"SetDllDirectoryW(\".\") and the reader in an added folder: the loader's search of the "
         "added folders, which would take in the current folder, is not made",
         "=.",
         "added",
         nullptr,
         {"added"},
         nullptr},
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
            arguments.insert(arguments.end(),
                             {"--dll-directory", c.dllDirectory[0] == '='
                                                     ? std::string(c.dllDirectory + 1)
                                                     : utf8(folder / c.dllDirectory)});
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
        // No load of the plugin's left a reader library mapped unresolved,
        // which a load of that file by another thread would be handed.
        EXPECT_EQ(field(output, "unresolved"), "0");
    }
}

// Runs a copy of search_host from `folder`/program with `arguments`, the
// current folder the case's "current"; its output.
std::string runSearchHost(const fs::path& folder, const std::vector<std::string>& arguments) {
    const fs::path program = folder / "program" / "search_host.exe";
    fs::create_directories(program.parent_path());
    fs::copy_file(executableFolder().parent_path() / "search_host.exe", program,
                  fs::copy_options::overwrite_existing);
    std::vector<std::string> all = {utf8(program)};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<const char*> argv;
    for (const std::string& argument : all)
        argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    std::string output;
    EXPECT_EQ(osutil::runProcess(argv.data(), scaledTimeoutMs(60000), &collect, &output), 0)
        << output;
    return output;
}

// The reader's own libraries are never found through a relative folder
// either: with SetDllDirectoryW("."), the library the reader needs, put in
// the current folder only, is not loaded, and neither is the reader. The
// same folder set by its full path lends it.
TEST_F(LibrarySearch, ARelativeDllDirectoryLendsTheReaderNoLibrary) {
    const fs::path check = executableFolder().parent_path() / "check";
    fs::copy_file(check / "dependency" / "CertisCheckDependency.dll",
                  work / "current" / "CertisCheckDependency.dll");
    ASSERT_TRUE(osutil::setEnvironment("PATH", ""));
    struct Case {
        const char* name;
        std::string dllDirectory;
        int expected;
    };
    const Case cases[] = {
        {"\".\"", ".", CAP_ERROR_LIBRARY},
        {"the current folder by its full path", utf8(work / "current"), CAP_OK},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = work / std::to_string(++number);
        fs::create_directories(folder / "program");
        fs::copy_file(check / "broken-reader" / CERTIS_LIBRARY_FILE_NAME,
                      folder / "program" / CERTIS_LIBRARY_FILE_NAME);
        const std::string output = runSearchHost(folder, {"--dll-directory", c.dllDirectory});
        SCOPED_TRACE("output:\n" + output);
        EXPECT_EQ(field(output, "initialize"), std::to_string(c.expected));
        EXPECT_EQ(field(output, "unresolved"), "0");
    }
}

// Whether `text` matches `pattern`, in which '*' stands for any run of
// characters (none, or several lines).
bool globMatches(const std::string& pattern, const std::string& text) {
    size_t p = 0, t = 0, star = std::string::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// The lines of a trace file about the reader's load, without time and
// thread, in lower case, '/' read as '\\'.
std::string loadLines(const fs::path& file) {
    std::string text, lines;
    FILE* in = osutil::openFile(utf8(file).c_str(), "rb");
    if (in == nullptr)
        return "<no trace>";
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, in)) > 0;)
        text.append(buffer, got);
    fclose(in);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t what = line.find(" reader ");
        if (what != std::string::npos && (line.compare(what, 13, " reader load ") == 0 ||
                                          line.compare(what, 15, " reader search ") == 0))
            lines += lower(line.substr(what + 1)) + "\n";
    }
    return lines;
}

// Rewrites the machine field of a PE file in its COFF header: another
// architecture's.
void setOtherMachine(const fs::path& path) {
    std::string bytes;
    FILE* in = osutil::openFile(utf8(path).c_str(), "rb");
    ASSERT_NE(in, nullptr);
    for (int c; (c = fgetc(in)) != EOF;)
        bytes.push_back(static_cast<char>(c));
    fclose(in);
    ASSERT_GT(bytes.size(), 0x40u);
    const size_t at = static_cast<unsigned char>(bytes[0x3c]) +
                      (static_cast<unsigned char>(bytes[0x3d]) << 8) + 4u;
    const bool wide = sizeof(void*) == 8;
    bytes[at] = static_cast<char>(wide ? 0x4c : 0x64);
    bytes[at + 1] = static_cast<char>(wide ? 0x01 : 0x86);
    FILE* out = osutil::openFile(utf8(path).c_str(), "wb");
    ASSERT_NE(out, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), out);
    fclose(out);
}

// With the trace on, the load tells the search as this process sees it,
// place by place, and why a load failed. Each case runs search_host with
// CERTIS_TRACE naming a file of its own; the plugin's code is in that
// program, so the plugin's own folder is the program's, and no host library
// is registered. {case} stands for the case's folder, * for any text.
TEST_F(LibrarySearch, TheTraceTellsEachPlaceAndWhyALoadFailed) {
    const fs::path bin = executableFolder().parent_path();
    const std::string own = sizeof(void*) == 8 ? "x64" : "x86";
    const std::string other = sizeof(void*) == 8 ? "x86" : "x64";
    enum Reader { Standard, OtherMachine, NeedsLibrary, Text };
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, Reader>> readers; // below the case's folder
        std::vector<std::string> arguments;                  // "{case}" replaced
        std::string path;                                    // PATH, "{case}" replaced
        std::string expected;
    };
    const std::string begins = "reader load begins \"certisexports.dll\"\n";
    const std::string notLoaded = "reader search already loaded \"certisexports.dll\": nothing\n";
    const std::string besideProgram =
        "reader search the executable's folder \"{case}\\program\\certisexports.dll\": ";
    const std::string ok = "reader load returns ok \"{case}\\*\\certisexports.dll\" version "
                           "0.9.0.0 exports all four functions in * us\n";
    const Case cases[] = {
        {"found beside the executable",
         {{"program", Standard}},
         {},
         "",
         begins + notLoaded + besideProgram + "found\n" + ok},
        {"found in an added folder",
         {{"added", Standard}},
         {"--add-dll-directory", "{case}\\added"},
         "",
         begins + notLoaded + besideProgram + "nothing\n" +
             "reader search the folder set by setdlldirectoryw: none\n"
             "reader search the folders added by adddlldirectory "
             "\"{case}\\added\\certisexports.dll\": found\n" +
             ok},
        {"none found: each place told",
         {},
         {},
         "{case}\\path;relative",
         begins + notLoaded + besideProgram + "nothing\n" +
             "reader search the folder set by setdlldirectoryw: none\n"
             "reader search the folders added by adddlldirectory \"certisexports.dll\": nothing\n"
             "reader search the system folder \"*\\certisexports.dll\": nothing\n"
             "reader search the windows folder \"*\\certisexports.dll\": nothing\n"
             "reader search the host library's folder: none\n"
             "reader search the plugin's own folder "
             "\"{case}\\program\\certisexports.dll\": nothing\n"
             "reader search path \"{case}\\path\\certisexports.dll\": nothing\n"
             "reader search path \"relative\": skipped, a relative folder\n"
             "reader load returns failed: \"certisexports.dll\" not found in * us\n"},
        {"a relative folder set by SetDllDirectoryW",
         {},
         {"--dll-directory", "relative"},
         "",
         begins + notLoaded + besideProgram + "nothing\n" +
             "reader search the folder set by setdlldirectoryw \"relative\": skipped, a "
             "relative folder\n"
             "reader search the folders added by adddlldirectory: skipped, the folder set by "
             "setdlldirectoryw is relative\n"
             "*reader search path: none\n"
             "reader load returns failed: \"certisexports.dll\" not found in * us\n"},
        // The loader's search of the added folders passes over a library
        // it cannot load: the search goes on.
        {"a file of the other architecture in an added folder, the reader on PATH",
         {{"added", OtherMachine}, {"path", Standard}},
         {"--add-dll-directory", "{case}\\added"},
         "{case}\\path",
         begins + notLoaded + besideProgram + "nothing\n" +
             "reader search the folder set by setdlldirectoryw: none\n"
             "reader search the folders added by adddlldirectory \"certisexports.dll\": nothing "
             "loaded, error *\n"
             "*reader search path \"{case}\\path\\certisexports.dll\": found\n" +
             ok},
        {"a file of the other architecture beside the executable",
         {{"program", OtherMachine}},
         {},
         "",
         begins + notLoaded + besideProgram + "a file of another architecture\n" +
             "reader load returns failed: \"{case}\\program\\certisexports.dll\" is " + other +
             ", not " + own + " in * us\n"},
        {"a library the reader needs missing",
         {{"program", NeedsLibrary}},
         {},
         "",
         begins + notLoaded + besideProgram + "found\n" +
             "reader load returns failed: \"{case}\\program\\certisexports.dll\" needs "
             "\"certischeckdependency.dll\", which is not found in * us\n"},
        {"another error: a text file",
         {{"program", Text}},
         {},
         "",
         begins + notLoaded + besideProgram + "found\n" +
             "reader load returns failed: \"{case}\\program\\certisexports.dll\": error 193: "
             "* in * us\n"},
    };
    auto substitute = [](std::string text, const std::string& folder) {
        for (size_t at; (at = text.find("{case}")) != std::string::npos;)
            text.replace(at, 6, folder);
        return text;
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = work / ("trace" + std::to_string(++number));
        for (const auto& reader : c.readers) {
            const fs::path file = folder / reader.first / CERTIS_LIBRARY_FILE_NAME;
            fs::create_directories(file.parent_path());
            if (reader.second == Text) {
                FILE* out = osutil::openFile(utf8(file).c_str(), "wb");
                ASSERT_NE(out, nullptr);
                fputs("not a library\n", out);
                fclose(out);
            } else {
                fs::copy_file(reader.second == NeedsLibrary
                                  ? bin / "check" / "broken-reader" / CERTIS_LIBRARY_FILE_NAME
                                  : simulatorFile("standard"),
                              file);
                if (reader.second == OtherMachine)
                    setOtherMachine(file);
            }
        }
        fs::create_directories(folder / "added");
        std::vector<std::string> arguments;
        for (const std::string& argument : c.arguments)
            arguments.push_back(substitute(argument, utf8(folder)));
        const fs::path trace = folder / "trace.log";
        ASSERT_TRUE(osutil::setEnvironment("PATH", substitute(c.path, utf8(folder)).c_str()));
        ASSERT_TRUE(osutil::setEnvironment(CAP_TRACE_VARIABLE, utf8(trace).c_str()));
        const std::string output = runSearchHost(folder, arguments);
        ASSERT_TRUE(osutil::setEnvironment(CAP_TRACE_VARIABLE, ""));
        const std::string lines = loadLines(trace);
        EXPECT_TRUE(globMatches(lower(substitute(c.expected, utf8(folder))), lines))
            << "the trace's load lines:\n"
            << lines << "output:\n"
            << output;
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
