#include "tools/capture/CheckReport.h"

#include "osutil/Console.h"

#include <stdio.h>

void Report::ok(Check check, const std::string& text) {
    line("ok", check, text);
}

void Report::fail(Check check, const std::string& text, const std::string& fix) {
    ++failures;
    line("FAIL", check, text + ". Fix: " + fix + ".");
}

void Report::detail(const std::string& text) {
    osutil::writeText(stdout, "       " + text + "\n");
}

void Report::line(const char* status, Check check, const std::string& text) {
    char prefix[8];
    snprintf(prefix, sizeof prefix, "%-4s ", status);
    osutil::writeText(stdout, prefix + std::string(checkNames[static_cast<size_t>(check)]) + ": " +
                                  text + "\n");
}
