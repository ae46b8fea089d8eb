// What every Win32 back end of platform/ includes: the system's header, and
// how code that runs rarely is compiled.
#ifndef CERTIS_PLATFORM_WIN32_WIN32_H
#define CERTIS_PLATFORM_WIN32_WIN32_H

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// What finds and loads modules runs once per initialize or at load, never per
// image: compiled for size rather than speed.
#define CERTIS_RARELY __attribute__((cold))

#endif
