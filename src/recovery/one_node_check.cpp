/*
 * Confirms that a backup belongs to the running cluster before a single master is rebuilt. It
 * reads the etcd member name archived for the failed master, then compares the MD5 of the archived
 * CA certificate with that of a live one. The live reference is this machine's own file, unless
 * this machine is the failed master. In that case md5sum runs over SSH on the first other master,
 * and the file name is stripped from its output.
 */
#include "recovery/one_node_check.hpp"

#include <openssl/evp.h>
#include <cerrno>

#include <cstddef>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "config/cluster_config.hpp"
#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/ssh.hpp"
#include "recovery/restore_settings.hpp"
#include "recovery/restore_steps.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {
namespace {

constexpr std::string_view kLiveCaCert = "/etc/kubernetes/pki/ca.crt";
constexpr std::string_view kMd5Command = "md5sum /etc/kubernetes/pki/ca.crt";

// The MD5 of a file's content as lowercase hexadecimal. Fails with "open <path>: <text>" or
// "read <path>: <text>", or "md5: <reason>" when the digest cannot be computed.
Result<std::string> md5File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, utils::ErrnoText(errno)));
  // The deleter frees the context on every return path.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return Fail("md5: digest unavailable");
  char buf[64 * 1024];
  // A final short read still gets hashed: read reports failure at end of file, but gcount holds
  // the bytes it did read.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(in.gcount())) != 1) return Fail("md5: update failed");
  }
  // bad(), not fail(), separates a real read error from the normal end of file that ended the
  // loop.
  if (in.bad()) return Fail(fmt::format("read {}: {}", path, utils::ErrnoText(errno)));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return Fail("md5: final failed");
  std::string hex;
  // MD5 yields 16 bytes, which become 32 lowercase hex characters, the same form md5sum prints.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The trimmed content of "<masterDir>/kubeadm/etcdname". Fails, after logging "ReadFile error <path>
// <error>", with the read error.
Result<std::string> getEtcdName(const std::string& masterDir) {
  const std::string path = masterDir + "/kubeadm/etcdname";
  auto text = utils::ReadWholeFile(path);
  if (!text) {
    olog::Log(fmt::format("ReadFile error {} {}", path, text.error().text()));
    return Fail(text.error());
  }
  return utils::TrimSpace(*text);
}

// The CA comparison of checkedMemberName.
Status verifyRestoreFile(const config::ClusterConfig& c, const exec::SshConfig& ssh, const std::string& failed,
                         const std::string& masterDir) {
  std::string reference;
  if (failed == c.MyIp) {
    // With no other master the reference stays empty, so the comparison below fails with the
    // mismatch message.
    if (const std::optional<std::string> other = firstOtherMaster(c)) {
      exec::RemoteOutput r = exec::RemoteExecV2(ssh, sshTarget(*other), kMd5Command);
      if (r.error) {
        olog::Log(fmt::format("remote md5sum failed:  {} {} {}", r.Stdout, r.Stderr, errorText(r.error)));
        return Fail(*r.error);
      }
      reference = utils::TrimSpace(r.Stdout);
      const std::string suffix = "  " + std::string(kLiveCaCert);
      // md5sum prints "<hash>  <path>"; removing the two spaces and the path leaves the bare hash
      // to compare.
      if (reference.ends_with(suffix)) reference.resize(reference.size() - suffix.size());
    }
  } else {
    auto live = md5File(std::string(kLiveCaCert));
    if (!live) {
      olog::Log(live.error().text());
      return Fail(live.error());
    }
    reference = *live;
  }
  olog::Out(fmt::format("MD5SUM: {}\n", reference));

  auto backup = md5File(masterDir + "/kubernetes/pki/ca.crt");
  if (!backup) {
    olog::Log(backup.error().text());
    return Fail(backup.error());
  }
  olog::Out(fmt::format("(CALC) MD5SUM: {}\n(CALC) MD5SUM BACKUP: {}\n", *backup, reference));
  // The hashes must match exactly as strings; both are lowercase hex when they come from md5File
  // and md5sum.
  if (*backup != reference) {
    const std::string text = "MD5SUM of ca.crt from backup file is different";
    olog::Log(text);
    return Fail(text);
  }
  return Ok();
}

}  // namespace

Result<std::string> checkedMemberName(const config::ClusterConfig& config, const exec::SshConfig& ssh,
                                      const std::string& failed, const std::string& nodeArchive,
                                      const std::string& masterDir) {
  auto name = getEtcdName(masterDir);
  if (!name) {
    olog::Log(name.error().text());
    return Fail(name.error());
  }
  // An empty word would vanish from the remote command lines of the restore; refused before anything is
  // torn down.
  if (name->empty()) {
    const std::string text = fmt::format("the etcd member name in {} is empty", nodeArchive);
    olog::Log(text);
    return Fail(text);
  }
  // The CA check runs only after the name has been read and found non-empty.
  if (Status st = verifyRestoreFile(config, ssh, failed, masterDir); !st) {
    olog::Log(st.error().text());
    return Fail(st.error());
  }
  return *name;
}

}  // namespace corvane::recovery
