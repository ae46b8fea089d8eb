// Win32: the search report, place by place as the plugin's own search goes.
#include "tools/check/LibrarySearch.h"

#include "osutil/Files.h"
#include "tools/check/HostPathsWin32.h"

#include "platform/Search.h"

namespace {

Copy describe(const std::string& path, const std::string& where) {
    Copy copy;
    copy.path = copy.readable = path;
    copy.where = where;
    const ModuleFile& file = fileAt(path);
    copy.architecture =
        file.format == platformNames.nativeFormat ? file.architecture : Architecture::Unknown;
    copy.machine = file.format == platformNames.nativeFormat ? machineText(file)
                   : file.format == FileFormat::Unreadable
                       ? "unreadable"
                       : std::string("not ") + platformNames.libraryFormatName;
    return copy;
}

void tellCopies(Report& report, const Located& located, const Host& host) {
    if (located.copies.size() > 1)
        for (size_t i = 0; i < located.copies.size(); ++i) {
            const Copy& copy = located.copies[i];
            const bool wrong = copy.architecture != host.architecture;
            std::string verdict = i == 0
                                      ? std::string("the one the plugin loads, the first it meets")
                                      : std::string("passed over, later in the order");
            if (wrong)
                verdict += std::string(i == 0 ? ", and" : ", and anyway") + " not " +
                           architectureName(host.architecture) + " as " + host.name + " is";
            report.detail(std::to_string(i + 1) + ". " + copy.path + " (" + copy.where + "), " +
                          copy.machine + ": " + verdict);
        }
    for (const Unsearched& other : located.unsearched)
        report.detail("never searched: " + other.copy.path + ", " + other.copy.machine + ": " +
                      other.why);
}

struct Searched {
    platform::SearchPlace place;
    std::string candidate;
    bool found;
};

bool observe(void* context, platform::SearchPlace place, const char* candidate, bool found) {
    static_cast<std::vector<Searched>*>(context)->push_back({place, candidate, found});
    return true; // the whole search, past the file it loads
}

// The place's name in the list (searchPlaceNames, the documents' words).
std::string placeName(platform::SearchPlace place) {
    switch (place) {
    case platform::SearchPlace::Loaded:
        return searchPlaceNames[0];
    case platform::SearchPlace::ExecutableFolder:
        return searchPlaceNames[1];
    case platform::SearchPlace::DllDirectory:
        return searchPlaceNames[2];
    case platform::SearchPlace::AddedDllDirectory:
        return searchPlaceNames[3];
    case platform::SearchPlace::OtherProcessFolders:
        return std::string(searchPlaceNames[2]) + " and " + searchPlaceNames[3];
    case platform::SearchPlace::SystemFolder:
        return searchPlaceNames[4];
    case platform::SearchPlace::WindowsFolder:
        return searchPlaceNames[5];
    case platform::SearchPlace::HostLibraryFolder:
        return searchPlaceNames[6];
    case platform::SearchPlace::PluginFolder:
        return searchPlaceNames[7];
    default:
        return searchPlaceNames[8];
    }
}

// Where a copy is, in the same words: "(in the executable's folder)".
std::string placeText(platform::SearchPlace place) {
    switch (place) {
    case platform::SearchPlace::Loaded:
        return "already loaded in this process";
    case platform::SearchPlace::AddedDllDirectory:
        return "in a folder added by AddDllDirectory";
    case platform::SearchPlace::PathEntry:
        return "in a folder on PATH";
    default:
        return "in " + placeName(place);
    }
}

// Whether a copy met before is the file at `readable` (by identity, as this
// process reads it) or has the real name `real`.
bool alreadyMet(const std::vector<Copy>& copies, const std::string& readable,
                const std::string& real) {
    for (const Copy& copy : copies)
        if (osutil::sameFile(copy.readable, readable) || samePath(copy.path, real))
            return true;
    return false;
}

// The places of the plugin's search from the host's process, as findLibrary
// tells them; with the host library's and the plugin's folders, or without
// them, where the host's process looks for its own libraries.
std::vector<Searched> searchAsHost(const std::string& name, const Host& host,
                                   const HostSystemFolder& system, bool pluginFolders) {
    const platform::SearchFolders folders = {
        host.folder.c_str(), system.readable.empty() ? nullptr : system.readable.c_str(),
        pluginFolders && !host.libraryFolder.empty() ? host.libraryFolder.c_str() : nullptr,
        pluginFolders && !host.pluginFolder.empty() ? host.pluginFolder.c_str() : nullptr};
    std::vector<Searched> searched;
    std::vector<char> first(platform::longestPathBytes);
    platform::findLibrary(name.c_str(), &folders, first.data(), first.size(), &observe, &searched);
    return searched;
}

} // namespace

