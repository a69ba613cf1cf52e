// The scheduled backup's systemd files (share/systemd/): every directive they use, and every directive
// the generator writes, is one systemd 219 (el7) knows; the generator turns the settings file's
// SCHEDULE into the timer's drop-in; systemd-analyze verify loads the units with that drop-in.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exec/runner.hpp"
#include "harness/fakes/backup_archives.hpp"
#include "harness/fakes/private_mounts.hpp"
#include "util/strings.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kUnits = std::string(CORVANE_SOURCE_DIR) + "/share/systemd/";

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The directives of the sections our units use, as systemd 219 (el7) knows them: systemd.unit(5),
// systemd.service(5), systemd.exec(5), systemd.kill(5), systemd.resource-control(5) and systemd.timer(5)
// of that version. Later ones are not here, among them RandomizedDelaySec= (229), ExecCondition= (243),
// StateDirectory= (235), ProtectKernelTunables= (232), OnClockChange= (242), FixedRandomDelay= (247).
const std::map<std::string, std::set<std::string>> kSystemd219 = {
    {"Unit",
     {"Description", "Documentation", "Requires", "Requisite", "Wants", "BindsTo", "PartOf", "Conflicts", "Before",
      "After", "OnFailure", "PropagatesReloadTo", "ReloadPropagatedFrom", "JoinsNamespaceOf", "RequiresMountsFor",
      "OnFailureJobMode", "IgnoreOnIsolate", "StopWhenUnneeded", "RefuseManualStart", "RefuseManualStop",
      "AllowIsolate", "DefaultDependencies", "JobTimeoutSec", "JobTimeoutAction", "JobTimeoutRebootArgument",
      "ConditionPathExists", "ConditionPathExistsGlob", "ConditionPathIsDirectory", "ConditionPathIsSymbolicLink",
      "ConditionPathIsMountPoint", "ConditionPathIsReadWrite", "ConditionDirectoryNotEmpty", "ConditionFileNotEmpty",
      "ConditionFileIsExecutable", "ConditionKernelCommandLine", "ConditionVirtualization", "ConditionSecurity",
      "ConditionCapability", "ConditionHost", "ConditionACPower", "ConditionNeedsUpdate", "ConditionFirstBoot",
      "AssertPathExists", "AssertPathIsDirectory", "AssertFileIsExecutable", "SourcePath"}},
    {"Service",
     {"Type", "RemainAfterExit", "GuessMainPID", "PIDFile", "BusName", "ExecStart", "ExecStartPre", "ExecStartPost",
      "ExecReload", "ExecStop", "ExecStopPost", "RestartSec", "TimeoutStartSec", "TimeoutStopSec", "TimeoutSec",
      "WatchdogSec", "Restart", "SuccessExitStatus", "RestartPreventExitStatus", "RestartForceExitStatus",
      "PermissionsStartOnly", "RootDirectoryStartOnly", "NonBlocking", "NotifyAccess", "Sockets",
      "StartLimitInterval", "StartLimitBurst", "StartLimitAction", "FailureAction", "RebootArgument",
      "WorkingDirectory", "RootDirectory", "User", "Group", "SupplementaryGroups", "Nice", "OOMScoreAdjust",
      "IOSchedulingClass", "IOSchedulingPriority", "CPUSchedulingPolicy", "CPUSchedulingPriority", "UMask",
      "Environment", "EnvironmentFile", "PassEnvironment", "StandardInput", "StandardOutput", "StandardError",
      "SyslogIdentifier", "SyslogFacility", "SyslogLevel", "TTYPath", "PrivateTmp", "PrivateDevices",
      "PrivateNetwork", "ProtectSystem", "ProtectHome", "ReadOnlyDirectories", "ReadWriteDirectories",
      "InaccessibleDirectories", "NoNewPrivileges", "CapabilityBoundingSet", "LimitNOFILE", "LimitNPROC",
      "LimitCORE", "KillMode", "KillSignal", "SendSIGKILL", "SendSIGHUP", "CPUAccounting", "CPUShares",
      "MemoryAccounting", "MemoryLimit", "BlockIOAccounting", "BlockIOWeight", "Slice"}},
    {"Timer",
     {"OnActiveSec", "OnBootSec", "OnStartupSec", "OnUnitActiveSec", "OnUnitInactiveSec", "OnCalendar",
      "AccuracySec", "Unit", "Persistent", "WakeSystem"}},
    {"Install", {"WantedBy", "RequiredBy", "Alias", "Also", "DefaultInstance"}},
};
// Values that changed meaning since: Type= of systemd 219.
const std::set<std::string> kTypes219 = {"simple", "forking", "oneshot", "dbus", "notify", "idle"};

