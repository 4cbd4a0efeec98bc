// The TDI stand-in: client registrations and address deliveries.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tdi/host.h"

namespace {

struct Address {
  std::u16string adapter;  // the interface's adapter name (device "\Device\Tcpip_" + adapter)
  std::uint32_t ipv4;      // network byte order
};

// One host's addresses and clients.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The host's registry, or null.
  static Registry* try_current();

  void add_address(std::u16string_view adapter, std::uint32_t ipv4);
  void delete_address(std::u16string_view adapter, std::uint32_t ipv4);
  void delete_adapter(std::u16string_view adapter);
  std::size_t clients() const;

  // For the client routines.
  NTSTATUS register_client(const TDI_CLIENT_INTERFACE_INFO& info, HANDLE* handle);
  NTSTATUS deregister_client(HANDLE handle);

 private:
  struct Client {
    std::uintptr_t id;
    TDI_CLIENT_INTERFACE_INFO info;
  };
  void deliver(const Client& client, const Address& address, bool add);

  // Deliveries run one at a time under this lock, which deregistration also
  // takes; a handler may call back into the registry on its own thread.
  mutable std::recursive_mutex mu_;
  std::vector<Address> addresses_;
  std::vector<Client> clients_;
  std::uintptr_t next_id_ = 1;
};

std::atomic<Registry*> current_registry{nullptr};

Registry::Registry() {
  Registry* expected = nullptr;
  current_registry.compare_exchange_strong(expected, this);
}

Registry::~Registry() {
  Registry* expected = this;
  current_registry.compare_exchange_strong(expected, nullptr);
}

Registry* Registry::try_current() { return current_registry.load(std::memory_order_acquire); }

void Registry::deliver(const Client& client, const Address& address, bool add) {
  TA_ADDRESS record{};
  record.AddressLength = TDI_ADDRESS_LENGTH_IP;
  record.AddressType = TDI_ADDRESS_TYPE_IP;
  TDI_ADDRESS_IP ip{};
  ip.in_addr = address.ipv4;
  std::memcpy(record.Address, &ip, sizeof ip);
  std::u16string name(TDI_TCPIP_DEVICE_PREFIX);
  name += address.adapter;
  UNICODE_STRING device{};
  device.Buffer = name.data();
  device.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
  device.MaximumLength = device.Length;
  if (add) {
    client.info.AddAddressHandlerV2(&record, &device, nullptr);
  } else {
    client.info.DelAddressHandlerV2(&record, &device, nullptr);
  }
}

void Registry::add_address(std::u16string_view adapter, std::uint32_t ipv4) {
  std::lock_guard lock(mu_);
  for (const Address& a : addresses_) {
    if (a.adapter == adapter && a.ipv4 == ipv4) return;
  }
  addresses_.push_back(Address{std::u16string(adapter), ipv4});
  const Address added = addresses_.back();
  const std::vector<Client> clients = clients_;
  for (const Client& c : clients) deliver(c, added, true);
}

void Registry::delete_address(std::u16string_view adapter, std::uint32_t ipv4) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(addresses_.begin(), addresses_.end(),
                         [&](const Address& a) { return a.adapter == adapter && a.ipv4 == ipv4; });
  if (it == addresses_.end()) return;
  const Address gone = *it;
  addresses_.erase(it);
  const std::vector<Client> clients = clients_;
  for (const Client& c : clients) deliver(c, gone, false);
}

void Registry::delete_adapter(std::u16string_view adapter) {
  std::lock_guard lock(mu_);
  for (;;) {
    auto it =
        std::find_if(addresses_.begin(), addresses_.end(), [&](const Address& a) { return a.adapter == adapter; });
    if (it == addresses_.end()) return;
    delete_address(adapter, it->ipv4);
  }
}

std::size_t Registry::clients() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

NTSTATUS Registry::register_client(const TDI_CLIENT_INTERFACE_INFO& info, HANDLE* handle) {
  if (info.MajorTdiVersion != 2 || info.MinorTdiVersion != 0 || info.AddAddressHandlerV2 == nullptr ||
      info.DelAddressHandlerV2 == nullptr || info.BindingHandler != nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  std::lock_guard lock(mu_);
  Client client{next_id_++, info};
  clients_.push_back(client);
  *handle = reinterpret_cast<HANDLE>(client.id);
  // The addresses already present, as if they arrived now.
  const std::vector<Address> present = addresses_;
  for (const Address& a : present) deliver(client, a, true);
  return STATUS_SUCCESS;
}

NTSTATUS Registry::deregister_client(HANDLE handle) {
  std::lock_guard lock(mu_);
  const auto id = reinterpret_cast<std::uintptr_t>(handle);
  auto it = std::find_if(clients_.begin(), clients_.end(), [&](const Client& c) { return c.id == id; });
  if (it == clients_.end()) return STATUS_INVALID_PARAMETER;
  clients_.erase(it);
  return STATUS_SUCCESS;
}

}  // namespace

void* zek_tdi_create() { return new Registry(); }
void zek_tdi_destroy(void* tdi) { delete static_cast<Registry*>(tdi); }
void zek_tdi_add_address(void* tdi, const char16_t* adapter, std::size_t chars, std::uint32_t ipv4) {
  static_cast<Registry*>(tdi)->add_address(std::u16string_view(adapter, chars), ipv4);
}
void zek_tdi_delete_address(void* tdi, const char16_t* adapter, std::size_t chars, std::uint32_t ipv4) {
  static_cast<Registry*>(tdi)->delete_address(std::u16string_view(adapter, chars), ipv4);
}
void zek_tdi_delete_adapter(void* tdi, const char16_t* adapter, std::size_t chars) {
  static_cast<Registry*>(tdi)->delete_adapter(std::u16string_view(adapter, chars));
}
std::size_t zek_tdi_clients(const void* tdi) { return static_cast<const Registry*>(tdi)->clients(); }

NTSTATUS TdiRegisterPnPHandlers(PTDI_CLIENT_INTERFACE_INFO ClientInterfaceInfo, ULONG InterfaceInfoSize,
                                HANDLE* BindingHandle) {
  if (ClientInterfaceInfo == nullptr || BindingHandle == nullptr ||
      InterfaceInfoSize < sizeof(TDI_CLIENT_INTERFACE_INFO)) {
    return STATUS_INVALID_PARAMETER;
  }
  Registry* tdi = Registry::try_current();
  if (tdi == nullptr) return STATUS_DEVICE_NOT_READY;
  return tdi->register_client(*ClientInterfaceInfo, BindingHandle);
}

NTSTATUS TdiDeregisterPnPHandlers(HANDLE BindingHandle) {
  Registry* tdi = Registry::try_current();
  if (tdi == nullptr) return STATUS_DEVICE_NOT_READY;
  return tdi->deregister_client(BindingHandle);
}
