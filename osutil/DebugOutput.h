// What this process sends to the debugger's output, read back, for the tests
// of the plugin's trace; the plugin never links this library. One back end
// per platform (DebugOutputWin32.cpp, DebugOutputPosix.cpp).
#ifndef CERTIS_OSUTIL_DEBUGOUTPUT_H
#define CERTIS_OSUTIL_DEBUGOUTPUT_H

#include <string>

namespace osutil {

// While it lives, takes in what the process sends to the debugger's output:
// on Windows it is a debug-output viewer, which OutputDebugString hands each
// text to (the system's DBWIN protocol: one viewer at a time on the machine,
// or, under Wine, in the prefix); elsewhere it takes the process's standard
// error, which it gives back when it ends.
class DebugOutputCapture {
  public:
    DebugOutputCapture();
    ~DebugOutputCapture();
    DebugOutputCapture(const DebugOutputCapture&) = delete;
    DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

    // Whether it could start.
    bool started() const;
    // What this process sent so far, in order (other processes' texts left
    // out).
    std::string text();

  private:
    struct State;
    State* state;
};

} // namespace osutil

#endif
