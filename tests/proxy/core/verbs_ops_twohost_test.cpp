// RDMA between user processes of two hosts through the verbs control
// requests alone: two zekhost hosts on one lab wire, each with the miniport
// and the proxy driver, and one process on each (verbs_ops_twohost_client.cpp)
// that hands its host-stack connections to its queue pairs and runs, each
// end checking every byte that lands in its memory, Send/Receive both ways,
// RDMA Write, RDMA Read both ways, a memory window bound, written and read
// through and invalidated by a Send with Invalidate, a fast registration
// written through and invalidated locally (after each, a write through the
// invalidated STag refused by the adapter with its asynchronous event and
// the peer's Terminate, the bytes it covered untouched), unsignalled sends
// among signalled ones, and the orderly close with the receives left
// flushed. Each process ends
// with the adapter's numbers in use back where they were; both hosts stop
// leaving nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/proxy_two_hosts.h"

namespace {

using zeklab::read_file;

TEST(VerbsOpsTwoHosts, EveryOperationBetweenTwoProcessesMovesEveryByteAndLeavesNothing) {
  proxyhost::TwoHosts lab("verbs-ops", {"VOPSA", "VOPSB"}, {"10.79.5.1", "10.79.5.2"});
  ASSERT_TRUE(lab.start());
  const std::string sync = (lab.root() / "sync").string();
  std::filesystem::create_directories(sync);
  // Host 0's process accepts, host 1's connects.
  pid_t pid[2];
  const char* role[2] = {"accept", "connect"};
  for (int i = 0; i < 2; ++i) {
    pid[i] = lab.program(i, {ZEK_VOPS_CLIENT, role[i], lab.address(i), lab.address(1 - i), "6400", sync},
                         std::string(role[i]) + ".txt");
  }
  // The processes give up by themselves well before this (no step waits
  // without bound); it only keeps a hung one from holding the test.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int i = 0; i < 2; ++i) {
    const int code = lab.wait(pid[i], end);
    const std::string out = read_file(lab.root() / (std::string(role[i]) + ".txt"));
    EXPECT_EQ(code, 0) << role[i] << ":\n" << out << lab.driver_log(i);
    EXPECT_NE(out.find("0 failures"), std::string::npos) << out;
  }
  lab.stop();
}

}  // namespace
