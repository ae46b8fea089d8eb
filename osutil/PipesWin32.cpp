#include "osutil/Pipes.h"
#include "osutil/WideWin32.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace osutil {

PipeServer::PipeServer(const std::string& name) : pipePath("\\\\.\\pipe\\" + name) {
    // Not waiting: ConnectNamedPipe then tells whether a client came.
    Wide wide;
    if (!widen(pipePath.c_str(), wide))
        return;
    HANDLE pipe = CreateNamedPipeW(wide.data(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_NOWAIT, 1,
                                   4096, 4096, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE)
        handle = pipe;
}

PipeServer::~PipeServer() {
    if (handle != nullptr)
        CloseHandle(static_cast<HANDLE>(handle));
}

bool PipeServer::clientConnected() {
    if (handle == nullptr)
        return false;
    if (ConnectNamedPipe(static_cast<HANDLE>(handle), nullptr))
        return true;
    const DWORD error = GetLastError();
    // Connected, or connected and gone again.
    return error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA;
}

} // namespace osutil
