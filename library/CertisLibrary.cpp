#include "library/CertisLibrary.h"

#include "library/ForeignCall.h"
#include "trace/Trace.h"
#include "trace/TraceLoad.h"
#include "trace/TraceRepeats.h"

namespace {

// The functions the trace of the load looks for, in the binding's order.
const char* const functionNames[] = {CERTIS_GET_FINGERPRINT_NAME, CERTIS_ABORT_NAME,
                                     CERTIS_GET_HEATING_NAME, CERTIS_CLOSE_DLL_NAME};

// The calls that come again and again (a probe every pass, an acquisition
// that fails at once, an abort retried), each written once with a count of
// its repeats.
trace::Series fingerprintCalls, abortCalls, heatingCalls;

} // namespace

CertisLibrary::~CertisLibrary() {}

bool CertisLibrary::tracing() {
    return trace::on();
}

bool CertisLibrary::load(uint16_t options) {
    if (!trace::on())
        return DynamicLibrary::load(options);
    trace::LoadTrace traced(getPath());
    const bool loaded = loadCounted(traced.watch());
    traced.returns(loaded, getHandle(), functionNames,
                   sizeof functionNames / sizeof functionNames[0]);
    return loaded;
}

void CertisLibrary::unload() {
    // Only the unload that frees the library runs its code.
    if (!trace::on() || getLoadCount() != 1 || !isLoaded()) {
        DynamicLibrary::unload();
        return;
    }
    const uint64_t began = trace::line<trace::words::readerBegins>(trace::words::unloadName);
    DynamicLibrary::unload();
    trace::line<trace::words::readerReturnsNothing>(trace::words::unloadName, began);
}

void* CertisLibrary::bind(Entry& entry, const char* name) {
    if (!isLoaded())
        return nullptr;
    // A failed lookup is cached as well, as a resolved entry with a null address, so a missing
    // export is not searched for again until the stamp changes. The separate flag is needed
    // because a new entry's stamp of 0 could equal the library's.
    if (!entry.resolved || entry.stamp != getStamp()) {
        entry.address = nullptr;
        entry.address = resolve(name);
        entry.stamp = getStamp();
        entry.resolved = true;
    }
    return entry.address;
}

int32_t CertisLibrary::getFingerprint(unsigned char* buffer, int32_t* size, int32_t a, int32_t b,
                                      int32_t c, int32_t d, int32_t e, bool traced) {
    void* address = bind(getFingerprintEntry, CERTIS_GET_FINGERPRINT_NAME);
    if (address == nullptr)
        return 0;
    auto function = reinterpret_cast<CertisGetFingerprintFunction>(address);
    if (!traced)
        return foreign::call(function, buffer, size, a, b, c, d, e);
    const trace::Series::Call call =
        fingerprintCalls.begins(CERTIS_GET_FINGERPRINT_NAME, trace::words::fingerprintBegins,
                                reinterpret_cast<uintptr_t>(buffer), size != nullptr ? *size : -1);
    const int32_t result = foreign::call(function, buffer, size, a, b, c, d, e);
    fingerprintCalls.returns(call, result);
    return result;
}

int32_t CertisLibrary::abort(bool traced) {
    void* address = bind(abortEntry, CERTIS_ABORT_NAME);
    if (address == nullptr)
        return 0;
    auto function = reinterpret_cast<CertisAbortFunction>(address);
    if (!traced)
        return foreign::call(function);
    const trace::Series::Call call =
        abortCalls.begins(CERTIS_ABORT_NAME, trace::words::readerBegins);
    const int32_t result = foreign::call(function);
    abortCalls.returns(call, result);
    return result;
}

int32_t CertisLibrary::getHeating(int32_t* heating, bool traced) {
    void* address = bind(getHeatingEntry, CERTIS_GET_HEATING_NAME);
    if (address == nullptr)
        return 0;
    auto function = reinterpret_cast<CertisGetHeatingFunction>(address);
    if (!traced)
        return foreign::call(function, heating);
    const trace::Series::Call call =
        heatingCalls.begins(CERTIS_GET_HEATING_NAME, trace::words::readerBegins);
    const int32_t result = foreign::call(function, heating);
    heatingCalls.returns(call, result);
    return result;
}

void CertisLibrary::closeDll(bool traced) {
    void* address = bind(closeDllEntry, CERTIS_CLOSE_DLL_NAME);
    if (address == nullptr)
        return;
    auto function = reinterpret_cast<CertisCloseDllFunction>(address);
    if (!traced) {
        foreign::call(function);
        return;
    }
    const uint64_t began = trace::line<trace::words::readerBegins>(CERTIS_CLOSE_DLL_NAME);
    foreign::call(function);
    trace::line<trace::words::readerReturnsNothing>(CERTIS_CLOSE_DLL_NAME, began);
}
