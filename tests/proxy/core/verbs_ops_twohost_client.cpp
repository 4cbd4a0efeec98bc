// One end of an RDMA connection between two hosts, run by a user process
// through the verbs control requests alone (open, PD, CQ, QP, regions,
// windows, modify with the socket hand-over, posting, polling, destroy,
// close):
//
//   zekvopsclient accept|connect LOCAL PEER PORT SYNC
//
//  1. The adapter of the SAN address LOCAL opened; a PD, three CQs and
//     three queue pairs (the main one and two probes), a region over a heap
//     buffer of the process (every right); on the accepting end a memory
//     window and an STag for fast registration; receives posted on every
//     queue pair; a thread in the adapter's event wait.
//  2. Three host-stack TCP connections with the peer (the accepting end
//     listens on LOCAL:PORT), over each of which the ends exchange their
//     region's STag, address and length and the seed of their pattern;
//     then each connection is handed to its queue pair (the modify to RTS
//     with the socket), the ends meeting once through files in SYNC.
//  3. The operations, the connecting end leading and small Sends (control
//     messages) on the main queue pair keeping the ends in step:
//     Send/Receive both ways (one gathered from two entries), RDMA Write
//     into the peer's region, RDMA Read of the peer's region both ways, a
//     window bound by the accepting end over part of its region (remote
//     read and write), written and read back through, invalidated by a Send
//     with Invalidate; a fast registration of part of the accepting end's
//     buffer, written through and invalidated locally. After each
//     invalidation, on a probe queue pair of its own, a write into the
//     region (it lands) and a write through the invalidated STag: the
//     accepting end's adapter refuses it (that end's queue pair gets the
//     asynchronous event, the writer's the peer's Terminate, both go to
//     ERROR, the write comes back flushed) and the bytes the STag covered
//     stay as they were. Unsignalled sends among signalled ones (only the
//     signalled complete, in order); the orderly close (the connecting end
//     moves its queue pair to CLOSING, the FIN moves the peer's to ERROR and
//     its reset the closer's), every receive left on each end coming back
//     flushed, in order. Each end checks every byte that lands in its own
//     memory.
//  4. Everything destroyed, the adapter closed: the adapter's numbers in use
//     (the management review) are back at what they were before the open.
//
// Output: "FAILED: ..." lines, the asynchronous events seen ("event CODE on
// QP N"), and "F failures". Exit code 0 when every check held.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/hw/stag.h"
#include "include/zek/ioctl.h"
#include "include/zek/mifh.h"
#include "include/zek/notify.h"
#include "include/zek/verbs_requests.h"
#include "platform/user/win32.h"
#include "tests/support/proxy_client.h"

namespace {

using proxyclient::check;
using proxyclient::destroy;
using proxyclient::g_failures;
using proxyclient::g_sock;
using proxyclient::send;
using Clock = std::chrono::steady_clock;

// Each end's buffer, one region: the source area (its pattern), the sink
// (where the peer writes and what it reads), the receive slots of both
// queue pairs and the control messages sent.
constexpr std::uint32_t kSource = 0;
constexpr std::uint32_t kSourceBytes = 0x10000;
constexpr std::uint32_t kSink = kSource + kSourceBytes;
constexpr std::uint32_t kSinkBytes = 0x20000;
constexpr std::uint32_t kSlots = kSink + kSinkBytes;
constexpr std::uint32_t kSlotBytes = 0x2000;
constexpr std::uint32_t kMainSlots = 20;  // receives of the main queue pair
constexpr std::uint32_t kProbeSlots = 2;  // of each probe (none is ever used)
constexpr std::uint32_t kControl = kSlots + (kMainSlots + 2 * kProbeSlots) * kSlotBytes;
constexpr std::uint32_t kBufferBytes = kControl + 0x1000;

// Where things land in the accepting end's sink.
constexpr std::uint32_t kWriteAt = kSink + 0x123;
constexpr std::uint32_t kWriteBytes = 16000;
constexpr std::uint32_t kWindowAt = kSink + 0x4F00;  // across a page boundary
constexpr std::uint32_t kWindowBytes = 0x3000;
constexpr std::uint8_t kWindowKey = 0x5A;
constexpr std::uint32_t kFastAt = kSink + 0x9000;
constexpr std::uint32_t kFastBytes = 0x5000;
constexpr std::uint32_t kFastPages = 8;  // page-list room of its STag
constexpr std::uint8_t kFastKey = 0x3C;
constexpr std::uint32_t kProbeAt = kSink + 0xE800;  // each probe's write: 0x800 apart
constexpr std::uint32_t kProbeBytes = 2000;
constexpr std::uint32_t kReadAt = kSink + 0x10000;  // the accepting end's read of the peer
constexpr std::uint32_t kReadBytes = 9000;
// Where the connecting end's reads land in its own sink.
constexpr std::uint32_t kPeerReadAt = kSink + 0x40;
constexpr std::uint32_t kPeerReadBytes = 12000;
constexpr std::uint32_t kWindowReadAt = kSink + 0x8000;
// Sources (offsets in the sender's source area).
constexpr std::uint32_t kGatherFirst = 100, kGatherFirstBytes = 3000;
constexpr std::uint32_t kGatherSecond = 0x3100, kGatherSecondBytes = 2000;
constexpr std::uint32_t kReplyFrom = 0x7000, kReplyBytes = 7000;
constexpr std::uint32_t kWriteFrom = 0x1000;
constexpr std::uint32_t kReadFrom = 0x2000;        // the connecting end reads this of the accepting end's
constexpr std::uint32_t kPeerReadFrom = 0x5000;    // and the accepting end this of the connecting end's
constexpr std::uint32_t kWindowFrom = 0x8000;      // written through the window
constexpr std::uint32_t kInvalidateFrom = 0xC000;  // the Send with Invalidate's 64 bytes
constexpr std::uint32_t kProbeFrom = 0xD000;
constexpr std::uint32_t kRefusedFrom = 0xE000;  // the write through the invalidated window
constexpr std::uint32_t kFastFrom = 0x5000;
constexpr std::uint32_t kBatchFrom = 0x6000;
// The batch of sends: which are signalled.
constexpr bool kBatchSignalled[] = {true, false, true, false, false, true};
constexpr std::uint32_t kBatchBytes = 1000;

constexpr auto kWait = std::chrono::seconds(20);

// Control messages (the payload of a small Send on the main queue pair).
enum Control : std::uint32_t {
  kWritten = 1,  // a write is done: A = where in the peer's sink, B = bytes
  kRead,         // the connecting end's read is done: now the accepting end's
  kWindow,       // the window is bound: A = STag, B = bytes, Address
  kProbed,       // the write through the invalidated STag was refused
  kFast,         // the fast registration is done: A = STag, B = bytes, Address
  kChecked,      // the step's bytes were checked
  kBye,
};
struct ControlMessage {
  std::uint32_t Kind;
  std::uint32_t A;
  std::uint32_t B;
  std::uint32_t Reserved;
  std::uint64_t Address;
};

// What each end tells the other over each connection before the hand-over.
struct EndRecord {
  std::uint32_t Magic;
  std::uint32_t Index;  // the connection's number on both ends
  std::uint32_t Stag;
  std::uint32_t Length;
  std::uint64_t Address;
  std::uint32_t Seed;  // the source area's pattern is made from it
  std::uint32_t Reserved;
};
constexpr std::uint32_t kMagic = 0x564F5053;

std::uint8_t pattern_byte(std::uint32_t seed, std::size_t i) {
  return static_cast<std::uint8_t>((i * 31 + seed * 7 + i / 4091) & 0xFF);
}

// Queue pairs: the main one and the probes, whose connections a write
// through an invalidated STag ends: of the window, of the fast registration.
enum Which : std::uint32_t { kMain = 0, kWindowProbe = 1, kFastProbe = 2 };
constexpr std::uint32_t kQps = 3;
constexpr const char* kWhich[kQps] = {"main", "window probe", "fast-registration probe"};
// The first receive slot of each queue pair, and the end of its slots.
constexpr std::uint32_t first_slot(Which q) { return q == kMain ? 0 : kMainSlots + (q - 1) * kProbeSlots; }
constexpr std::uint32_t end_slot(Which q) { return q == kMain ? kMainSlots : first_slot(q) + kProbeSlots; }
// Where a probe's write lands in the accepting end's sink.
constexpr std::uint32_t probe_at(Which q) { return kProbeAt + (q - 1) * 0x800; }

// Completions polled while another side's was waited for.
struct Pending {
  std::vector<ZekWorkCompletion> items;
  void put(const ZekWorkCompletion& c) { items.push_back(c); }
  bool take(ZekWorkCompletion* out) {
    if (items.empty()) return false;
    *out = items.front();
    items.erase(items.begin());
    return true;
  }
};

struct Event {
  std::uint32_t Code;
  std::uint64_t Object;
};

class Session {
 public:
  explicit Session(proxyclient::Ends e) : e_(std::move(e)), seed_(g_sock->inet_addr(e_.local.c_str())) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool accepting() const { return e_.accepting; }

