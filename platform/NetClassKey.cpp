// Network adapter class key over /sys/class/net.
#include "platform/NetClassKey.h"

#include <cstdio>
#include <mutex>

#include "platform/IpHelperLinux.h"
#include "platform/Unicode.h"

namespace {

// Subkey names are the interface's position in the index-ordered listing, zero-padded to four
// digits: position 3 gives "0003".
std::u16string SubKeyName(std::size_t index) {
  char name[16];
  std::snprintf(name, sizeof name, "%04zu", index);
  return std::u16string(name, name + std::char_traits<char>::length(name));
}

}  // namespace

// Each lookup re-lists the sysfs folder, so subkeys track interfaces as they come and go. An empty
// path asks for the class key itself, and any other path for one numbered subkey.
RegVirtualProvider MakeNetClassKeyProvider(const std::filesystem::path& sysClassNet) {
  return [sysClassNet](const std::u16string& path) -> std::optional<RegVirtualKey> {
    std::vector<NetInterfaceInfo> interfaces;
    // A listing that cannot be read leaves the key unreadable, not empty.
    if (ListNetInterfaces(sysClassNet, interfaces) != ERROR_SUCCESS) return std::nullopt;
    if (path.empty()) {
      RegVirtualKey key;
      for (std::size_t i = 0; i < interfaces.size(); ++i) key.subKeys.push_back(SubKeyName(i));
      return key;
    }
    // Positions come from the fresh listing, so a name maps to whichever interface holds that
    // position now. Loopback is listed too.
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
      if (path != SubKeyName(i)) continue;
      RegVirtualKey key;
      key.textValues[u"NetCfgInstanceId"] = Utf8ToUtf16(interfaces[i].name);
      // An interface with a device behind it in sysfs is marked physical with UI, and any other is
      // marked virtual.
      key.dwordValues[u"Characteristics"] =
          interfaces[i].backedByDevice ? (NCF_PHYSICAL | NCF_HAS_UI) : NCF_VIRTUAL;
      return key;
    }
    return std::nullopt;
  };
}

// The provider is mounted at most once per process. Every later call returns true without mounting
// again.
bool MountNetClassKey() noexcept {
  static std::once_flag once;
  try {
    std::call_once(once, [] {
      RegMountVirtualKey(kNetClassKeyPath, MakeNetClassKeyProvider("/sys/class/net"));
    });
    return true;
  } catch (...) {
    // The flag stays unset: a later call tries again.
    return false;
  }
}
