// The copy of CertisPlugin.dll that the signing test signed (bin/signed/)
// still loads and registers with the host: the signature appended to the file
// left the image intact.
#include "osutil/Files.h"
#include "standins/host/StandInHost.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace testing_support;

namespace {

TEST(SignedDll, LoadsAndRegistersWithTheHost) {
    LoadedModule host(artefactPath("standins/host/standard/lumarq.dll"));
    auto registered = host.symbol<StandInRegisteredPluginFunction>(STANDIN_HOST_REGISTERED_PLUGIN);
    auto count = host.symbol<StandInRegistrationCountFunction>(STANDIN_HOST_REGISTRATION_COUNT);
    ASSERT_NE(registered, nullptr);
    ASSERT_NE(count, nullptr);

    const std::string signedCopy = artefactPath("signed/CertisPlugin.dll");
    LoadedModule plugin(signedCopy);
    ASSERT_NE(plugin.handle(), nullptr) << signedCopy;
    // The signed copy itself, not the build's own DLL.
    std::string path;
    ASSERT_TRUE(osutil::modulePath(plugin.handle(), path));
    EXPECT_NE(path.find("signed"), std::string::npos) << path;

    EXPECT_EQ(count(), 1);
    PluginHolder object(registered());
    ASSERT_NE(object.plugin, nullptr);
    EXPECT_STREQ(object->shortName(), "Cert");
    EXPECT_EQ(object->stopCapture("Certis"), CAP_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(object->finalize(), CAP_ERROR_NOT_INITIALIZED);
}

} // namespace
