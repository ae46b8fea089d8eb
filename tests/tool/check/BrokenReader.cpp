// A reader library with all four vendor exports whose every function needs
// the dependency library, so that it imports it. Its test set-up ships it
// without that library: it cannot be loaded.
#include "library/CertisApi.h"
#include "tests/tool/check/Dependency.h"

// Windows takes the names from the export list the build writes.
#if defined(_WIN32)
#define READER_EXPORT
#else
#define READER_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

READER_EXPORT int32_t CERTIS_CALL Certis_GetHeating(int32_t* heating) {
    if (heating != nullptr)
        *heating = 0;
    return CertisCheckDependency_Code();
}

READER_EXPORT int32_t CERTIS_CALL Certis_GetFingerprint(unsigned char*, int32_t*, int32_t, int32_t,
                                                        int32_t, int32_t, int32_t) {
    return CertisCheckDependency_Code();
}

READER_EXPORT int32_t CERTIS_CALL Certis_Abort(void) {
    return CertisCheckDependency_Code();
}

READER_EXPORT int32_t CERTIS_CALL Certis_CloseDll(void) {
    return CertisCheckDependency_Code();
}
}