  void run() {
    baseline_ = proxyclient::counts();
    if (!objects()) return;
    const std::vector<std::int64_t> sockets = proxyclient::connections(e_, kQps);
    if (sockets.size() != kQps || g_failures != 0) return;
    for (std::uint32_t i = 0; i < kQps; ++i) socket_[i] = sockets[i];
    if (!exchange() || !hand_over()) return;
    if (accepting() ? accept_side() : connect_side()) {
      for (std::uint32_t i = 0; i < kQps; ++i) flush(static_cast<Which>(i));
    }
  }

  // Every object destroyed, the adapter closed: its numbers in use are back
  // at the baseline.
  void take_down() {
    stop_events();
    for (std::uint32_t i = 0; i < kQps; ++i) {
      if (qp_[i] != 0) check(destroy(IOCTL_ZEK_IWARP_QP_DESTROY, adapter_, qp_[i]) == 0, "QP_DESTROY");
    }
    for (std::uint32_t i = 0; i < kQps; ++i) {
      if (cq_[i] != 0) check(destroy(IOCTL_ZEK_IWARP_CQ_DESTROY, adapter_, cq_[i]) == 0, "CQ_DESTROY");
    }
    for (const std::uint32_t stag : {fast_, window_, stag_}) {
      if (stag == 0) continue;
      ZekVreqMrDealloc d{adapter_, stag, 0, 0, 0, 0xFFFF};
      check(send(IOCTL_ZEK_IWARP_MR_DEALLOC, &d) && d.Status == 0, "MR_DEALLOC of " + std::to_string(stag));
    }
    if (pd_ != 0) check(destroy(IOCTL_ZEK_IWARP_PD_DEALLOCATE, adapter_, pd_) == 0, "PD_DEALLOCATE");
    if (adapter_ != 0) {
      ZekVreqAdapter close{adapter_, 0xFFFF, 0};
      check(send(IOCTL_ZEK_IWARP_CLOSE, &close) && close.Status == 0, "CLOSE");
    }
    for (const std::int64_t s : socket_) {
      if (s >= 0) g_sock->close(s);
    }
    if (buffer_ != nullptr) HeapFree(GetProcessHeap(), 0, buffer_);
    if (!baseline_.empty()) {
      const std::string now = proxyclient::counts();
      check(now == baseline_, "the adapter's numbers in use: " + now + ", before the open " + baseline_);
    }
    for (const Event& ev : events_) {
      std::printf("event %u on QP %" PRIu64 "\n", ev.Code, ev.Object);
    }
    if (waiter_ != INVALID_HANDLE_VALUE) CloseHandle(waiter_);
  }

