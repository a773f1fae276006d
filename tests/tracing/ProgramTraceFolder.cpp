// Linked into a test program whose every test runs in a tracing folder of
// the program's own, and so do the test builds of the host and tracewatch
// that its tests start: no test meets the user's own folder, which the
// user's other programs and other test runs share.
#include <gtest/gtest.h>

#include <memory>

#include "tests/tracing/TracingFixtures.h"

namespace tracetest {
namespace {

class ProgramTraceFolderEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { folder_ = std::make_unique<PrivateTraceFolder>("program"); }
  void TearDown() override { folder_.reset(); }
  const PrivateTraceFolder& folder() const { return *folder_; }

 private:
  std::unique_ptr<PrivateTraceFolder> folder_;
};

ProgramTraceFolderEnvironment* const g_environment = static_cast<ProgramTraceFolderEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new ProgramTraceFolderEnvironment));

}  // namespace

const PrivateTraceFolder& ProgramTraceFolder() { return g_environment->folder(); }

}  // namespace tracetest
