// The benchmark table without Google Benchmark, for the Windows build under
// Wine. Prints `name: value` lines with the prefix given as the argument.
#include "bench/Measurements.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    const std::string prefix = argc > 1 ? argv[1] : "windows.";
    if (!bench::setUp()) {
        fprintf(stderr, "bench: the simulated reader is missing\n");
        return 1;
    }
    for (const std::string& line : bench::fullTable(prefix, true)) {
        printf("%s\n", line.c_str());
        fflush(stdout);
    }
    return 0;
}
