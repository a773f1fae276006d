// "GetMacAddress" and "GetLastErrorDesc" end to end: the test build of the
// program (carrying the test PKI's policy) runs over pipes; its encrypted MAC
// list is decrypted with the test server key and compared with what the
// adapter stand-in reports.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/TovelAgent.h"
#include "platform/CryptoApi.h"
#include "platform/NetClassKey.h"
#include "platform/UniquePtr.h"
#include "tests/agent/AgentTestSupport.h"
#include "tests/agent/LocaleScope.h"
#include "tools/lib/HostProcess.h"

namespace {

using agenttest::LocaleScope;
using namespace std::chrono_literals;

// Every certificate and key file the tests read is looked up in this folder, which the build
// supplies as AGENT_E2E_DIR.
const std::filesystem::path kPkiDir = AGENT_E2E_DIR;

// Reads the whole file as bytes; there is no error report, and a file that cannot be opened yields
// empty text.
std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

tovel::UniquePtr<EVP_PKEY> ServerKey() {
  std::string pem = ReadFile(kPkiDir / "server-key.pem");
  // The memory BIO reads straight from pem's buffer, so pem must outlive it; bio is declared later
  // and is destroyed first.
  const tovel::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // No passphrase callback is given, so the key file must be unencrypted; a parse failure returns
  // a null key.
  return tovel::UniquePtr<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string DecryptResult(const std::string& base64) {
  // The key is read again from disk on every call.
  return agenttest::DecryptBase64(ServerKey().get(), base64);
}

// The defaults are what a caller gets when no answer or no parsable answer arrives; Ask records a
// test failure in those cases.
struct Response {
  long long errorcode = 0;
  bool resultIsFalse = false;
  std::string result;
};

Response Ask(tovel::HostProcess& host, const std::string& function, const std::string& params) {
  // params is pasted in as JSON text and function is not escaped; for example, Ask(host,
  // "GetVersion", "[]") sends {"function":"GetVersion","params":[]}.
  const std::string request = R"({"function":")" + function + R"(","params":)" + params + "}";
  EXPECT_TRUE(host.WriteFrame(request));
  // A missing answer is waited for at most ten seconds before the request is counted as failed.
  std::optional<std::string> frame = host.ReadFrame(10s);
  Response response;
  if (!frame) {
    ADD_FAILURE() << "no answer to " << function;
    return response;
  }
  const tovel::UniquePtr<cJSON> json(cJSON_Parse(frame->c_str()));
  if (json == nullptr) {
    ADD_FAILURE() << "unparsable answer " << *frame;
    return response;
  }
  // The answer must name the same function it replies to.
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(json.get(), "function")), function.c_str());
  response.errorcode =
      static_cast<long long>(cJSON_GetNumberValue(cJSON_GetObjectItem(json.get(), "errorcode")));
  cJSON* result = cJSON_GetObjectItem(json.get(), "result");
  // A refused call answers with the JSON value false; only a string result is kept, and any other
  // type leaves result empty.
  response.resultIsFalse = cJSON_IsFalse(result);
  if (cJSON_IsString(result)) response.result = cJSON_GetStringValue(result);
  return response;
}

// The file's text goes between the quotes without escaping, so it must hold no quote or backslash;
// base64 text has neither.
std::string CertParams(const char* file) { return R"([")" + ReadFile(kPkiDir / file) + R"("])"; }

// The MAC list the adapter stand-in reports for this machine.
std::string ThisMachinesMacList() {
  // The class key is mounted before MacList on every call.
  MountNetClassKey();
  return agenttest::MacList();
}

