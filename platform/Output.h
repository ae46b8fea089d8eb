// Where the trace's lines go: a file written at its end, and the debugger's
// output. Back ends: win32/OutputWin32.cpp, posix/OutputPosix.cpp.
//
// None of these takes a lock of the process's, and appendToFile and
// writeDebugOutput allocate nothing and leave the thread's last error
// (errno) as they found it.
#ifndef CERTIS_PLATFORM_OUTPUT_H
#define CERTIS_PLATFORM_OUTPUT_H

#include <stddef.h>
#include <stdint.h>

namespace platform {

// A file that this process writes at its end.
struct AppendFile;

// How openAppendFile came out.
enum class OpenOutcome {
    Opened,
    InUse,   // another writer has it open (this process or another)
    Refused, // no regular local file: a device, a pipe, a network path, a link
    Failed   // any other reason (no such folder, no access...)
};

// Opens `path` for writing at its end, creating it when missing, and tells
// its size. Only a regular local file: a device or pipe path (\\.\..., a
// \\?\ path naming a device, a reserved name such as NUL or COM1), a
// network path (\\server\share, a network drive), and a link or reparse
// point at the path are refused, the first ones before anything is opened,
// and a pipe is never connected to as a client with the right to act as
// this process. One writer at a time: while it is open, another open of
// this kind (in this process or another) is InUse. Other processes may read
// it meanwhile (on Windows delete it too). Null unless Opened. May block on
// the file system.
AppendFile* openAppendFile(const char* path, uint64_t* size, OpenOutcome* outcome);

// Writes `size` bytes at the end, whole, in one system call, so that the
// writes of several threads never overlap nor interleave: on Windows at the
// handle's own position, which the system moves on past each write, one
// write at a time (Windows' append to a handle opened for appending is whole
// on Windows but not under Wine, which finds the end and then writes, so
// that two threads write at the same place); elsewhere in append mode.
// False when the write failed.
bool appendToFile(AppendFile* file, const char* data, size_t size);

// Closes the file. Null is ignored.
void closeAppendFile(AppendFile* file);

// Sends NUL-terminated UTF-8 text (up to debugOutputLongest bytes; more is
// cut) in one piece to where a debugger reads it: on Windows
// OutputDebugStringW, which a debugger or a debug-output viewer shows (and
// which, while a viewer is attached, waits for it to take the text);
// elsewhere standard error.
void writeDebugOutput(const char* text);
const size_t debugOutputLongest = 1024;

} // namespace platform

#endif
