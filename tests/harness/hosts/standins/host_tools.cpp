#include "harness/hosts/standins/host_tools.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness/fakes/file_checks.hpp"

namespace corvane::testing {
namespace fs = std::filesystem;
namespace {

// Shared prologue: `fail_if TOOL` ends the stand-in with status 1 when a line of $STATE/fail/TOOL is
// contained in the argument line.
constexpr std::string_view kPrologue = R"sh(ARGS=" $* "
fail_if() {
  [ -f "$STATE/fail/$1" ] || return 0
  while IFS= read -r pat; do
    case "$ARGS" in *"$pat"*) echo "$1: injected failure" >&2; exit 1;; esac
  done < "$STATE/fail/$1"
}
)sh";

// For show, the unit is taken from the third word and a missing units file still exits 0. Any
// other call is appended to systemctl.actions, and when the second word names an executable in
// services/, the script is replaced by it with the first word (the action) as its only argument.
constexpr std::string_view kSystemctl = R"sh(fail_if systemctl
if [ "$1" = show ]; then
  if [ -f "$STATE/units/$3" ]; then cat "$STATE/units/$3"
  else printf 'ActiveState=inactive\nUnitFileState=\nLoadState=not-found\nSubState=dead\n'; fi
  exit 0
fi
echo "$*" >> "$STATE/systemctl.actions"
if [ -n "${2:-}" ] && [ -f "$STATE/services/$2" ] && [ -x "$STATE/services/$2" ]; then exec "$STATE/services/$2" "$1"; fi
)sh";

// A first pass finds --permanent so that an add writes the .permanent variant whatever the
// argument order; the first recognized option then decides output and status. Queries read only
// the runtime files, and --query-port matches whole lines: with 6443/tcp stored,
// --query-port=6443/tcp prints yes (status 0) and --query-port=6443 prints no (status 1).
constexpr std::string_view kFirewall = R"sh(fail_if firewall-cmd
perm=
for a in "$@"; do [ "$a" = --permanent ] && perm=.permanent; done
for a in "$@"; do
  case "$a" in
    --query-port=*)
      if grep -qxF "${a#--query-port=}" "$STATE/fw/ports" 2>/dev/null; then echo yes; exit 0; fi
      echo no; exit 1;;
    --add-port=*) echo "${a#--add-port=}" >> "$STATE/fw/ports$perm"; echo success; exit 0;;
    --query-masquerade)
      if [ -f "$STATE/fw/masquerade" ]; then echo yes; exit 0; fi
      echo no; exit 1;;
    --add-masquerade) touch "$STATE/fw/masquerade$perm"; echo success; exit 0;;
    --direct) echo "$*" >> "$STATE/fw/direct"; echo success; exit 0;;
  esac
done
echo "usage: unknown arguments $*" >&2
exit 2
)sh";

// -L CHAIN prints a two-line header and then iptables/CHAIN, so an unset chain lists only the
// header and still exits 0. -P appends its two words to iptables/policy.
constexpr std::string_view kIptables = R"sh(fail_if iptables
case "$1" in
  -L) echo "Chain $2 (1 references)"
      echo "target     prot opt source               destination"
      cat "$STATE/iptables/$2" 2>/dev/null
      exit 0;;
  -P) echo "$2 $3" >> "$STATE/iptables/policy"; exit 0;;
esac
echo "iptables: unknown arguments $*" >&2
exit 2
)sh";

// -w records the raw KEY=VALUE word, then echoes it with spaces around the first '=':
// net.ipv4.ip_forward=1 prints net.ipv4.ip_forward = 1.
constexpr std::string_view kSysctl = R"sh(fail_if sysctl
case "$1" in
  -p) if [ -r "$2" ]; then cat "$2"; exit 0; fi
      echo "sysctl: cannot open \"$2\": No such file or directory" >&2; exit 255;;
  -w) echo "$2" >> "$STATE/sysctl"; echo "$2" | sed 's/=/ = /'; exit 0;;
esac
echo "sysctl: unknown arguments $*" >&2
exit 2
)sh";

