// A stand-in for a copy that someone planted in the current folder under the
// name of a module that certis-capture loads: if it is ever loaded, it ends
// the process at once, with an exit code that nothing else gives, before any
// of its callers could carry on.
#include "tests/tool/check/Planted.h"
#include "osutil/Processes.h"

namespace {

// Constructed as the module loads.
struct EndsTheProcess {
    EndsTheProcess() { osutil::terminateProcess(plantedExitCode); }
} endsTheProcess;

} // namespace
