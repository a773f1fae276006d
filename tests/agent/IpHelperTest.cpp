// The Linux adapter list and class key readers over fixture trees, and the
// buffer protocol of GetAdaptersInfo.
#include "platform/IpHelper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/IpHelperLinux.h"
#include "platform/NetClassKey.h"
#include "platform/Threads.h"

namespace {

namespace fs = std::filesystem;

// A small /sys/class/net tree in a fresh temporary folder.
class SysfsFixture {
 public:
  SysfsFixture() {
    char pattern[] = "/tmp/tovel-sysfs-XXXXXX";
    // mkdtemp gives each fixture a folder with a unique name.
    root_ = mkdtemp(pattern);
  }
  ~SysfsFixture() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(root_, ec);
  }
  // An interface folder; a device folder stands behind it when backedByDevice.
  void AddInterface(const std::string& name, int index, int type, const std::string& address,
                    int addressLength, bool backedByDevice) {
    fs::path dir = root_ / name;
    fs::create_directories(dir);
    // Each file holds one line ending in a newline, in the form sysfs uses.
    Write(dir / "ifindex", std::to_string(index));
    Write(dir / "type", std::to_string(type));
    Write(dir / "address", address);
    Write(dir / "addr_len", std::to_string(addressLength));
    // The device subfolder is what the readers take as a device standing behind the interface.
    if (backedByDevice) fs::create_directories(dir / "device");
  }
  const fs::path& root() const { return root_; }

 private:
  static void Write(const fs::path& file, const std::string& line) {
    std::ofstream(file) << line << "\n";
  }
  fs::path root_;
};

// One row of a routing table in the kernel's text form (addresses in the
// machine's byte order).
std::string RouteRow(const std::string& iface, const char* destination, const char* gateway,
                     unsigned flags, const char* mask) {
  auto hex = [](const char* dotted) {
    in_addr address{};
    inet_pton(AF_INET, dotted, &address);
    char text[9];
    std::snprintf(text, sizeof text, "%08X", address.s_addr);
    return std::string(text);
  };
  char flagText[8];
  // Flags are four hex digits; 0x1 is the up flag and 0x2 the gateway flag, so a usable default
  // route has 0x3.
  std::snprintf(flagText, sizeof flagText, "%04X", flags);
  // RefCnt and Use are 0 and Metric is 100; MTU, Window and IRTT are 0.
  return iface + "\t" + hex(destination) + "\t" + hex(gateway) + "\t" + flagText + "\t0\t0\t100\t" +
         hex(mask) + "\t0\t0\t0\n";
}
// A title line as the kernel writes it; every table in these tests starts with it.
const std::string kRouteTitles =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(ParseDefaultGatewaysTest, TakesUpDefaultRoutesWithGateway) {
  struct RouteCase {
    const char* name;
    std::string rows;
    std::map<std::string, std::string> expected;
  };
  const RouteCase cases[] = {
      {"one default route",
       RouteRow("eth0", "0.0.0.0", "192.168.1.1", 0x3, "0.0.0.0"),
       {{"eth0", "192.168.1.1"}}},
      {"a network route is no default",
       RouteRow("eth0", "192.168.1.0", "0.0.0.0", 0x1, "255.255.255.0") +
           RouteRow("eth1", "10.0.0.0", "10.0.0.254", 0x3, "255.0.0.0"),
       {}},
      {"a route that is down or has no gateway flag is ignored",
       RouteRow("eth0", "0.0.0.0", "192.168.1.1", 0x2, "0.0.0.0") +
           RouteRow("eth1", "0.0.0.0", "10.0.0.1", 0x1, "0.0.0.0"),
       {}},
      {"the first default route of an interface wins",
       RouteRow("eth0", "0.0.0.0", "192.168.1.1", 0x3, "0.0.0.0") +
           RouteRow("eth0", "0.0.0.0", "192.168.1.2", 0x3, "0.0.0.0") +
           RouteRow("wlan0", "0.0.0.0", "172.16.0.1", 0x3, "0.0.0.0"),
       {{"eth0", "192.168.1.1"}, {"wlan0", "172.16.0.1"}}},
      {"a short row is skipped", "eth0\t00000000\n", {}},
  };
  for (const RouteCase& row : cases) {
    SCOPED_TRACE(row.name);
    // The parser is given the titles followed by the rows.
    EXPECT_EQ(ParseDefaultGateways(kRouteTitles + row.rows), row.expected);
  }
}

