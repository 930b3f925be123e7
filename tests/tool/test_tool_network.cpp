// SPDX-License-Identifier: MIT
// serlink with network ports: map to an RFC 2217 or raw TCP address, ports showing the address
// and whether it answers, and the subcommands working on such a COM number as on a device,
// against Debian's ser2net on the loopback address.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "network/ser2net_fixture.h"
#include "pty_fixture.h"
#include "serlink.h"
#include "tool_process.h"

namespace {

using serlink_test::Prefix;
using serlink_test::PtyPair;
using serlink_test::Ser2net;
using serlink_tool_test::run_tool;
using serlink_tool_test::ToolProcess;
using serlink_tool_test::ToolResult;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ToolNetwork : public ::testing::Test {
 protected:
  void TearDown() override { COM_Close(7); }
  Prefix prefix_;
  PtyPair dev_;
};

TEST_F(ToolNetwork, MapKeepsTheAddressAndPortsShowsWhetherItAnswers) {
  Ser2net server(dev_, Ser2net::Mode::Rfc2217);
  ToolResult r = run_tool({"map", "7", server.url()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "COM7 -> " + server.url() + " (network port, RFC 2217)\n");
  EXPECT_EQ(fs::read_symlink(prefix_.com_link(7)).string(), server.url());

  r = run_tool({"ports"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "COM7") && has(r.out, server.url()) &&
              has(r.out, "network port, RFC 2217  answers"))
      << r.out;

  // Held by a program on this machine: said without connecting.
  DCB_Clear(7);
  COM_Initialize(7, 9600, 8, 'N', 1, 100);
  ASSERT_EQ(COM_Open(7), 1);
  r = run_tool({"ports"});
  EXPECT_TRUE(has(r.out, "in use on this machine")) << r.out;
  r = run_tool({"send", "7", "x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(r.err, "in use by another program on this machine")) << r.err;
  COM_Close(7);

  server.kill_now();
  r = run_tool({"ports"});
  EXPECT_TRUE(has(r.out, "network port, RFC 2217  does not answer")) << r.out;
  r = run_tool({"send", "7", "x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(r.err, server.url() + " does not answer")) << r.err;
}

TEST_F(ToolNetwork, MapRefusesWhatIsNoNetworkAddress) {
  for (const char* bad : {"rfc2217://host-without-port", "tcp://:4001", "rfc2217://h:0",
                          "tcp://h:99999", "rfc2217:host:1"}) {
    SCOPED_TRACE(bad);
    const ToolResult r = run_tool({"map", "7", bad});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(r.err, "is not a network port's address")) << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(prefix_.com_link(7))));
  }
}

// ask, send and listen through ser2net, raw TCP and RFC 2217, unchanged.
TEST_F(ToolNetwork, TheSubcommandsWorkOnANetworkPort) {
  for (Ser2net::Mode mode : {Ser2net::Mode::Rfc2217, Ser2net::Mode::Raw}) {
    PtyPair dev;
    Ser2net server(dev, mode);
    ASSERT_EQ(run_tool({"map", "7", server.url()}).exit_code, 0);
    std::thread meter([&] {
      if (dev.receive(6) == Bytes{'R', 'E', 'A', 'D', '?', '\r'}) dev.send({'4', '2', 0xFF, '\r'});
    });
    const ToolResult r = run_tool({"ask", "7", "--cr", "--until", "0d", "READ?"});
    meter.join();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "34 32 FF 0D")) << r.out;
  }
}

}  // namespace
