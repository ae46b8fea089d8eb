// A named pipe of the test's own, to see whether anything connects to it as
// a client (Windows: \\.\pipe\NAME). Elsewhere there are no such pipes and
// it is never listening.
#ifndef CERTIS_OSUTIL_PIPES_H
#define CERTIS_OSUTIL_PIPES_H

#include <string>

namespace osutil {

class PipeServer {
  public:
    // Listens on a new pipe of that name, without waiting for a client.
    explicit PipeServer(const std::string& name);
    ~PipeServer();
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    bool listening() const { return handle != nullptr; }
    // The path a client opens it by.
    const std::string& path() const { return pipePath; }
    // Whether a client has connected since it began to listen.
    bool clientConnected();

  private:
    void* handle = nullptr;
    std::string pipePath;
};

} // namespace osutil

#endif
