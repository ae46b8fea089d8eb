#include "tools/common/PlatformNames.h"

#include <ctype.h>

bool sameName(const std::string& a, const std::string& b) {
    if (!platformNames.namesIgnoreCase)
        return a == b;
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
