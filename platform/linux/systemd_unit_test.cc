/*
 * Checks the systemd unit text builders. QuoteExecWord and QuotePathWord are driven by tables of
 * input and exact output. UnitFileText is checked by searching the whole rendered file for
 * complete lines bounded by newlines, or for keys that must be absent. Each ServiceConfig is built
 * in place; one test renders it a second time after turning auto_start off and clearing the
 * pre-start arguments.
 */
#include "platform/linux/systemd_unit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tally::platform {
namespace {

// Each case pairs an input with its exact ExecStart= word. For example, "/opt/100%/tallyd" holds
// no blank and so gets no quotes, but its '%' doubles to "%%" so systemd expands no specifier.
// "/opt/it's" gets double quotes only because of its single quote.
TEST(SystemdUnit, ExecWordQuoting) {
  struct Case {
    std::string word;
    std::string quoted;
  } cases[] = {
      {"/opt/tally/tallyd", "/opt/tally/tallyd"},
      {"auto-started", "auto-started"},
      {"", "\"\""},
      {"/opt/my apps/tallyd", "\"/opt/my apps/tallyd\""},
      {"/opt/100%/tallyd", "/opt/100%%/tallyd"},
      {"/opt/$HOME/tallyd", "/opt/$$HOME/tallyd"},
      {"/opt/a\"b\\c", "\"/opt/a\\\"b\\\\c\""},
      {"/opt/it's", "\"/opt/it's\""},
      {";", "\";\""},
      {"/opt/new\nline\ttab\x01", "\"/opt/new\\nline\\ttab\\x01\""},
  };
  for (const Case& c : cases) {
    // Streaming c.word names the failing input, so a mismatch shows which case broke.
    EXPECT_EQ(QuoteExecWord(c.word), c.quoted) << c.word;
  }
}

TEST(SystemdUnit, FileText) {
  ServiceConfig config;
  config.display_name = "Quorvane RPA server";
  // The '%' and the line break followed by a section header must both be neutralised: the '%'
  // doubled, and the break turned into a space so "[Service]" stays inside the value.
  config.description = "Robotic Process Automation tool developed by 50%.example\n[Service]";
  // "./", "//" and "bin/.." collapse so the normal form is "/opt/my apps/tallyd", which is then
  // quoted for its blank in both ExecStartPre= and ExecStart=.
  config.executable = "/opt/my apps/./bin//../tallyd";
  config.arguments = {"is", "auto-started"};
  config.pre_start_arguments = {"hosts"};
  std::string text = UnitFileText(config);

  // A leading and a trailing newline pin a whole line, so a key that merely ends or starts with
  // this text cannot satisfy the check.
  EXPECT_THAT(text, ::testing::HasSubstr("\nDescription=Quorvane RPA server\n"));
  // A line break in a value must not open a section of its own.
  EXPECT_THAT(text,
              ::testing::HasSubstr("\nX-Description=Robotic Process Automation tool developed by "
                                   "50%%.example [Service]\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("\nType=notify\n"));
  // The pre-start step runs with full privileges ('+'), before the service and outside its
  // confinement.
  EXPECT_THAT(text,
              ::testing::HasSubstr("\nType=notify\nExecStartPre=+\"/opt/my apps/tallyd\" hosts\n"
                                   "ExecStart=\"/opt/my apps/tallyd\" is auto-started\n"));
  // auto_start is left at its default here, and with that default the [Install] section must be
  // present.
  EXPECT_THAT(text, ::testing::HasSubstr("\n[Install]\nWantedBy=multi-user.target\n"));

  // With auto_start off and no pre-start arguments, the whole [Install] section and the
  // ExecStartPre= line must be dropped, not left empty.
  config.auto_start = false;
  config.pre_start_arguments.clear();
  text = UnitFileText(config);
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("[Install]")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("ExecStartPre")));
}

TEST(SystemdUnit, ConfinesTheServiceToWhatItDoes) {
  ServiceConfig config;
  config.executable = "/opt/tally/tallyd";
  // The trailing slash of "/opt/tally/" must vanish in the normal form. Each path gets a line of
  // its own, prefixed by '-' so that a missing folder is skipped rather than failing the start.
  config.writable_paths = {"/opt/tally/", "/etc/tallyd/registry"};
  std::string text = UnitFileText(config);
  for (const char* line : {
           "\nUMask=0077\n",
           "\nNoNewPrivileges=yes\n",
           "\nProtectSystem=full\n",
           "\nPrivateTmp=yes\n",
           "\nRestrictSUIDSGID=yes\n",
           "\nLimitNOFILE=65536\n",
           "\nCapabilityBoundingSet=CAP_SETUID CAP_SETGID CAP_DAC_OVERRIDE CAP_FOWNER CAP_CHOWN "
           "CAP_SETPCAP\n",
           "\nReadWritePaths=\"-/opt/tally\"\nReadWritePaths=\"-/etc/tallyd/registry\"\n",
       }) {
    EXPECT_THAT(text, ::testing::HasSubstr(line));
  }
  // Home folders hold the watched folders: nothing may hide them or make them read-only.
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("ProtectHome")));
  // ProtectSystem=full is required, but strict must not appear, because strict would make the
  // whole tree read-only apart from the listed paths.
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("ProtectSystem=strict")));
  // The desktop program inherits the sandbox: its web view needs executable memory (a JIT),
  // namespaces of its own (its sandbox) and the graphics devices.
  for (const char* key : {"MemoryDenyWriteExecute", "RestrictNamespaces", "DeviceAllow",
                          "DevicePolicy", "ProtectClock", "SystemCallFilter"}) {
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(key)));
  }
}

// std::nullopt marks inputs that get no ReadWritePaths= word at all: relative paths and paths
// holding a quote, a backslash or a line break. "/" stays "/" after normalisation, and trailing
// "./" and "//" are dropped.
TEST(SystemdUnit, WritablePathQuoting) {
  struct Case {
    std::string path;
    std::optional<std::string> word;
  } cases[] = {
      {"/opt/tally", "\"-/opt/tally\""}, {"/opt/my apps/./tally//", "\"-/opt/my apps/tally\""},
      {"/opt/100%", "\"-/opt/100%%\""},  {"/", "\"-/\""},
      {"relative/dir", std::nullopt},    {"/opt/a\"b", std::nullopt},
      {"/opt/a\\b", std::nullopt},       {"/opt/new\nline", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuotePathWord(c.path), c.word) << c.path;
  }
}

}  // namespace
}  // namespace tally::platform
