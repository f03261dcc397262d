// -h of the programs whose usage is the switch table: it ends the program
// with status 0 before any configuration is read, and gives every switch
// a text of its own. (Intakor and Featrix have tests of their own usage.)

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/ProgramRunner.h"
#include "support/TempDir.h"

// Named as the file: the helpers of every file are file-local, under one
// name in each (kApiKey, config()), and a unity batch holds several files.
namespace usage_texts_scenario {
namespace {
using namespace std::chrono_literals;

// The switches of a usage text ("  -name[ type]\n    \t<text>\n") that have
// no text.
std::vector<std::string> switches_without_text(const std::string& usage, std::size_t& seen) {
  std::vector<std::string> bare;
  seen = 0;
  for (std::size_t at = usage.find("\n  -"); at != std::string::npos; at = usage.find("\n  -", at + 1)) {
    ++seen;
    const std::size_t end = usage.find('\n', at + 1);
    const std::string head = usage.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
    const std::string name = head.substr(0, head.find(' '));
    const std::size_t text = end == std::string::npos ? end : end + 1;
    if (text == std::string::npos || usage.compare(text, 5, "    \t") != 0 || text + 5 >= usage.size() ||
        usage[text + 5] == '\n' || usage.compare(text + 5, 10, " (default ") == 0)
      bare.push_back(name);
  }
  return bare;
}

TEST(UsageTexts, EverySwitchHasATextOfItsOwn) {
  const std::string dir = QVX_BINARY_DIR;
  for (const char* program : {"/lib/Cognira", "/lib/Analyra", "/bin/launcher"}) {
    TestSupport::TempDir root("qvx-usage");
    TestSupport::ProgramRunner::Options options;
    options.args = {"-h"};
    options.cwd = root.path();
    TestSupport::ProgramRunner run(dir + program, options);
    auto status = run.wait_exit(30s);
    ASSERT_TRUE(status) << program;
    EXPECT_EQ(TestSupport::exit_code(*status), 0) << program;
    const std::string usage = run.output() + run.errors();
    std::size_t seen = 0;
    EXPECT_EQ(switches_without_text(usage, seen), std::vector<std::string>{}) << program << "\n" << usage;
    EXPECT_GT(seen, 2u) << program << "\n" << usage;
  }
}

// The key's text names the environment variable that program itself
// reads: the launcher QVX_API_KEY, the programs it starts api_key.
TEST(UsageTexts, TheKeysTextNamesTheVariableThatProgramReads) {
  const std::string dir = QVX_BINARY_DIR;
  struct Case {
    const char* program;
    const char* reads;
    const char* not_read;
  };
  for (const Case& c : {Case{"/lib/Cognira", "the environment variable api_key", "variable QVX_API_KEY"},
                        Case{"/lib/Analyra", "the environment variable api_key", "variable QVX_API_KEY"},
                        Case{"/bin/launcher", "the environment variable QVX_API_KEY", "variable api_key"}}) {
    TestSupport::TempDir root("qvx-usage");
    TestSupport::ProgramRunner::Options options;
    options.args = {"-h"};
    options.cwd = root.path();
    TestSupport::ProgramRunner run(dir + c.program, options);
    auto status = run.wait_exit(30s);
    ASSERT_TRUE(status) << c.program;
    const std::string usage = run.output() + run.errors();
    const std::size_t at = usage.find("\n  -QVX_API_KEY string\n");
    ASSERT_NE(at, std::string::npos) << c.program << "\n" << usage;
    const std::size_t end = usage.find("\n  -", at + 1);
    const std::string text = usage.substr(at, end == std::string::npos ? std::string::npos : end - at);
    EXPECT_NE(text.find(c.reads), std::string::npos) << c.program << "\n" << text;
    EXPECT_EQ(text.find(c.not_read), std::string::npos) << c.program << "\n" << text;
  }
}

}  // namespace
}  // namespace usage_texts_scenario
