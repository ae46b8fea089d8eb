// The stand-in host library loaded by path, as a test's host, with what
// registered with it.
#ifndef CERTIS_TESTS_SUPPORT_STAND_IN_HOST_MODULE_H
#define CERTIS_TESTS_SUPPORT_STAND_IN_HOST_MODULE_H

#include "standins/host/StandInHost.h"
#include "tests/support/TestSupport.h"

#include <string>
#include <vector>

namespace testing_support {

struct HostModule {
    LoadedModule module;
    StandInRegisteredPluginFunction registered = nullptr;
    StandInRegistrationCountFunction count = nullptr;
    StandInSetRegistrationCallsFunction setRegistrationCalls = nullptr;
    StandInRegistrationResultsFunction registrationResults = nullptr;
    StandInPlugEventsFunction plugEvents = nullptr;

    // `relative`: the build's path of the stand-in's variant.
    explicit HostModule(const std::string& relative = "standins/host/standard/lumarq.dll")
        : module(artefactPath(relative)) {
        registered = module.symbol<StandInRegisteredPluginFunction>(STANDIN_HOST_REGISTERED_PLUGIN);
        count = module.symbol<StandInRegistrationCountFunction>(STANDIN_HOST_REGISTRATION_COUNT);
        setRegistrationCalls =
            module.symbol<StandInSetRegistrationCallsFunction>(STANDIN_HOST_SET_REGISTRATION_CALLS);
        registrationResults =
            module.symbol<StandInRegistrationResultsFunction>(STANDIN_HOST_REGISTRATION_RESULTS);
        plugEvents = module.symbol<StandInPlugEventsFunction>(STANDIN_HOST_PLUG_EVENTS);
    }

    std::vector<int> results() const {
        int values[8];
        const int n = registrationResults(values, 8);
        return std::vector<int>(values, values + n);
    }
};

} // namespace testing_support

#endif
