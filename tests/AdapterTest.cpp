#include "plugin/CertisAdapter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace testing_support;

TEST(AdapterContract, ShortNameIsCert) {
    PluginHolder plugin(new CertisAdapter);
    EXPECT_STREQ(plugin->shortName(), "Cert");
}
