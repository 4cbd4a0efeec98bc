// Two zekhost hosts on one lossless lab wire, each with the miniport
// (zekhnic) and the proxy driver (zekproxy) on one adapter of its own SAN
// address, for the lab tests in which user processes on both hosts talk to
// each other through the proxy driver (tests/support/proxy_client.h is
// those processes' side): the start until both drivers are attached and
// both links are up, programs run as processes of either host with a
// bounded wait, the driver's log ring, and a stop that must leave nothing
// behind. The test names its programs with ZEK_HOST_PROGRAMS.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/lab.h"

namespace proxyhost {

class TwoHosts {
 public:
  // Hosts names[0] and names[1], with the SAN addresses addresses[0] and
  // addresses[1], under a temporary folder named from `prefix`.
  TwoHosts(const std::string& prefix, std::array<std::string, 2> names, std::array<std::string, 2> addresses)
      : root_(zeklab::make_temp_dir(prefix)), names_(std::move(names)), addresses_(std::move(addresses)) {}
  ~TwoHosts() {
    for (pid_t& pid : programs_) zeklab::kill_child(pid);
    for (pid_t& pid : pid_) zeklab::kill_child(pid);
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  TwoHosts(const TwoHosts&) = delete;
  TwoHosts& operator=(const TwoHosts&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& dir(int i) const { return dir_[i]; }
  const std::string& name(int i) const { return names_[i]; }
  const std::string& address(int i) const { return addresses_[i]; }

  ::testing::AssertionResult start() {
    if (root_.empty()) return ::testing::AssertionFailure() << "no temporary directory";
    for (int i = 0; i < 2; ++i) {
      dir_[i] = root_ / names_[i];
      std::filesystem::create_directories(dir_[i]);
      std::ofstream conf(dir_[i] / "host.conf");
      conf << "[host]\nname = " << names_[i] << "\nlab = " << (root_ / "lab").string()
           << "\nmemory_mb = 160\n\n[adapter nic0]\nIPADDRESS0 = " << addresses_[i]
           << "\nNetMask0 = 255.255.255.0\nlossless = yes\n"
           << "\n[driver zekhnic]\npath = " << ZEK_HNIC_DRIVER << "\n\n[driver zekproxy]\npath = " << ZEK_PROXY_DRIVER
           << "\n";
      conf.close();
      pid_[i] = zeklab::spawn_host(dir_[i]);
    }
    for (int i = 0; i < 2; ++i) {
      if (!zeklab::eventually(
              [&] { return driver_log(i).find("ProxyAddNic: adapter 0 attached") != std::string::npos; }, 60'000,
              200)) {
        return ::testing::AssertionFailure() << names_[i] << " did not attach:\n" << host_log(i) << driver_log(i);
      }
      if (!zeklab::eventually([&] { return host_log(i).find("link up") != std::string::npos; }, 30'000, 20)) {
        return ::testing::AssertionFailure() << names_[i] << "'s link did not come up:\n" << host_log(i);
      }
    }
    return ::testing::AssertionSuccess();
  }

  // A program as a process of host `i`, its output in ROOT/out.
  pid_t program(int i, std::vector<std::string> args, const std::string& out) {
    const pid_t pid = zeklab::spawn(std::move(args), dir_[i], root_ / out);
    programs_.push_back(pid);
    return pid;
  }
  // Its exit code, or -1 when it ran past `end` (it is killed then).
  int wait(pid_t pid, std::chrono::steady_clock::time_point end) {
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        std::erase(programs_, pid);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::erase(programs_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Stops both hosts: each must end with 0, without a fault, freeing everything.
  void stop() {
    for (int i = 0; i < 2; ++i) {
      if (pid_[i] <= 0) continue;
      EXPECT_EQ(zeklab::terminate(pid_[i]), 0) << names_[i];
      pid_[i] = -1;
      const std::string log = host_log(i);
      EXPECT_EQ(log.find("fault"), std::string::npos) << log;
      EXPECT_EQ(log.find("still allocated"), std::string::npos) << log;
      EXPECT_EQ(log.find("left behind"), std::string::npos) << log;
    }
  }

  std::string host_log(int i) const { return zeklab::read_file(dir_[i] / "host.log"); }
  std::string driver_log(int i) const {
    const std::filesystem::path out = dir_[i] / "logdump.txt";
    zeklab::exit_code(zeklab::spawn({ZEK_LOGDUMP_BINARY}, dir_[i], out));
    return zeklab::read_file(out);
  }

 private:
  std::filesystem::path root_;
  std::array<std::string, 2> names_, addresses_;
  std::filesystem::path dir_[2];
  pid_t pid_[2] = {-1, -1};
  std::vector<pid_t> programs_;
};

}  // namespace proxyhost