Located locate(Report& report, const Host& host) {
    Located located;
    const HostSystemFolder system = hostSystemFolder(host);
    const std::vector<Searched> searched = searchAsHost(libraryName, host, system, true);
    std::vector<std::string> places, skipped;
    bool toldRedirection = false;
    // Whether the first copy comes after the folders that only the host's
    // process knows, which might hold one before it: those it sets or adds
    // at run time, unless --dll-folder names them.
    const bool runTimeUnknown = host.given && !host.dllFoldersGiven;
    bool pastUnknownFolders = false, firstPastUnknown = false;
    const std::string notStandingIn = " (certis-capture's folder: without --plugins, the plugin "
                                      "is taken to be this package's, beside it)";
    for (const Searched& s : searched) {
        const std::string name = placeName(s.place);
        if (s.place == platform::SearchPlace::SkippedPathEntry) {
            skipped.push_back(s.candidate);
            places.push_back("PATH entry \"" + s.candidate + "\" skipped (relative)");
            continue;
        }
        if (s.place == platform::SearchPlace::OtherProcessFolders && host.dllFoldersGiven) {
            // Where the plugin's search meets them, in the order given.
            for (const std::string& folder : host.dllFolders) {
                const Seen seen = seenByHost(inFolder(folder, libraryName), system);
                if (osutil::isFile(seen.readable) &&
                    !alreadyMet(located.copies, seen.readable, seen.real)) {
                    located.copies.push_back(
                        describe(seen.readable, "in a folder given to --dll-folder, which the "
                                                "host adds at run time"));
                    located.copies.back().path = seen.real;
                }
                places.push_back(name + ": " + seen.real + " (given to --dll-folder)");
            }
            continue;
        }
        if (s.place == platform::SearchPlace::OtherProcessFolders) {
            pastUnknownFolders = true;
            if (host.given) {
                places.push_back(name +
                                 ": those of the host's process cannot be read from outside it "
                                 "(a copy there would come before the system folder)");
            } else {
                places.push_back(std::string(searchPlaceNames[2]) +
                                 ": none (certis-capture, standing in for the host, sets none)");
                places.push_back(std::string(searchPlaceNames[3]) +
                                 ": none (certis-capture adds none)");
            }
            continue;
        }
        if (s.place == platform::SearchPlace::Loaded) {
            places.push_back(name + ": " + (s.found ? s.candidate : "no"));
            if (s.found)
                located.copies.push_back(describe(s.candidate, placeText(s.place)));
            continue;
        }
        if (s.candidate.empty()) {
            // A place with no folder here.
            if (s.place == platform::SearchPlace::HostLibraryFolder)
                places.push_back(name + (host.given
                                             ? ": none, since the host's process finds no host "
                                               "library (see host library above)"
                                             : ": none to search (certis-capture's stand-in for "
                                               "it is in a new temporary folder of its own)"));
            else
                places.push_back(name + ": none");
            continue;
        }
        // This process may see another file there than the host does.
        const Seen seen =
            seenByHost(s.candidate, system, s.place == platform::SearchPlace::PathEntry);
        const bool present =
            !seen.missing &&
            (samePath(seen.readable, s.candidate) ? s.found : osutil::isFile(seen.readable));
        const bool ownFolderOfTool =
            s.place == platform::SearchPlace::PluginFolder && !host.pluginsGiven;
        std::string where = placeText(s.place);
        if (seen.redirected)
            where += redirection(system);
        if (seen.sysnative)
            where += ", " + system.sysnative +
                     ", through which a 32-bit process on 64-bit Windows reaches the 64-bit "
                     "system folder";
        if (ownFolderOfTool)
            where += ", certis-capture's, without --plugins";
        // A folder met twice (PATH names the system folder, or the plugin's
        // is the executable's) holds no other copy.
        if (present && !alreadyMet(located.copies, seen.readable, seen.real)) {
            if (located.copies.empty())
                firstPastUnknown = pastUnknownFolders;
            located.copies.push_back(describe(seen.readable, where));
            located.copies.back().path = seen.real;
            located.copies.back().onPath = s.place == platform::SearchPlace::PathEntry;
            located.copies.back().besideHost = s.place == platform::SearchPlace::ExecutableFolder;
        }
        std::string place = name + ": ";
        if (seen.sysnative)
            place += s.candidate + ", which a 32-bit process on 64-bit Windows finds as " +
                     seen.real + ", in the 64-bit system folder";
        else if (seen.missing)
            place += s.candidate + ": no such folder for a 64-bit process (32-bit ones reach "
                                   "the 64-bit system folder through it)";
        else
            // What the system folder really is, told once.
            place += seen.real + (seen.redirected && !toldRedirection ? redirection(system) : "");
        if (ownFolderOfTool)
            place += notStandingIn;
        places.push_back(place);
        toldRedirection = toldRedirection || seen.redirected;
    }
    // Where this process sees another file than the host would, the host's
    // view counts: the first copy is the first it would find.
    located.found = !located.copies.empty();

    // Copies where the search never looks, which someone may have meant.
    auto unsearched = [&](const std::string& readable, const std::string& real,
                          const std::string& why, bool otherSystemFolder = false) {
        if (!osutil::isFile(readable) || alreadyMet(located.copies, readable, real))
            return;
        for (const Unsearched& other : located.unsearched)
            if (osutil::sameFile(other.copy.readable, readable))
                return;
        located.unsearched.push_back({describe(readable, ""), why, otherSystemFolder});
        located.unsearched.back().copy.path = real;
    };
    std::string folder;
    // Without --host certis-capture's folder is the executable's; without
    // --plugins it is the plugin's.
    if (host.given && host.pluginsGiven && osutil::executableDirectory(folder) &&
        !osutil::sameFile(folder, host.folder) && !osutil::sameFile(folder, host.pluginFolder) &&
        (host.libraryFolder.empty() || !osutil::sameFile(folder, host.libraryFolder))) {
        const std::string path = inFolder(folder, libraryName);
        unsearched(path, path,
                   "in certis-capture's folder, which is neither the host's program's folder (" +
                       host.folder + ") nor the plugin's own (" + host.pluginFolder +
                       "), and the search never meets it");
    }
    if (osutil::currentDirectory(folder)) {
        const Seen seen = seenByHost(inFolder(folder, libraryName), system);
        unsearched(seen.readable, seen.real, "in the current folder, which is never searched");
    }
    for (const std::string& entry : skipped) {
        std::string path;
        if (osutil::absolutePath(inFolder(entry, libraryName), path)) {
            const Seen seen = seenByHost(path, system);
            unsearched(seen.readable, seen.real,
                       "PATH entry \"" + entry +
                           "\" is relative (to the current folder), and relative entries are "
                           "skipped");
        }
    }
    if (!system.otherReadable.empty()) {
        const bool host32 = system.wow64;
        unsearched(inFolder(system.otherReadable, libraryName),
                   inFolder(system.otherReal, libraryName),
                   "in the system folder of " + std::string(host32 ? "64-bit" : "32-bit") +
                       " processes, which " + host.name + ", " + (host32 ? "32-bit" : "64-bit") +
                       ", never searches (its own is " + system.real + ")",
                   true);
    }

    if (located.found) {
        located.path = located.copies[0].path;
        located.readable = located.copies[0].readable;
        std::string text =
            located.path + " (" + located.copies[0].where + "), the file the plugin loads";
        if (located.copies.size() > 1)
            text += ", the first of the " + std::to_string(located.copies.size()) +
                    " copies the search meets:";
        report.ok(Check::LibrarySearch, text);
        tellCopies(report, located, host);
        if (runTimeUnknown && firstPastUnknown)
            report.detail(placeName(platform::SearchPlace::OtherProcessFolders) +
                          " of the host's process cannot be read from outside it: a copy there "
                          "would come before this one");
        return located;
    }
    std::string fix = "install the reader's software, or copy " + libraryName +
                      " beside the host's program or into a folder on PATH";
    const std::string bits = system.wow64 ? "32-bit" : "64-bit";
    if (const Unsearched* right = unsearchedRightCopy(located, host)) {
        // The reader's own installer puts a library of the host's kind where
        // such processes look; a copy beside the host is the second choice.
        if (right->otherSystemFolder)
            fix = "install the reader's " + bits + " software, which puts its " + libraryName +
                  " into " + system.real + ", the system folder of " + bits +
                  " processes (or copy " + right->copy.path + " beside the host's program, into " +
                  host.folder + ")";
        else
            fix = "copy " + right->copy.path + " beside the host's program, into " + host.folder +
                  " (or install the reader's software)";
    } else if (!located.unsearched.empty()) {
        fix = "install the reader software's " + std::string(architectureName(host.architecture)) +
              " " + libraryName + ": " + located.unsearched[0].copy.path + " is " +
              located.unsearched[0].copy.machine;
    }
    // What only the host's process knows may hold it: from outside, that
    // is open, not a FAIL that has the reader copied about.
    std::vector<std::string> unknown, ways;
    if (host.given && host.libraryFolder.empty()) {
        unknown.push_back("the folder of the host library it loads");
        ways.push_back("name the host library with --host-library PATH");
    }
    if (runTimeUnknown) {
        unknown.push_back(
            "the folders it sets with SetDllDirectoryW or adds with AddDllDirectory at run time");
        ways.push_back("name each such folder with --dll-folder DIR");
    }
    const std::string count = std::to_string(places.size());
    if (unknown.empty())
        report.fail(Check::LibrarySearch,
                    libraryName + " is in none of the " + count +
                        " places the plugin searches (below, in their order)",
                    fix);
    else
        report.open(Check::LibrarySearch,
                    libraryName + " is in none of the " + count +
                        " places the plugin searches, as far as this check can see them (below, "
                        "in their order), but it may be in a place that only the host's process "
                        "knows: " +
                        joined(unknown, ", and "),
                    "To know, " + joined(ways, " and ") +
                        ", or read a trace of the host (CERTIS_TRACE=FILE in its environment) "
                        "with certis-capture --read-trace FILE; if the reader is in none of "
                        "them, " +
                        fix);
    for (size_t i = 0; i < places.size(); ++i)
        report.detail(std::to_string(i + 1) + ". " + places[i]);
    tellCopies(report, located, host);
    return located;
}