TEST(BuildNetAdapterListTest, ReadsAFixtureTree) {
  SysfsFixture sysfs;
  // Created out of index order; loopback first by index.
  sysfs.AddInterface("wlan0", 3, 1, "aa:bb:cc:dd:ee:0f", 6, true);
  // lo is left out of the list.
  sysfs.AddInterface("lo", 1, 772, "00:00:00:00:00:00", 6, false);
  sysfs.AddInterface("eth0", 2, 1, "00:1a:2b:3c:4d:5e", 6, true);
  sysfs.AddInterface("tun0", 5, 65534, "", 0, false);
  // veth1 has an IPv4 address but no device behind it, and it is still listed.
  sysfs.AddInterface("veth1", 4, 1, "02:42:ac:11:00:02", 6, false);
  const std::string routes = kRouteTitles +
                             RouteRow("eth0", "0.0.0.0", "192.168.1.1", 0x3, "0.0.0.0") +
                             RouteRow("eth0", "192.168.1.0", "0.0.0.0", 0x1, "255.255.255.0");
  // Addresses come from this map by interface name; lo's entry has no effect, since lo is not
  // listed.
  const std::map<std::string, std::string> ipv4 = {
      {"eth0", "192.168.1.20"}, {"veth1", "172.17.0.2"}, {"lo", "127.0.0.1"}};

  std::vector<NetAdapter> adapters;
  ASSERT_EQ(BuildNetAdapterList(sysfs.root(), routes, ipv4, adapters), ERROR_SUCCESS);

  // Five interfaces minus lo give four, in index order: eth0 (2), wlan0 (3), veth1 (4), tun0 (5).
  ASSERT_EQ(adapters.size(), 4u);
  EXPECT_EQ(adapters[0].name, "eth0");
  EXPECT_EQ(adapters[0].hardwareAddress,
            (std::vector<std::uint8_t>{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
  EXPECT_EQ(adapters[0].ipAddress, "192.168.1.20");
  // The gateway comes only from eth0's default route; its network route adds nothing.
  EXPECT_EQ(adapters[0].gateway, "192.168.1.1");
  EXPECT_EQ(adapters[1].name, "wlan0");
  // An interface missing from the IPv4 map and from the default routes gets empty strings.
  EXPECT_EQ(adapters[1].ipAddress, "");
  EXPECT_EQ(adapters[1].gateway, "");
  EXPECT_EQ(adapters[2].name, "veth1");
  EXPECT_EQ(adapters[2].ipAddress, "172.17.0.2");
  EXPECT_EQ(adapters[2].gateway, "");
  EXPECT_EQ(adapters[3].name, "tun0");
  // With addr_len 0 the hardware address is empty.
  EXPECT_TRUE(adapters[3].hardwareAddress.empty());
}

TEST(ListNetInterfacesTest, AddressLengthAndDevice) {
  SysfsFixture sysfs;
  // All 20 address bytes are kept at this level.
  sysfs.AddInterface("ib0", 2, 32, "80:00:00:48:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:bc:de",
                     20, true);
  sysfs.AddInterface("sit0", 3, 776, "00:00:00:00", 4, false);
  std::vector<NetInterfaceInfo> interfaces;
  ASSERT_EQ(ListNetInterfaces(sysfs.root(), interfaces), ERROR_SUCCESS);
  ASSERT_EQ(interfaces.size(), 2u);
  EXPECT_EQ(interfaces[0].hardwareAddress.size(), 20u);
  EXPECT_TRUE(interfaces[0].backedByDevice);
  // An all-zero address of length 4 is kept as it is, not dropped.
  EXPECT_EQ(interfaces[1].hardwareAddress, (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_FALSE(interfaces[1].backedByDevice);
  // A missing folder fails with the file-not-found error and clears the vector, which held two
  // entries before.
  EXPECT_EQ(ListNetInterfaces(sysfs.root() / "missing", interfaces), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(interfaces.empty());
}

TEST(NetClassKeyTest, ProviderOverAFixtureTree) {
  SysfsFixture sysfs;
  sysfs.AddInterface("eth0", 2, 1, "00:1a:2b:3c:4d:5e", 6, true);
  sysfs.AddInterface("lo", 1, 772, "00:00:00:00:00:00", 6, false);
  sysfs.AddInterface("br0", 7, 1, "02:42:ac:11:00:01", 6, false);
  // The provider maps a subkey path to a key built from the tree; the empty path is the class key
  // itself.
  RegVirtualProvider provider = MakeNetClassKeyProvider(sysfs.root());

  std::optional<RegVirtualKey> classKey = provider(u"");
  ASSERT_TRUE(classKey.has_value());
  // Subkeys are numbered in interface-index order: lo (1) is 0000, eth0 (2) is 0001 and br0 (7) is
  // 0002, so gaps in the indexes leave no gaps in the numbers.
  EXPECT_EQ(classKey->subKeys, (std::vector<std::u16string>{u"0000", u"0001", u"0002"}));
  struct SubKeyCase {
    const char16_t* subKey;
    const char16_t* instanceId;
    std::uint32_t characteristics;
  };
  const SubKeyCase cases[] = {
      {u"0000", u"lo", 0x1}, {u"0001", u"eth0", 0x84}, {u"0002", u"br0", 0x1}};
  for (const SubKeyCase& row : cases) {
    std::optional<RegVirtualKey> key = provider(row.subKey);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->textValues[u"NetCfgInstanceId"], row.instanceId);
    EXPECT_EQ(key->dwordValues[u"Characteristics"], row.characteristics);
  }
  // A number past the last interface gives no key.
  EXPECT_FALSE(provider(u"0003").has_value());
  // A folder that cannot be read gives no key rather than one without subkeys.
  EXPECT_FALSE(MakeNetClassKeyProvider(sysfs.root() / "missing")(u"").has_value());
}

// The records GetAdaptersInfo writes for a chosen adapter list.
class GetAdaptersInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every call to GetAdaptersInfo in these tests lists a copy of adapters_, so each test fills
    // adapters_ before calling.
    SetNetAdapterSourceForTesting([this](std::vector<NetAdapter>& list) -> DWORD {
      list = adapters_;
      return ERROR_SUCCESS;
    });
  }
  // Passing nullptr puts back the real adapter source for later tests.
  void TearDown() override { SetNetAdapterSourceForTesting(nullptr); }
  std::vector<NetAdapter> adapters_;
};

TEST_F(GetAdaptersInfoTest, SizeQueryThenRecords) {
  adapters_ = {{"eth0", {1, 2, 3, 4, 5, 6}, "10.0.0.2", "10.0.0.1"},
               {"ib0", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "", ""}};
  ULONG nSize = 0;
  // A null buffer is a size query: it reports overflow and writes the size needed.
  ASSERT_EQ(GetAdaptersInfo(nullptr, &nSize), ERROR_BUFFER_OVERFLOW);
  // Each adapter takes at least one IP_ADAPTER_INFO record.
  ASSERT_GE(nSize, 2 * sizeof(IP_ADAPTER_INFO));

  ULONG nSmall = nSize - 1;
  auto small = std::make_unique<BYTE[]>(nSmall);
  EXPECT_EQ(GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(small.get()), &nSmall),
            ERROR_BUFFER_OVERFLOW);
  // A buffer one byte short fails the same way and gets the full size written back.
  EXPECT_EQ(nSmall, nSize);

  auto buffer = std::make_unique<BYTE[]>(nSize);
  auto* pstFirst = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.get());
  ASSERT_EQ(GetAdaptersInfo(pstFirst, &nSize), ERROR_SUCCESS);
  EXPECT_STREQ(pstFirst->AdapterName, "eth0");
  EXPECT_EQ(pstFirst->AddressLength, 6u);
  // Address[5] is the last of eth0's six bytes.
  EXPECT_EQ(pstFirst->Address[5], 6);
  EXPECT_STREQ(pstFirst->IpAddressList.IpAddress.String, "10.0.0.2");
  EXPECT_STREQ(pstFirst->GatewayList.IpAddress.String, "10.0.0.1");
  // Next links the records inside the caller's buffer.
  const IP_ADAPTER_INFO* pstSecond = pstFirst->Next;
  ASSERT_NE(pstSecond, nullptr);
  EXPECT_STREQ(pstSecond->AdapterName, "ib0");
  // The ten-byte address is cut to MAX_ADAPTER_ADDRESS_LENGTH, 8 bytes.
  EXPECT_EQ(pstSecond->AddressLength, MAX_ADAPTER_ADDRESS_LENGTH)
      << "longer addresses keep 8 bytes";
  // An empty address or gateway is written as 0.0.0.0.
  EXPECT_STREQ(pstSecond->IpAddressList.IpAddress.String, "0.0.0.0");
  EXPECT_STREQ(pstSecond->GatewayList.IpAddress.String, "0.0.0.0");
  EXPECT_EQ(pstSecond->Next, nullptr);
}

TEST_F(GetAdaptersInfoTest, NoAdaptersAndBadArguments) {
  ULONG nSize = 0;
  SetLastError(0);
  // With adapters_ empty, the no-data code is both returned and set as the last error.
  EXPECT_EQ(GetAdaptersInfo(nullptr, &nSize), ERROR_NO_DATA);
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  // A null size pointer is an invalid parameter even when no buffer is given.
  EXPECT_EQ(GetAdaptersInfo(nullptr, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(GetAdaptersInfoTest, SourceFailurePassesThroughWithItsLastError) {
  SetNetAdapterSourceForTesting([](std::vector<NetAdapter>&) -> DWORD {
    SetLastError(ERROR_ACCESS_DENIED);
    // The source's return value comes back from GetAdaptersInfo unchanged, and the last error the
    // source set is kept rather than replaced by that value.
    return ERROR_GEN_FAILURE;
  });
  SetLastError(0);
  ULONG nSize = 0;
  EXPECT_EQ(GetAdaptersInfo(nullptr, &nSize), ERROR_GEN_FAILURE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(GetAdaptersInfoTest, ThrowingSourceBecomesAnError) {
  struct ThrowCase {
    const char* name;
    std::function<void()> raise;
    DWORD expected;
  };
  // An allocation failure maps to the not-enough-memory code, and any other exception to the
  // general failure; both are returned and set as the last error.
  const ThrowCase cases[] = {
      {"no memory", [] { throw std::bad_alloc(); }, ERROR_NOT_ENOUGH_MEMORY},
      {"another exception", [] { throw std::runtime_error("sysfs"); }, ERROR_GEN_FAILURE},
  };
  for (const ThrowCase& row : cases) {
    SCOPED_TRACE(row.name);
    // row is captured by reference; it lives through the call, the next iteration replaces the
    // source, and TearDown resets it.
    SetNetAdapterSourceForTesting([&row](std::vector<NetAdapter>&) -> DWORD {
      row.raise();
      return ERROR_SUCCESS;
    });
    SetLastError(0);
    ULONG nSize = 0;
    EXPECT_EQ(GetAdaptersInfo(nullptr, &nSize), row.expected);
    EXPECT_EQ(GetLastError(), row.expected);
  }
}

// A listing that cannot be read fails with the system's error and is never
// the empty list; each case spoils one source of a readable tree. A dangling
// link stands for an interface that went away while the folder was read.
TEST(ReadNetAdaptersTest, ASourceThatCannotBeReadFailsTheListing) {
  struct SpoilCase {
    const char* name;
    std::function<void(const fs::path& root, fs::path& sysClassNet, fs::path& routeFile)> spoil;
    DWORD expected;
  };
  // With nothing spoilt, eth0 is the only interface listed besides lo, so the size query reports
  // overflow for exactly one record.
  const SpoilCase cases[] = {
      {"nothing spoilt", [](const fs::path&, fs::path&, fs::path&) {}, ERROR_BUFFER_OVERFLOW},
      {"an interface that went away is left out",
       [](const fs::path& root, fs::path&, fs::path&) {
         // A dangling link named gone0 is skipped rather than failing the listing.
         fs::create_symlink(root / "no-such-device", root / "gone0");
       },
       ERROR_BUFFER_OVERFLOW},
      {"the folder is missing",
       [](const fs::path& root, fs::path& net, fs::path&) { net = root / "missing"; },
       ERROR_FILE_NOT_FOUND},
      {"the folder is a file",
       [](const fs::path& root, fs::path& net, fs::path&) { net = root / "eth0" / "ifindex"; },
       ERROR_PATH_NOT_FOUND},
      {"an interface's file cannot be read",
       [](const fs::path& root, fs::path&, fs::path&) {
         // Turning the address file into a folder makes reading it fail while the folder listing
         // still succeeds.
         fs::remove(root / "eth0" / "address");
         fs::create_directory(root / "eth0" / "address");
       },
       ERROR_GEN_FAILURE},
      {"an interface's device cannot be looked at",
       [](const fs::path& root, fs::path&, fs::path&) {
         // A device link that points to itself cannot be resolved, so examining it fails.
         fs::create_symlink("device", root / "eth0" / "device");
       },
       ERROR_GEN_FAILURE},
      {"the routing table is missing",
       [](const fs::path& root, fs::path&, fs::path& route) { route = root / "no-route"; },
       ERROR_FILE_NOT_FOUND},
  };
  for (const SpoilCase& row : cases) {
    SCOPED_TRACE(row.name);
    SysfsFixture sysfs;
    sysfs.AddInterface("eth0", 2, 1, "00:1a:2b:3c:4d:5e", 6, false);
    sysfs.AddInterface("lo", 1, 772, "00:00:00:00:00:00", 6, false);
    fs::path sysClassNet = sysfs.root();
    fs::path routeFile = sysfs.root() / "route";
    std::ofstream(routeFile) << kRouteTitles;
    row.spoil(sysfs.root(), sysClassNet, routeFile);
    // The source captures sysClassNet and routeFile by reference and is reset at the end of each
    // row, before the fixture is destroyed.
    SetNetAdapterSourceForTesting([&](std::vector<NetAdapter>& list) {
      return ReadNetAdapters(sysClassNet, routeFile, list);
    });
    SetLastError(0);
    ULONG nSize = 0;
    EXPECT_EQ(GetAdaptersInfo(nullptr, &nSize), row.expected);
    EXPECT_EQ(GetLastError(), row.expected);
    if (row.expected == ERROR_BUFFER_OVERFLOW) {
      // One record, for eth0 only.
      EXPECT_EQ(nSize, sizeof(IP_ADAPTER_INFO));
    }
    SetNetAdapterSourceForTesting(nullptr);
  }
}

// Runs call in a child process; its result and the child's last error after
// it.
std::pair<DWORD, DWORD> InChild(const std::function<DWORD()>& call) {
  int fds[2];
  // With O_CLOEXEC the pipe is closed in any program the child execs; if the pipe cannot be made,
  // both values come back as ~0u.
  if (pipe2(fds, O_CLOEXEC) != 0) return {~0u, ~0u};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The call runs first, so the last error read after it is the one the call left.
    const DWORD out[2] = {call(), GetLastError()};
    // _exit ends the child without running this process's destructors or atexit handlers; the
    // parent ignores the exit status.
    _exit(write(fds[1], out, sizeof out) == static_cast<ssize_t>(sizeof out) ? 0 : 1);
  }
  close(fds[1]);
  // ~0u stays in both values if fork failed or the child wrote fewer than two DWORDs.
  DWORD out[2] = {~0u, ~0u};
  if (pid > 0) {
    if (read(fds[0], out, sizeof out) != static_cast<ssize_t>(sizeof out)) out[0] = out[1] = ~0u;
    // The child is reaped whatever it wrote.
    waitpid(pid, nullptr, 0);
  }
  close(fds[0]);
  return {out[0], out[1]};
}

// Takes every free descriptor below a lowered limit but room of them.
void LeaveDescriptorRoom(int room) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // The soft limit is capped at 256 so the loop below ends quickly.
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
  setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> taken;
  // /dev/null is opened until open fails, so every descriptor below the limit is in use.
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
  // Then room of them are closed again; if fewer were taken, fewer are freed, and the rest stay
  // open until the process ends.
  for (int i = 0; i < room && !taken.empty(); ++i) {
    close(taken.back());
    taken.pop_back();
  }
}

// The live reader needs one descriptor for getifaddrs and the routing table,
// and two at once for the folder and an interface's file.
TEST(LiveAdapterListTest, NoRoomForADescriptorFailsTheListing) {
  struct RoomCase {
    int room;
    bool fails;
  };
  // With 0 or 1 free descriptor the listing must fail; with 2 it must not. Each case runs in a
  // child, so the test process keeps its own limit and descriptors.
  for (const RoomCase row : {RoomCase{0, true}, RoomCase{1, true}, RoomCase{2, false}}) {
    SCOPED_TRACE("free descriptors: " + std::to_string(row.room));
    const auto [result, lastError] = InChild([&row] {
      LeaveDescriptorRoom(row.room);
      ULONG nSize = 0;
      return GetAdaptersInfo(nullptr, &nSize);
    });
    if (row.fails) {
      EXPECT_EQ(result, ERROR_TOO_MANY_OPEN_FILES);
      EXPECT_EQ(lastError, ERROR_TOO_MANY_OPEN_FILES);
    } else {
      // With room, the outcome depends on the machine: overflow when it has interfaces to list, no
      // data when it has none.
      EXPECT_TRUE(result == ERROR_BUFFER_OVERFLOW || result == ERROR_NO_DATA) << result;
    }
  }
}

// A folder that this user cannot open (root's 0700 folder, seen by nobody).
TEST(ReadNetAdaptersTest, AFolderThatCannotBeOpenedFailsTheListing) {
  SysfsFixture sysfs;
  sysfs.AddInterface("eth0", 2, 1, "00:1a:2b:3c:4d:5e", 6, false);
  const bool asRoot = geteuid() == 0;
  // A non-root user is shut out by clearing every permission bit on the folder.
  if (!asRoot) {
    ASSERT_EQ(chmod(sysfs.root().c_str(), 0), 0);
  }
  const auto [result, lastError] = InChild([&] {
    // Permission bits do not stop root, so the child drops to user and group 65534; setgroups
    // comes first, since it needs privileges that setuid gives up. A failed drop returns ~0u and
    // fails the test.
    if (asRoot && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      return DWORD{~0u};
    SetNetAdapterSourceForTesting([&](std::vector<NetAdapter>& list) {
      return ReadNetAdapters(sysfs.root(), "/proc/net/route", list);
    });
    ULONG nSize = 0;
    return GetAdaptersInfo(nullptr, &nSize);
  });
  // Permissions are restored before the checks, so the fixture can remove the tree even when an
  // expectation fails.
  chmod(sysfs.root().c_str(), 0700);
  EXPECT_EQ(result, ERROR_ACCESS_DENIED);
  EXPECT_EQ(lastError, ERROR_ACCESS_DENIED);
}

TEST(LiveAdapterListTest, MatchesTheSystemsInterfaces) {
  // Every interface that sysfs shows, loopback aside, is listed once, in order.
  std::vector<std::string> expected;
  std::vector<NetInterfaceInfo> interfaces;
  // The live listing must follow ListNetInterfaces over the real /sys/class/net, in the same
  // order, with loopback interfaces left out.
  ASSERT_EQ(ListNetInterfaces("/sys/class/net", interfaces), ERROR_SUCCESS);
  for (const NetInterfaceInfo& info : interfaces)
    if (!info.loopback) expected.push_back(info.name);
  ULONG nSize = 0;
  DWORD dwResult = GetAdaptersInfo(nullptr, &nSize);
  if (expected.empty()) {
    // With nothing but loopback, the size query reports no data.
    EXPECT_EQ(dwResult, ERROR_NO_DATA);
    return;
  }
  ASSERT_EQ(dwResult, ERROR_BUFFER_OVERFLOW);
  auto buffer = std::make_unique<BYTE[]>(nSize);
  ASSERT_EQ(GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.get()), &nSize),
            ERROR_SUCCESS);
  std::vector<std::string> listed;
  // The records are walked through Next until the null that ends the chain.
  for (auto* p = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.get()); p != nullptr; p = p->Next)
    listed.push_back(p->AdapterName);
  EXPECT_EQ(listed, expected);
}

}  // namespace
