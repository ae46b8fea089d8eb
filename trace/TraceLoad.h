// The trace of a library's load (the reader's): what was asked for, the
// places its search looked at and what each held (Windows), and the file it
// came to (its path, version and exports) or why it failed.
#ifndef CERTIS_TRACE_TRACELOAD_H
#define CERTIS_TRACE_TRACELOAD_H

#include "platform/Module.h"
#include "trace/TraceLine.h"

#include <stddef.h>
#include <stdint.h>

namespace trace {

// Made while the trace is on, right before the load: writes its begins line.
// The load takes watch(), which writes a line for each place and, when it
// fails, one for why; returns() then writes the success.
class LoadTrace {
  public:
    explicit LoadTrace(const char* requested);
    LoadTrace(const LoadTrace&) = delete;
    LoadTrace& operator=(const LoadTrace&) = delete;

    const platform::LoadWatch* watch() const { return &watching; }
    // Right after the load: on success its full path, version and which of
    // `functions` (`count` names) it exports; on a failure the watch was
    // not told of, that no load was made.
    void returns(bool loaded, platform::ModuleHandle module, const char* const* functions,
                 size_t count);

  private:
    static void searched(void* context, platform::SearchPlace place, platform::Finding finding,
                         const char* path, const char* detail);
    static void failed(void* context, platform::LoadFailure why, const char* file,
                       const char* detail);
    // The line of a failure: the form of words::loadFailures at `form`.
    void fails(size_t form, const char* file, const char* detail);

    platform::LoadWatch watching;
    const char* requested;
    StackTime began;
    bool failureTold;
};

} // namespace trace

#endif
