// Posix: the load line, from dlopen's search, which was the load.
#include "tools/check/ProbeChecks.h"

bool checkLoad(Report& report, const ProbeContext& context, const Probe&, bool& told) {
    const Located& located = *context.located;
    told = true;
    if (located.module != nullptr) {
        report.ok(Check::Load, "loaded " + located.path);
        return true;
    }
    // By name, as the plugin loads it.
    const std::string reason = "dlopen could not load " + libraryName + ": " + located.loadError;
    std::string fix = "reinstall the reader's software";
    if (!context.architectureMatches)
        fix = "see architecture above";
    else if (context.file->format == FileFormat::Elf)
        fix = "install the libraries it needs (ldd " + located.path + " lists them)";
    report.fail(Check::Load, reason, fix);
    return false;
}