// Each module line is padded to 24 columns with a fixed size and use count; with no modules file,
// only the header is printed.
constexpr std::string_view kLsmod = R"sh(fail_if lsmod
echo "Module                  Size  Used by"
[ -f "$STATE/modules" ] || exit 0
while IFS= read -r m; do printf '%-24s16384  0\n' "$m"; done < "$STATE/modules"
)sh";

// Loading a module adds it to what lsmod lists; swap is never on.
constexpr std::string_view kModprobe = R"sh(fail_if modprobe
grep -qx "$1" "$STATE/modules" 2>/dev/null || echo "$1" >> "$STATE/modules"
)sh";

// Apart from logging and injected failures, this succeeds without doing anything.
constexpr std::string_view kSwapoff = R"sh(fail_if swapoff
exit 0
)sh";

constexpr std::string_view kGetenforce = R"sh(fail_if getenforce
if [ -f "$STATE/selinux" ]; then cat "$STATE/selinux"; else echo Permissive; fi
)sh";

// Only rpm -q NAME with rpm/NAME present succeeds, printing the stored full name; any other flag
// or package reports not installed with status 1.
constexpr std::string_view kRpm = R"sh(fail_if rpm
if [ "$1" = -q ] && [ -f "$STATE/rpm/$2" ]; then cat "$STATE/rpm/$2"; exit 0; fi
echo "package $2 is not installed"
exit 1
)sh";

// install drops flags and cuts each name at its first '-' followed by a digit:
// keepalived-1.3.5-19.el7 writes keepalived-1.3.5-19.el7.x86_64 to rpm/keepalived. "list installed
// P" prints the first installed name starting with P. In matches, for
// kubelet-1.13.5-1.0.2.el7.x86_64 the arch is x86_64, the version-release 1.13.5-1.0.2.el7 and the
// version 1.13.5. A repo line equal to the installed name is not listed again as available.
constexpr std::string_view kYum = R"sh(fail_if yum
if [ "$1" = install ]; then
  shift
  for a in "$@"; do
    case "$a" in
      -*) ;;
      *) name=$(echo "$a" | sed 's/-[0-9].*//'); echo "$a.x86_64" > "$STATE/rpm/$name"; echo "Installed: $a";;
    esac
  done
  echo "Complete!"
  exit 0
fi
if [ "$1" = list ] && [ "$2" = installed ]; then
  for f in "$STATE"/rpm/*; do
    [ -f "$f" ] || continue
    full=$(cat "$f")
    case "$full" in "$3"*) echo "Installed Packages"; echo "$full"; exit 0;; esac
  done
  echo "Error: No matching Packages to list" >&2
  exit 1
fi
if [ "$1" = list ]; then
  # As yum 3.4: "list [all|available] [SPEC...]". A spec matches a package as one of the forms
  # name, name.arch, name-ver, name-ver-rel, name-ver-rel.arch, name-epoch:ver-rel.arch or
  # epoch:name-ver-rel.arch (the epoch is 0), shell patterns allowed. "all" lists the installed packages
  # and the available ones that are not installed; "available" only the latter. Available packages are
  # the lines of repo/<name>; installed ones are rpm/<name>.
  shift
  what=all
  case "${1:-}" in all|available) what=$1; shift;; esac
  [ $# -gt 0 ] || set -- '*'
  matches() {  # FULL NAME SPEC...
    m_full=$1; m_name=$2; shift 2
    m_rest=${m_full#"$m_name"-}; m_arch=${m_rest##*.}; m_vr=${m_rest%.*}; m_v=${m_vr%%-*}
    for m_spec in "$@"; do
      for m_form in "$m_name" "$m_name.$m_arch" "$m_name-$m_v" "$m_name-$m_vr" "$m_name-$m_vr.$m_arch" \
                    "$m_name-0:$m_vr.$m_arch" "0:$m_name-$m_vr.$m_arch"; do
        # shellcheck disable=SC2254
        case "$m_form" in $m_spec) return 0;; esac
      done
    done
    return 1
  }
  row() {  # FULL NAME REPO
    r_rest=${1#"$2"-}
    printf '%-40s %-30s %s\n' "$2.${r_rest##*.}" "${r_rest%.*}" "$3"
  }
  installed=; available=
  for f in "$STATE"/rpm/*; do
    [ -f "$f" ] || continue
    n=${f##*/}; full=$(cat "$f")
    matches "$full" "$n" "$@" || continue
    [ "$what" = all ] && installed="$installed$(row "$full" "$n" @base)
