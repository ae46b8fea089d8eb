// A reader library with all four vendor exports whose presence probe never
// answers as a reader does: built as FAULTY_READER_CRASHES, it reads through a
// null pointer, as a library built for another calling convention or damaged
// may; otherwise it never returns. certis-capture --check must tell either as
// a FAIL line, not die or hang with it.
#include "library/CertisApi.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

// Windows takes the names from the export list the build writes.
#if defined(_WIN32)
#define READER_EXPORT
#else
#define READER_EXPORT __attribute__((visibility("default")))
#endif

namespace {
// Null, but not known to be so where it is read.
int32_t* volatile nowhere = nullptr;
} // namespace

extern "C" {

READER_EXPORT int32_t CERTIS_CALL Certis_GetHeating(int32_t* heating) {
#if defined(FAULTY_READER_CRASHES)
    *heating = *nowhere;
    return CERTIS_OK;
#else
    (void)heating;
    for (;;) {
#if defined(_WIN32)
        Sleep(1000);
#else
        sleep(1);
#endif
    }
#endif
}

READER_EXPORT int32_t CERTIS_CALL Certis_GetFingerprint(unsigned char*, int32_t*, int32_t, int32_t,
                                                        int32_t, int32_t, int32_t) {
    return CERTIS_OK;
}

READER_EXPORT int32_t CERTIS_CALL Certis_Abort(void) {
    return CERTIS_OK;
}

READER_EXPORT int32_t CERTIS_CALL Certis_CloseDll(void) {
    return CERTIS_OK;
}
}
