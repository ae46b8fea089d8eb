// A shared library loaded at run time by file name: path, handle, and a
// count of loads against unloads.
#ifndef CERTIS_LIBRARY_DYNAMICLIBRARY_H
#define CERTIS_LIBRARY_DYNAMICLIBRARY_H

#include "platform/Module.h"

#include <stdint.h>

class DynamicLibrary {
  public:
    DynamicLibrary();

    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // The virtual operations, in table order: load, unload, destructor.

    // Counts a load; the first one loads the library. True only when this
    // call loaded it. `options` has no effect. May block in the loader.
    virtual bool load(uint16_t options);

    // Counts an unload; the last one frees the library and forgets the path.
    virtual void unload();

    // Frees the library whatever the count and releases the path. Calls no
    // function of the library.
    virtual ~DynamicLibrary();

    // Replaces the path with a private copy (null clears it). False while
    // loaded (nothing changes) or when the copy cannot be made (path null).
    bool setPath(const char* newPath);

    bool isLoaded() const { return handle != nullptr; }
    const char* getPath() const { return path; }
    platform::ModuleHandle getHandle() const { return handle; }
    int32_t getLoadCount() const { return loadCount; }
    uint32_t getStamp() const { return stamp; }

    // Test seam: how many symbol resolutions all objects have made so far.
    static unsigned long resolutionsForTesting();

  protected:
    // load()'s count and load, with the load watched by `watch` (null: none).
    bool loadCounted(const platform::LoadWatch* watch);

    // Resolves an export of the loaded library; null when not loaded or
    // not exported.
    void* resolve(const char* name);

  private:
    platform::ModuleHandle handle;
    char* path;
    int32_t loadCount;
    // The tick count at construction. It changes whenever the library is
    // freed, so that addresses cached against it are never called after a
    // reload.
    uint32_t stamp;
};

#endif