// "Section/Directive" (or "Service/Type=value") of every line of a unit text that systemd 219 does not know.
std::vector<std::string> Unknown219(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    line = utils::TrimSpace(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const std::string key = utils::TrimSpace(line.substr(0, line.find('=')));
    const std::string value = line.find('=') == std::string::npos ? "" : utils::TrimSpace(line.substr(line.find('=') + 1));
    auto known = kSystemd219.find(section);
    if (known == kSystemd219.end() || !known->second.contains(key)) {
      out.push_back(section + "/" + key);
    } else if (section == "Service" && key == "Type" && !kTypes219.contains(value)) {
      out.push_back(section + "/" + key + "=" + value);
    }
  }
  return out;
}

// Runs the installed generator with the settings file `settings` (none when nullopt) at
// /etc/sysconfig/corvane-backup, in a private mount namespace where a scratch /etc hides the machine's.
// Returns the drop-in it wrote ("" when none) and its standard error.
struct Generated {
  bool ran = false;
  std::string dropin;
  std::string err;
};
Generated Generate(const std::optional<std::string>& settings) {
  const std::string out = testing::TempDir();
  const bool ran = testing::InPrivateMounts("/etc", [&] {
    if (settings) {
      fs::create_directories("/etc/sysconfig");
      std::ofstream("/etc/sysconfig/corvane-backup") << *settings;
    }
    exec::CmdResult r = exec::Run(60, "sh", {"-c", "\"$1\" \"$2\" \"$2.early\" \"$2.late\" 2>\"$2.err\"", "sh",
                                             kUnits + "corvane-backup-generator", out + "/gen"});
    return r.ok();
  });
  Generated g{.ran = ran, .dropin = Slurp(out + "/gen/corvane-backup.timer.d/50-schedule.conf"),
              .err = Slurp(out + "/gen.err")};
  fs::remove_all(out);
  return g;
}

