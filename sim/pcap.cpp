#include "sim/pcap.h"

#include <sys/time.h>

#include <cstdint>

namespace zeksim {

namespace {

struct GlobalHeader {
  std::uint32_t magic = 0xA1B2C3D4;
  std::uint16_t version_major = 2;
  std::uint16_t version_minor = 4;
  std::int32_t thiszone = 0;
  std::uint32_t sigfigs = 0;
  std::uint32_t snaplen = 65535;
  std::uint32_t network = 1;  // Ethernet
};
static_assert(sizeof(GlobalHeader) == 24);

struct RecordHeader {
  std::uint32_t seconds;
  std::uint32_t microseconds;
  std::uint32_t captured;
  std::uint32_t length;
};
static_assert(sizeof(RecordHeader) == 16);

// Records held back by write_later() go to the file at least this often.
constexpr std::size_t kFlushBytes = 256 * 1024;

}  // namespace

PcapWriter::~PcapWriter() {
  flush_locked();
  if (file_ != nullptr) std::fclose(file_);
}

bool PcapWriter::open(const std::string& path) {
  std::lock_guard lock(mu_);
  flush_locked();
  if (file_ != nullptr) std::fclose(file_);
  file_ = std::fopen(path.c_str(), "wb");
  open_.store(file_ != nullptr, std::memory_order_relaxed);
  if (file_ == nullptr) return false;
  const GlobalHeader header;
  std::fwrite(&header, sizeof header, 1, file_);
  std::fflush(file_);
  return true;
}

void PcapWriter::write(std::span<const std::byte> frame) {
  if (!open_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu_);
  record_locked(frame);
  flush_locked();
}

void PcapWriter::write_later(std::span<const std::byte> head, std::span<const std::byte> rest) {
  if (!open_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu_);
  record_locked(head, rest);
  if (pending_.size() >= kFlushBytes) flush_locked();
}

void PcapWriter::flush() {
  if (!open_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu_);
  flush_locked();
}

void PcapWriter::record_locked(std::span<const std::byte> head, std::span<const std::byte> rest) {
  if (file_ == nullptr) return;
  timeval now{};
  gettimeofday(&now, nullptr);
  const auto length = static_cast<std::uint32_t>(head.size() + rest.size());
  const RecordHeader record{static_cast<std::uint32_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_usec),
                            length < 65535 ? length : 65535, length};
  const auto* header = reinterpret_cast<const std::byte*>(&record);
  pending_.insert(pending_.end(), header, header + sizeof record);
  const std::size_t from_head = std::min<std::size_t>(head.size(), record.captured);
  pending_.insert(pending_.end(), head.begin(), head.begin() + static_cast<std::ptrdiff_t>(from_head));
  pending_.insert(pending_.end(), rest.begin(),
                  rest.begin() + static_cast<std::ptrdiff_t>(record.captured - from_head));
  ++records_;
}

void PcapWriter::flush_locked() {
  if (file_ == nullptr || pending_.empty()) return;
  std::fwrite(pending_.data(), 1, pending_.size(), file_);
  std::fflush(file_);
  pending_.clear();
}

}  // namespace zeksim
