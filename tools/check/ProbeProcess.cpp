// The probe process's side of certis-capture --check's probe: its steps,
// each told on standard output as it is reached.
#include "tools/check/Probe.h"

#include "library/CertisApi.h"
#include "library/ForeignCall.h"
#include "osutil/Console.h"
#include "osutil/Files.h"
#include "osutil/Processes.h"
#include "platform/Module.h"
#include "tools/check/CheckCommon.h"
#include "tools/check/ProbeProtocol.h"
#include "tools/common/StandInHost.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

namespace {

std::string reasonForLoad(const std::string& path) {
    std::string reason;
    if (!osutil::lastLoadError(path.c_str(), reason))
        reason = "no reason given";
    return reason;
}

} // namespace

void probeSteps(const ProbeRequest& request, const Tell& tell) {
    tell(probeStarted);
    if (!request.plugin.empty()) {
        tell(pluginLoading);
        const std::unique_ptr<StandInHost> made =
            request.standInFolder.empty() ? std::make_unique<StandInHost>()
                                          : std::make_unique<StandInHost>(request.standInFolder);
        StandInHost& host = *made;
        std::string problem;
        if (!host.load(problem)) {
            tell(pluginNoStandIn + problem);
        } else if (platform::ModuleHandle plugin = osutil::loadLibraryAt(request.plugin)) {
            tell(pluginLoaded);
            if (CapturePlugin* object = host.registered()) {
                tell(pluginRegistered);
                const char* name = object->shortName();
                tell(pluginShortName + printable(name != nullptr ? name : "(none)"));
                object->destroy(1);
            } else {
                tell(pluginNotRegistered);
            }
            platform::freeLibrary(plugin);
        } else {
            tell(pluginNotLoaded + reasonForLoad(request.plugin));
        }
        tell(pluginDone);
    }
    if (request.reader.empty())
        return;
    tell(readerLoading);
    platform::ModuleHandle module = osutil::loadLibraryAt(request.reader);
    if (module == nullptr) {
        tell(readerNotLoaded + reasonForLoad(request.reader));
        tell(readerDone);
        return;
    }
    tell(readerLoaded);
    const auto getHeating = reinterpret_cast<CertisGetHeatingFunction>(
        platform::resolveSymbol(module, CERTIS_GET_HEATING_NAME));
    if (getHeating == nullptr) {
        tell(readerNoEntry);
    } else {
        tell(readerCalling);
        int32_t heating = 0;
        // As the plugin calls it, either convention; the bytes it took off
        // the stack tell which.
        int32_t popped = 0;
        const uint32_t code =
            static_cast<uint32_t>(foreign::callMeasuringStack(popped, getHeating, &heating));
        tell(readerAnswered + hex(code) + " " + std::to_string(popped));
        if (request.acquireMs > 0 && certisIsPresent(static_cast<int32_t>(code))) {
            const auto getFingerprint = reinterpret_cast<CertisGetFingerprintFunction>(
                platform::resolveSymbol(module, CERTIS_GET_FINGERPRINT_NAME));
            if (getFingerprint == nullptr) {
                tell(readerNoAcquireEntry);
            } else {
                // As the plugin calls it: its whole buffer, and zeros.
                tell(readerAcquiring);
                std::vector<unsigned char> image(CERTIS_IMAGE_BYTES);
                int32_t size = CERTIS_IMAGE_BYTES;
                const uint32_t acquired = static_cast<uint32_t>(
                    foreign::call(getFingerprint, image.data(), &size, 0, 0, 0, 0, 0));
                tell(readerAcquired + hex(acquired) + " " + std::to_string(size));
            }
        }
        // As the plugin does before it unloads the library.
        const auto closeDll = reinterpret_cast<CertisCloseDllFunction>(
            platform::resolveSymbol(module, CERTIS_CLOSE_DLL_NAME));
        tell(readerClosing);
        if (closeDll != nullptr)
            foreign::call(closeDll);
        tell(readerClosed);
    }
    platform::freeLibrary(module);
    tell(readerDone);
}

int runProbeProcess(int argc, char** argv) {
    // A library that crashes ends this process, quietly, for the check to
    // tell.
    osutil::endQuietlyOnCrash();
    ProbeRequest request;
    for (int i = 0; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], pluginOption) == 0)
            request.plugin = argv[i + 1];
        else if (strcmp(argv[i], standInFolderOption) == 0)
            request.standInFolder = argv[i + 1];
        else if (strcmp(argv[i], readerOption) == 0)
            request.reader = argv[i + 1];
        else if (strcmp(argv[i], acquireOption) == 0)
            request.acquireMs = static_cast<unsigned>(strtoul(argv[i + 1], nullptr, 10));
    }
    probeSteps(request, [](const std::string& line) { osutil::writeText(stdout, line + "\n"); });
    return 0;
}