TEST(AgentEndToEndTest, EncryptsThisMachinesMacListForTheServer) {
  // Under the C locale the host's descriptions come out in English, which the expected texts below
  // rely on.
  LocaleScope english(nullptr, nullptr, "C");
  tovel::HostProcess host(TOVELHOST_AGENT_TEST_PATH);

  // Before any other call, the host's last error reads as success.
  Response first = Ask(host, "GetLastErrorDesc", "[]");
  EXPECT_EQ(first.errorcode, 0);
  EXPECT_EQ(first.result, "The operation completed successfully.\r\n\n(0x00000000)");

  Response mac = Ask(host, "GetMacAddress", CertParams("server.b64"));
  ASSERT_EQ(mac.errorcode, 0);
  // The answer is the MAC list encrypted for the server certificate, so it must decrypt with the
  // matching test key to exactly this machine's list.
  EXPECT_EQ(DecryptResult(mac.result), ThisMachinesMacList());

  // A successful GetMacAddress leaves the last error at success.
  Response desc = Ask(host, "GetLastErrorDesc", "[]");
  EXPECT_EQ(desc.errorcode, 0);
  EXPECT_EQ(desc.result, "The operation completed successfully.\r\n\n(0x00000000)");
}

TEST(AgentEndToEndTest, RefusedCertificateGivesItsCodeThenItsText) {
  struct RefusedCase {
    const char* file;
    long long errorcode;
    const char* english;
    const char* chinese;
  };
  const RefusedCase cases[] = {
      {"ecdsa.b64", E_INVALID_KEY_ALGORITHM, "Invalid key algorithm.\n(0xa0072401)",
       "无效的密钥算法\n(0xa0072401)"},
      {"expired.b64", E_CERT_TIME_INVALID,
       "Certificate in certificate chain is time invalid\n(0xa0071031)",
       "证书链中某个证书时间无效\n(0xa0071031)"},
  };
  // Each refused certificate is tried in both languages.
  for (const RefusedCase& row : cases) {
    for (bool chinese : {false, true}) {
      SCOPED_TRACE(std::string(row.file) + (chinese ? " in Chinese" : " in English"));
      // A new host is started inside each locale scope, so that its process begins under that
      // locale.
      LocaleScope locale(nullptr, nullptr, chinese ? "zh_CN.UTF-8" : "en_US.UTF-8");
      tovel::HostProcess host(TOVELHOST_AGENT_TEST_PATH);
      Response mac = Ask(host, "GetMacAddress", CertParams(row.file));
      EXPECT_EQ(mac.errorcode, row.errorcode);
      // A refused certificate gives false as the result, with its code in errorcode.
      EXPECT_TRUE(mac.resultIsFalse);
      Response desc = Ask(host, "GetLastErrorDesc", "[]");
      EXPECT_EQ(desc.errorcode, 0);
      // The description carries the code's text, a newline and the code in hex; these texts have a
      // single newline where the success text has a carriage return and two newlines.
      EXPECT_EQ(desc.result, chinese ? row.chinese : row.english);
    }
  }
}

// Bytes around or beside the server certificate are refused at the type step,
// before the adapters are read; a DER certificate that carries the server's
// PEM inside is read as itself. The server certificate alone still works in
// the same conversation.
TEST(AgentEndToEndTest, OnlyOneWholeDerCertificateIsChecked) {
  LocaleScope english(nullptr, nullptr, "C");
  struct SpliceCase {
    const char* file;
    long long errorcode;
  };
  // Trailing bytes after a DER certificate give a corrupt-encoding error, a PEM text gives a
  // bad-tag error, and the carrier is read as its own certificate, which does not chain.
  const SpliceCase cases[] = {
      {"splice-der-pem.b64", static_cast<HRESULT>(CRYPT_E_ASN1_CORRUPT)},
      {"splice-der-der.b64", static_cast<HRESULT>(CRYPT_E_ASN1_CORRUPT)},
      {"splice-der-junk.b64", static_cast<HRESULT>(CRYPT_E_ASN1_CORRUPT)},
      {"splice-pem.b64", static_cast<HRESULT>(CRYPT_E_ASN1_BADTAG)},
      {"splice-carrier.b64", E_CERT_CHAIN_INCOMPLETE},
  };
  // One host serves every row, so the final success shows that the refused inputs left nothing
  // behind in the conversation.
  tovel::HostProcess host(TOVELHOST_AGENT_TEST_PATH);
  for (const SpliceCase& row : cases) {
    SCOPED_TRACE(row.file);
    Response mac = Ask(host, "GetMacAddress", CertParams(row.file));
    EXPECT_EQ(mac.errorcode, row.errorcode);
    EXPECT_TRUE(mac.resultIsFalse);
    // A refused call carries no encrypted text.
    EXPECT_TRUE(mac.result.empty());
  }
  Response mac = Ask(host, "GetMacAddress", CertParams("server.b64"));
  ASSERT_EQ(mac.errorcode, 0);
  EXPECT_EQ(DecryptResult(mac.result), ThisMachinesMacList());
}

