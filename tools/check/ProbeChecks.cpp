#include "tools/check/ProbeChecks.h"

#include "library/ForeignCall.h"

namespace {

// What the plugin's shortName answers.
const char* const expectedShortName = "Cert";

const char* const ownPathFix = "run certis-capture from an ordinary folder on a local drive";

// The bytes of Certis_GetHeating's one argument, which stdcall removes.
const int32_t heatingArgumentBytes = 4;

// The convention Certis_GetHeating used, from the bytes it took off the
// stack, where there are two (32-bit Windows); empty for neither.
std::string convention(int32_t popped) {
    const std::string arguments = std::to_string(heatingArgumentBytes) + " bytes of arguments";
    if (popped == 0)
        return std::string(CERTIS_GET_HEATING_NAME) + " is cdecl: it left its " + arguments +
               " on the stack for the caller (the plugin takes cdecl and stdcall alike)";
    if (popped == heatingArgumentBytes)
        return std::string(CERTIS_GET_HEATING_NAME) + " is stdcall: it removed its " + arguments +
               " from the stack (the plugin takes cdecl and stdcall alike)";
    return "";
}

} // namespace

void ProbeLines::update(const Probe& probe) {
    if (!registrationTold) {
        if (context.request.plugin.empty())
            registrationTold = true;
        else
            registration(probe);
    }
    // The lines in their order: none before the one above it is told.
    if (!registrationTold || context.located == nullptr)
        return;
    if (!loadTold) {
        loaded = checkLoad(report, context, probe, loadTold);
        if (!loadTold)
            return;
    }
    if (!loaded)
        return;
    if (!readerTold)
        reader(probe);
    if (readerTold && present && context.request.acquireMs > 0 && !acquisitionTold)
        acquisition(probe);
}

void ProbeLines::registration(const Probe& probe) {
    const Probe::Plugin& plugin = probe.plugin;
    const std::string& path = context.request.plugin;
    const std::string redeploy = "with the host closed, deploy this package's " +
                                 std::string(platformNames.pluginFileName) + " again";
    if (plugin.done) {
        if (plugin.noStandIn)
            report.fail(Check::Registration, "certis-capture " + plugin.error,
                        "unzip the whole package again");
        else if (plugin.notLoaded)
            report.fail(Check::Registration,
                        std::string(platformNames.loaderName) + " could not load " + path + ": " +
                            plugin.error,
                        redeploy + ": this copy is damaged, or not a plugin for this machine");
        else if (!plugin.registered)
            report.fail(Check::Registration,
                        path + " loaded, but registered nothing with certis-capture's stand-in "
                               "host library",
                        redeploy + ": this copy is damaged, or not the plugin");
        else if (!plugin.named || plugin.shortName != expectedShortName)
            report.fail(Check::Registration,
                        path + " registered, but its shortName answered \"" + plugin.shortName +
                            "\", not \"" + expectedShortName + "\"",
                        redeploy + ": this is not the plugin");
        else
            report.ok(Check::Registration,
                      path +
                          " loads and registers with certis-capture's stand-in host library, "
                          "in a separate certis-capture process; shortName answers \"" +
                          expectedShortName + "\"");
        registrationTold = true;
        return;
    }
    if (!plugin.cut && !probe.ended)
        return;
    if (!probe.started) {
        report.fail(Check::Registration, "certis-capture cannot run itself to load " + path,
                    ownPathFix);
    } else {
        Probe ending = probe;
        ending.exitCode = plugin.exitCode;
        ending.timedOut = plugin.timedOut;
        report.fail(Check::Registration,
                    "the plugin " + howItEnded(ending, "loaded", "loading it and registering"),
                    redeploy);
    }
    registrationTold = true;
}

