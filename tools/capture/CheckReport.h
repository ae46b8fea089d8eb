// The report of certis-capture --check: one line per check, each starting
// with "ok" or "FAIL", and lines indented below a check that tell more of
// it. It counts the failures.
#ifndef CERTIS_TOOLS_CAPTURE_CHECKREPORT_H
#define CERTIS_TOOLS_CAPTURE_CHECKREPORT_H

#include "tools/capture/Check.h"

#include <string>

class Report {
  public:
    void ok(Check check, const std::string& text);
    // A FAIL line: what is wrong and, after "Fix:", what to do.
    void fail(Check check, const std::string& text, const std::string& fix);
    // More about the check just told, indented below it.
    void detail(const std::string& text);
    bool passed() const { return failures == 0; }

  private:
    static void line(const char* status, Check check, const std::string& text);
    int failures = 0;
};

#endif
