// The notification under a real multi-process load: two zekhost hosts on one
// lab wire, each with the miniport and the proxy driver, and user processes
// (notify_stress_client.cpp) in pairs, one end of each pair on each host.
// Every process moves data between its queue pairs and its peer's through
// the verbs requests (RDMA writes, and sends into posted receives) on
// several CQs, a producer thread posting while a consumer thread waits
// through the event wait, polls and arms again; every completion must reach
// it exactly once, and nothing else. Afterwards both hosts stop leaving
// nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/proxy_two_hosts.h"

namespace {

using zeklab::read_file;

constexpr const char* kName[2] = {"NOTIFYA", "NOTIFYB"};
constexpr const char* kAddress[2] = {"10.79.4.1", "10.79.4.2"};

// The processes of one run: pairs of ends, one process on each host, each
// pair on a port of its own; `accepting` names the host whose end accepts.
struct Pairs {
  const char* what;
  std::vector<int> accepting;
};

// Runs every pair at once, three queue pairs and CQs per process: every
// process must see each of its 3 x (40 + 2 x 24) completions once, and
// nothing else; then both hosts stop clean.
void run(const Pairs& c) {
  SCOPED_TRACE(c.what);
  proxyhost::TwoHosts lab("notify-stress", {kName[0], kName[1]}, {kAddress[0], kAddress[1]});
  ASSERT_TRUE(lab.start());
  const std::string sync = (lab.root() / "sync").string();
  std::filesystem::create_directories(sync);
  struct End {
    int host;
    std::string out;
    pid_t pid = -1;
  };
  std::vector<End> ends;
  for (std::size_t pair = 0; pair < c.accepting.size(); ++pair) {
    const std::string name = "pair" + std::to_string(pair);
    const std::string port = std::to_string(6300 + pair);
    for (int host : {c.accepting[pair], 1 - c.accepting[pair]}) {
      End e{host, name + "-" + kName[host] + ".txt"};
      const char* role = host == c.accepting[pair] ? "accept" : "connect";
      e.pid = lab.program(
          host, {ZEK_NOTIFY_STRESS_CLIENT, role, kAddress[host], kAddress[1 - host], port, sync, name, "3", "40", "24"},
          e.out);
      ends.push_back(e);
    }
  }
  // The processes give up by themselves well before this (no step waits
  // without bound); it only keeps a hung one from holding the test.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(200);
  for (End& e : ends) {
    const int code = lab.wait(e.pid, end);
    const std::string out = read_file(lab.root() / e.out);
    EXPECT_EQ(code, 0) << e.out << ":\n" << out << lab.driver_log(e.host);
    EXPECT_NE(out.find("completions " + std::to_string(3 * (40 + 2 * 24))), std::string::npos) << out;
  }
  lab.stop();
}

// One process on each host, one end of the pair each.
TEST(NotifyTwoHosts, ProducersAndConsumersOfTwoProcessesLoseNoCompletion) { run({"one process on each host", {1}}); }

// Each host serves two processes at once, one accepting and one connecting.
TEST(NotifyTwoHosts, TwoProcessesOnEachHostLoseNoCompletion) { run({"two processes on each host", {1, 0}}); }

}  // namespace
