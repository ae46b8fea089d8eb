// The product's platform seam, the same cases on both back ends: locks, the
// condition variable, the wake signal, thread ids and which paths a load
// takes. Threads themselves are covered through Thread (ThreadTest.cpp), the
// reader-library search by LibrarySearchTest.cpp.
#include "platform/Lock.h"
#include "platform/Module.h"
#include "platform/Threads.h"
#include "platform/Time.h"
#include "platform/WakeSignal.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctype.h>
#include <filesystem>
#include <stdio.h>
#include <string>
#include <thread>
#include <vector>

using namespace testing_support;

namespace {

TEST(Mutex, ExcludesOtherThreads) {
    platform::Mutex mutex;
    long counter = 0; // not atomic: only the lock keeps the increments whole
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                platform::MutexLock hold(mutex);
                counter = counter + 1;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 80000);
}

TEST(Mutex, LockReleasedForAWhileLetsOthersIn) {
    platform::Mutex mutex;
    platform::MutexLock hold(mutex);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        platform::MutexLock otherHold(mutex);
        entered = true;
    });
    platform::sleepMs(20);
    EXPECT_FALSE(entered);
    hold.unlock();
    other.join();
    EXPECT_TRUE(entered);
    hold.lock(); // released by the destructor
}

TEST(Condition, WaitForTimesOutWhenNobodyNotifies) {
    platform::Mutex mutex;
    platform::Condition condition;
    platform::MutexLock hold(mutex);
    const double start = nowMs();
    EXPECT_FALSE(condition.waitFor(mutex, 50));
    EXPECT_GE(nowMs() - start, 40.0);
}

TEST(Condition, NotifyAllWakesEveryWaiter) {
    platform::Mutex mutex;
    platform::Condition condition;
    bool go = false;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < 3; ++t) {
        waiters.emplace_back([&] {
            platform::MutexLock hold(mutex);
            while (!go)
                condition.wait(mutex);
            ++woken;
        });
    }
    platform::sleepMs(20);
    {
        platform::MutexLock hold(mutex);
        go = true;
        condition.notifyAll();
    }
    for (std::thread& waiter : waiters)
        waiter.join();
    EXPECT_EQ(woken, 3);
}

TEST(WakeSignal, RaisedSignalEndsOneWaitAndResets) {
    platform::WakeSignal* signal = platform::createWakeSignal();
    ASSERT_NE(signal, nullptr);
    platform::raiseWakeSignal(signal);
    platform::raiseWakeSignal(signal); // raising twice still ends one wait
    const double start = nowMs();
    EXPECT_TRUE(platform::waitWakeSignal(signal, 5000));
    EXPECT_LT(nowMs() - start, 1000.0);
    EXPECT_FALSE(platform::waitWakeSignal(signal, 30)) << "auto-reset";
    platform::destroyWakeSignal(signal);
}

TEST(WakeSignal, RaiseFromAnotherThreadEndsAWaitEarly) {
    platform::WakeSignal* signal = platform::createWakeSignal();
    ASSERT_NE(signal, nullptr);
    std::thread raiser([&] {
        platform::sleepMs(30);
        platform::raiseWakeSignal(signal);
    });
    const double start = nowMs();
    EXPECT_TRUE(platform::waitWakeSignal(signal, scaledTimeoutMs(10000)));
    EXPECT_LT(nowMs() - start, 5000.0);
    raiser.join();
    platform::destroyWakeSignal(signal);
}

TEST(WakeSignal, WaitEndsAfterItsTimeWithoutARaise) {
    platform::WakeSignal* signal = platform::createWakeSignal();
    ASSERT_NE(signal, nullptr);
    const double start = nowMs();
    EXPECT_FALSE(platform::waitWakeSignal(signal, 60));
    EXPECT_GE(nowMs() - start, 50.0);
    platform::destroyWakeSignal(signal);
    platform::destroyWakeSignal(nullptr); // ignored
}

TEST(ThreadId, IsNonZeroAndDiffersBetweenThreads) {
    const platform::ThreadId self = platform::currentThreadId();
    platform::ThreadId other = 0;
    std::thread([&] { other = platform::currentThreadId(); }).join();
    EXPECT_NE(self, 0u);
    EXPECT_NE(other, 0u);
    EXPECT_NE(self, other);
    EXPECT_EQ(platform::currentThreadId(), self);
    EXPECT_TRUE(platform::isCurrentThread(self));
    EXPECT_FALSE(platform::isCurrentThread(other));
}

