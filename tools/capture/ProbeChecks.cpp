#include "tools/capture/ProbeChecks.h"

void checkReader(Report& report, const ModuleFile& file, const Probe& probe) {
    if (!probe.started) {
        report.fail(Check::Reader, "certis-capture cannot run itself to call the reader library",
                    "run certis-capture from an ordinary folder on a local drive");
        return;
    }
    if (probe.noEntry) {
        // A missing export is told by the exports line; anything else is odd.
        bool listed = false;
        for (const std::string& name : file.exports)
            listed = listed || name == CERTIS_GET_HEATING_NAME;
        if (listed)
            report.fail(Check::Reader,
                        std::string(CERTIS_GET_HEATING_NAME) +
                            " is in the export table but cannot be resolved",
                        "reinstall the reader's software");
        return;
    }
    if (!probe.answered) {
        report.fail(Check::Reader,
                    "the reader library " + howItEnded(probe, "called", CERTIS_GET_HEATING_NAME),
                    probe.timedOut ? "unplug the reader and plug it in again, or restart the "
                                     "machine; if it stays so, reinstall the reader's software"
                                   : "reinstall the reader's software, the build for this "
                                     "host's architecture");
        return;
    }
    const uint32_t code = probe.code;
    if (code == static_cast<uint32_t>(CERTIS_OK) || code == static_cast<uint32_t>(CERTIS_OK_WARM))
        report.ok(Check::Reader, std::string(CERTIS_GET_HEATING_NAME) + " answered " + hex(code) +
                                     ": a reader is present");
    else
        report.fail(Check::Reader,
                    "no reader answered: " + std::string(CERTIS_GET_HEATING_NAME) + " returned " +
                        hex(code) + " (0xF000 or 0xF007 means present)",
                    "plug the reader in (another USB port or cable, and check that its driver is "
                    "installed), then run --check again");
    if (!probe.closed && probe.exitCode != 0)
        report.fail(Check::Reader,
                    "the reader library " + howItEnded(probe, "called", CERTIS_CLOSE_DLL_NAME),
                    "reinstall the reader's software");
}
