// A capture file in the classic pcap format (link type Ethernet), one record
// per frame, flushed as it is written (write) or at the end of a batch of
// frames (write_later, then flush) so that an analyser can read the file
// while the host runs and after it is killed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace zeksim {

class PcapWriter {
 public:
  PcapWriter() = default;
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  // Creates (truncates) the file and writes the header; false with errno set.
  bool open(const std::string& path);
  bool is_open() const { return open_.load(std::memory_order_relaxed); }
  // Records one frame and flushes; costs nothing (no clock, no lock) while
  // no file is open.
  void write(std::span<const std::byte> frame);
  // Records one frame; it reaches the file at the next flush() (or write()).
  void write_later(std::span<const std::byte> frame) { write_later(frame, {}); }
  // A frame in two pieces.
  void write_later(std::span<const std::byte> head, std::span<const std::byte> rest);
  void flush();
  std::uint64_t records() const { return records_; }

 private:
  std::mutex mu_;
  std::FILE* file_ = nullptr;
  std::atomic<bool> open_{false};   // file_ is set: looked at without the lock on every frame
  std::vector<std::byte> pending_;  // records not written yet
  void record_locked(std::span<const std::byte> head, std::span<const std::byte> rest = {});
  void flush_locked();
  std::uint64_t records_ = 0;
};

}  // namespace zeksim