// A path with a folder in it is loaded only when it is absolute: a relative
// one would resolve against the current folder, where anyone may have put a
// file of that name. Here the current folder holds the file each relative
// form names.
TEST(Modules, ARelativePathIsRefusedAndAnAbsoluteOneLoaded) {
    const std::string absolute = artefactPath("standins/reader/standard/CertisExports.dll");
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(std::filesystem::u8path(artefactPath("standins")).parent_path());
    std::vector<std::string> relative = {"standins/reader/standard/CertisExports.dll",
                                         "./standins/reader/standard/CertisExports.dll"};
#if defined(_WIN32)
    const std::string folder = artefactPath("");
    relative.push_back("standins\\reader\\standard\\CertisExports.dll");
    relative.push_back(".\\standins\\reader\\standard\\CertisExports.dll");
    // The current folder of the drive, and the root of the current drive.
    relative.push_back(folder.substr(0, 2) + "standins\\reader\\standard\\CertisExports.dll");
    relative.push_back(folder.substr(2) + "standins\\reader\\standard\\CertisExports.dll");
#endif
    for (const std::string& path : relative) {
        SCOPED_TRACE(path);
        platform::ModuleHandle module = platform::loadLibrary(path.c_str());
        EXPECT_EQ(module, nullptr);
        platform::freeLibrary(module);
        EXPECT_EQ(platform::findLoadedModule("CertisExports.dll"), nullptr);
    }
    platform::ModuleHandle module = platform::loadLibrary(absolute.c_str());
    EXPECT_NE(module, nullptr) << absolute;
    platform::freeLibrary(module);
    std::filesystem::current_path(saved);
}

// What a watched load tells of its failure.
struct Told {
    platform::LoadFailure why = platform::LoadFailure::Other;
    std::string file, detail;
    int failures = 0;
};

void noteSearched(void*, platform::SearchPlace, platform::Finding, const char*, const char*) {}

void noteFailed(void* context, platform::LoadFailure why, const char* file, const char* detail) {
    Told& told = *static_cast<Told*>(context);
    told.why = why;
    told.file = file != nullptr ? file : "<null>";
    told.detail = detail != nullptr ? detail : "<null>";
    ++told.failures;
}

std::string lowered(std::string text) {
    for (char& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// A failed load tells its case: the file missing, a file of another
// architecture, a library it needs missing (named), any other error in the
// system's words. The files: a copy of a small library with another
// machine's number in its header, the reader built against a library that
// is left out, a text file under a library's name.
TEST(Modules, AFailedLoadTellsWhy) {
    namespace fs = std::filesystem;
    const fs::path work = fs::u8path(artefactPath("load-failures"));
    fs::remove_all(work);
    fs::create_directories(work);
    const fs::path other = work / "OtherMachine.dll";
    fs::copy_file(fs::u8path(artefactPath("library-fakes/OneExport.dll")), other);
    std::vector<char> bytes;
    {
        FILE* file = fopen(other.string().c_str(), "rb");
        ASSERT_NE(file, nullptr);
        for (int c; (c = fgetc(file)) != EOF;)
            bytes.push_back(static_cast<char>(c));
        fclose(file);
    }
    ASSERT_GT(bytes.size(), 0x40u);
#if defined(_WIN32)
    // The COFF header's Machine: x64 for an x86 library, x86 for an x64 one.
    const size_t at = static_cast<unsigned char>(bytes[0x3c]) +
                      (static_cast<unsigned char>(bytes[0x3d]) << 8) + 4u;
    const bool wide = sizeof(void*) == 8;
    bytes[at] = static_cast<char>(wide ? 0x4c : 0x64);
    bytes[at + 1] = static_cast<char>(wide ? 0x01 : 0x86);
    const std::string otherMachine = wide ? "x86" : "x64";
#else
    // ELF's class: a 32-bit file for this 64-bit process.
    bytes[4] = 1;
    const std::string otherMachine = "elfclass32";
#endif
    {
        FILE* file = fopen(other.string().c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), file);
        fclose(file);
    }
    const std::string missing = (work / "Missing.dll").u8string();
    const std::string broken = artefactPath("check/broken-reader/CertisExports.dll");
    const std::string text = artefactPath("library-fakes/NotALibrary.dll");
    struct Case {
        const char* name;
        std::string path;
        platform::LoadFailure why;
        std::string detail; // lower case; "" for any
    };
    const Case cases[] = {
        {"the file missing", missing, platform::LoadFailure::NotFound, "<null>"},
        {"a file of another architecture", other.u8string(),
         platform::LoadFailure::OtherArchitecture, otherMachine},
#if defined(_WIN32)
        {"a library it needs missing", broken, platform::LoadFailure::NeedsLibrary,
         "certischeckdependency.dll"},
        {"a text file", text, platform::LoadFailure::Other, "error 193: "},
#else
        {"a library it needs missing", broken, platform::LoadFailure::NeedsLibrary,
         "certischeckdependency.so"},
        {"a text file", text, platform::LoadFailure::Other, text},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Told told;
        const platform::LoadWatch watch = {&noteSearched, &noteFailed, &told};
        platform::ModuleHandle module = platform::loadLibrary(c.path.c_str(), &watch);
        EXPECT_EQ(module, nullptr);
        platform::freeLibrary(module);
        EXPECT_EQ(told.failures, 1);
        EXPECT_EQ(static_cast<int>(told.why), static_cast<int>(c.why)) << told.detail;
        EXPECT_EQ(lowered(told.file), lowered(c.path));
        EXPECT_EQ(lowered(told.detail).compare(0, c.detail.size(), lowered(c.detail)), 0)
            << told.detail;
    }
    // A load that succeeds tells no failure.
    Told told;
    const platform::LoadWatch watch = {&noteSearched, &noteFailed, &told};
    platform::ModuleHandle module =
        platform::loadLibrary(artefactPath("library-fakes/OneExport.dll").c_str(), &watch);
    EXPECT_NE(module, nullptr);
    platform::freeLibrary(module);
    EXPECT_EQ(told.failures, 0);
}

} // namespace
