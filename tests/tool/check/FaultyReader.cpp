// A reader library with all four vendor exports that fails as a reader
// library may, one fault per build:
// - FAULTY_READER_CRASHES: its presence probe reads through a null pointer,
//   as a library built for another calling convention or damaged may;
// - FAULTY_READER_CRASHES_IN_FINGERPRINT: it answers the presence probe, then
//   crashes so in its acquisition;
// - FAULTY_READER_HANGS_IN_FINGERPRINT: it answers the presence probe, and
//   its acquisition never returns, whatever aborts it;
// - FAULTY_READER_STARTS_HELPER: its presence probe starts a helper process
//   that inherits the caller's output and lives for a minute (it writes its
//   process id to helper.pid beside the library), then answers;
// - otherwise its presence probe never returns.
// certis-capture must tell each as a FAIL line or an exit code of its own,
// never die or hang with it.
#include "library/CertisApi.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#endif

#include <string>

// Windows takes the names from the export list the build writes.
#if defined(_WIN32)
#define READER_EXPORT
#else
#define READER_EXPORT __attribute__((visibility("default")))
#endif

namespace {

// Null, but not known to be so where it is read.
int32_t* volatile nowhere = nullptr;

[[noreturn]] __attribute__((unused)) void forever() {
    for (;;) {
#if defined(_WIN32)
        Sleep(1000);
#else
        sleep(1);
#endif
    }
}

#if defined(FAULTY_READER_STARTS_HELPER)
const int helperSeconds = 60;

#if defined(_WIN32)
// Runs CertisCheckHelper.exe from this library's folder, with the handles
// this process has, so that it holds the probe's output open.
void startHelper() {
    HMODULE self = nullptr;
    wchar_t path[MAX_PATH];
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&startHelper), &self) ||
        GetModuleFileNameW(self, path, MAX_PATH) == 0)
        return;
    std::wstring folder = path;
    folder.resize(folder.find_last_of(L'\\'));
    const std::wstring program = folder + L"\\CertisCheckHelper.exe";
    std::wstring line =
        L"\"" + program + L"\" \"" + folder + L"\\helper.pid\" " + std::to_wstring(helperSeconds);
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process;
    if (!CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process))
        return;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // Until it runs: it has written its id.
    const std::wstring written = folder + L"\\helper.pid";
    for (int i = 0; i < 1000 && GetFileAttributesW(written.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
        Sleep(10);
}
#else
// Forks a process that keeps this one's output and sleeps, its id in
// helper.pid beside this library.
void startHelper() {
    Dl_info self;
    if (dladdr(reinterpret_cast<void*>(&startHelper), &self) == 0 || self.dli_fname == nullptr)
        return;
    std::string folder = self.dli_fname;
    folder.resize(folder.rfind('/'));
    const std::string written = folder + "/helper.pid";
    const pid_t helper = fork();
    if (helper < 0)
        return;
    if (helper > 0) {
        // Until it runs: it has written its id.
        for (int i = 0; i < 1000 && access(written.c_str(), F_OK) != 0; ++i)
            usleep(10000);
        return;
    }
    const std::string part = written + ".part";
    FILE* file = fopen(part.c_str(), "w");
    if (file != nullptr) {
        fprintf(file, "%ld\n", static_cast<long>(getpid()));
        fclose(file);
        rename(part.c_str(), written.c_str());
    }
    sleep(helperSeconds);
    _exit(0);
}
#endif
#endif

} // namespace

extern "C" {

READER_EXPORT int32_t CERTIS_CALL Certis_GetHeating(int32_t* heating) {
#if defined(FAULTY_READER_CRASHES)
    *heating = *nowhere;
    return CERTIS_OK;
#elif defined(FAULTY_READER_CRASHES_IN_FINGERPRINT) || defined(FAULTY_READER_HANGS_IN_FINGERPRINT)
    *heating = 0;
    return CERTIS_OK;
#elif defined(FAULTY_READER_STARTS_HELPER)
    *heating = 0;
    startHelper();
    return CERTIS_OK;
#else
    (void)heating;
    forever();
#endif
}

READER_EXPORT int32_t CERTIS_CALL Certis_GetFingerprint(unsigned char* buffer, int32_t*, int32_t,
                                                        int32_t, int32_t, int32_t, int32_t) {
#if defined(FAULTY_READER_CRASHES_IN_FINGERPRINT)
    buffer[0] = static_cast<unsigned char>(*nowhere);
#elif defined(FAULTY_READER_HANGS_IN_FINGERPRINT)
    (void)buffer;
    forever();
#else
    (void)buffer;
#endif
    return CERTIS_OK;
}

READER_EXPORT int32_t CERTIS_CALL Certis_Abort(void) {
    return CERTIS_OK;
}

READER_EXPORT int32_t CERTIS_CALL Certis_CloseDll(void) {
    return CERTIS_OK;
}
}
