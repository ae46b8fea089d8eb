// A loaded module's import table, for the tests (Windows only): replacing
// one of the functions a module imports, so that a test host sees each call
// a module makes of it, and whether a module's imports were ever bound.
#ifndef CERTIS_OSUTIL_IMPORTS_H
#define CERTIS_OSUTIL_IMPORTS_H

#include "platform/Module.h"

namespace osutil {

// Points the loaded `module`'s import of the function `name` (from any
// library) at `replacement`. Returns the address it held, null when the
// module imports no such function (or it could not be changed).
void* replaceImport(platform::ModuleHandle module, const char* name, void* replacement);

// Whether the loaded `module`'s imports are bound: the address table of its
// first imported library holds addresses rather than the offsets of names,
// as the loader leaves them for a module mapped without resolving them
// (DONT_RESOLVE_DLL_REFERENCES). True for a module that imports nothing.
bool importsBound(platform::ModuleHandle module);

} // namespace osutil

#endif
