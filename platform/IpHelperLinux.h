// Private to platform/ and its tests: the Linux reader behind GetAdaptersInfo
// (platform/IpHelper.h) and the network adapter class key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/IpHelper.h"

// The system reader. The interface list, each interface's index, type,
// hardware address and whether a device stands behind it come from the sysfs
// folder sysClassNet; the default gateways from the routing table text
// (/proc/net/route format); the first IPv4 address of each interface from
// ipv4ByName (getifaddrs on the live system). Loopback interfaces are left out;
// the rest come in interface-index order.
struct NetInterfaceInfo {
  std::string name;
  int index = 0;
  bool loopback = false;
  bool backedByDevice = false;  // sysfs shows a "device" behind it: physical
  std::vector<std::uint8_t> hardwareAddress;
};
// Every interface of a sysfs net folder, loopback included, in index order.
// ERROR_SUCCESS, or the system's error (a Win32 number, not set as the last
// error) when the folder, or a file of an interface that is still there,
// cannot be read: a listing cut short is never taken for the whole. An
// interface that goes away while it is read is left out.
DWORD ListNetInterfaces(const std::filesystem::path& sysClassNet,
                        std::vector<NetInterfaceInfo>& interfaces);
// Default gateways by interface name from a routing table text (the first
// default route of an interface wins).
std::map<std::string, std::string> ParseDefaultGateways(const std::string& routeText);
// The adapter list from the three sources; ERROR_SUCCESS or the error of
// ListNetInterfaces.
DWORD BuildNetAdapterList(const std::filesystem::path& sysClassNet, const std::string& routeText,
                          const std::map<std::string, std::string>& ipv4ByName,
                          std::vector<NetAdapter>& adapters);
// The system reader over the given sysfs folder and routing table file (the
// live one reads /sys/class/net and /proc/net/route): ERROR_SUCCESS, or the
// system's error, also set as the thread's last error, when getifaddrs, the
// folder or a file cannot be read.
DWORD ReadNetAdapters(const std::filesystem::path& sysClassNet,
                      const std::filesystem::path& routeFile, std::vector<NetAdapter>& adapters);
