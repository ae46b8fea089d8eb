// Ends the process with the run's exit code, saying so, when the plugin has
// not stopped and shut down in time: a call into the reader library is
// stuck, and nothing can be unloaded while it is.
#ifndef CERTIS_TOOLS_CAPTURE_SHUTDOWNWATCH_H
#define CERTIS_TOOLS_CAPTURE_SHUTDOWNWATCH_H

#include <condition_variable>
#include <mutex>
#include <thread>

namespace capturetool {

class ShutdownWatch {
  public:
    ~ShutdownWatch() { disarm(); }

    // Ends the process with `exitCode` unless disarmed within `ms`.
    void arm(unsigned ms, int exitCode);
    void disarm();

  private:
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    std::thread watcher;
};

// The run's one watch.
extern ShutdownWatch shutdownWatch;

} // namespace capturetool

#endif
