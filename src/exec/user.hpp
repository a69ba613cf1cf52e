// The running user's name and home directory, found without the host's name-service libraries: the
// packaged executable is linked statically and must not load the host's NSS modules (their C library
// may differ from ours), so the password database is read from /etc/passwd itself.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace corvane::exec {

struct PasswdEntry {
  std::string name;
  uid_t uid = 0;
  std::string home;
};

// The first entry of passwd-format text whose user id is uid. Lines that are empty, comments, NIS
// markers ("+..."/"-...") or have fewer than seven fields or a non-numeric user id are skipped; nullopt
// when no entry matches.
std::optional<PasswdEntry> FindPasswdEntry(std::string_view text, uid_t uid);

// The effective user's entry in /etc/passwd; nullopt when the file cannot be read or has no entry.
std::optional<PasswdEntry> EffectiveUserEntry();

// The running user's home: $HOME when set and not empty, else the home of the effective user's entry in
// /etc/passwd, else "/".
std::string HomeDir();

}  // namespace corvane::exec