std::vector<Copy> findAsHost(const std::string& name, const Host& host) {
    const HostSystemFolder system = hostSystemFolder(host);
    std::vector<Copy> copies;
    for (const Searched& s : searchAsHost(name, host, system, false)) {
        // What this process has loaded is not the host's; the folders only
        // the plugin's search adds are not where a process finds its own.
        if (s.place == platform::SearchPlace::Loaded ||
            s.place == platform::SearchPlace::SkippedPathEntry ||
            s.place == platform::SearchPlace::OtherProcessFolders ||
            s.place == platform::SearchPlace::HostLibraryFolder ||
            s.place == platform::SearchPlace::PluginFolder || s.candidate.empty())
            continue;
        const Seen seen =
            seenByHost(s.candidate, system, s.place == platform::SearchPlace::PathEntry);
        const bool present =
            !seen.missing &&
            (samePath(seen.readable, s.candidate) ? s.found : osutil::isFile(seen.readable));
        if (!present || alreadyMet(copies, seen.readable, seen.real))
            continue;
        std::string where = placeText(s.place);
        if (seen.redirected)
            where += redirection(system);
        if (seen.sysnative)
            where += ", " + system.sysnative +
                     ", through which a 32-bit process on 64-bit Windows reaches the 64-bit "
                     "system folder";
        copies.push_back(describe(seen.readable, where));
        copies.back().path = seen.real;
    }
    return copies;
}
