#include "tools/capture/CrashReport.h"

#include "tools/capture/Arguments.h"
#include "tools/common/PlatformNames.h"

#include <ctype.h>
#include <string.h>

namespace capturetool {

namespace {

// The modules a crash report can name, what each is and what to do, set
// down before anything can crash: the report runs in a signal handler (or on
// an exhausted stack) and may only compare and copy.
struct KnownModule {
    char path[4096];
    const char* what;
    const char* fix;
};
KnownModule knownModules[3];
size_t knownModuleCount = 0;

// The same file name, as the platform compares them; allocates nothing.
bool samePathText(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        const char x = platformNames.namesIgnoreCase ? static_cast<char>(tolower(*a)) : *a;
        const char y = platformNames.namesIgnoreCase ? static_cast<char>(tolower(*b)) : *b;
        if (x != y)
            return false;
    }
    return *a == *b;
}

// Appends `text` to `buffer` as far as it has room; allocates nothing.
void append(char* buffer, size_t size, const char* text) {
    size_t at = strlen(buffer);
    while (*text != '\0' && at + 1 < size)
        buffer[at++] = *text++;
    buffer[at] = '\0';
}

} // namespace

void knowModule(const std::string& path, const char* what, const char* fix) {
    if (knownModuleCount == sizeof knownModules / sizeof knownModules[0] ||
        path.size() >= sizeof knownModules[0].path)
        return;
    KnownModule& known = knownModules[knownModuleCount++];
    memcpy(known.path, path.c_str(), path.size() + 1);
    known.what = what;
    known.fix = fix;
}

void onCrash(const osutil::Crash& crash) {
    const char* what = "a library that certis-capture loaded";
    const char* fix = "run certis-capture --check to see which";
    for (size_t i = 0; i < knownModuleCount && crash.module[0] != '\0'; ++i)
        if (samePathText(crash.module, knownModules[i].path)) {
            what = knownModules[i].what;
            fix = knownModules[i].fix;
        }
    static char report[8192];
    report[0] = '\0';
    for (const char* part : {"certis-capture: ", what, " crashed (", crash.text,
                             crash.module[0] != '\0' ? ", in " : ", in a module not known",
                             crash.module, "): ", fix, " (exit code 8)\n"})
        append(report, sizeof report, part);
    osutil::writeCrashReport(report);
}
static_assert(EXIT_CRASHED == 8, "the exit code the crash report gives");

} // namespace capturetool
