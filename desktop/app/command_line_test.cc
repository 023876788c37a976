/*
 * Table-driven tests for the command-line parser, the automation check, taking the token out of
 * the environment, and parsing the settings file.
 */
#include "desktop/app/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/app/desktop_settings.h"

namespace tally::desktop {
namespace {

using Outcome = ParsedCommandLine::Outcome;

// Each case lists the arguments, the expected outcome and ticket, and the first line of the
// message.
TEST(CommandLineTest, ReadsOptionsAsGoFlagDoes) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string ticket;
    std::string first_line;  // of the message, for help and errors
  };
  const std::vector<Case> cases = {
      {{}, Outcome::kRun, "", ""},
      {{"-t", "abc"}, Outcome::kRun, "abc", ""},
      {{"-t=abc"}, Outcome::kRun, "abc", ""},
      {{"--t", "abc"}, Outcome::kRun, "abc", ""},
      {{"--t=a=b"}, Outcome::kRun, "a=b", ""},
      {{"-t", "first", "-t", "second"}, Outcome::kRun, "second", ""},
      {{"-t", "-x"}, Outcome::kRun, "-x", ""},  // a text option takes the next argument whole
      {{"-t="}, Outcome::kRun, "", ""},
      {{"-t", "a", "rest", "-x"}, Outcome::kRun, "a", ""},  // options end at "rest"
      {{"--", "-x"}, Outcome::kRun, "", ""},
      {{"-automation", "-t", "a"}, Outcome::kRun, "a", ""},
      {{"-h"}, Outcome::kHelp, "", "Usage of velmora:"},
      {{"-help"}, Outcome::kHelp, "", "Usage of velmora:"},
      {{"--help", "-x"}, Outcome::kHelp, "", "Usage of velmora:"},
      {{"-x"}, Outcome::kError, "", "flag provided but not defined: -x"},
      {{"-t"}, Outcome::kError, "", "flag needs an argument: -t"},
      {{"---t", "a"}, Outcome::kError, "", "bad flag syntax: ---t"},
      {{"-=a"}, Outcome::kError, "", "bad flag syntax: -=a"},
      {{"-automation=maybe"},
       Outcome::kError,
       "",
       "invalid boolean value \"maybe\" for -automation: parse error"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    ParsedCommandLine parsed = ParseCommandLine("velmora", c.args);
    EXPECT_EQ(parsed.outcome, c.outcome);
    EXPECT_EQ(parsed.options.ticket, c.ticket);
    // The text up to the first newline is the error line for kError and "Usage of velmora:" for
    // kHelp. For kRun the message is empty, so this gives "".
    EXPECT_EQ(parsed.message.substr(0, parsed.message.find('\n')), c.first_line);
    // Only errors exit with 2; both run and help expect 0.
    EXPECT_EQ(parsed.exit_status, c.outcome == Outcome::kError ? 2 : 0);
    // Help and error messages must both contain the usage entry for -t.
    if (c.outcome != Outcome::kRun) {
      EXPECT_NE(parsed.message.find("  -t string\n    \tInput rpa app ticket\n"),
                std::string::npos);
    }
  }
}

TEST(CommandLineTest, AutomationIsOffUnlessAsked) {
  EXPECT_FALSE(AsksForAutomation({"-t", "x"}));
  // Here "-automation" is consumed as the ticket's value, so automation stays off.
  EXPECT_FALSE(AsksForAutomation({"-t", "-automation"}));  // that is the ticket's value
  EXPECT_TRUE(AsksForAutomation({"--automation"}));
  EXPECT_FALSE(AsksForAutomation({"-automation=false"}));
}

TEST(CommandLineTest, TheHandedOverTokenIsTakenOutOfTheEnvironmentOnce) {
  // Clearing the variable first keeps a value from the test's own environment out of the first
  // check.
  unsetenv(kTokenVariable);
  EXPECT_EQ(TakeHandedOverToken(), "");
  setenv(kTokenVariable, "tok-3", 1);
  EXPECT_EQ(TakeHandedOverToken(), "tok-3");
  EXPECT_EQ(std::getenv(kTokenVariable), nullptr);  // what the window starts does not get it
  EXPECT_EQ(TakeHandedOverToken(), "");
}

// The first text covers a comment line, spaces around "=", a value with inner spaces and an
// unknown key "other", which is skipped instead of failing the parse; service_host keeps its
// default.
TEST(DesktopSettingsTest, ReadsKeysAndNamesTheBadLine) {
  Result<DesktopSettings> s = ParseDesktopSettings(
      "# demo\nservice_port = 26000\ncert_dir=/opt/v/cert\nhotline = 400 000 1111\nother = 1\n",
      "/opt/v/velmora.conf", "/opt/v");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->service_port, 26000);
  EXPECT_EQ(s->CertDir(), "/opt/v/cert");
  EXPECT_EQ(s->hotline, "400 000 1111");
  EXPECT_EQ(s->service_host, "localhost");

  struct Case {
    std::string text, error;
  };
  const std::vector<Case> bad = {
      {"service_port 1\n", "/opt/v/velmora.conf:1: malformed line"},
      {"\n\nservice_port = 70000\n",
       "/opt/v/velmora.conf:3: malformed value for key \"service_port\""},
      {"help_url = file:///etc/passwd\n",
       "/opt/v/velmora.conf:1: malformed value for key \"help_url\""},
  };
  for (const Case& c : bad) {
    Result<DesktopSettings> r = ParseDesktopSettings(c.text, "/opt/v/velmora.conf", "/opt/v");
    ASSERT_FALSE(r) << c.text;
    // rfind(c.error, 0) == 0 checks that the message begins with the expected text and allows
    // further detail after it.
    EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
  }
}

}  // namespace
}  // namespace tally::desktop
