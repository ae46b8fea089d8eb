// certis-capture's stand-in host library is written where the plugin's
// search looks (the host library's folder), so nobody else may put a file
// there: its folder's name cannot be known before it is made, only this user
// may enter it, and the stand-in's file is held from its writing to its load
// so that no other process can write or delete it. A file written plainly, and
// a folder made with the system's default security, are the controls: they
// are what the tool made before.
#include "tools/common/StandInHost.h"
#include "osutil/Files.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif
#include <stdio.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

unsigned long processId() {
#if defined(_WIN32)
    return static_cast<unsigned long>(_getpid());
#else
    return static_cast<unsigned long>(getpid());
#endif
}

std::string nameOf(const std::string& path) {
    return fs::u8path(path).filename().u8string();
}

// Its name: the prefix and 32 hex digits of the system's random bytes, new
// each time and with nothing of the process id in it (it was the id, the
// tick count and a counter).
TEST(StandInFolder, ItsNameCannotBeKnownBeforehand) {
    std::string first, second;
    ASSERT_TRUE(osutil::makePrivateTemporaryFolder(standInFolderPrefix, first));
    ASSERT_TRUE(osutil::makePrivateTemporaryFolder(standInFolderPrefix, second));
    for (const std::string& folder : {first, second}) {
        const std::string name = nameOf(folder);
        const std::string prefix = standInFolderPrefix;
        ASSERT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
        const std::string random = name.substr(prefix.size());
        EXPECT_EQ(random.size(), 32u) << name;
        EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
        EXPECT_EQ(random.find(std::to_string(processId())), std::string::npos) << name;
    }
    EXPECT_NE(first, second);
    EXPECT_TRUE(osutil::removeFolder(first));
    EXPECT_TRUE(osutil::removeFolder(second));
}

// Only this user may enter it (on Windows a protected DACL that grants the
// current user alone); a folder made with the default security may be
// entered by others, as the tool's was.
TEST(StandInFolder, OnlyItsOwnerMayEnterIt) {
    std::string folder, why;
    ASSERT_TRUE(osutil::makePrivateTemporaryFolder(standInFolderPrefix, folder));
    EXPECT_TRUE(osutil::onlyOwnerMayEnter(folder, why)) << folder << ": " << why;
    EXPECT_TRUE(osutil::removeFolder(folder));

    const fs::path plain =
        fs::temp_directory_path() / ("certis-plain-" + std::to_string(processId()));
    fs::remove_all(plain);
    ASSERT_TRUE(osutil::makeDirectory(plain.u8string().c_str()));
#if defined(_WIN32)
    EXPECT_FALSE(osutil::onlyOwnerMayEnter(plain.u8string(), why)) << "the control";
#endif
    fs::remove_all(plain);
}

// From its writing to its load, no other opener may write or delete the
// stand-in's file; once loaded the loader holds it; and its file and folder
// are gone with it.
TEST(StandInFolder, TheStandInIsHeldUntilItIsLoaded) {
    std::string folder, file;
    {
        StandInHost host;
        std::string problem;
        ASSERT_TRUE(host.write(problem)) << problem;
        folder = host.folderPath();
        file = host.filePath();
        ASSERT_TRUE(osutil::isFile(file));
        std::string why;
        EXPECT_TRUE(osutil::onlyOwnerMayEnter(folder, why)) << why;
#if defined(_WIN32)
        EXPECT_FALSE(osutil::openableForWriting(file)) << "another writer opened " << file;
        EXPECT_FALSE(osutil::removeFile(file.c_str())) << "another process deleted " << file;
        EXPECT_TRUE(osutil::isFile(file));
#endif
        ASSERT_TRUE(host.load(problem)) << problem;
        EXPECT_EQ(host.registered(), nullptr) << "no plugin was loaded";
    }
    EXPECT_FALSE(osutil::isFile(file));
    EXPECT_FALSE(osutil::isFolder(folder));

    // The control: a file written and closed, as the stand-in was, is open
    // to any writer.
    const fs::path plain =
        fs::temp_directory_path() / ("certis-plain-" + std::to_string(processId()));
    {
        FILE* stream = osutil::openFile(plain.u8string().c_str(), "wb");
        ASSERT_NE(stream, nullptr);
        fputs("plain", stream);
        fclose(stream);
    }
    EXPECT_TRUE(osutil::openableForWriting(plain.u8string()));
    fs::remove(plain);
}

} // namespace