"
  done
  for f in "$STATE"/repo/*; do
    [ -f "$f" ] || continue
    n=${f##*/}
    while IFS= read -r full; do
      [ -n "$full" ] || continue
      [ "$(cat "$STATE/rpm/$n" 2>/dev/null)" = "$full" ] && continue
      matches "$full" "$n" "$@" || continue
      available="$available$(row "$full" "$n" base)
"
    done < "$f"
  done
  if [ -z "$installed$available" ]; then echo "Error: No matching Packages to list" >&2; exit 1; fi
  echo "Loaded plugins: fastestmirror"
  [ -z "$installed" ] || printf 'Installed Packages\n%s' "$installed"
  [ -z "$available" ] || printf 'Available Packages\n%s' "$available"
  exit 0
fi
echo "Error: No matching Packages to list" >&2
exit 1
)sh";

// Where the stand-ins keep their state and calls log on the node. They live in the node's own file
// system (its scratch layers), so what the product's run changes is what the test reads afterwards.
constexpr std::string_view kStateDir = "/var/lib/corvane-standins/state";
// Each script appends one line per call here, and Calls reads it back.
constexpr std::string_view kCallsLog = "/var/lib/corvane-standins/calls.log";

// Puts the fail_if definition ahead of a tool body, so the body's first line can call it.
std::string Body(std::string_view body) { return std::string(kPrologue) + std::string(body); }

}  // namespace

// The scripts append into fw/, iptables/ and rpm/ without creating directories, so these must
// exist before the first call.
HostTools::HostTools(const Sandbox& box) : box_(box) {
  for (const char* dir : {"units", "fw", "iptables", "rpm", "repo", "fail"}) {
    box_.MakeDirectory(std::string(kStateDir) + "/" + dir);
  }
  // Starts the calls log empty, so Calls lists only calls made after this fixture was built.
  box_.WriteFile(std::string(kCallsLog), "");
  // Each pair is the installed file name and its body; both firewall entries share one body, and
  // the logged name comes from $0, not from this table.
  const std::pair<const char*, std::string_view> tools[] = {
      {"systemctl", kSystemctl},
      {"firewall-cmd", kFirewall},
      {"firewall-offline-cmd", kFirewall},
      {"iptables", kIptables},
      {"sysctl", kSysctl},
      {"lsmod", kLsmod},
      {"modprobe", kModprobe},
      {"swapoff", kSwapoff},
      {"getenforce", kGetenforce},
      {"rpm", kRpm},
      {"yum", kYum},
  };
  for (const auto& [name, body] : tools) {
    // The call is logged before on-call and fail_if run, so calls that are refused or made to fail
    // are still recorded. iptables -L INPUT is logged as "iptables -L INPUT", with a space before
    // each argument.
    std::ostringstream script;
    // Called through the search path the script sees its real location; called as /sbin/NAME it sees that
    // path, and is recorded under it.
    script << "#!/bin/sh\nSTATE=" << kStateDir << "\n"
           << "case \"$0\" in /sbin/*) name=\"$0\";; *) name=\"${0##*/}\";; esac\n"
           << "printf '%s' \"$name\" >> " << kCallsLog << "\n"
           << "for a in \"$@\"; do printf ' %s' \"$a\" >> " << kCallsLog << "; done\n"
           << "echo >> " << kCallsLog << "\n"
           << "if [ -x \"$STATE/on-call\" ]; then \"$STATE/on-call\" \"$name\" \"$@\" || exit 1; fi\n"
           << Body(body) << "\n";
    // Mode 0755 lets the product execute the script.
    box_.WriteFile(std::string("/usr/sbin/") + name, script.str(), 0755);
  }
}

