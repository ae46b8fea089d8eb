#include "tools/readtrace/TraceTime.h"

#include <stdio.h>

namespace readtrace {

namespace {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and
// back (H. Hinnant's algorithms).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

} // namespace

std::string traceSeconds(uint64_t us) {
    // To the microsecond within the first second, where a start's lines are.
    char text[48];
    if (us < 1000000)
        snprintf(text, sizeof text, "0.%06llu s", static_cast<unsigned long long>(us));
    else
        snprintf(text, sizeof text, "%llu.%03llu s", static_cast<unsigned long long>(us / 1000000),
                 static_cast<unsigned long long>(us / 1000 % 1000));
    return text;
}

std::string duration(uint64_t us) {
    char text[48];
    const unsigned long long value = us;
    if (value < 1000)
        snprintf(text, sizeof text, "%llu us", value);
    else if (value < 1000000)
        snprintf(text, sizeof text, "%llu ms", value / 1000);
    else if (value < 60000000)
        snprintf(text, sizeof text, "%llu.%llu s", value / 1000000, value / 100000 % 10);
    else
        snprintf(text, sizeof text, "%llu min %llu s", value / 60000000, value / 1000000 % 60);
    return text;
}

std::string times(uint64_t count) {
    return count == 1 ? "once" : count == 2 ? "twice" : std::to_string(count) + " times";
}

std::string utcAfter(const std::string& startUtc, uint64_t us) {
    int year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0;
    char zone = 0;
    if (startUtc.size() != 24 ||
        sscanf(startUtc.c_str(), "%4d-%2u-%2uT%2u:%2u:%2u.%3u%c", &year, &month, &day, &hour,
               &minute, &second, &milli, &zone) != 8 ||
        zone != 'Z' || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 60)
        return "";
    const int64_t ms = ((daysFromCivil(year, month, day) * 24 + hour) * 60 + minute) * 60000 +
                       static_cast<int64_t>(second) * 1000 + milli +
                       static_cast<int64_t>(us / 1000);
    int64_t y = 0;
    unsigned m = 0, d = 0;
    const int64_t days = ms / 86400000, inDay = ms % 86400000;
    civilFromDays(days, y, m, d);
    char text[64];
    snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ", static_cast<long long>(y),
             m, d, static_cast<unsigned>(inDay / 3600000),
             static_cast<unsigned>(inDay / 60000 % 60), static_cast<unsigned>(inDay / 1000 % 60),
             static_cast<unsigned>(inDay % 1000));
    return text;
}

std::string moment(const std::string& startUtc, uint64_t us) {
    const std::string utc = utcAfter(startUtc, us);
    return traceSeconds(us) + (utc.empty() ? "" : " (" + utc + ")");
}

} // namespace readtrace
