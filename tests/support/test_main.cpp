// The entry point of every test program. The program and what it starts run
// in an environment of the suite's own making (see UseOwnEnvironment), and a
// test that did not run is a failure: a skipped or disabled test, or a
// program that ran no test at all, never reads as passed.
#include "support/support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// Wraps GoogleTest's own printer. A skipped test is reported as failed, with
// the reason it gave, in place of the printer's "SKIPPED" lines (which CTest
// would count as a pass), and the program's exit status says so.
class SkipsFail : public testing::EmptyTestEventListener {
public:
  explicit SkipsFail(testing::TestEventListener* printer)
      : printer_(printer ? printer : new testing::EmptyTestEventListener) {}

  void OnTestProgramStart(const testing::UnitTest& unit) override { printer_->OnTestProgramStart(unit); }
  void OnTestIterationStart(const testing::UnitTest& unit, int iteration) override {
    printer_->OnTestIterationStart(unit, iteration);
  }
  void OnEnvironmentsSetUpStart(const testing::UnitTest& unit) override { printer_->OnEnvironmentsSetUpStart(unit); }
  void OnEnvironmentsSetUpEnd(const testing::UnitTest& unit) override { printer_->OnEnvironmentsSetUpEnd(unit); }
  void OnTestSuiteStart(const testing::TestSuite& suite) override { printer_->OnTestSuiteStart(suite); }
  void OnTestStart(const testing::TestInfo& test) override { printer_->OnTestStart(test); }
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (!result.skipped()) {
      printer_->OnTestPartResult(result);
      return;
    }
    skipped_ = true;
    std::printf("%s:%d: Failure\nThis test did not run, and a test that does not run fails: %s\n",
                result.file_name() ? result.file_name() : "(unknown file)", result.line_number(),
                *result.message() ? result.message() : "see the failure before it.");
    std::fflush(stdout);
  }
  void OnTestEnd(const testing::TestInfo& test) override {
    if (!test.result()->Skipped()) {
      printer_->OnTestEnd(test);
      return;
    }
    notRun_.push_back(std::string(test.test_suite_name()) + "." + test.name());
    std::printf("[  FAILED  ] %s (did not run)\n", notRun_.back().c_str());
    std::fflush(stdout);
  }
  void OnTestSuiteEnd(const testing::TestSuite& suite) override { printer_->OnTestSuiteEnd(suite); }
  void OnEnvironmentsTearDownStart(const testing::UnitTest& unit) override {
    printer_->OnEnvironmentsTearDownStart(unit);
  }
  void OnEnvironmentsTearDownEnd(const testing::UnitTest& unit) override { printer_->OnEnvironmentsTearDownEnd(unit); }
  void OnTestIterationEnd(const testing::UnitTest& unit, int iteration) override {
    // The printer's summary lists skipped tests under "SKIPPED"; with any,
    // the summary names them as failures instead.
    if (notRun_.empty()) {
      printer_->OnTestIterationEnd(unit, iteration);
      return;
    }
    std::printf("[==========] %d tests from %d test suites ran.\n", unit.test_to_run_count(),
                unit.test_suite_to_run_count());
    std::printf("[  FAILED  ] %zu tests did not run, listed below:\n", notRun_.size());
    for (const std::string& name : notRun_) std::printf("[  FAILED  ] %s\n", name.c_str());
    if (unit.failed_test_count() > 0) std::printf("[  FAILED  ] and %d tests failed\n", unit.failed_test_count());
    std::fflush(stdout);
  }
  void OnTestProgramEnd(const testing::UnitTest& unit) override { printer_->OnTestProgramEnd(unit); }

  // A skip in a suite's set-up, outside any test, counts too.
  bool AnyNotRun() const { return skipped_ || !notRun_.empty(); }

private:
  std::unique_ptr<testing::TestEventListener> printer_;
  std::vector<std::string> notRun_;
  bool skipped_ = false;
};

// Tests whose suite or own name starts with DISABLED_.
std::vector<std::string> DisabledTests() {
  std::vector<std::string> names;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const std::string test = suite.GetTestInfo(j)->name();
      if (std::string(suite.name()).starts_with("DISABLED_") || test.starts_with("DISABLED_"))
        names.push_back(std::string(suite.name()) + "." + test);
    }
  }
  return names;
}

} // namespace

int main(int argc, char** argv) {
  testing_support::UseOwnEnvironment();
  testing::InitGoogleTest(&argc, argv);
  // CTest lists a disabled test as not run and still reads the run as
  // passed, so there may be none; the listing at the build says so.
  if (const std::vector<std::string> disabled = DisabledTests(); !disabled.empty()) {
    for (const std::string& name : disabled)
      std::printf("%s is disabled, and a test that does not run fails.\n", name.c_str());
    return 1;
  }
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  auto* skipsFail = new SkipsFail(listeners.Release(listeners.default_result_printer()));
  listeners.Append(skipsFail);
  const int status = RUN_ALL_TESTS();
  if (GTEST_FLAG_GET(list_tests)) return status;
  if (skipsFail->AnyNotRun()) return 1;
  // A filter that matches nothing (a test renamed or moved since CTest
  // listed it) runs nothing, and that is no pass either.
  if (testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    std::printf("No test ran: none matches the filter \"%s\".\n", GTEST_FLAG_GET(filter).c_str());
    return 1;
  }
  return status;
}