TEST(BackupUnitsTest, EveryDirectiveIsOneSystemd219Knows) {
  const Generated weekly = Generate("SCHEDULE=weekly\n");
  ASSERT_TRUE(weekly.ran);
  ASSERT_FALSE(weekly.dropin.empty());
  for (const std::string& file : {kUnits + "corvane-backup.service", kUnits + "corvane-backup.timer"}) {
    const std::string text = Slurp(file);
    ASSERT_FALSE(text.empty()) << file;
    EXPECT_EQ(Unknown219(text), std::vector<std::string>{}) << file;
  }
  EXPECT_EQ(Unknown219(weekly.dropin), std::vector<std::string>{}) << weekly.dropin;

  // The check itself: directives and values of later versions are named.
  struct Case {
    std::string text;
    std::vector<std::string> found;
  } cases[] = {
      {"[Timer]\nOnCalendar=daily\nRandomizedDelaySec=1h\n", {"Timer/RandomizedDelaySec"}},
      {"[Service]\nType=exec\nExecStart=/bin/true\n", {"Service/Type=exec"}},
      {"[Service]\nExecCondition=/bin/true\nStateDirectory=corvane\n", {"Service/ExecCondition", "Service/StateDirectory"}},
      {"[Unit]\nStartLimitIntervalSec=5\n[Install]\nWantedBy=timers.target\n", {"Unit/StartLimitIntervalSec"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Unknown219(c.text), c.found) << c.text;
}

// What the generator makes of the settings file: nothing without a schedule; the schedule as systemd
// reads an environment file (quotes dropped, the last line winning); a value no calendar expression can
// be is refused aloud.
TEST(BackupUnitsTest, TheGeneratorGivesTheTimerTheSchedule) {
  const std::string header = "# Written by corvane-backup-generator from /etc/sysconfig/corvane-backup.\n";
  struct Case {
    std::string what;
    std::optional<std::string> settings;
    std::string dropin;
    std::string err;
  } cases[] = {
      {"no settings file", std::nullopt, "", ""},
      {"the file as shipped", Slurp(kUnits + "corvane-backup.sysconfig"), "", ""},
      {"weekly", "LOCATION=/b\nSCHEDULE=weekly\nKEEP=3\n", header + "[Timer]\nOnCalendar=\nOnCalendar=weekly\n", ""},
      {"quoted, blanks around", "  SCHEDULE=\"Mon..Fri *-*-* 02:30:00\"  \n",
       header + "[Timer]\nOnCalendar=\nOnCalendar=Mon..Fri *-*-* 02:30:00\n", ""},
      {"single quotes, the last line wins", "SCHEDULE=daily\nSCHEDULE='*-*-01 03:00'\n",
       header + "[Timer]\nOnCalendar=\nOnCalendar=*-*-01 03:00\n", ""},
      {"commented out", "#SCHEDULE=hourly\n", "", ""},
      {"empty", "SCHEDULE=\n", "", ""},
      {"not a calendar expression", "SCHEDULE=daily\\n[Service]\n",
       "",
       "corvane-backup-generator: SCHEDULE=daily\\n[Service] in /etc/sysconfig/corvane-backup is not a calendar "
       "expression; the timer keeps its own schedule\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Generated g = Generate(c.settings);
    EXPECT_TRUE(g.ran);
    EXPECT_EQ(g.dropin, c.dropin);
    EXPECT_EQ(g.err, c.err);
  }
}

// systemd loads the service and the timer with the generated drop-in without a complaint, and refuses a
// schedule that is not a calendar expression. The service's program is the built corvane here (verify
// checks that it is executable), and the manual page the built one (it checks Documentation=).
TEST(BackupUnitsTest, SystemdAnalyzeVerifiesTheUnitsWithTheDropIn) {
  const std::string dir = testing::TempDir();
  const std::string service = utils::ReplaceAll(Slurp(kUnits + "corvane-backup.service"), "/usr/bin/corvane", CORVANE_BINARY);
  std::ofstream(dir + "/corvane-backup.service") << service;
  fs::copy_file(kUnits + "corvane-backup.timer", dir + "/corvane-backup.timer");
  fs::create_directories(dir + "/corvane-backup.timer.d");
  // What verify says, and the status it ends with; with debug, the units as loaded.
  auto verify = [&](const std::string& dropin, bool debug) {
    std::ofstream(dir + "/corvane-backup.timer.d/50-schedule.conf", std::ios::trunc) << dropin;
    exec::CmdResult r = exec::Run(
        120, "sh",
        {"-c", std::string("MANPATH=\"$1\" ") + (debug ? "SYSTEMD_LOG_LEVEL=debug " : "") +
                   "systemd-analyze verify \"$2/corvane-backup.timer\" \"$2/corvane-backup.service\" 2>&1; "
                   "echo \"status $?\"",
         "sh", std::string(CORVANE_BUILD_DIR) + "/share/man", dir});
    return r.Stdout();
  };
  const Generated saturday = Generate("SCHEDULE=Sat *-*-* 04:00\n");
  ASSERT_FALSE(saturday.dropin.empty());
  EXPECT_EQ(verify(saturday.dropin, false), "status 0");
  const std::string loaded = verify(saturday.dropin, true);
  EXPECT_THAT(loaded, HasSubstr("DropIn Path: " + dir + "/corvane-backup.timer.d/50-schedule.conf")) << loaded;
  EXPECT_THAT(loaded, HasSubstr("OnCalendar: Sat *-*-* 04:00:00\n")) << loaded;
  EXPECT_THAT(loaded, Not(HasSubstr("OnCalendar: *-*-* 00:00:00"))) << loaded;  // daily, reset by the drop-in
  EXPECT_THAT(loaded, HasSubstr("Triggers: corvane-backup.service")) << loaded;
  EXPECT_THAT(loaded, HasSubstr("Type: oneshot")) << loaded;
  EXPECT_THAT(loaded, HasSubstr("EnvironmentFile: /etc/sysconfig/corvane-backup")) << loaded;

  const std::string bad = verify("[Timer]\nOnCalendar=\nOnCalendar=dayly\n", false);
  EXPECT_THAT(bad, HasSubstr("50-schedule.conf:3: Failed to parse calendar specification, ignoring: dayly")) << bad;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane
