#include "tools/common/Simulated.h"

#include "library/CertisApi.h"
#include "osutil/Files.h"
#include "standins/reader/CertisSimulator.h"
#include "standins/reader/SimulatorVariants.h"

namespace {

// What --simulated alone, and a variant, give: a reader that offers fingers.
const char* const defaultBehaviour = certisSimBehaviours[CERTIS_SIM_BEHAVIOUR_OFFERS_FINGERS].name;

std::string buildPath(const std::string& build) {
    return "standins/reader/" + build + "/" + CERTIS_LIBRARY_FILE_NAME;
}

} // namespace

bool chooseSimulatedReader(const std::string& name, SimulatedReader& reader) {
    for (const SimulatorVariant& variant : simulatorVariants)
        if (name == variant.name) {
            reader.build = variant.name;
            reader.behaviour = defaultBehaviour;
            return true;
        }
    for (const CertisSimBehaviour& behaviour : certisSimBehaviours)
        if (name == behaviour.name) {
            reader.build = simulatorVariants[0].name;
            reader.behaviour = behaviour.name;
            return true;
        }
    return false;
}

std::string simulatedReaderNames() {
    std::string names;
    const size_t variants = sizeof simulatorVariants / sizeof simulatorVariants[0];
    const size_t behaviours = sizeof certisSimBehaviours / sizeof certisSimBehaviours[0];
    for (size_t i = 0; i < variants + behaviours; ++i) {
        const char* name =
            i < variants ? simulatorVariants[i].name : certisSimBehaviours[i - variants].name;
        names += (i == 0 ? "" : i + 1 == variants + behaviours ? " or " : ", ") + std::string(name);
    }
    return names;
}

std::string simulatedReaderHelp() {
    std::string help =
        "  --simulated    use the simulated reader built with the project: it is plugged\n"
        "                 in and takes a finger about every " +
        std::to_string(certisSimFingerPeriodMs) + " ms\n";
    for (const SimulatorVariant& variant : simulatorVariants)
        if (variant.missingExport[0] != '\0')
            help += "  --simulated=" + std::string(variant.name) + "\n                 " +
                    variant.description + "\n";
    for (const CertisSimBehaviour& behaviour : certisSimBehaviours)
        if (behaviour.name != std::string(defaultBehaviour))
            help += "  --simulated=" + std::string(behaviour.name) +
                    "\n                 the simulated reader, " + behaviour.description + "\n";
    return help;
}

bool hasSimulatedReaders() {
    std::string path;
    return osutil::besideExecutable(buildPath(simulatorVariants[0].name), path) &&
           osutil::isFile(path);
}

platform::ModuleHandle loadSimulatedReader(const SimulatedReader& reader, std::string& path) {
    path.clear();
    if (!osutil::besideExecutable(buildPath(reader.build), path))
        return nullptr;
    platform::ModuleHandle module = platform::loadLibrary(path.c_str());
    const auto setBehaviour = reinterpret_cast<CertisSimSetBehaviourFunction>(
        platform::resolveSymbol(module, "CertisSim_SetBehaviour"));
    if (setBehaviour == nullptr || setBehaviour(reader.behaviour.c_str()) == 0) {
        platform::freeLibrary(module);
        return nullptr;
    }
    return module;
}
