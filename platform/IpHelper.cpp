// Adapter list over getifaddrs, /sys/class/net and /proc/net/route.
#include "platform/IpHelper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sstream>

#include "platform/IpHelperLinux.h"
#include "platform/LastError.h"
#include "platform/Posix.h"
#include "platform/Threads.h"

using tovel::FailWithLastError;

namespace {

constexpr int kArphrdLoopback = 772;  // sysfs "type" of a loopback interface
// These are bits of the Flags column in /proc/net/route: the route is up, and the route goes
// through a gateway.
constexpr unsigned kRouteUp = 0x1;
constexpr unsigned kRouteGateway = 0x2;

// g_sourceMutex guards g_source. FillAdaptersInfo copies the source under the lock and calls the
// copy after releasing it.
std::mutex g_sourceMutex;
NetAdapterSource g_source;  // empty: the system reader

// Reads a whole file into text; 0 or the errno of the failed open or read.
int ReadText(const std::filesystem::path& file, std::string& text) {
  const int raw = tovel::RetryOnInterrupt([&] { return open(file.c_str(), O_RDONLY | O_CLOEXEC); });
  if (raw < 0) return errno;
  const tovel::UniqueFd fd(raw);
  text.clear();
  char buffer[4096];
  // The loop reads until read returns 0, so text is complete whatever the file's size.
  for (;;) {
    const ssize_t n =
        tovel::RetryOnInterrupt([&] { return read(fd.get(), buffer, sizeof buffer); });
    if (n < 0) return errno;
    if (n == 0) return 0;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// With no newline, find gives npos and the whole text is kept.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The errno of a failed read of the interface at dir, or 0 when the interface
// (its link or what it leads to) has gone away since the folder was listed:
// such an interface is left out.
int UnlessGone(const std::filesystem::path& dir, int error) {
  struct stat st {};
  // Only ENOENT counts as gone. Any other stat failure, or a folder that still exists, returns the
  // original error.
  return stat(dir.c_str(), &st) != 0 && errno == ENOENT ? 0 : error;
}

// "00:1a:2b:3c:4d:5e" -> bytes; stops at the first malformed byte.
std::vector<std::uint8_t> ParseHardwareAddress(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  std::size_t pos = 0;
  // For example, "00:1a:2b" gives 0x00, 0x1a, 0x2b, while "00-1a" stops at the '-' after one byte.
  while (pos + 2 <= text.size()) {
    unsigned value = 0;
    if (std::sscanf(text.c_str() + pos, "%2x", &value) != 1) break;
    bytes.push_back(static_cast<std::uint8_t>(value));
    pos += 2;
    if (pos < text.size() && text[pos] != ':') break;
    // This skips the ':'. After the last byte pos passes the end, which ends the loop.
    ++pos;
  }
  return bytes;
}

// The first IPv4 address of every interface that has one, by name.
DWORD ReadFirstIpv4Addresses(std::map<std::string, std::string>& ipv4ByName) {
  ifaddrs* first = nullptr;
  if (getifaddrs(&first) != 0) {
    const DWORD error = Win32ErrorFromErrno(errno);
    return FailWithLastError(error);
  }
  const tovel::UniquePtr<ifaddrs> list(first);
  for (ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    // Entries with no address, or with an address that is not IPv4, are skipped.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr)
      ipv4ByName.emplace(entry->ifa_name, text);  // keeps the first one
  }
  return ERROR_SUCCESS;
}

void CopyAddressText(IP_ADDR_STRING& target, const std::string& text) {
  const std::string& shown = text.empty() ? std::string("0.0.0.0") : text;
  std::snprintf(target.IpAddress.String, sizeof target.IpAddress.String, "%s", shown.c_str());
}

// One interface's index, type, hardware address and device link; 0, or the
// errno of a file that cannot be read.
int ReadNetInterface(const std::filesystem::path& dir, NetInterfaceInfo& info) {
  std::string index, type, address, addressLength;
  // Any of these four files failing to read fails the whole interface. ReadNetInterfaces then asks
  // UnlessGone whether to skip it.
  for (auto [name, text] : {std::pair{"ifindex", &index}, std::pair{"type", &type},
                            std::pair{"address", &address}, std::pair{"addr_len", &addressLength}})
    if (int error = ReadText(dir / name, *text); error != 0) return error;
  struct stat st {};
  // A missing "device" entry (ENOENT) only leaves backedByDevice false. Any other stat failure is
  // an error.
  if (stat((dir / "device").c_str(), &st) == 0)
    info.backedByDevice = true;
  else if (errno != ENOENT)
    return errno;
  info.index = std::atoi(index.c_str());
  info.loopback = std::atoi(type.c_str()) == kArphrdLoopback;
  info.hardwareAddress = ParseHardwareAddress(FirstLine(address));
  const int length = std::atoi(addressLength.c_str());
  // addr_len only ever shortens the parsed bytes. For example, 6 bytes parsed with addr_len 4
  // keeps 4, and addr_len 8 keeps all 6.
  if (length >= 0 && static_cast<std::size_t>(length) < info.hardwareAddress.size())
    info.hardwareAddress.resize(static_cast<std::size_t>(length));
  return 0;
}

// The interfaces of the folder in the order they are listed; 0 or an errno.
int ReadNetInterfaces(const std::filesystem::path& sysClassNet,
                      std::vector<NetInterfaceInfo>& interfaces) {
  const tovel::UniquePtr<DIR> folder(opendir(sysClassNet.c_str()));
  if (folder == nullptr) return errno;
  for (;;) {
    // errno is cleared so that the end of the listing (null with errno 0) can be told apart from a
    // read error (null with errno set).
    errno = 0;
    const dirent* entry = readdir(folder.get());
    if (entry == nullptr) return errno;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::filesystem::path dir = sysClassNet / name;
    struct stat st {};
    // stat follows the entry's link to the interface's folder.
    if (stat(dir.c_str(), &st) != 0) {
      if (int error = UnlessGone(dir, errno); error != 0) return error;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;  // a control file such as bonding_masters
    NetInterfaceInfo info;
    info.name = name;
    if (int error = ReadNetInterface(dir, info); error != 0) {
      if (error = UnlessGone(dir, error); error != 0) return error;
      continue;
    }
    interfaces.push_back(std::move(info));
  }
}

}  // namespace

DWORD ListNetInterfaces(const std::filesystem::path& sysClassNet,
                        std::vector<NetInterfaceInfo>& interfaces) {
  interfaces.clear();
  if (int error = ReadNetInterfaces(sysClassNet, interfaces); error != 0) {
    // A list read only partway is cleared, so the caller sees either the whole list or none.
    interfaces.clear();
    return Win32ErrorFromErrno(error);
  }
  // Interfaces are ordered by index, with ties broken by name.
  std::stable_sort(interfaces.begin(), interfaces.end(),
                   [](const NetInterfaceInfo& a, const NetInterfaceInfo& b) {
                     return a.index != b.index ? a.index < b.index : a.name < b.name;
                   });
  return ERROR_SUCCESS;
}

std::map<std::string, std::string> ParseDefaultGateways(const std::string& routeText) {
  std::map<std::string, std::string> gateways;
  std::istringstream lines(routeText);
  std::string line;
  // The first line holds the column titles and is skipped.
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags, refCount, use, metric, mask;
    // Lines with fewer than eight fields are skipped.
    if (!(fields >> name >> destination >> gateway >> flags >> refCount >> use >> metric >> mask))
      continue;
    unsigned flagBits = static_cast<unsigned>(std::strtoul(flags.c_str(), nullptr, 16));
    // Only a default route counts: destination 0 and mask 0, up, and through a gateway.
    if (std::strtoul(destination.c_str(), nullptr, 16) != 0 ||
        std::strtoul(mask.c_str(), nullptr, 16) != 0 || (flagBits & kRouteUp) == 0 ||
        (flagBits & kRouteGateway) == 0)
      continue;
    // The kernel prints the address as a number in the machine's byte order.
    in_addr address{};
    // For example, "0101A8C0" on a little-endian machine stores the bytes C0 A8 01 01, which
    // prints as 192.168.1.1.
    address.s_addr = static_cast<std::uint32_t>(std::strtoul(gateway.c_str(), nullptr, 16));
    char text[INET_ADDRSTRLEN] = {};
    // emplace keeps the first default gateway listed for an interface.
    if (inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) gateways.emplace(name, text);
  }
  return gateways;
}

DWORD BuildNetAdapterList(const std::filesystem::path& sysClassNet, const std::string& routeText,
                          const std::map<std::string, std::string>& ipv4ByName,
                          std::vector<NetAdapter>& adapters) {
  adapters.clear();
  std::vector<NetInterfaceInfo> interfaces;
  if (DWORD error = ListNetInterfaces(sysClassNet, interfaces); error != ERROR_SUCCESS)
    return error;
  const std::map<std::string, std::string> gateways = ParseDefaultGateways(routeText);
  for (NetInterfaceInfo& info : interfaces) {
    // Loopback interfaces are not reported as adapters.
    if (info.loopback) continue;
    NetAdapter adapter;
    adapter.name = info.name;
    adapter.hardwareAddress = std::move(info.hardwareAddress);
    if (auto it = ipv4ByName.find(info.name); it != ipv4ByName.end())
      adapter.ipAddress = it->second;
    if (auto it = gateways.find(info.name); it != gateways.end()) adapter.gateway = it->second;
    adapters.push_back(std::move(adapter));
  }
  return ERROR_SUCCESS;
}

DWORD ReadNetAdapters(const std::filesystem::path& sysClassNet,
                      const std::filesystem::path& routeFile, std::vector<NetAdapter>& adapters) {
  adapters.clear();
  std::map<std::string, std::string> ipv4ByName;
  // ReadFirstIpv4Addresses has already set the last error on failure, so its error is returned as
  // it is.
  if (DWORD error = ReadFirstIpv4Addresses(ipv4ByName); error != ERROR_SUCCESS) return error;
  std::string routeText;
  if (int error = ReadText(routeFile, routeText); error != 0)
    return FailWithLastError(Win32ErrorFromErrno(error));
  if (DWORD error = BuildNetAdapterList(sysClassNet, routeText, ipv4ByName, adapters);
      error != ERROR_SUCCESS)
    return FailWithLastError(error);
  return ERROR_SUCCESS;
}

void SetNetAdapterSourceForTesting(NetAdapterSource source) {
  std::lock_guard lock(g_sourceMutex);
  g_source = std::move(source);
}

namespace {

DWORD FillAdaptersInfo(IP_ADAPTER_INFO* pAdapterInfo, ULONG* pOutBufLen) {
  if (pOutBufLen == nullptr) return FailWithLastError(ERROR_INVALID_PARAMETER);
  NetAdapterSource source;
  {
    std::lock_guard lock(g_sourceMutex);
    source = g_source;
  }
  std::vector<NetAdapter> adapters;
  // The copied source runs without holding the lock, so a slow source does not block
  // SetNetAdapterSourceForTesting.
  DWORD error =
      source ? source(adapters) : ReadNetAdapters("/sys/class/net", "/proc/net/route", adapters);
  if (error != ERROR_SUCCESS) return error;
  // An empty list is reported as ERROR_NO_DATA instead of success.
  if (adapters.empty()) return FailWithLastError(ERROR_NO_DATA);

  // The records are laid out as one contiguous array in the caller's buffer.
  const std::size_t needed = adapters.size() * sizeof(IP_ADAPTER_INFO);
  // A null buffer or one that is too small gets the needed size written to *pOutBufLen, together
  // with ERROR_BUFFER_OVERFLOW.
  if (pAdapterInfo == nullptr || *pOutBufLen < needed) {
    *pOutBufLen = static_cast<ULONG>(needed);
    return FailWithLastError(ERROR_BUFFER_OVERFLOW);
  }
  // Zeroing gives every field left unset a zero value and terminates every string.
  std::memset(pAdapterInfo, 0, needed);
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    const NetAdapter& adapter = adapters[i];
    IP_ADAPTER_INFO& record = pAdapterInfo[i];
    // Next points into the same buffer, and the last record's Next is null.
    record.Next = i + 1 < adapters.size() ? &pAdapterInfo[i + 1] : nullptr;
    std::snprintf(record.AdapterName, sizeof record.AdapterName, "%s", adapter.name.c_str());
    record.AddressLength =
        static_cast<UINT>(std::min(adapter.hardwareAddress.size(), MAX_ADAPTER_ADDRESS_LENGTH));
    if (record.AddressLength != 0)
      std::memcpy(record.Address, adapter.hardwareAddress.data(), record.AddressLength);
    CopyAddressText(record.IpAddressList, adapter.ipAddress);
    CopyAddressText(record.GatewayList, adapter.gateway);
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD GetAdaptersInfo(IP_ADAPTER_INFO* pAdapterInfo, ULONG* pOutBufLen) {
  try {
    return FillAdaptersInfo(pAdapterInfo, pOutBufLen);
  } catch (const std::bad_alloc&) {
    return FailWithLastError(ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    // Like the system call it stands for, it reports and never throws.
    return FailWithLastError(ERROR_GEN_FAILURE);
  }
}
