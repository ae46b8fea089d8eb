/*
 * Gives the library's importers one function to call, which always succeeds.
 */
#include "tests/tool/check/Dependency.h"

#include "library/CertisApi.h"

extern "C" int32_t CertisCheckDependency_Code(void) {
    return CERTIS_OK;
}
