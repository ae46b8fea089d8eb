// Win32 back end of osutil/Imports.h: the mapped image's import descriptors.
#include "osutil/Imports.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string.h>

namespace osutil {

namespace {

const IMAGE_IMPORT_DESCRIPTOR* imports(platform::ModuleHandle module) {
    auto* base = static_cast<const unsigned char*>(module);
    if (base == nullptr)
        return nullptr;
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& table =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (table.VirtualAddress == 0)
        return nullptr;
    return reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + table.VirtualAddress);
}

} // namespace

void* replaceImport(platform::ModuleHandle module, const char* name, void* replacement) {
    auto* base = static_cast<unsigned char*>(module);
    for (auto* library = imports(module); library != nullptr && library->Name != 0; ++library) {
        if (library->OriginalFirstThunk == 0)
            continue;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->OriginalFirstThunk);
        auto* addresses = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++addresses) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (strcmp(reinterpret_cast<const char*>(byName->Name), name) != 0)
                continue;
            DWORD old = 0;
            if (!VirtualProtect(&addresses->u1.Function, sizeof addresses->u1.Function,
                                PAGE_READWRITE, &old))
                return nullptr;
            void* original = reinterpret_cast<void*>(addresses->u1.Function);
            addresses->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&addresses->u1.Function, sizeof addresses->u1.Function, old, &old);
            return original;
        }
    }
    return nullptr;
}

bool importsBound(platform::ModuleHandle module) {
    auto* base = static_cast<const unsigned char*>(module);
    const IMAGE_IMPORT_DESCRIPTOR* library = imports(module);
    if (library == nullptr || library->Name == 0 || library->OriginalFirstThunk == 0)
        return true;
    auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + library->OriginalFirstThunk);
    auto* addresses = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + library->FirstThunk);
    return names->u1.AddressOfData == 0 || addresses->u1.Function != names->u1.AddressOfData;
}

} // namespace osutil
