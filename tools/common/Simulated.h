// The simulated readers that certis-capture --simulated takes. A build of the
// simulated reader (standins/reader/VARIANT/ beside the program, from the one
// list that CMake builds) or a behaviour of the standard build, such as
// "unplugged". A build has them beside certis-capture; the release package
// has none.
#ifndef CERTIS_TOOLS_COMMON_SIMULATED_H
#define CERTIS_TOOLS_COMMON_SIMULATED_H

#include "platform/Module.h"

#include <string>

struct SimulatedReader {
    // The build, a name from the generated list of variants.
    std::string build;
    // The behaviour it gets (see standins/reader/CertisSimulator.h).
    std::string behaviour;
};

// The reader that --simulated=NAME names: a variant, which then offers
// fingers, or a behaviour of the standard build. False for any other name:
// the name becomes part of a path.
bool chooseSimulatedReader(const std::string& name, SimulatedReader& reader);

// Every name chooseSimulatedReader takes, for messages: "a, b or c".
std::string simulatedReaderNames();

// The help text's lines for --simulated.
std::string simulatedReaderHelp();

// Whether the simulated readers are beside this program, as in a build.
bool hasSimulatedReaders();

// Loads the simulated reader by its full path beside this program and gives
// it its behaviour. Null when it cannot; `path` is then the file it tried
// (empty when this program cannot read its own path).
platform::ModuleHandle loadSimulatedReader(const SimulatedReader& reader, std::string& path);

#endif
