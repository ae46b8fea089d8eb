#include "osutil/Pipes.h"

namespace osutil {

PipeServer::PipeServer(const std::string& name) : pipePath(name) {}

PipeServer::~PipeServer() {}

bool PipeServer::clientConnected() {
    return false;
}

} // namespace osutil