 private:
  // ---- Set-up ---------------------------------------------------------------------------------------------------
  bool objects() {
    adapter_ = proxyclient::open_adapter(seed_, e_.local, 0x5150);
    if (adapter_ == 0) return false;
    ZekVreqSetAsyncHandler h{adapter_, 0x405000, 7, 0xFFFF, 0};
    check(send(IOCTL_ZEK_IWARP_SET_ASYNC_HANDLER, &h) && h.Status == 0, "SET_ASYNC_HANDLER");
    if (!start_events()) return false;
    ZekVreqPdAllocate pd{adapter_, 0, 0x2222, 0xFFFF, 0};
    check(send(IOCTL_ZEK_IWARP_PD_ALLOCATE, &pd) && pd.Status == 0, "PD_ALLOCATE");
    pd_ = pd.Pd;
    for (std::uint32_t i = 0; i < kQps; ++i) {
      ZekVreqCqCreate cq{};
      cq.Adapter = adapter_;
      cq.Requested = 64;
      cq.Status = 0xFFFF;
      check(send(IOCTL_ZEK_IWARP_CQ_CREATE, &cq) && cq.Status == 0 && cq.Size >= 64, "CQ_CREATE");
      cq_[i] = cq.Cq;
      ZekQpCreateInput create{};
      create.Pd = pd_;
      create.SendCq = create.RecvCq = cq_[i];
      create.SqSize = 32;
      create.RqSize = kMainSlots + 4;
      create.SqSges = create.RqSges = create.RdmaWSges = 2;
      create.Ord = create.Ird = 4;
      ZekQpAttributes attributes{};
      ZekVreqQpCreate qp{adapter_,
                         reinterpret_cast<std::uint64_t>(&create),
                         reinterpret_cast<std::uint64_t>(&attributes),
                         reinterpret_cast<std::uint64_t>(&qp_[i]),
                         0x3300 + i,
                         0xFFFF,
                         0};
      check(send(IOCTL_ZEK_IWARP_QP_CREATE, &qp) && qp.Status == 0 && qp_[i] != 0,
            "QP_CREATE (status " + std::to_string(qp.Status) + ")");
    }
    buffer_ = static_cast<std::uint8_t*>(HeapAlloc(GetProcessHeap(), 0, kBufferBytes));
    check(buffer_ != nullptr, "the heap buffer");
    if (buffer_ == nullptr || g_failures != 0) return false;
    address_ = reinterpret_cast<std::uint64_t>(buffer_);
    std::memset(buffer_, 0, kBufferBytes);
    for (std::uint32_t i = 0; i < kSourceBytes; ++i) buffer_[kSource + i] = pattern_byte(seed_, i);
    ZekVreqMrRegister r{};
    r.Adapter = adapter_;
    r.Pd = pd_;
    r.Region.Address = address_;
    r.Region.Length = kBufferBytes;
    r.Region.Access = ZEK_ACCESS_LOCAL_READ | ZEK_ACCESS_LOCAL_WRITE | ZEK_ACCESS_REMOTE_READ | ZEK_ACCESS_REMOTE_WRITE;
    r.Region.Key = 0x31;
    r.Status = 0xFFFF;
    check(send(IOCTL_ZEK_IWARP_MR_REGISTER_NON_SHARED, &r) && r.Status == 0 && r.Stag != 0, "the region");
    stag_ = r.Status == 0 ? r.Stag : 0;
    if (accepting()) {
      ZekVreqMwAlloc mw{adapter_, pd_, reinterpret_cast<std::uint64_t>(&window_), 0xFFFF, 0};
      check(send(IOCTL_ZEK_IWARP_MW_ALLOC, &mw) && mw.Status == 0 && window_ != 0, "MW_ALLOC");
      std::uint32_t room = 0;
      ZekVreqMrAllocStag alloc{
          adapter_, pd_, kFastPages, 0, reinterpret_cast<std::uint64_t>(&fast_), reinterpret_cast<std::uint64_t>(&room),
          0xFFFF,   0};
      check(send(IOCTL_ZEK_IWARP_MR_ALLOC_NONSHARED_STAG, &alloc) && alloc.Status == 0 && fast_ != 0,
            "MR_ALLOC_NONSHARED_STAG");
    }
    // Every receive slot gets its receive before the hand-over, so nothing
    // the peer sends finds none.
    for (std::uint32_t slot = 0; slot < end_slot(kFastProbe); ++slot) {
      const Which q = slot < kMainSlots ? kMain : slot < end_slot(kWindowProbe) ? kWindowProbe : kFastProbe;
      const ZekSge sge{address_ + kSlots + slot * kSlotBytes, kSlotBytes, stag_};
      const ZekRecvWr wr{slot, &sge, 1, 0};
      std::uint32_t posted = 0;
      ZekVreqPostRq p{
          adapter_, qp_[q], reinterpret_cast<std::uint64_t>(&wr), 0, reinterpret_cast<std::uint64_t>(&posted),
          1,        0xFFFF};
      check(send(IOCTL_ZEK_IWARP_QP_POST_RQ, &p) && p.Status == 0 && posted == 1, "a receive");
    }
    for (std::uint32_t i = 0; i < kQps; ++i) next_slot_[i] = first_slot(static_cast<Which>(i));
    return g_failures == 0;
  }

  // Each connection carries the two ends' records (the connecting end's first).
  bool exchange() {
    for (std::uint32_t i = 0; i < kQps; ++i) {
      const EndRecord mine{kMagic, i, stag_, kBufferBytes, address_, seed_, 0};
      EndRecord theirs{};
      bool ok = true;
      if (accepting()) {
        ok = proxyclient::recv_all(socket_[i], &theirs, sizeof theirs) &&
             proxyclient::send_all(socket_[i], &mine, sizeof mine);
      } else {
        ok = proxyclient::send_all(socket_[i], &mine, sizeof mine) &&
             proxyclient::recv_all(socket_[i], &theirs, sizeof theirs);
      }
      check(ok && theirs.Magic == kMagic && theirs.Index == i && theirs.Length == kBufferBytes && theirs.Stag != 0,
            "the peer's record on connection " + std::to_string(i));
      if (i == 0) peer_ = theirs;
      check(theirs.Stag == peer_.Stag && theirs.Address == peer_.Address && theirs.Seed == peer_.Seed,
            "the peer's records agree");
    }
    check(accepting() || peer_.Seed == g_sock->inet_addr(e_.peer.c_str()), "the peer's seed is its address");
    return g_failures == 0;
  }

