/*
 * Checks how the runtime service's socket path is chosen from the environment, and pins the
 * per-user system socket path. Each parameter case sets or clears TAVOLEN_RUNTIME_SOCKET and
 * XDG_RUNTIME_DIR through ScopedVariable for the length of one test. It then compares
 * runtimeServiceSocketPath() with the expected path, after putting the real user id in place of
 * %1.
 */
#include "protocol/RuntimeServiceAddress.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"
#include "support/ScopedVariable.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <optional>
#include <unistd.h>

namespace tavolen::protocol {

namespace {

using testing::ScopedVariable;

struct AddressCase
{
    std::string name;
    std::optional<QByteArray> socketVariable;
    std::optional<QByteArray> runtimeFolder;
    QString expected; // %1 stands for the user's id
};

class Addresses : public ::testing::TestWithParam<AddressCase>
{};

TEST_P(Addresses, FollowTheFirstRoadThatApplies)
{
    // The expected paths hold only where no system socket for this user exists, so a machine that
    // has one skips the test instead of failing it.
    if (QFileInfo::exists(systemRuntimeServiceSocketPath(::getuid()))) {
        GTEST_SKIP() << "the system socket unit is installed here";
    }
    const AddressCase &address = GetParam();
    const ScopedVariable socketVariable("TAVOLEN_RUNTIME_SOCKET", address.socketVariable);
    const ScopedVariable runtimeFolder("XDG_RUNTIME_DIR", address.runtimeFolder);
    QString expected = address.expected;
    // Only the NoRuntimeFolder case contains %1, because only its fallback folder is named after
    // the user id.
    expected.replace(QStringLiteral("%1"), QString::number(::getuid()));
    EXPECT_EQ(runtimeServiceSocketPath(), expected);
}

// A non-empty socket variable wins outright. An empty one is treated as unset and falls through to
// XDG_RUNTIME_DIR. Without either, the socket goes in a per-user folder under /tmp.
INSTANTIATE_TEST_SUITE_P(Socket,
                         Addresses,
                         ::testing::Values(AddressCase{"Variable",
                                                       QByteArray("/tmp/t.sock"),
                                                       QByteArray("/run/user/7"),
                                                       "/tmp/t.sock"},
                                           AddressCase{"EmptyVariableIsUnset",
                                                       QByteArray(),
                                                       QByteArray("/run/user/7"),
                                                       "/run/user/7/tavolen-runtime.sock"},
                                           AddressCase{"RuntimeFolder",
                                                       std::nullopt,
                                                       QByteArray("/run/user/7"),
                                                       "/run/user/7/tavolen-runtime.sock"},
                                           AddressCase{"NoRuntimeFolder",
                                                       std::nullopt,
                                                       std::nullopt,
                                                       "/tmp/tavolen-runtime-%1/runtime.sock"}),
                         testing::CaseName());

TEST(RuntimeServiceAddress, SystemSocketIsPerUser)
{
    // The system path takes the user id as an argument, so 1000 gives 1000.sock under
    // /run/tavolen-runtime whoever runs the test. The label constant is pinned alongside it.
    EXPECT_EQ(systemRuntimeServiceSocketPath(1000),
              QStringLiteral("/run/tavolen-runtime/1000.sock"));
    EXPECT_STREQ(runtimeServiceLabel, "com.brelkand.pellwick.runtime-service");
}

} // namespace

} // namespace tavolen::protocol
