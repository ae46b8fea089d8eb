// Why a load failed, for the trace (SearchWin32.h's tellFailure): the file's
// machine and the libraries it imports, read from its headers and import
// table with a few bounded reads, nothing loaded for it; otherwise the
// system's words. Runs only for a failed load while the trace is on.
#include "platform/win32/SearchWin32.h"
#include "platform/win32/TextWin32.h"

#include <string.h>

namespace platform {
namespace win32 {

namespace {

#if defined(__x86_64__)
const WORD ownMachine = IMAGE_FILE_MACHINE_AMD64;
#else
const WORD ownMachine = IMAGE_FILE_MACHINE_I386;
#endif

// The most of a crafted file it reads: section headers, import descriptors,
// and bytes of an imported library's name.
const WORD sectionsRead = 16;
const DWORD importsRead = 32;
const DWORD nameBytes = 64;

// A file read at offsets; every read bounded by its buffer.
class PeFile {
  public:
    __attribute__((always_inline)) explicit PeFile(const wchar_t* path)
        : handle(CreateFileW(path, GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr)) {}
    ~PeFile() {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
    PeFile(const PeFile&) = delete;
    PeFile& operator=(const PeFile&) = delete;

    // The bytes read at `offset`, up to `size` (fewer at the file's end).
    CERTIS_RARELY DWORD read(DWORD offset, void* buffer, DWORD size) {
        // A read at an offset of a handle opened for synchronous reads.
        OVERLAPPED at = {};
        at.Offset = offset;
        DWORD got = 0;
        if (handle == INVALID_HANDLE_VALUE || !ReadFile(handle, buffer, size, &got, &at))
            return 0;
        return got;
    }
    bool readAll(DWORD offset, void* buffer, DWORD size) {
        return read(offset, buffer, size) == size;
    }

  private:
    HANDLE handle;
};

// What the headers tell: the machine, where the import table is, and the
// first sections, to map its addresses to file offsets.
struct Headers {
    WORD machine = 0; // 0: not a PE image
    DWORD importRva = 0;
    WORD sections = 0;
    IMAGE_SECTION_HEADER section[sectionsRead];
};

CERTIS_RARELY bool readHeaders(PeFile& file, Headers& headers) {
    BYTE dos[64];
    DWORD pe = 0;
    if (!file.readAll(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z')
        return false;
    memcpy(&pe, dos + 0x3c, sizeof pe);
    // The signature, the file header and the optional header's magic.
    BYTE nt[4 + IMAGE_SIZEOF_FILE_HEADER + 2];
    DWORD signature = 0;
    if (pe > 0x100000 || !file.readAll(pe, nt, sizeof nt) ||
        (memcpy(&signature, nt, 4), signature != IMAGE_NT_SIGNATURE))
        return false;
    WORD optionalSize = 0, magic = 0;
    memcpy(&headers.machine, nt + 4, 2);
    memcpy(&headers.sections, nt + 6, 2);
    memcpy(&optionalSize, nt + 20, 2);
    memcpy(&magic, nt + 24, 2);
    // The import table is the second data directory.
    const DWORD directories = magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC ? 112 : 96;
    const DWORD optional = pe + 4 + IMAGE_SIZEOF_FILE_HEADER;
    if (optionalSize < directories + 16 ||
        !file.readAll(optional + directories + 8, &headers.importRva, 4))
        headers.importRva = 0;
    if (headers.sections > sectionsRead)
        headers.sections = sectionsRead;
    if (!file.readAll(optional + optionalSize, headers.section,
                      headers.sections * static_cast<DWORD>(sizeof headers.section[0])))
        headers.sections = 0;
    return true;
}

// The file offset of the address `rva`; false when no section read maps it.
CERTIS_RARELY bool offsetOf(const Headers& headers, DWORD rva, DWORD& offset) {
    for (WORD i = 0; i < headers.sections; ++i) {
        const IMAGE_SECTION_HEADER& s = headers.section[i];
        const DWORD size =
            s.Misc.VirtualSize > s.SizeOfRawData ? s.Misc.VirtualSize : s.SizeOfRawData;
        if (rva >= s.VirtualAddress && rva - s.VirtualAddress < size) {
            offset = s.PointerToRawData + (rva - s.VirtualAddress);
            return true;
        }
    }
    return false;
}

// Whether `text` begins with `prefix` (lower case), in any case.
inline __attribute__((always_inline)) bool beginsWith(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix)
        if ((*text | 0x20) != *prefix)
            return false;
    return true;
}

// Whether the library `name` can be had as the loader would look for a
// dependency: loaded already, or a file beside the library (in `folder`, of
// `length` units), beside the executable or in the system folder. API sets
// ("api-ms-...") are the system's own (and "ext-ms-..." ones are told as
// missing, which a reader library does not import).
CERTIS_RARELY bool available(const char* name, const wchar_t* folder, size_t length) {
    WideText wide, other, candidate;
    if (!wide.assignUtf8(name) || beginsWith(name, "api-") ||
        GetModuleHandleW(wide.get()) != nullptr)
        return true;
    // Beside the library, beside the executable, in the system folder.
    for (int place = 0; place < 3; ++place) {
        if (place == 1 ? !moduleFolder(nullptr, other)
                       : place == 2 && !systemFolder(&GetSystemDirectoryW, other))
            continue;
        if (fileInFolder(place == 0 ? folder : other.get(), place == 0 ? length : other.size(),
                         wide, candidate) == 1)
            return true;
    }
    return false;
}

// The first library that the file at `path` imports and that cannot be
// had, into `name`; false when its import table names none (or cannot be
// read).
CERTIS_RARELY bool missingImport(PeFile& file, const Headers& headers, const WideText& path,
                                 char (&name)[nameBytes + 1]) {
    size_t length = path.size();
    while (length > 0 && !isSeparator(path.get()[length - 1]))
        --length;
    DWORD table = 0;
    if (length == 0 || headers.importRva == 0 || !offsetOf(headers, headers.importRva, table))
        return false;
    for (DWORD i = 0; i < importsRead; ++i) {
        IMAGE_IMPORT_DESCRIPTOR descriptor;
        DWORD at = 0;
        if (!file.readAll(table + i * static_cast<DWORD>(sizeof descriptor), &descriptor,
                          sizeof descriptor) ||
            descriptor.Name == 0)
            return false;
        if (!offsetOf(headers, descriptor.Name, at))
            continue;
        const DWORD got = file.read(at, name, nameBytes);
        // A longer name is looked for, and told, cut at the bytes read.
        name[got] = '\0';
        bool printable = name[0] != '\0';
        for (const char* c = name; printable && *c != '\0'; ++c)
            printable = *c > ' ' && *c < 0x7F;
        if (printable && !available(name, path.get(), length - 1))
            return true;
    }
    return false;
}

// The machine's name ("x64").
inline __attribute__((always_inline)) const char* machineName(WORD machine) {
    return machine == IMAGE_FILE_MACHINE_I386    ? "x86"
           : machine == IMAGE_FILE_MACHINE_AMD64 ? "x64"
           : machine == 0xAA64                   ? "arm64"
           : machine == IMAGE_FILE_MACHINE_ARMNT ? "arm"
                                                 : "another machine";
}

// "error N: " and the system's words for it, on one line.
CERTIS_RARELY void systemWords(DWORD error, char (&text)[320]) {
    size_t length = errorNumber(error, text);
    wchar_t words[256];
    const DWORD units =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       0, words, sizeof words / sizeof words[0], nullptr);
    if (units == 0)
        return;
    text[length++] = ':';
    text[length++] = ' ';
    if (toUtf8(words, units, text + length, sizeof text - length) == 0)
        text[length] = '\0';
    for (char* c = text + length; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) < ' ')
            *c = ' ';
    length = strlen(text);
    while (length > 0 && text[length - 1] == ' ')
        text[--length] = '\0';
}

} // namespace

CERTIS_RARELY void tellFailure(const LoadWatch& watch, const char* requested,
                               const WideText& file) {
    // The reason first, before any other call can change it.
    const DWORD error = GetLastError();
    char shown[1024];
    const char* name = requested != nullptr ? requested : "";
    if (file.size() > 0 && file.toUtf8(shown, sizeof shown))
        name = shown;
    char words[320];
    char needed[nameBytes + 1];
    LoadFailure why = LoadFailure::Other;
    const char* detail = words;
    PeFile pe(file.get());
    Headers headers;
    if (file.size() == 0 ? error == ERROR_MOD_NOT_FOUND : !isFile(file.get())) {
        why = LoadFailure::NotFound;
        detail = nullptr;
    } else if (file.size() > 0 && readHeaders(pe, headers) && headers.machine != ownMachine) {
        why = LoadFailure::OtherArchitecture;
        detail = machineName(headers.machine);
    } else if (file.size() > 0 && error == ERROR_MOD_NOT_FOUND) {
        why = LoadFailure::NeedsLibrary;
        detail =
            headers.machine != 0 && missingImport(pe, headers, file, needed) ? needed : nullptr;
    } else {
        systemWords(error, words);
    }
    watch.failed(watch.context, why, name, detail);
}

CERTIS_RARELY bool ofOtherMachine(const wchar_t* path) {
    PeFile file(path);
    Headers headers;
    return readHeaders(file, headers) && headers.machine != ownMachine;
}

} // namespace win32
} // namespace platform
