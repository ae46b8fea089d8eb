#include "library/CertisLibrary.h"

#include "library/ForeignCall.h"

CertisLibrary::~CertisLibrary() {}

void* CertisLibrary::bind(Entry& entry, const char* name) {
    if (!isLoaded())
        return nullptr;
    if (!entry.resolved || entry.stamp != getStamp()) {
        entry.address = nullptr;
        entry.address = resolve(name);
        entry.stamp = getStamp();
        entry.resolved = true;
    }
    return entry.address;
}

int32_t CertisLibrary::getFingerprint(unsigned char* buffer, int32_t* size, int32_t a, int32_t b,
                                      int32_t c, int32_t d, int32_t e) {
    void* address = bind(getFingerprintEntry, CERTIS_GET_FINGERPRINT_NAME);
    if (address == nullptr)
        return 0;
    return foreign::call(reinterpret_cast<CertisGetFingerprintFunction>(address), buffer, size, a,
                         b, c, d, e);
}

int32_t CertisLibrary::abort() {
    void* address = bind(abortEntry, CERTIS_ABORT_NAME);
    if (address == nullptr)
        return 0;
    return foreign::call(reinterpret_cast<CertisAbortFunction>(address));
}

int32_t CertisLibrary::getHeating(int32_t* heating) {
    void* address = bind(getHeatingEntry, CERTIS_GET_HEATING_NAME);
    if (address == nullptr)
        return 0;
    return foreign::call(reinterpret_cast<CertisGetHeatingFunction>(address), heating);
}

void CertisLibrary::closeDll() {
    void* address = bind(closeDllEntry, CERTIS_CLOSE_DLL_NAME);
    if (address == nullptr)
        return;
    foreign::call(reinterpret_cast<CertisCloseDllFunction>(address));
}
