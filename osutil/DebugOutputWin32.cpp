// Win32 back end: a debug-output viewer. OutputDebugString, when no debugger
// takes the text, waits for the event DBWIN_BUFFER_READY, writes the
// process id and the text into the shared memory DBWIN_BUFFER and sets
// DBWIN_DATA_READY; the viewer reads it and sets the first event again.
#include "osutil/DebugOutput.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace osutil {

// The handles and the view are set before the reader thread starts and released after it is
// joined, so only the collected text needs the mutex.
struct DebugOutputCapture::State {
    HANDLE bufferReady = nullptr;
    HANDLE dataReady = nullptr;
    HANDLE mapping = nullptr;
    const char* view = nullptr;
    std::atomic<bool> stopping{false};
    std::thread reader;
    std::mutex mutex;
    std::string taken;

    void read() {
        const DWORD self = GetCurrentProcessId();
        // The event is created unset, so this first signal is what lets a sender write at all.
        SetEvent(bufferReady);
        while (!stopping.load()) {
            // The 20 ms limit lets the loop see the stop flag even when nothing is sent.
            if (WaitForSingleObject(dataReady, 20) != WAIT_OBJECT_0)
                continue;
            DWORD process = 0;
            memcpy(&process, view, sizeof process);
            const char* text = view + sizeof process;
            if (process == self) {
                std::lock_guard<std::mutex> guard(mutex);
                // At most 4096 - 4 = 4092 bytes follow the process id, so a text with no
                // terminator is not read past the buffer.
                taken.append(text, strnlen(text, 4096 - sizeof process));
            }
            // Signalled only after the copy, or the next sender could overwrite the text; texts of
            // other processes are released too, so their senders do not wait.
            SetEvent(bufferReady);
        }
    }
};

DebugOutputCapture::DebugOutputCapture() : state(new State) {
    // Both events reset themselves, so one signal releases one wait.
    state->bufferReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
    state->dataReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
    state->mapping =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER");
    if (state->bufferReady == nullptr || state->dataReady == nullptr || state->mapping == nullptr)
        return;
    state->view = static_cast<const char*>(MapViewOfFile(state->mapping, FILE_MAP_READ, 0, 0, 0));
    if (state->view != nullptr)
        state->reader = std::thread([this] { state->read(); });
}

DebugOutputCapture::~DebugOutputCapture() {
    state->stopping = true;
    // The thread must end before the view and events it uses are released.
    if (state->reader.joinable())
        state->reader.join();
    if (state->view != nullptr)
        UnmapViewOfFile(state->view);
    for (HANDLE handle : {state->mapping, state->dataReady, state->bufferReady})
        if (handle != nullptr)
            CloseHandle(handle);
    delete state;
}

bool DebugOutputCapture::started() const {
    // The thread is started only once the events, mapping and view all exist, so it stands for the
    // whole setup.
    return state->reader.joinable();
}

std::string DebugOutputCapture::text() {
    std::lock_guard<std::mutex> guard(state->mutex);
    return state->taken;
}

} // namespace osutil