void ProbeLines::reader(const Probe& probe) {
    const Probe::Reader& reader = probe.reader;
    if (reader.noEntry) {
        // A missing export is told by the exports line; anything else is odd.
        bool listed = false;
        for (const std::string& name : context.file->exports)
            listed = listed || name == CERTIS_GET_HEATING_NAME;
        if (listed)
            report.fail(Check::Reader,
                        std::string(CERTIS_GET_HEATING_NAME) +
                            " is in the export table but cannot be resolved",
                        "reinstall the reader's software");
        readerTold = true;
        return;
    }
    // Where there are two conventions, the one it used: neither is a
    // function of another signature, or one that damages the stack.
    const bool twoConventions = CERTIS_FOREIGN_THUNK != 0;
    const std::string used = twoConventions ? convention(reader.popped) : std::string();
    auto tellConvention = [&]() {
        if (!used.empty())
            report.detail(used);
    };
    const std::string neither =
        std::string("is neither cdecl nor stdcall: the stack was off by ") +
        std::to_string(reader.popped) +
        " bytes after the call (cdecl leaves it as it was, stdcall removes its " +
        std::to_string(heatingArgumentBytes) + " bytes of arguments)";
    const std::string neitherFix = "this is not the reader library the plugin needs (its " +
                                   std::string(CERTIS_GET_HEATING_NAME) +
                                   " takes other arguments), or another version of it: "
                                   "reinstall the reader's software";
    // Its answer, once the close that follows it has returned (or the probe
    // ended without it).
    if (reader.answered && !reader.acquiring && (reader.closed || probe.ended)) {
        present = certisIsPresent(static_cast<int32_t>(reader.code));
        const std::string answer =
            std::string(CERTIS_GET_HEATING_NAME) + " returned " + hex(reader.code);
        if (twoConventions && used.empty()) {
            present = false;
            report.fail(Check::Reader,
                        std::string(CERTIS_GET_HEATING_NAME) + " answered " + hex(reader.code) +
                            ", but " + neither,
                        neitherFix);
        } else if (!reader.closed)
            report.fail(Check::Reader,
                        answer + ", but the reader library then " +
                            howItEnded(probe, "called", CERTIS_CLOSE_DLL_NAME),
                        "reinstall the reader's software");
        else if (present)
            report.ok(Check::Reader, std::string(CERTIS_GET_HEATING_NAME) + " answered " +
                                         hex(reader.code) + ": a reader is present");
        else
            report.fail(Check::Reader,
                        "no reader answered: " + answer + " (0xF000 or 0xF007 means present)",
                        "plug the reader in (another USB port or cable, and check that its driver "
                        "is installed), then run --check again");
        tellConvention();
        readerTold = true;
        return;
    }
    if (reader.answered && reader.acquiring) {
        // The acquisition's line tells the rest.
        present = certisIsPresent(static_cast<int32_t>(reader.code));
        if (twoConventions && used.empty()) {
            present = false;
            report.fail(Check::Reader,
                        std::string(CERTIS_GET_HEATING_NAME) + " answered " + hex(reader.code) +
                            ", but " + neither,
                        neitherFix);
        } else {
            report.ok(Check::Reader, std::string(CERTIS_GET_HEATING_NAME) + " answered " +
                                         hex(reader.code) + ": a reader is present");
            tellConvention();
        }
        readerTold = true;
        return;
    }
    if (!probe.ended)
        return;
    if (!probe.started)
        report.fail(Check::Reader, "certis-capture cannot run itself to call the reader library",
                    ownPathFix);
    else
        report.fail(Check::Reader,
                    "the reader library " + howItEnded(probe, "called", CERTIS_GET_HEATING_NAME),
                    probe.timedOut ? "unplug the reader and plug it in again, or restart the "
                                     "machine; if it stays so, reinstall the reader's software"
                                   : "reinstall the reader's software, the build for this "
                                     "host's architecture");
    readerTold = true;
}

void ProbeLines::acquisition(const Probe& probe) {
    const Probe::Reader& reader = probe.reader;
    const std::string function = CERTIS_GET_FINGERPRINT_NAME;
    if (reader.noAcquireEntry) {
        acquisitionTold = true; // the exports line told it
        return;
    }
    if (reader.acquired) {
        if (reader.acquireCode == static_cast<uint32_t>(CERTIS_OK))
            report.ok(Check::Acquisition, function + " returned " + hex(reader.acquireCode) +
                                              " with an image of " +
                                              std::to_string(CERTIS_IMAGE_WIDTH) + " x " +
                                              std::to_string(CERTIS_IMAGE_HEIGHT) + " pixels");
        else
            report.fail(Check::Acquisition,
                        function + " returned " + hex(reader.acquireCode) + ", not " +
                            hex(CERTIS_OK) + ": no image",
                        "place a finger flat on the reader when asked, then run --check "
                        "--acquire again; if it stays so, reinstall the reader's software");
        acquisitionTold = true;
        return;
    }
    if (!probe.ended)
        return;
    if (probe.timedOut)
        report.fail(Check::Acquisition,
                    "no image: " + function + " had not returned after " +
                        std::to_string(context.request.acquireMs / 1000) +
                        " s, in a separate certis-capture process",
                    "place a finger on the reader while --check --acquire waits (--timeout S "
                    "gives it longer), or unplug the reader and plug it in again");
    else
        report.fail(Check::Acquisition,
                    "the reader library " + howItEnded(probe, "called", function),
                    "reinstall the reader's software, the build for this host's architecture");
    acquisitionTold = true;
}
