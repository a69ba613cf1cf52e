/*
 * Tests for the console message helpers: colouring text for a terminal, deciding colour support
 * from TERM, rendering Msg records with a label, optional type, reason and fix commands, and the
 * Log and LogNPrint writers. ColorSwitch sets the global colour switch for one scope and turns it
 * off when the scope ends, so later tests start uncoloured. The console and log captures let each
 * test compare exact output.
 */
#include "console/message.hpp"

#include <gtest/gtest.h>

#include "console/color.hpp"
#include "console/log.hpp"
#include "console/output.hpp"

namespace corvane::olog {
namespace {

class ColorSwitch {
 public:
  explicit ColorSwitch(bool on) { SetColor(on); }
  // Turns colour off whatever it was before, so the switch is left off after every scoped use.
  ~ColorSwitch() { SetColor(false); }
};

TEST(TerminalColorTest, ColoursOnlyKnownNamesWhenSwitchIsOn) {
  // Colour names match exactly: "Red" is coloured, while "red", unknown and empty names return the
  // text unchanged.
  struct Case {
    bool on;
    const char* name;
    std::string want;
  } cases[] = {
      {true, "Red", "\x1b[31mx\x1b[0m"},
      {true, "Green", "\x1b[32mx\x1b[0m"},
      {true, "Yellow", "\x1b[33mx\x1b[0m"},
      {true, "red", "x"},
      {true, "blue", "x"},
      {true, "", "x"},
      {false, "Red", "x"},
  };
  for (const Case& c : cases) {
    ColorSwitch sw(c.on);
    EXPECT_EQ(TerminalColor{"x"}.Color(c.name), c.want) << c.name << " on=" << c.on;
  }
}

TEST(TerminalColorTest, SupportIsDecidedByTermContaining256) {
  // TERM is copied into keep because a later setenv can invalidate the pointer getenv returned.
  const char* saved = std::getenv("TERM");
  std::string keep = saved ? saved : "";
  struct Case {
    const char* term;
    bool want;
  } cases[] = {{"xterm-256color", true}, {"screen.256", true}, {"xterm", false}, {"", false}, {nullptr, false}};
  // "screen.256" counts as supported, so any TERM containing "256" passes, not only "256color".
  for (const Case& c : cases) {
    if (c.term) {
      setenv("TERM", c.term, 1);
    } else {
      unsetenv("TERM");
    }
    EXPECT_EQ(TerminalSupportsColor(), c.want) << (c.term ? c.term : "(unset)");
  }
  if (saved) setenv("TERM", keep.c_str(), 1); else unsetenv("TERM");
}

TEST(MsgTest, RendersHeaderTypeAndFixCommands) {
  ColorSwitch off(false);
  // Cmds present but empty still adds ". To Fix Run:", while no Cmds at all ends the line after
  // the reason.
  struct Case {
    Msg msg;
    const char* label;
    std::string want;
  } cases[] = {
      {Msg{.Reason = "plain"}, "INFO", "\n[INFO] plain\n"},
      {Msg{.Type = "iptables", .Reason = "rule missing"}, "ERROR", "\n[ERROR iptables] rule missing\n"},
      {Msg{.Reason = "r", .Cmds = std::vector<std::string>{}}, "WARNING", "\n[WARNING] r. To Fix Run:\n"},
      {Msg{.Reason = "port", .Cmds = std::vector<std::string>{"a b", "c"}}, "ERROR",
       "\n[ERROR] port. To Fix Run:\na b\nc\n"},
  };
  for (Case& c : cases) EXPECT_EQ(c.msg.Get(c.label), c.want);
}

TEST(MsgTest, ColouredRenderingKeepsCommandsYellowAndErrorRed) {
  ColorSwitch on(true);
  Msg m{.Type = "fw", .Reason = "closed", .Cmds = std::vector<std::string>{"fix it"}, .Color = "Green"};
  EXPECT_EQ(m.Get("ERROR"),
            "\x1b[31m\n[ERROR fw] closed\x1b[0m. \x1b[31mTo Fix Run:\n\x1b[0m\x1b[33mfix it\x1b[0m\n");
  // The ERROR label turned the record red for good.
  EXPECT_EQ(m.Color, "Red");
  // The label changes only the header text; the colour stays the Red the earlier ERROR call
  // stored.
  EXPECT_EQ(m.Get("INFO"), "\x1b[31m\n[INFO fw] closed\x1b[0m. \x1b[31mTo Fix Run:\n\x1b[0m\x1b[33mfix it\x1b[0m\n");
}

TEST(MsgTest, PrintAndLogCarryTheSameText) {
  ColorSwitch on(true);
  Msg m{.Reason = "done", .Color = "Green"};
  ScopedConsoleCapture console;
  ScopedLogCapture log;
  m.Print("SUCCESS");
  m.Log("SUCCESS");
  EXPECT_EQ(console.out(), "\x1b[32m\n[SUCCESS] done\x1b[0m\n");
  // The log line carries a prefix, then ": ", then exactly the coloured text printed to the
  // console.
  EXPECT_NE(log.text().find(": \x1b[32m\n[SUCCESS] done\x1b[0m\n"), std::string::npos) << log.text();
  EXPECT_EQ(m.Get("SUCCESS"), console.out());
}

TEST(LogTest, LineHasDateTimeFileAndLinePrefix) {
  ScopedLogCapture log;
  Log("hello");
  // The line of the Log call above is expected in the file:line prefix.
  int line = __LINE__ - 1;
  const std::string text = log.text();
  // "YYYY/MM/DD HH:MM:SS message_test.cpp:LINE: hello\n"
  ASSERT_GE(text.size(), 20u);
  EXPECT_EQ(text[4], '/');
  EXPECT_EQ(text[7], '/');
  EXPECT_EQ(text[10], ' ');
  EXPECT_EQ(text[13], ':');
  EXPECT_EQ(text[16], ':');
  // Offset 19 is just past the 19-character "YYYY/MM/DD HH:MM:SS" timestamp.
  EXPECT_EQ(text.substr(19), " message_test.cpp:" + std::to_string(line) + ": hello\n");
}

TEST(LogTest, LogNPrintWritesBothWithoutAddingToConsole) {
  ScopedConsoleCapture console;
  ScopedLogCapture log;
  LogNPrint("two\n");
  EXPECT_EQ(console.out(), "two\n");
  EXPECT_TRUE(log.text().ends_with(": two\n"));
  // A message already ending in a newline gets no second one in the log.
  EXPECT_EQ(log.text().find("two\n\n"), std::string::npos);
}

}  // namespace
}  // namespace corvane::olog