// A host whose descriptor limit leaves no room to read the adapters answers
// with the system's error and describes it, never with an empty list. The
// running host's limit rises from none until it has room for the whole road.
TEST(AgentEndToEndTest, NoRoomForADescriptorIsAFailureNotAnEmptyList) {
  LocaleScope english(nullptr, nullptr, "C");
  // The expected list is taken in this process before the host starts.
  const std::string machine = ThisMachinesMacList();
  tovel::HostProcess host(TOVELHOST_AGENT_TEST_PATH);
  // The GetVersion round trip proves the host is up before its limit is changed through its pid.
  ASSERT_EQ(Ask(host, "GetVersion", "[]").errorcode, 0) << "the host runs";
  rlimit limit{};
  // The current limits are read first so that only the soft limit changes and the hard limit stays
  // as it was.
  ASSERT_EQ(prlimit(host.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  int failures = 0;
  bool listed = false;
  // The soft limit starts at zero and rises by one up to 64; the loop stops at the first success,
  // which must then be the full list.
  for (rlim_t room = 0; room <= 64 && !listed; ++room) {
    SCOPED_TRACE("descriptor limit " + std::to_string(room));
    limit.rlim_cur = room;
    ASSERT_EQ(prlimit(host.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    Response mac = Ask(host, "GetMacAddress", CertParams("server.b64"));
    if (mac.errorcode == 0) {
      EXPECT_EQ(DecryptResult(mac.result), machine);
      listed = true;
      continue;
    }
    // Every failure below the needed room must be the system's too-many-open-files code, never a
    // success with a shorter or empty list.
    EXPECT_EQ(mac.errorcode, HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES));
    EXPECT_EQ(Ask(host, "GetLastErrorDesc", "[]").result,
              "The system cannot open the file.\r\n\n(0x80070004)");
    ++failures;
  }
  // Both a success within 64 descriptors and at least one failure before it are required, so the
  // test cannot pass by never failing.
  EXPECT_TRUE(listed);
  EXPECT_GE(failures, 1);
}

// --- The order of the list in a network namespace of chosen interfaces -----

int RunQuietly(const std::string& command) {
  // Output is discarded, and the raw status from std::system is returned; only zero counts as
  // success.
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Collects the command's standard output; if popen fails, the text is empty.
std::string Capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  return out;
}

// A network namespace that is deleted with this object.
class NetNamespace {
 public:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {
    // ok_ records whether ip created the namespace; the other members are usable only when it is
    // true.
    ok_ = RunQuietly("ip netns add " + name_) == 0;
  }
  ~NetNamespace() {
    // Only a namespace this object created is deleted.
    if (ok_) RunQuietly("ip netns del " + name_);
  }
  bool ok() const { return ok_; }
  // ip -n runs the ip subcommand inside this namespace.
  bool Do(const std::string& command) { return RunQuietly("ip -n " + name_ + " " + command) == 0; }
  // An index that cannot be read comes back as 0 from atoi.
  int IfIndex(const std::string& name) {
    return std::atoi(
        Capture("ip netns exec " + name_ + " cat /sys/class/net/" + name + "/ifindex").c_str());
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

TEST(AgentEndToEndTest, OrderOfTheListInANetworkNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  if (RunQuietly("ip -V") != 0) GTEST_SKIP() << "needs the ip command (iproute2)";
  // The process id in the name keeps concurrent runs apart.
  NetNamespace ns("tovel-agent-" + std::to_string(getpid()));
  if (!ns.ok()) GTEST_SKIP() << "cannot make a network namespace here";

  struct Interface {
    std::string name;
    std::string mac;
    const char* address;  // null: none
    const char* gateway;  // null: no default route
  };
  // Three veth pairs; two ends get an address and a default route (connected),
  // one an address only, the rest nothing. veth ends have no device behind
  // them: all are virtual.
  const std::vector<Interface> interfaces = {
      {"a0", "02:00:5e:00:00:a0", "10.1.0.2/24", "10.1.0.1"},
      {"a1", "02:00:5e:00:00:a1", nullptr, nullptr},
      {"b0", "02:00:5e:00:00:b0", nullptr, nullptr},
      {"b1", "02:00:5e:00:00:b1", "10.2.0.2/24", nullptr},
      {"c0", "02:00:5e:00:00:c0", nullptr, nullptr},
      {"c1", "02:00:5e:00:00:c1", "10.3.0.2/24", "10.3.0.1"},
  };
  // Consecutive entries form one veth pair, so the list must have an even length.
  for (std::size_t i = 0; i < interfaces.size(); i += 2) {
    const Interface& end = interfaces[i];
    const Interface& peer = interfaces[i + 1];
    if (!ns.Do("link add " + end.name + " address " + end.mac + " type veth peer name " +
               peer.name + " address " + peer.mac))
      GTEST_SKIP() << "cannot make veth interfaces here";
  }
  // Each default route gets its own metric, starting at 100, so two default routes can sit in one
  // table.
  int metric = 100;
  for (const Interface& itf : interfaces) {
    ASSERT_TRUE(ns.Do("link set dev " + itf.name + " up"));
    if (itf.address != nullptr) {
      ASSERT_TRUE(ns.Do(std::string("addr add ") + itf.address + " dev " + itf.name));
    }
  }
  // Routes are added only after every link is up and addressed, so each gateway is on a configured
  // link.
  for (const Interface& itf : interfaces) {
    if (itf.gateway != nullptr) {
      ASSERT_TRUE(ns.Do(std::string("route add default via ") + itf.gateway + " dev " + itf.name +
                        " metric " + std::to_string(metric++)));
    }
  }

  // Connected ones first, each group in interface-index order.
  std::vector<std::pair<int, std::string>> connected, other;
  // Expected text: MACs in upper case, interfaces with a default route first, each group by
  // interface index, joined by ';' with no trailing separator, for example
  // "02:00:5E:00:00:A0;02:00:5E:00:00:C1;…".
  for (const Interface& itf : interfaces) {
    std::string text = itf.mac;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    (itf.gateway != nullptr ? connected : other).emplace_back(ns.IfIndex(itf.name), text);
  }
  // Pairs sort by index first, which gives interface-index order.
  std::sort(connected.begin(), connected.end());
  std::sort(other.begin(), other.end());
  std::string expected;
  for (const auto* group : {&connected, &other})
    for (const auto& [index, text] : *group) expected += (expected.empty() ? "" : ";") + text;

  // The program runs inside the namespace through a small launcher.
  char folder[] = "/tmp/tovel-netns-XXXXXX";
  // mkdtemp fills in the XXXXXX of folder in place.
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string launcher = std::string(folder) + "/run";
  // The launcher execs the test binary through ip netns exec, so the host's pipes connect to the
  // program running inside the namespace.
  std::ofstream(launcher) << "#!/bin/sh\nexec ip netns exec " << ns.name() << " "
                          << TOVELHOST_AGENT_TEST_PATH << "\n";
  // The launcher needs execute permission for HostProcess to start it.
  chmod(launcher.c_str(), 0755);
  {
    // The inner scope ends the host before its folder is removed.
    LocaleScope english(nullptr, nullptr, "C");
    tovel::HostProcess host(launcher);
    Response mac = Ask(host, "GetMacAddress", CertParams("server.b64"));
    ASSERT_EQ(mac.errorcode, 0);
    EXPECT_EQ(DecryptResult(mac.result), expected);
  }
  // This is reached only when no assertion above has failed.
  std::filesystem::remove_all(folder);
}

}  // namespace
