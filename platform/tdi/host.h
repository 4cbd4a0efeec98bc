// The host side of the TDI stand-in: one Tdi per host. The host announces
// the IPv4 address of an adapter's interface once the adapter's miniport
// runs (the address keywords of the adapter, or a later change of the host
// stack's addresses) and withdraws it before the miniport halts; every
// registered client hears each change, and a new client hears the addresses
// present when it registers.
//
// The library exports C names only: the host's Tdi is a handle behind the
// zek_tdi_* routines, and the class below is their inline face.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "include/zek/export.h"
#include "platform/tdi/tdi.h"

// The host's TDI (the clients' routines reach the one made first while it
// lives); adapter names are UTF-16, `chars` long. Call at PASSIVE_LEVEL.
ZEK_EXPORT void* zek_tdi_create();
ZEK_EXPORT void zek_tdi_destroy(void* tdi);
// An address arrives on an adapter's interface (again: nothing happens), or
// goes (unknown: nothing happens); every address of an adapter goes.
ZEK_EXPORT void zek_tdi_add_address(void* tdi, const char16_t* adapter, std::size_t chars, std::uint32_t ipv4);
ZEK_EXPORT void zek_tdi_delete_address(void* tdi, const char16_t* adapter, std::size_t chars, std::uint32_t ipv4);
ZEK_EXPORT void zek_tdi_delete_adapter(void* tdi, const char16_t* adapter, std::size_t chars);
// The clients registered.
ZEK_EXPORT std::size_t zek_tdi_clients(const void* tdi);

namespace plat::tdi {

class Tdi {
 public:
  Tdi() : tdi_(zek_tdi_create()) {}
  ~Tdi() { zek_tdi_destroy(tdi_); }
  Tdi(const Tdi&) = delete;
  Tdi& operator=(const Tdi&) = delete;

  // ipv4 in network byte order; the interface is "\Device\Tcpip_" + adapter.
  void add_address(std::u16string_view adapter, std::uint32_t ipv4) {
    zek_tdi_add_address(tdi_, adapter.data(), adapter.size(), ipv4);
  }
  void delete_address(std::u16string_view adapter, std::uint32_t ipv4) {
    zek_tdi_delete_address(tdi_, adapter.data(), adapter.size(), ipv4);
  }
  void delete_adapter(std::u16string_view adapter) { zek_tdi_delete_adapter(tdi_, adapter.data(), adapter.size()); }
  std::size_t clients() const { return zek_tdi_clients(tdi_); }

 private:
  void* tdi_;
};

}  // namespace plat::tdi
