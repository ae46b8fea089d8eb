// What the helper-starting reader library starts (Windows): writes its
// process id to the file its first argument names, then sleeps for the
// seconds of its second, holding the output handles it inherited.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc < 3)
        return 2;
    // Written whole under another name first: whoever waits for the file
    // finds it complete.
    const std::wstring part = std::wstring(argv[1]) + L".part";
    FILE* file = _wfopen(part.c_str(), L"w");
    if (file != nullptr) {
        fprintf(file, "%lu\n", GetCurrentProcessId());
        fclose(file);
        MoveFileExW(part.c_str(), argv[1], MOVEFILE_REPLACE_EXISTING);
    }
    Sleep(static_cast<DWORD>(_wtoi(argv[2])) * 1000);
    return 0;
}
