// Update-script output, the last-good-start marker and the service shell.
#include "app/update.h"

#include <gtest/gtest.h>

#include "sandbox_fixture.h"

namespace {
TEST(Update, ScriptOutput) {
  struct Case {
    const char* out;
    int result;
  } cases[] = {
      {"progress\nQARNE err: 7 bad\nALLOK\n", 0},
      {"QARNE err:3\nQARNE err:5\n", 5},
      {"nothing useful\n", -1},
      {"", -1},
      {"QARNE\n", 0},                 // error line without a number
      {"QARNX err:9\n", -1},          // not an error line
      {"ALLOKAY\nQARNE err:4\n", 0},  // reading stops at ALLOK
      {"QARNE err:12", 12},           // last line without its end
  };
  for (const Case& c : cases) EXPECT_EQ(ParseGetpackOutput(c.out), c.result) << c.out;
}

// A long progress line is one line: the text that happens to stand at its
// 128th character is not the start of a line.
TEST(Update, LongLinesAreNotSplit) {
  const std::string longLine = std::string(127, '#') + "ALLOK\n";
  EXPECT_EQ(ParseGetpackOutput(longLine.c_str()), -1);
  const std::string longError = std::string(127, '.') + "QARNE err:9\n";
  EXPECT_EQ(ParseGetpackOutput(longError.c_str()), -1);
  const std::string after = longLine + "QARNE err:4\n";
  EXPECT_EQ(ParseGetpackOutput(after.c_str()), 4);
}

TEST(Update, ScriptsRunThroughTheProfile) {
  Sandbox sb;
  TestWorks w;
  EXPECT_EQ(ReadSystemGetpack(w.w), 0);  // the sandbox script ends with ALLOK
  setProfileCommand(Cmd::UpdateScriptSvc, "printf 'QARNE err:3\\nQARNE err:5\\n'");
  EXPECT_EQ(ReadSystemGetpack2(w.w), 5);
}

TEST(Update, MarkerRemovedAndRemountFailureLogged) {
  Sandbox sb;
  LogCapture log;
  sb.writeFile("/opt/good", "");
  DeleteLastGoodLink();
  EXPECT_FALSE(sb.exists("/opt/good"));
  EXPECT_TRUE(log.contains(LogLevel::Diag, "END AGG FW 0..\n"));

  sb.writeFile("/opt/good", "");
  setProfileCommand(Cmd::RemountRootRw, "exit 1");
  DeleteLastGoodLink();
  DeleteLastGoodLink();
  EXPECT_TRUE(sb.exists("/opt/good"));
  int failures = 0;
  for (auto& [lvl, text] : log.lines())
    if (lvl == LogLevel::Err && text.rfind("can't mount rw / error", 0) == 0) ++failures;
  EXPECT_EQ(failures, 2);
}
}  // namespace