  bool hand_over() {
    for (std::uint32_t i = 0; i < kQps; ++i) {
      ZekVreqQpModify m{};
      m.Adapter = adapter_;
      m.Qp = qp_[i];
      m.Input.Mask = ZEK_QP_MODIFY_STATE;
      m.Input.State = ZEK_QP_STATE_RTS;
      m.Input.Socket = static_cast<std::uint64_t>(socket_[i]);
      m.Status = 0xFFFF;
      check(send(IOCTL_ZEK_IWARP_QP_MODIFY, &m) && m.Status == 0,
            std::string("the hand-over of the ") + kWhich[i] + " connection (status " + std::to_string(m.Status) + ")");
      check(state(static_cast<Which>(i)) == ZEK_QP_STATE_RTS, "RTS after the hand-over");
    }
    return g_failures == 0 && proxyclient::barrier(e_, "handed");
  }

  // ---- The connecting end -----------------------------------------------------------------------------------------
  bool connect_side() {
    // Send/Receive: a send gathered from two entries, and the peer's answer.
    const ZekSge gather[2] = {{address_ + kSource + kGatherFirst, kGatherFirstBytes, stag_},
                              {address_ + kSource + kGatherSecond, kGatherSecondBytes, stag_}};
    if (!post_send(kMain, ZEK_WR_SEND, gather, 2, true, "a send of two entries")) return false;
    if (!receive_data("the peer's send", kReplyFrom, kReplyBytes)) return false;
    // RDMA Write into the peer's sink, then a Send saying so.
    if (!write_remote(kMain, "RDMA write", kWriteFrom, kWriteBytes, peer_.Address + kWriteAt, peer_.Stag)) return false;
    if (!send_control({kWritten, kWriteAt, kWriteBytes, 0, 0}) ||
        !expect_control("the peer checked the write", kChecked))
      return false;
    // RDMA Read of the peer's source area; then the peer reads this end's.
    if (!read_remote(kPeerReadAt, kPeerReadBytes, peer_.Address + kSource + kReadFrom, peer_.Stag)) return false;
    check(matches(kPeerReadAt, kPeerReadBytes, peer_.Seed, kReadFrom), "RDMA read: the peer's bytes, every one");
    if (!send_control({kRead, 0, 0, 0, 0}) || !expect_control("the peer read this end's bytes", kChecked)) return false;

    // Through the peer's window: written, read back, then invalidated by a
    // Send with Invalidate.
    ControlMessage window{};
    if (!expect_control("the peer's window", kWindow, &window)) return false;
    if (!write_remote(kMain, "RDMA write through the peer's window", kWindowFrom, window.B, window.Address, window.A))
      return false;
    if (!read_remote(kWindowReadAt, window.B, window.Address, window.A)) return false;
    check(matches(kWindowReadAt, window.B, seed_, kWindowFrom), "RDMA read through the window: what was written");
    const ZekSge invalidating{address_ + kSource + kInvalidateFrom, 64, stag_};
    if (!post_send(kMain, ZEK_WR_SEND_INVALIDATE, &invalidating, 1, true, "send with invalidate", window.A))
      return false;
    if (!expect_control("the peer checked the window", kChecked)) return false;

    // On the window's probe a write into the peer's region lands; one
    // through the invalidated window is refused by the peer's adapter.
    if (!probe_lands(kWindowProbe) || !refused_write(kWindowProbe, window.Address, window.A) ||
        !expect_control("the peer checked its window's bytes", kChecked))
      return false;

    // Into the peer's fast registration.
    ControlMessage fast{};
    if (!expect_control("the peer's fast registration", kFast, &fast)) return false;
    if (!write_remote(kMain, "RDMA write into the fast registration", kFastFrom, fast.B, fast.Address, fast.A))
      return false;
    if (!send_control({kWritten, 0, fast.B, 0, 0}) ||
        !expect_control("the peer checked the fast registration", kChecked))
      return false;
    // The peer has invalidated it: on the fast registration's probe a write
    // into the region lands, one through the invalidated STag is refused.
    if (!probe_lands(kFastProbe) || !refused_write(kFastProbe, fast.Address, fast.A) ||
        !expect_control("the peer checked its fast registration's bytes", kChecked))
      return false;

    // Sends in one post, some unsignalled: only the signalled complete.
    if (!batch()) return false;

    // The goodbye is answered, and the answer's completion waited for,
    // before the close: the peer has then acknowledged everything.
    if (!expect_control("the peer's goodbye", kBye)) return false;
    if (!send_control({kChecked, 0, 0, 0, 0})) return false;
    ZekVreqQpModify m{};
    m.Adapter = adapter_;
    m.Qp = qp_[kMain];
    m.Input.Mask = ZEK_QP_MODIFY_STATE;
    m.Input.State = ZEK_QP_STATE_CLOSING;
    m.Status = 0xFFFF;
    check(send(IOCTL_ZEK_IWARP_QP_MODIFY, &m) && m.Status == 0,
          "the modify to CLOSING (status " + std::to_string(m.Status) + ")");
    // The peer hears the FIN and resets the connection.
    check(wait_event(kMain, kFaultOrReset), "the peer's reset reported on the main queue pair");
    check(wait_state(kMain, ZEK_QP_STATE_ERROR), "the main queue pair in ERROR after the peer's reset");
    return true;
  }

  // A write on probe `q` into the peer's region (its own part of the
  // sink): the probe's connection carries writes on the region's PD.
  bool probe_lands(Which q) {
    const std::uint32_t at = probe_at(q);
    return write_remote(q, std::string("RDMA write on the ") + kWhich[q], kProbeFrom, kProbeBytes, peer_.Address + at,
                        peer_.Stag) &&
           send_control({kWritten, at, kProbeBytes, 0, 0}) &&
           expect_control(std::string("the peer checked the write on the ") + kWhich[q], kChecked);
  }

  // A write on probe `q` through the peer's invalidated STag: the peer's
  // Terminate is reported on this end's queue pair and ends it (to ERROR),
  // the write comes back flushed, never as done; then the peer is told.
  bool refused_write(Which q, std::uint64_t remote, std::uint32_t stag) {
    const std::string which = kWhich[q];
    const std::uint64_t refused = ++send_id_;
    const ZekSge sge{address_ + kSource + kRefusedFrom, 0x1000, stag_};
    if (!post(q, write_request(refused, &sge, remote, stag), "the write through an invalidated STag on the " + which))
      return false;
    check(wait_event(q, kPeerTerminated), "the peer's Terminate reported on the " + which);
    check(wait_state(q, ZEK_QP_STATE_ERROR), "the " + which + " in ERROR");
    ZekWorkCompletion c{};
    if (wait_completion(q, false, &c)) {
      check(c.WrId == refused && c.Status != 0, "the refused write's completion on the " + which + ": " +
                                                    std::to_string(c.WrId) + " with status " +
                                                    std::to_string(c.Status));
    } else {
      check(false, "the refused write on the " + which + " comes back");
    }
    return send_control({kProbed, 0, 0, 0, 0});
  }

