// The binary contract between the host fingerprint library and a capture
// plugin. A host built separately, with any compiler for the platform, can
// include this header as it stands.
//
// Rules that make the table the same under every compiler:
// - Slots are called by position; the order below is fixed. One slot per
//   virtual function, in declaration order, and no overloads (the reference
//   compiler groups overloads together, which would reorder the table).
// - On 32-bit Windows every slot is thiscall (`this` in ECX, the callee pops
//   its stack arguments), so each slot takes exactly the arguments listed.
// - On x64 Windows there is one calling convention: `this` is the first
//   argument (RCX), the listed ones follow (RDX, R8, R9, then the stack), and
//   the caller cleans the stack.
// - Slot 0 is the deleting destructor in the reference compiler's form: one
//   unsigned 32-bit `flags` argument, returning the object's address. Bit 0 of
//   `flags` set means "also free the memory"; hosts pass 1. It is declared as
//   an ordinary function because a C++ virtual destructor takes two slots
//   under GCC and would shift every later slot.
// - Callbacks are declared as plain C functions (cdecl on 32-bit Windows).
//   There stdcall callbacks (CALLBACK), cast to these types, work too: the
//   plugin restores its stack pointer after every callback, whichever side
//   removed the arguments, and starts the arguments on a 16-byte boundary.
// - The host's registration entry point takes one pointer argument. On
//   32-bit Windows it is stdcall and exported as "_LqCapAddPlugin@4"; on x64
//   Windows and elsewhere it is exported as "LqCapAddPlugin". A plugin looks
//   up its own architecture's name first, then the other one.
#ifndef CERTIS_CONTRACT_CAPTUREPLUGIN_H
#define CERTIS_CONTRACT_CAPTUREPLUGIN_H

#include <stdint.h>

// Calling conventions of the host boundary. Spelled here and nowhere else.
#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#if defined(_MSC_VER)
#define CAP_SLOT __thiscall
#define CAP_CALLBACK __cdecl
#define CAP_HOST_ENTRY __stdcall
#else
#define CAP_SLOT __attribute__((thiscall))
#define CAP_CALLBACK __attribute__((cdecl))
#define CAP_HOST_ENTRY __attribute__((stdcall))
#endif
// The exported name of the host's registration entry point (stdcall decorated).
#define CAP_HOST_ENTRY_NAME "_LqCapAddPlugin@4"
// The name the plugin looks up when that one is missing: a host whose .def
// file maps the entry point to the plain name exports only that.
#define CAP_HOST_ENTRY_OTHER_NAME "LqCapAddPlugin"
#else
#define CAP_SLOT
#define CAP_CALLBACK
#define CAP_HOST_ENTRY
// Platforms without stdcall decoration use the plain name.
#define CAP_HOST_ENTRY_NAME "LqCapAddPlugin"
// The name the plugin looks up when that one is missing: a host whose x64
// build keeps its x86 .def file exports the decorated name there too.
#define CAP_HOST_ENTRY_OTHER_NAME "_LqCapAddPlugin@4"
#endif

// File names under which the host library may be loaded, in lookup order.
#define CAP_HOST_MODULE_NAME "lumarq.dll"
#define CAP_HOST_JAVA_MODULE_NAME "lumarqjava.dll"

// Status codes returned by the slots: 0 is success, failures are negative.
enum {
    CAP_OK = 0,
    CAP_ERROR_LIBRARY = -1,             // the device library cannot be loaded
    CAP_ERROR_INVALID_ID = -4,          // the sensor id is null or not this plugin's
    CAP_ERROR_NOT_SUPPORTED = -6,       // the operation is not supported by this plugin
    CAP_ERROR_ALREADY_INITIALIZED = -7, // initialize while already initialized
    CAP_ERROR_THREAD = -8,              // the capture thread cannot be started
    CAP_ERROR_NOT_INITIALIZED = -9,     // the operation needs an initialized plugin
    CAP_ERROR_CAPTURE_THREAD = -10,     // finalize called on the plugin's capture thread
    CAP_ERROR_ALREADY_CAPTURING = -11,  // startCapture while a capture is active
    CAP_ERROR_NOT_CAPTURING = -12       // stopCapture while no capture is active
};

// Event codes carried by the callbacks.
enum {
    CAP_EVENT_PLUG = 21,        // plug callback: the reader has become present
    CAP_EVENT_UNPLUG = 20,      // plug callback: the reader has gone away
    CAP_EVENT_FINGER_DOWN = 11, // status callback: an image was acquired; it follows
    CAP_EVENT_FINGER_UP = 10    // status callback: the image has been delivered
};

