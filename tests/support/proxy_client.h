// What the user processes of the proxy driver's lab tests share: a handle of
// "\\.\zekproxy", a request sent on it with one record as input and output,
// and checks that print each failure and count it; the verbs requests every
// client makes alike (an adapter opened on its SAN address, a destroy, the
// adapter's numbers in use); and, for the two ends of a connection between
// two hosts, a barrier through files and the host-stack connections made
// through zeksock.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "include/zek/ioctl.h"
#include "include/zek/mgmt.h"
#include "include/zek/verbs_requests.h"
#include "include/zek/zekbase.h"
#include "include/zek/zeksock.h"
#include "platform/user/win32.h"

namespace proxyclient {

inline int g_failures = 0;
inline HANDLE g_proxy = INVALID_HANDLE_VALUE;

inline void check(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what.c_str());
    std::fflush(stdout);
    ++g_failures;
  }
}

// The request with `size` bytes of the record (its whole size unless told).
template <typename T>
bool send(DWORD code, T* record, DWORD size = sizeof(T)) {
  DWORD bytes = 0;
  return DeviceIoControl(g_proxy, code, record, size, record, size, &bytes, nullptr) != FALSE;
}

// ---- Verbs requests ----------------------------------------------------------------------------------------------
// The verbs adapter of the SAN address `ipv4` (network order), opened; 0
// when refused (the failure is counted).
inline std::uint64_t open_adapter(std::uint32_t ipv4, const std::string& name, std::uint64_t client_value) {
  ZekVerbsAddress address{};
  address.Length = 16;
  address.Family = ZEK_AF_INET;
  address.Ipv4 = ipv4;
  ZekVreqOpen r{};
  std::memcpy(r.Selector, &address, sizeof r.Selector);
  r.ClientValue = client_value;
  r.Status = 0xFFFF;
  check(send(IOCTL_ZEK_IWARP_OPEN, &r) && r.Status == 0 && r.Adapter != 0,
        "the open of " + name + " (status " + std::to_string(r.Status) + ")");
  return r.Adapter;
}

// A destroy of the ZekVreqObject form: its status.
inline std::uint32_t destroy(DWORD code, std::uint64_t adapter, std::uint64_t object) {
  ZekVreqObject r{adapter, object, 0xFFFF, 0};
  check(send(code, &r), "a destroy is answered");
  return r.Status;
}

// The adapter's numbers in use, "counts QP CQ MR PD user-PD IRD", through
// the management requests' review table.
inline std::string counts() {
  std::uint64_t handle = 0;
  ZekMgmtOpenAdapterRecord open{};
  open.HandleAddress = reinterpret_cast<std::uint64_t>(&handle);
  check(send(IOCTL_ZEK_MGMT_OPEN_ADAPTER, &open) && open.Status == 0, "the management handle");
  ZekReviewRequest review{};
  review.Handle = handle;
  check(send(IOCTL_ZEK_MGMT_REVIEW_GET, &review) && review.Status == 0, "the review");
  std::string out = "counts";
  for (int i = 8; i < 14; ++i) out += " " + std::to_string(review.First[i]);
  return out;
}

// ---- The two ends of a connection between two hosts --------------------------------------------------------------
// One end: its role, its SAN address and the peer's, the port the accepting
// end listens on, and the barrier's folder and name (the pair's files are
// SYNC/NAME.ROLE.STAGE).
struct Ends {
  bool accepting = false;
  std::string local, peer, sync, name;
  std::uint16_t port = 0;
};

// Both ends reach `stage`: each writes its file and waits (bounded) for the
// other's; false, with the failure counted, when the peer does not come.
inline bool barrier(const Ends& e, const std::string& stage,
                    std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  const std::string mine = e.accepting ? "accept" : "connect";
  const std::string theirs = e.accepting ? "connect" : "accept";
  const std::filesystem::path dir(e.sync);
  std::ofstream(dir / (e.name + "." + mine + "." + stage)) << "here\n";
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(dir / (e.name + "." + theirs + "." + stage))) {
    if (std::chrono::steady_clock::now() > end) {
      check(false, "the peer did not reach " + stage);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// zeksock's table, once start_sockets() has started the library.
inline const ZekUserSocketTable* g_sock = nullptr;

inline bool start_sockets() {
  ZekSocketsInitParams params{0, 0};
  void* table = nullptr;
  if (ZEK_InitLib_Sockets(&params, ZEK_ABI_COOKIE) != ZEK_STATUS_PASS ||
      ZEK_GetInterface(ZEK_SOCKETS_INTERFACE, &table) != ZEK_STATUS_PASS) {
    return false;
  }
  g_sock = static_cast<const ZekUserSocketTable*>(table);
  return true;
}

inline ZekSanAddress socket_address(const std::string& text, std::uint16_t port) {
  ZekSanAddress a{};
  a.Family = static_cast<std::uint16_t>(16 | (2 << 8));
  a.Port = __builtin_bswap16(port);
  a.Address = g_sock->inet_addr(text.c_str());
  return a;
}

inline bool send_all(std::int64_t s, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const int sent = g_sock->send(s, p, static_cast<int>(n), 0);
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

inline bool recv_all(std::int64_t s, void* data, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (n > 0) {
    const int got = g_sock->recv(s, p, static_cast<int>(n), 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// `count` host-stack TCP connections with the peer, in order: the accepting
// end takes them on one listener, the connecting end makes them one after
// another once the listener is up (the barrier's stage "listening").
inline std::vector<std::int64_t> connections(const Ends& e, std::uint32_t count) {
  std::vector<std::int64_t> out;
  if (e.accepting) {
    const std::int64_t l = g_sock->socket(2, 1, 0);
    const ZekSanAddress a = socket_address(e.local, e.port);
    check(l >= 0 && g_sock->bind(l, &a, sizeof a) == 0 && g_sock->listen(l, 8) == 0, "the listener");
    barrier(e, "listening");
    for (std::uint32_t i = 0; i < count; ++i) {
      ZekSanAddress from{};
      std::uint32_t length = sizeof from;
      const std::int64_t s = g_sock->accept(l, &from, &length);
      check(s >= 0, "accepting connection " + std::to_string(i) + " (errno " + std::to_string(zek_errno) + ")");
      out.push_back(s);
    }
    g_sock->close(l);
  } else {
    barrier(e, "listening");
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::int64_t s = g_sock->socket(2, 1, 0);
      const ZekSanAddress from = socket_address(e.local, 0);
      const ZekSanAddress to = socket_address(e.peer, e.port);
      const bool ok = s >= 0 && g_sock->bind(s, &from, sizeof from) == 0 && g_sock->connect(s, &to, sizeof to) == 0;
      check(ok, "connection " + std::to_string(i) + " (errno " + std::to_string(zek_errno) + ")");
      out.push_back(s);
    }
  }
  return out;
}

}  // namespace proxyclient