  bool batch() {
    constexpr std::uint32_t n = sizeof kBatchSignalled / sizeof kBatchSignalled[0];
    ZekSge sge[n];
    ZekSendWr wr[n];
    for (std::uint32_t i = 0; i < n; ++i) {
      sge[i] = {address_ + kSource + kBatchFrom + i * kBatchBytes, kBatchBytes, stag_};
      wr[i] = {};
      wr[i].WrId = 0x500 + i;
      wr[i].Op = ZEK_WR_SEND;
      wr[i].Signalled = kBatchSignalled[i] ? 1 : 0;
      wr[i].Sgl = &sge[i];
      wr[i].SgeCount = 1;
    }
    std::uint32_t posted = 0;
    ZekVreqPostSq p{adapter_, qp_[kMain], reinterpret_cast<std::uint64_t>(wr), reinterpret_cast<std::uint64_t>(&posted),
                    n,        0xFFFF};
    check(send(IOCTL_ZEK_IWARP_QP_POST_SQ, &p) && p.Status == 0 && posted == n, "the batch of sends posted");
    if (posted != n) return false;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!kBatchSignalled[i]) continue;
      ZekWorkCompletion c{};
      if (!wait_completion(kMain, false, &c)) {
        check(false, "the completion of send " + std::to_string(i) + " of the batch");
        return false;
      }
      check(c.WrId == 0x500 + i && c.Status == 0, "the batch's completions are the signalled sends', in order: " +
                                                      std::to_string(c.WrId - 0x500) + " for " + std::to_string(i));
    }
    // The unsignalled ones would have come before the last: whatever the
    // CQ holds now has no send completion.
    poll_all(kMain);
    check(sends_[kMain].items.empty(), "no completion of an unsignalled send");
    return true;
  }

  // ---- The accepting end ------------------------------------------------------------------------------------------
  bool accept_side() {
    ZekWorkCompletion c{};
    if (!receive_completion(kMain, "the peer's send of two entries", &c)) return false;
    const std::uint32_t slot = slot_at(c);
    check(c.Length == kGatherFirstBytes + kGatherSecondBytes &&
              matches(slot, kGatherFirstBytes, peer_.Seed, kGatherFirst) &&
              matches(slot + kGatherFirstBytes, kGatherSecondBytes, peer_.Seed, kGatherSecond),
          "the gathered send, every byte");
    const ZekSge reply{address_ + kSource + kReplyFrom, kReplyBytes, stag_};
    if (!post_send(kMain, ZEK_WR_SEND, &reply, 1, true, "the answering send")) return false;

    ControlMessage written{};
    if (!expect_control("the peer's write is done", kWritten, &written)) return false;
    check(written.A == kWriteAt && written.B == kWriteBytes && matches(kWriteAt, kWriteBytes, peer_.Seed, kWriteFrom) &&
              untouched(kSink, kWriteAt - kSink) && untouched(kWriteAt + kWriteBytes, 0x800),
          "RDMA write: the peer's bytes in the sink, every one, and nothing beside");
    if (!send_control({kChecked, 0, 0, 0, 0})) return false;
    if (!expect_control("the peer's read is done", kRead)) return false;
    if (!read_remote(kReadAt, kReadBytes, peer_.Address + kSource + kPeerReadFrom, peer_.Stag)) return false;
    check(matches(kReadAt, kReadBytes, peer_.Seed, kPeerReadFrom), "RDMA read: the peer's bytes, every one");
    if (!send_control({kChecked, 0, 0, 0, 0})) return false;

    // A window over a page boundary of the sink, remote read and write.
    const std::uint32_t window = zekhw::make_stag(zekhw::stag_index(window_), kWindowKey);
    if (!bind_window()) return false;
    check(window_valid(window) == 1, "the bound window is valid");
    if (!send_control({kWindow, window, kWindowBytes, 0, address_ + kWindowAt})) return false;
    if (!receive_completion(kMain, "the send with invalidate", &c)) return false;
    check(c.ImmediateFlag != 0 && c.Immediate == window, "the invalidated STag reported with the receive");
    check(c.Length == 64 && matches(slot_at(c), 64, peer_.Seed, kInvalidateFrom), "the send with invalidate's bytes");
    const auto window_intact = [&] {
      return matches(kWindowAt, kWindowBytes, peer_.Seed, kWindowFrom) && untouched(kWindowAt - 0x100, 0x100) &&
             untouched(kWindowAt + kWindowBytes, 0x100);
    };
    check(window_intact(), "RDMA write through the window: the peer's bytes, every one, and nothing beside");
    check(window_valid(window) == 0, "the window invalidated by the peer's send");
    if (!send_control({kChecked, 0, 0, 0, 0})) return false;

    // The window's probe: the peer's write into the region lands, its write
    // through the invalidated window is refused and never reaches memory.
    if (!probe_landed(kWindowProbe) || !write_refused(kWindowProbe, window_intact, "the window's")) return false;

    // A fast registration of part of the sink, every right.
    const std::uint32_t fast = zekhw::make_stag(zekhw::stag_index(fast_), kFastKey);
    ZekFastRegisterWr fr{};
    fr.WrId = 0xF1;
    fr.Op = ZEK_WR_FAST_REGISTER;
    fr.Signalled = 1;
    fr.Length = kFastBytes;
    fr.Buffer = address_ + kFastAt;
    fr.Access = ZEK_ACCESS_LOCAL_READ | ZEK_ACCESS_LOCAL_WRITE | ZEK_ACCESS_REMOTE_READ | ZEK_ACCESS_REMOTE_WRITE;
    fr.Stag = fast & ~0xFFu;
    fr.Key = kFastKey;
    if (!post_local(reinterpret_cast<const ZekSendWr&>(fr), "fast register")) return false;
    check(region_valid(fast) == 1, "the fast registration is valid");
    if (!send_control({kFast, fast, kFastBytes, 0, address_ + kFastAt})) return false;
    if (!expect_control("the peer's write into the fast registration is done", kWritten)) return false;
    const auto fast_intact = [&] {
      return matches(kFastAt, kFastBytes, peer_.Seed, kFastFrom) && untouched(kFastAt - 0x100, 0x100) &&
             untouched(kFastAt + kFastBytes, 0x100);
    };
    check(fast_intact(), "RDMA write into the fast registration: the peer's bytes, every one, and nothing beside");
    ZekLocalInvalidateWr inv{};
    inv.WrId = 0x11;
    inv.Op = ZEK_WR_LOCAL_INVALIDATE;
    inv.Signalled = 1;
    inv.Stag = fast;
    if (!post_local(reinterpret_cast<const ZekSendWr&>(inv), "local invalidate")) return false;
    check(region_valid(fast) == 0, "the fast registration invalidated");
    if (!send_control({kChecked, 0, 0, 0, 0})) return false;
    if (!probe_landed(kFastProbe) || !write_refused(kFastProbe, fast_intact, "the fast registration's")) return false;

    // The peer's batch: every send arrives, the unsignalled ones too.
    for (std::uint32_t i = 0; i < sizeof kBatchSignalled / sizeof kBatchSignalled[0]; ++i) {
      if (!receive_data("a send of the batch", kBatchFrom + i * kBatchBytes, kBatchBytes)) return false;
    }
    if (!send_control({kBye, 0, 0, 0, 0}) || !expect_control("the peer's answer to the goodbye", kChecked))
      return false;
    // The peer moves to CLOSING: its FIN ends the connection here (the
    // queue pair to ERROR, the connection reset).
    check(wait_event(kMain, kPeerClosed), "the peer's FIN reported on the main queue pair");
    check(wait_state(kMain, ZEK_QP_STATE_ERROR), "the main queue pair in ERROR after the peer's FIN");
    return true;
  }

  // The peer's write on probe `q` into the region: every byte in the probe's
  // part of the sink.
  bool probe_landed(Which q) {
    ControlMessage written{};
    if (!expect_control(std::string("the peer's write on the ") + kWhich[q], kWritten, &written)) return false;
    check(written.A == probe_at(q) && matches(probe_at(q), kProbeBytes, peer_.Seed, kProbeFrom),
          std::string("RDMA write on the ") + kWhich[q] + ": the peer's bytes, every one");
    return send_control({kChecked, 0, 0, 0, 0});
  }

  // The peer's write on probe `q` through an STag this end invalidated: the
  // adapter refuses it (the event on the queue pair, which goes to ERROR)
  // and what the STag covered stays as it was.
  template <typename Intact>
  bool write_refused(Which q, Intact intact, const std::string& what) {
    const std::string which = kWhich[q];
    check(wait_event(q, kFaultOrReset), "the write through the invalidated STag reported on the " + which);
    check(wait_state(q, ZEK_QP_STATE_ERROR), "the " + which + " in ERROR");
    if (!expect_control("the peer saw its write refused", kProbed)) return false;
    check(intact(), "the refused write left " + what + " bytes as they were");
    return send_control({kChecked, 0, 0, 0, 0});
  }

  bool bind_window() {
    ZekBindWr bind{};
    bind.WrId = 0xB1;
    bind.Op = ZEK_WR_BIND;
    bind.Signalled = 1;
    bind.RegionStag = stag_;
    bind.Length = kWindowBytes;
    bind.Va = address_ + kWindowAt;
    bind.RemoteRead = 1;
    bind.RemoteWrite = 1;
    bind.WindowStag = window_ & ~0xFFu;
    bind.Key = kWindowKey;
    return post_local(reinterpret_cast<const ZekSendWr&>(bind), "bind the window");
  }

  // ---- The close ---------------------------------------------------------------------------------------------
  // Every receive still posted on the queue pair comes back flushed, in
  // order, and then the CQ is empty.
  void flush(Which q) {
    const std::uint32_t end = end_slot(q);
    std::uint32_t flushed = 0;
    bool in_order = true;
    ZekWorkCompletion c{};
    const std::uint32_t outstanding = end - next_slot_[q];
    while (flushed < outstanding && wait_completion(q, true, &c)) {
      in_order = in_order && c.Status == 1 && c.WrId == next_slot_[q] + flushed;
      ++flushed;
    }
    const std::string which = kWhich[q];
    check(flushed == outstanding,
          which + ": " + std::to_string(flushed) + " receives flushed of " + std::to_string(outstanding));
    check(in_order, which + ": each receive flushed with the flush status, in order");
    poll_all(q);
    check(sends_[q].items.empty() && receives_[q].items.empty(), which + ": then the CQ is empty");
  }

  // ---- Requests ----------------------------------------------------------------------------------------------
  static ZekSendWr write_request(std::uint64_t id, const ZekSge* sge, std::uint64_t remote, std::uint32_t stag) {
    ZekSendWr wr{};
    wr.WrId = id;
    wr.Op = ZEK_WR_RDMA_WRITE;
    wr.Signalled = 1;
    wr.Sgl = sge;
    wr.SgeCount = 1;
    wr.Remote = remote;
    wr.RemoteStag = stag;
    return wr;
  }

  bool post(Which q, const ZekSendWr& wr, const std::string& name) {
    std::uint32_t posted = 0;
    ZekVreqPostSq p{adapter_, qp_[q], reinterpret_cast<std::uint64_t>(&wr), reinterpret_cast<std::uint64_t>(&posted),
                    1,        0xFFFF};
    const bool ok = send(IOCTL_ZEK_IWARP_QP_POST_SQ, &p) && p.Status == 0 && posted == 1;
    check(ok, "posting " + name + " (status " + std::to_string(p.Status) + ")");
    return ok;
  }

  // A request of the send queue and, when signalled, its completion.
  bool post_send(Which q, std::int32_t op, const ZekSge* sgl, std::uint32_t entries, bool signalled,
                 const std::string& name, std::uint32_t invalidate = 0) {
    ZekSendWr wr{};
    wr.WrId = ++send_id_;
    wr.Op = op;
    wr.Signalled = signalled ? 1 : 0;
    wr.Sgl = sgl;
    wr.SgeCount = entries;
    wr.Remote = invalidate;
    return post(q, wr, name) && (!signalled || send_completion(q, name, wr.WrId));
  }

  // A bind, fast registration or local invalidation on the main queue pair,
  // and its completion.
  bool post_local(const ZekSendWr& wr, const std::string& name) {
    return post(kMain, wr, name) && send_completion(kMain, name, wr.WrId);
  }

  bool send_control(const ControlMessage& m) {
    std::memcpy(buffer_ + kControl, &m, sizeof m);
    const ZekSge sge{address_ + kControl, sizeof m, stag_};
    return post_send(kMain, ZEK_WR_SEND, &sge, 1, true, "control message " + std::to_string(m.Kind));
  }

  bool write_remote(Which q, const std::string& name, std::uint32_t from, std::uint32_t bytes, std::uint64_t remote,
                    std::uint32_t remote_stag) {
    const ZekSge sge{address_ + kSource + from, bytes, stag_};
    const ZekSendWr wr = write_request(++send_id_, &sge, remote, remote_stag);
    return post(q, wr, name) && send_completion(q, name, wr.WrId);
  }

  bool read_remote(std::uint32_t at, std::uint32_t bytes, std::uint64_t remote, std::uint32_t remote_stag) {
    const ZekSge sge{address_ + at, bytes, stag_};
    ZekSendWr wr = write_request(++send_id_, &sge, remote, remote_stag);
    wr.Op = ZEK_WR_RDMA_READ;
    return post(kMain, wr, "RDMA read") && send_completion(kMain, "RDMA read", wr.WrId, bytes);
  }

  // ---- Completions ------------------------------------------------------------------------------------------
  // Takes everything the queue pair's CQ holds now into the pending lists.
  void poll_all(Which q) {
    for (;;) {
      ZekWorkCompletion c{};
      ZekVreqCqPoll poll{adapter_, cq_[q], reinterpret_cast<std::uint64_t>(&c), 0xFFFF, 0};
      if (!send(IOCTL_ZEK_IWARP_CQ_POLL_COMPLETION, &poll)) {
        check(false, "the poll is answered");
        return;
      }
      if (poll.Status == IWARP_STATUS_CQ_EMPTY) return;
      check(poll.Status == 0, "the poll's status " + std::to_string(poll.Status));
      if (poll.Status != 0) return;
      check(c.Qp == qp_[q], "a completion names its queue pair");
      (c.OpCode == ZEK_WC_RECEIVE ? receives_ : sends_)[q].put(c);
    }
  }

  // The next completion of the send (false) or receive (true) side of a
  // queue pair, waited for at most kWait.
  bool wait_completion(Which q, bool receive, ZekWorkCompletion* out) {
    Pending& mine = (receive ? receives_ : sends_)[q];
    const auto end = Clock::now() + kWait;
    for (;;) {
      if (mine.take(out)) return true;
      poll_all(q);
      if (!mine.items.empty()) continue;
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  // The next completion of the send side: request `id`'s, with success (and,
  // for a read, the bytes it placed).
  bool send_completion(Which q, const std::string& name, std::uint64_t id, std::uint32_t length = ~0u) {
    ZekWorkCompletion c{};
    if (!wait_completion(q, false, &c)) {
      check(false, name + ": no completion within the wait");
      return false;
    }
    const bool ok = c.WrId == id && c.Status == 0 && (length == ~0u || c.Length == length);
    check(ok, name + ": completion of " + std::to_string(c.WrId) + " with status " + std::to_string(c.Status) + ", " +
                  std::to_string(c.Length) + " bytes");
    return ok;
  }

  // The next receive of the queue pair: its slot's, with success.
  bool receive_completion(Which q, const std::string& name, ZekWorkCompletion* c) {
    if (!wait_completion(q, true, c)) {
      check(false, name + ": no receive within the wait");
      return false;
    }
    const bool ok = c->WrId == next_slot_[q] && c->Status == 0;
    check(ok, name + ": receive of slot " + std::to_string(c->WrId) + " with status " + std::to_string(c->Status) +
                  " (slot " + std::to_string(next_slot_[q]) + " expected)");
    ++next_slot_[q];
    return ok;
  }

  std::uint32_t slot_at(const ZekWorkCompletion& c) const {
    return kSlots + static_cast<std::uint32_t>(c.WrId) * kSlotBytes;
  }

  // A receive of `bytes` that must equal the peer's source area from `from`.
  bool receive_data(const std::string& name, std::uint32_t from, std::uint32_t bytes) {
    ZekWorkCompletion c{};
    if (!receive_completion(kMain, name, &c)) return false;
    const bool intact = c.Length == bytes && matches(slot_at(c), bytes, peer_.Seed, from);
    check(intact, name + ": " + std::to_string(c.Length) + " bytes, every byte as sent");
    return intact;
  }

  bool expect_control(const std::string& name, std::uint32_t kind, ControlMessage* out = nullptr) {
    ZekWorkCompletion c{};
    if (!receive_completion(kMain, name, &c)) return false;
    ControlMessage m{};
    std::memcpy(&m, buffer_ + slot_at(c), sizeof m);
    const bool ok = c.Length == sizeof m && m.Kind == kind;
    check(ok, name + ": a message of " + std::to_string(c.Length) + " bytes, kind " + std::to_string(m.Kind));
    if (ok && out != nullptr) *out = m;
    return ok;
  }

  // ---- State, events and queries -------------------------------------------------------------------------------
  std::uint32_t state(Which q) {
    ZekQpAttributes attributes{};
    ZekVreqQpQuery r{adapter_, qp_[q], reinterpret_cast<std::uint64_t>(&attributes), 0xFFFF, 0};
    return send(IOCTL_ZEK_IWARP_QP_QUERY, &r) && r.Status == 0 ? attributes.State : 0;
  }

  bool wait_state(Which q, std::uint32_t wanted) {
    const auto end = Clock::now() + kWait;
    while (state(q) != wanted) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // The event thread: the adapter's event wait on a handle of its own (a
  // synchronous request holds up the later ones of its handle), each event
  // it returns recorded, until the terminate request or the close releases
  // it. The adapter queues events only once a wait has been made, so the
  // first wait is made to return at once (the terminate request is kept
  // for it) before the connections start.
  bool start_events() {
    waiter_ = CreateFileA("\\\\.\\zekproxy", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    check(waiter_ != INVALID_HANDLE_VALUE, "the event thread's handle");
    if (waiter_ == INVALID_HANDLE_VALUE) return false;
    release_wait();
    events_thread_ = std::thread([this] {
      while (!stop_events_.load()) {
        ZekAsyncEventRecord r{};
        r.Adapter = adapter_;
        r.Status = 0xFFFF;
        DWORD bytes = 0;
        const bool ok = DeviceIoControl(waiter_, IOCTL_ZEK_IWARP_WAIT_ON_ASYNC_FUNCTION_CALL, &r, sizeof r, &r,
                                        sizeof r, &bytes, nullptr) != FALSE;
        waiting_.store(true);
        if (!ok || r.Status != 0) break;
        MifhAsyncEventRecord ev{};
        std::memcpy(&ev, r.Event, sizeof ev);
        if (ev.EventCode == ZEK_NOTIFY_NO_EVENT) continue;
        std::lock_guard lock(events_mu_);
        events_.push_back({ev.EventCode, ev.ObjectId});
      }
    });
    const auto end = Clock::now() + kWait;
    while (!waiting_.load() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    check(waiting_.load(), "the first event wait returns");
    return waiting_.load();
  }
  void release_wait() {
    ZekTerminateWaitRecord t{adapter_, 0xFFFF, 0};
    check(send(IOCTL_IWARP_TERMINATE_CQ_POLL_THREAD, &t) && t.Status == 0, "the terminate request");
  }
  void stop_events() {
    if (!events_thread_.joinable()) return;
    stop_events_.store(true);
    release_wait();
    events_thread_.join();
  }

  // Whether the event `code` naming the queue pair came within kWait.
  bool wait_event(Which q, std::uint32_t code) {
    const auto end = Clock::now() + kWait;
    for (;;) {
      {
        std::lock_guard lock(events_mu_);
        for (const Event& ev : events_) {
          if (ev.Code == code && ev.Object == qp_[q]) return true;
        }
      }
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::uint32_t window_valid(std::uint32_t window) {
    ZekMwQueryInfo info{};
    ZekVreqStagQuery r{adapter_, reinterpret_cast<std::uint64_t>(&info), window, 0xFFFF};
    check(send(IOCTL_ZEK_IWARP_MW_QUERY, &r) && r.Status == 0, "MW_QUERY");
    return info.Valid;
  }
  std::uint32_t region_valid(std::uint32_t stag) {
    ZekMrQueryInfo info{};
    ZekVreqStagQuery r{adapter_, reinterpret_cast<std::uint64_t>(&info), stag, 0xFFFF};
    check(send(IOCTL_ZEK_IWARP_MR_QUERY, &r) && r.Status == 0, "MR_QUERY");
    return info.Valid;
  }

  // `bytes` of this end's buffer at `at` equal the pattern of `seed` from
  // `from` (nothing of it outside the buffer).
  bool matches(std::uint32_t at, std::uint32_t bytes, std::uint32_t seed, std::uint32_t from) const {
    if (at + std::uint64_t{bytes} > kBufferBytes) return false;
    std::uint32_t i = from;
    return std::all_of(buffer_ + at, buffer_ + at + bytes,
                       [&](std::uint8_t b) { return b == pattern_byte(seed, i++); });
  }
  // Nothing landed there (the sink starts zeroed).
  bool untouched(std::uint32_t at, std::uint32_t bytes) const {
    return std::all_of(buffer_ + at, buffer_ + at + bytes, [](std::uint8_t b) { return b == 0; });
  }

  // The codes the event wait reports (the driver's codes for the adapter's
  // events): a fault found in the peer's traffic, such as a tagged buffer
  // whose STag is not valid (the adapter's 260), and the peer's reset
  // (1288); the peer's FIN while in RTS (1025).
  static constexpr std::uint32_t kFaultOrReset = 40;
  static constexpr std::uint32_t kPeerTerminated = 27;  // the peer sent a Terminate (258)
  static constexpr std::uint32_t kPeerClosed = 35;

  proxyclient::Ends e_;
  std::uint32_t seed_;
  std::string baseline_;
  std::uint64_t adapter_ = 0, pd_ = 0;
  std::uint64_t cq_[kQps] = {}, qp_[kQps] = {};
  std::int64_t socket_[kQps] = {-1, -1, -1};
  std::uint8_t* buffer_ = nullptr;
  std::uint64_t address_ = 0;
  std::uint32_t stag_ = 0, window_ = 0, fast_ = 0;
  EndRecord peer_{};
  std::uint64_t send_id_ = 0x100;
  std::uint32_t next_slot_[kQps] = {};  // the next receive slot to complete
  Pending sends_[kQps], receives_[kQps];
  HANDLE waiter_ = INVALID_HANDLE_VALUE;
  std::thread events_thread_;
  std::atomic<bool> stop_events_{false}, waiting_{false};
  std::mutex events_mu_;
  std::vector<Event> events_;  // under events_mu_
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  proxyclient::Ends e;
  e.accepting = std::string(argv[1]) == "accept";
  e.local = argv[2];
  e.peer = argv[3];
  e.port = static_cast<std::uint16_t>(std::strtoul(argv[4], nullptr, 10));
  e.sync = argv[5];
  e.name = "vops";
  if (!proxyclient::start_sockets()) {
    std::printf("FAILED: zeksock does not start\n");
    return 3;
  }
  proxyclient::g_proxy =
      CreateFileA("\\\\.\\zekproxy", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (proxyclient::g_proxy == INVALID_HANDLE_VALUE) {
    std::printf("FAILED: opening zekproxy (%lu)\n", static_cast<unsigned long>(GetLastError()));
    return 2;
  }
  {
    Session session(e);
    session.run();
    session.take_down();
  }
  CloseHandle(proxyclient::g_proxy);
  ZEK_CleanupLib_Sockets();
  std::printf("%d failures\n", g_failures);
  std::fflush(stdout);
  return g_failures == 0 ? 0 : 1;
}
