// The reader vendor's functions, as the plugin calls them and as the
// simulated reader exports them. Spelled once here.
#ifndef CERTIS_LIBRARY_CERTISAPI_H
#define CERTIS_LIBRARY_CERTISAPI_H

#include <stdint.h>

// The convention the vendor's functions are declared with: stdcall on 32-bit
// Windows, exported under the undecorated names below. The plugin calls them
// through foreign::call (library/ForeignCall.h), so a library that built them
// cdecl works too; the argument layout, which the two share, is all it takes
// from this declaration.
#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#if defined(_MSC_VER)
#define CERTIS_CALL __stdcall
#else
#define CERTIS_CALL __attribute__((stdcall))
#endif
#else
#define CERTIS_CALL
#endif

#define CERTIS_LIBRARY_FILE_NAME "CertisExports.dll"

#define CERTIS_GET_FINGERPRINT_NAME "Certis_GetFingerprint"
#define CERTIS_ABORT_NAME "Certis_Abort"
#define CERTIS_GET_HEATING_NAME "Certis_GetHeating"
#define CERTIS_CLOSE_DLL_NAME "Certis_CloseDll"

// The vendor's success code; also "present" for the presence probe.
#define CERTIS_OK 0xF000
// The other code that the presence probe reports for a present reader.
#define CERTIS_OK_WARM 0xF007

// Whether the presence probe's answer means a reader is present: either code
// above. The capture loop and certis-capture --check's probe both ask here.
inline bool certisIsPresent(int32_t code) {
    return code == CERTIS_OK || code == CERTIS_OK_WARM;
}

// The image the reader fills: 300 x 428 bytes, one byte per pixel.
#define CERTIS_IMAGE_WIDTH 300
#define CERTIS_IMAGE_HEIGHT 428
#define CERTIS_IMAGE_BYTES (CERTIS_IMAGE_WIDTH * CERTIS_IMAGE_HEIGHT)

typedef int32_t(CERTIS_CALL* CertisGetHeatingFunction)(int32_t* heating);
typedef int32_t(CERTIS_CALL* CertisGetFingerprintFunction)(unsigned char* buffer, int32_t* size,
                                                           int32_t, int32_t, int32_t, int32_t,
                                                           int32_t);
typedef int32_t(CERTIS_CALL* CertisAbortFunction)(void);
// Whatever Certis_CloseDll leaves in the result register is not read.
typedef int32_t(CERTIS_CALL* CertisCloseDllFunction)(void);

#endif
