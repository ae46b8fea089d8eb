// The reader vendor's library, with one lazily bound entry per function.
#ifndef CERTIS_LIBRARY_CERTISLIBRARY_H
#define CERTIS_LIBRARY_CERTISLIBRARY_H

#include "library/CertisApi.h"
#include "library/DynamicLibrary.h"

// Each member function answers 0 without calling anything when the library
// is not loaded or lacks the export, and otherwise passes its arguments and
// result through unchanged. A name is resolved once per load of the object.
// Each entry may be used by one thread at a time; different entries may be
// used concurrently (abort overlaps a pending getFingerprint).
//
// Every call made, and the load and unload, is traced (trace/Trace.h) when
// `traced` is true: by default when the trace is on; the capture loop passes
// the one reading of the switch it makes per pass.
class CertisLibrary : public DynamicLibrary {
  public:
    CertisLibrary() {}
    // The base's: calls no vendor function. Defined out of line, so that the
    // class's table is made once, with the rest of the product code.
    ~CertisLibrary() override;

    // The base's, traced.
    bool load(uint16_t options) override;
    void unload() override;

    // May block until a finger is placed or the acquisition is aborted.
    int32_t getFingerprint(unsigned char* buffer, int32_t* size, int32_t a, int32_t b, int32_t c,
                           int32_t d, int32_t e, bool traced = tracing());
    // Makes a pending getFingerprint return. Does not block.
    int32_t abort(bool traced = tracing());
    // The presence probe. Does not block.
    int32_t getHeating(int32_t* heating, bool traced = tracing());
    // Called once before the library is unloaded; no result.
    void closeDll(bool traced = tracing());

    // Whether the trace is on.
    static bool tracing();

  private:
    struct Entry {
        void* address = nullptr;
        uint32_t stamp = 0;
        bool resolved = false;
    };

    // The entry's address, resolved if unresolved or stale; null when the
    // library is not loaded or lacks the export.
    void* bind(Entry& entry, const char* name);

    Entry getFingerprintEntry;
    Entry abortEntry;
    Entry getHeatingEntry;
    Entry closeDllEntry;
};

#endif
