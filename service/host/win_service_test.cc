// The events and results of the command words, against the real systemd service host (a unit
// folder of the test's own and a stand-in systemctl) and the real registry store.
#include "service/host/win_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "service/host/service_identity.h"
#include "service/host/test_event_log.h"

namespace tally::host {
namespace {

namespace fs = std::filesystem;
using platform::EventType;

// The registry key of the event-source registration; install creates it and remove deletes it.
constexpr char kSourceKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ZqtRpaServer";

// Hands out views of one recording log, so the test can read what the entry wrote.
class ForwardingEventLog : public platform::EventLog {
 public:
  // Every log the entry opens forwards to the fixture's recorder, so events from successive runs
  // collect in one list.
  explicit ForwardingEventLog(RecordingEventLog& to) : to_(to) {}
  void Write(EventType type, uint32_t id, std::string_view text) override {
    to_.Write(type, id, text);
  }

 private:
  RecordingEventLog& to_;
};

class WinServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test may itself run under systemd; the entry must see a console.
    unsetenv("INVOCATION_ID");
    unsetenv("NOTIFY_SOCKET");
    // mkdtemp fills in the XXXXXX of the buffer and creates the directory.
    char tmpl[] = "/tmp/host_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ / "units");
    fs::create_directories(dir_ / "registry");
    fs::path systemctl = dir_ / "systemctl";
    // The script answers is-active with "inactive" and status 3, and every other call with
    // success.
    std::ofstream(systemctl) << "#!/bin/sh\n"
                                "[ \"$1\" = is-active ] && { echo inactive; exit 3; }\n"
                                "exit 0\n";
    fs::permissions(systemctl, fs::perms::owner_all);
    // The host writes units into the test folder and calls the script as its systemctl.
    host_ = platform::NewServiceHost({(dir_ / "units").string(), systemctl.string()});
    registry_ = platform::NewRegistryStore((dir_ / "registry").string());
    console_ = platform::NewConsoleSignals();
  }

  void TearDown() override { fs::remove_all(dir_); }

  // Runs tallyd with `word`; returns whether the entry ended the process.
  bool Run(const std::string& word) {
    // Each call builds fresh deps and a fresh WinService. Only the host, registry, console,
    // recorder and rewrite counter carry over between runs.
    WinServiceDeps deps;
    deps.host = host_.get();
    deps.registry = registry_.get();
    deps.console = console_.get();
    deps.open_event_log = [this](std::string_view) -> Result<std::unique_ptr<platform::EventLog>> {
      return std::unique_ptr<platform::EventLog>(new ForwardingEventLog(elog_));
    };
    deps.exe_path = [] { return Result<std::string>("/opt/my apps/tallyd"); };
    deps.maker_domain = "example.test";
    deps.args = {"tallyd", word};
    deps.rewrite_hosts = [this] { ++hosts_rewrites_; };
    WinService service(deps);
    // Every command word is handled before the console branch, so no test here expects this
    // routine to run.
    return service.RunWinService([] { return true; });
  }

  fs::path unit() const { return dir_ / "units" / "ZqtRpaServer.service"; }

  fs::path dir_;
  std::unique_ptr<platform::ServiceHost> host_;
  std::unique_ptr<platform::RegistryStore> registry_;
  std::unique_ptr<platform::ConsoleSignals> console_;
  RecordingEventLog elog_;
  int hosts_rewrites_ = 0;
};

RecordedEvent Info(std::string text) { return {EventType::kInformation, eventid, text}; }
RecordedEvent Warning(std::string text) { return {EventType::kWarning, eventid, text}; }
RecordedEvent Failure(std::string text) { return {EventType::kError, eventid, text}; }

// The two runs use different case to show that words are lowered. The second install leaves the
// unit byte for byte unchanged and adds a warning and a failure after its info event.
TEST_F(WinServiceTest, InstallTwiceWarnsAndChangesNothing) {
  EXPECT_TRUE(Run("Install"));
  ASSERT_TRUE(fs::exists(unit()));
  EXPECT_TRUE(registry_->OpenKey(kSourceKey));
  std::ifstream in(unit());
  std::string first((std::istreambuf_iterator<char>(in)), {});

  EXPECT_TRUE(Run("INSTALL"));

  std::ifstream again(unit());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), first);
  EXPECT_THAT(elog_.events(),
              ::testing::ElementsAre(
                  Info("Install ZqtRpaServer service."), Info("Install ZqtRpaServer service."),
                  Warning("service velmora rpa already exists"),
                  Failure("Failed to install ZqtRpaServer: service ZqtRpaServer already exists")));
}

// A source key created beforehand makes registration fail. The install must then remove the unit
// it wrote, leaving its info event and one error.
TEST_F(WinServiceTest, FailedSourceRegistrationUndoesTheInstall) {
  ASSERT_TRUE(registry_->CreateKey(kSourceKey));

  EXPECT_TRUE(Run("install"));

  EXPECT_FALSE(fs::exists(unit()));
  auto events = elog_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].type, EventType::kError);
  EXPECT_THAT(events[1].text,
              ::testing::StartsWith("Failed to install ZqtRpaServer: SetupelogSource() failed: "));
}

// The first remove writes only its info event. The second remove adds an info event and then the
// "not installed" failure, after install's event and the first remove's event.
TEST_F(WinServiceTest, RemoveTakesUnitAndSourceAway) {
  ASSERT_TRUE(Run("install"));
  EXPECT_TRUE(Run("remove"));
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_FALSE(registry_->OpenKey(kSourceKey));

  EXPECT_TRUE(Run("remove"));
  auto events = elog_.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2], Info("Remove ZqtRpaServer service."));
  EXPECT_EQ(events[3],
            Failure("Failed to remove ZqtRpaServer: service ZqtRpaServer is not installed"));
}

// Each case expects exactly one rewrite. The hosts word returns right after its rewrite, also when
// systemd's variables are set, and an unknown word rewrites once in console mode before printing
// usage.
TEST_F(WinServiceTest, EveryCommandWordRewritesTheHostsFileOnce) {
  struct Case {
    std::string word;
    bool under_systemd;  // started as systemd starts a unit's pre-start step
  };
  const Case cases[] = {{"hosts", false}, {"HOSTS", false}, {"hosts", true}, {"Restart", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word + (c.under_systemd ? " under systemd" : ""));
    hosts_rewrites_ = 0;
    if (c.under_systemd) {
      // The step gets the service's environment, yet it is not the service.
      setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
      setenv("SYSTEMD_EXEC_PID", std::to_string(getpid()).c_str(), 1);
    }
    EXPECT_TRUE(Run(c.word));
    // Cleared before the next case, so only the case marked under systemd sees these variables.
    unsetenv("INVOCATION_ID");
    unsetenv("SYSTEMD_EXEC_PID");
    EXPECT_EQ(hosts_rewrites_, 1);
  }
  // The hosts word does nothing else.
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_TRUE(elog_.events().empty());
}

// An unknown word is neither a command nor a failure, so it writes no event.
TEST_F(WinServiceTest, UnknownWordWritesNoEvent) {
  EXPECT_TRUE(Run("Restart"));
  EXPECT_TRUE(elog_.events().empty());
}

}  // namespace
}  // namespace tally::host
