// The bytes of certis-capture's stand-in for the host library, built with
// the tool (tools/CMakeLists.txt) and carried inside it, so that no file of
// the release package is a library that a host could take for its own.
#ifndef CERTIS_TOOLS_COMMON_STANDINHOSTIMAGE_H
#define CERTIS_TOOLS_COMMON_STANDINHOSTIMAGE_H

#include <stddef.h>

extern const unsigned char standInHostImage[];
extern const size_t standInHostImageSize;

#endif