// Splits the log into lines; the newline that ends the last call does not yield an extra empty
// entry.
std::vector<std::string> HostTools::Calls() const {
  std::istringstream in(box_.ReadFile(kCallsLog));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Only the state named here is written; chains, repo offers and failure rules stay as they were.
// Call this first, then narrower setters to make a single check fail.
void HostTools::Healthy() const {
  SetUnit("firewalld", "active", "running", "enabled");
  SetUnit("docker", "active", "running", "enabled");
  SetOpenPorts({"6443/tcp", "10255/tcp", "10250/tcp", "8472/udp", "2379-2380/tcp", "10251/tcp", "10252/tcp", "443/tcp",
                "53/tcp", "53/udp", "8080/tcp", "6379/tcp"});
  SetMasquerade(true);
  SetModules({"ip_vs_sh", "ip_vs_wrr", "ip_vs_rr", "ip_vs", "nf_conntrack_ipv4", "overlay"});
  SetSelinux("Permissive");
  box_.WriteFile("/etc/sysctl.d/k8s.conf", "net.bridge.bridge-nf-call-iptables = 1\nnet.ipv4.ip_forward = 1\n");
  SetPackage("keepalived", "keepalived-1.3.5-19.el7.x86_64");
}

void HostTools::SetUnit(std::string_view unit, std::string_view active, std::string_view sub,
                        std::string_view enabled) const {
  std::ostringstream s;
  s << "ActiveState=" << active << "\nUnitFileState=" << enabled << "\nLoadState=loaded\nSubState=" << sub << "\n";
  WriteState("units/" + std::string(unit), s.str());
}

void HostTools::SetOpenPorts(const std::vector<std::string>& ports) const {
  std::string text;
  for (const std::string& p : ports) text += p + "\n";
  WriteState("fw/ports", text);
}

void HostTools::SetMasquerade(bool on) const {
  if (on) {
    WriteState("fw/masquerade", "");
  } else {
    // Only the runtime marker is removed, so fw/masquerade.permanent stays. Removing a file that
    // does not exist is not an error.
    fs::remove(StatePath("fw/masquerade"));
  }
}

void HostTools::SetModules(const std::vector<std::string>& modules) const {
  std::string text;
  for (const std::string& m : modules) text += m + "\n";
  WriteState("modules", text);
}

void HostTools::SetSelinux(std::string_view mode) const { WriteState("selinux", std::string(mode) + "\n"); }

void HostTools::SetChain(std::string_view chain, std::string_view rules) const {
  WriteState("iptables/" + std::string(chain), rules);
}

void HostTools::SetPackage(std::string_view name, std::string_view rpm_name) const {
  // The trailing newline ends rpm -q's output line; yum's comparisons read the file through
  // $(cat), which drops it.
  WriteState("rpm/" + std::string(name), std::string(rpm_name) + "\n");
}

void HostTools::SetAvailable(std::string_view name, const std::vector<std::string>& rpm_names) const {
  std::string text;
  for (const std::string& r : rpm_names) text += r + "\n";
  WriteState("repo/" + std::string(name), text);
}

void HostTools::RemovePackage(std::string_view name) const { fs::remove(StatePath("rpm/" + std::string(name))); }

// Appends, so several substrings for one tool add up. The prologue matches them literally inside "
// $* ", which has a space at each end, so a substring " -L " matches only the whole word -L.
void HostTools::FailOn(std::string_view tool, std::string_view substring) const {
  std::ofstream(StatePath("fail/" + std::string(tool)), std::ios::app) << substring << "\n";
}

std::string HostTools::StatePath(std::string_view rel) const {
  // The script-side path under kStateDir, as the host sees it through the sandbox.
  return box_.HostPath(std::string(kStateDir) + "/" + std::string(rel));
}

std::string HostTools::State(std::string_view rel) const { return Slurp(StatePath(rel)); }

bool HostTools::HasState(std::string_view rel) const { return fs::exists(StatePath(rel)); }

void HostTools::WriteState(std::string_view rel, std::string_view content) const {
  fs::path p = StatePath(rel);
  // Parents are created here, so paths such as services/<unit> work even though the constructor
  // does not make services/.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc) << content;
}

}  // namespace corvane::testing
