// A host for the search cases that need an executable in a folder of their
// choosing: they copy this program there and run it. It initializes one
// plugin object and prints, one per line, what initialize answered, the file
// the reader library was loaded from (nothing when none is loaded) and
// whether the reader was seen.
#include "osutil/Files.h"
#include "library/CertisApi.h"
#include "plugin/CertisAdapter.h"
#include "tests/support/TestSupport.h"

#include <stdio.h>
#include <string>

using namespace testing_support;

int main() {
    Recorder recorder;
    PluginHolder plugin(new CertisAdapter);
    const int result = plugin->initialize(&Recorder::plug);
    std::string loaded;
    platform::ModuleHandle module = platform::findLoadedModule(CERTIS_LIBRARY_FILE_NAME);
    if (module != nullptr && !osutil::modulePath(module, loaded))
        loaded = "?";
    // A planted copy is a reader that is never present: no plug event.
    const bool plugged =
        result == CAP_OK && recorder.waitForCount(Event::Plug, CAP_EVENT_PLUG, 1, 3000);
    printf("initialize %d\nloaded %s\nplugged %d\n", result, loaded.c_str(), plugged ? 1 : 0);
    fflush(stdout);
    return 0;
}