// Plug events (given to initialize) and capture events (given to startCapture).
typedef void(CAP_CALLBACK* StatusCallback)(const char* sensorId, int event);

// One image: width x height bytes, one byte per pixel, valid only during the
// call. Resolutions are in pixels per inch.
typedef void(CAP_CALLBACK* ImageCallback)(const char* sensorId, int width, int height,
                                          const unsigned char* image, int xResolution,
                                          int yResolution);

class CapturePlugin;

// The host's registration entry point; its result is not read.
typedef int(CAP_HOST_ENTRY* CapAddPluginFunction)(CapturePlugin* plugin);

// The plugin interface. Every slot is non-blocking unless noted; all of them
// may be called from any thread, including from inside a callback.
class CapturePlugin {
  public:
    // Slot 0: deleting destructor. Ends the plugin's life (finalizing it
    // first if needed) and returns its address; frees the memory when bit 0
    // of `flags` is set. On a host thread it blocks until the capture thread
    // has ended, or for about 5 s on a reader call that never returns (the
    // memory then goes when the reader lets go); from a callback it returns
    // at once.
    virtual void* CAP_SLOT destroy(uint32_t flags) = 0;

    // Slot 1: start delivering images to the two callbacks (either may be
    // null). `reserved` is accepted and ignored. Returns a status code.
    virtual int CAP_SLOT startCapture(const char* sensorId, StatusCallback statusCallback,
                                      ImageCallback imageCallback, uint32_t reserved) = 0;

    // Slot 2: stop delivering images. Once it has returned 0, no bracket
    // (11, image, 10) of that capture begins; one that had begun completes,
    // possibly after the return. Never waits for a callback: it aborts the
    // reader's acquisition and answers within about 50 ms plus the reader's
    // own abort calls. Returns a status code.
    virtual int CAP_SLOT stopCapture(const char* sensorId) = 0;

    // Slot 3: start watching for the reader; plug events go to
    // `plugCallback` (may be null). Returns a status code.
    virtual int CAP_SLOT initialize(StatusCallback plugCallback) = 0;

    // Slot 4: stop watching and release the reader. Blocks until the capture
    // thread has ended (so until a callback in progress has returned), also
    // when another thread's finalize is under way; no callback follows its
    // return. On a reader call that never returns it answers after about 5 s,
    // and the reader is released once it lets go. Returns a status code.
    virtual int CAP_SLOT finalize() = 0;

    // Slot 5: the plugin's short name, a static NUL-terminated string.
    virtual const char* CAP_SLOT shortName() = 0;

    // Slots 6 to 21: host operations this plugin does not support. Each
    // returns CAP_ERROR_NOT_SUPPORTED; only the argument counts matter.
    virtual int CAP_SLOT reserved6(uint32_t, uint32_t) = 0;
    virtual int CAP_SLOT reserved7(uint32_t) = 0;
    virtual int CAP_SLOT reserved8(uint32_t, uint32_t) = 0;
    virtual int CAP_SLOT reserved9(uint32_t, uint32_t) = 0;
    virtual int CAP_SLOT reserved10(uint32_t, uint32_t) = 0;
    virtual int CAP_SLOT reserved11(uint32_t, uint32_t) = 0;
    virtual int CAP_SLOT reserved12(uint32_t, uint32_t) = 0;
    virtual int CAP_SLOT reserved13(uint32_t, uint32_t) = 0;
    virtual int CAP_SLOT reserved14(uint32_t, uint32_t) = 0;
    virtual int CAP_SLOT reserved15(uint32_t, uint32_t) = 0;
    virtual int CAP_SLOT reserved16(uint32_t, uint32_t) = 0;
    virtual int CAP_SLOT reserved17(uint32_t, uint32_t) = 0;
    virtual int CAP_SLOT reserved18(uint32_t, uint32_t) = 0;
    virtual int CAP_SLOT reserved19(uint32_t, uint32_t) = 0;
    virtual int CAP_SLOT reserved20(uint32_t, uint32_t, uint32_t) = 0;
    virtual int CAP_SLOT reserved21(uint32_t, uint32_t, uint32_t) = 0;

  protected:
    // Not virtual: destruction goes through slot 0 only.
    ~CapturePlugin() {}
};

#endif
