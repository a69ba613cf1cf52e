/*
 * Starts dnsmasq inside one host of a NetworkLab, with a scratch directory for its log, and waits
 * for it to report startup. The constructor builds the dnsmasq arguments from the domain and
 * records, launches the process through the lab, and stops it and removes the directory if startup
 * fails. Log reads the file the process writes to. The destructor stops the process before
 * deleting the directory that holds its log.
 */
#include "harness/hosts/dns_server.hpp"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "harness/fakes/command.hpp"
#include "harness/fakes/file_checks.hpp"

namespace corvane::testing {

DnsServer::DnsServer(const NetworkLab& lab, int k, const std::string& domain,
                     const std::map<std::string, std::string>& records)
    : address_(lab.addr(k)) {
  char tmpl[] = "/tmp/corvane-dns-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  std::vector<std::string> argv = {
      "dnsmasq", "--keep-in-foreground", "--log-facility=-", "--log-queries", "--conf-file=/dev/null",
      "--no-resolv", "--no-hosts", "--no-poll", "--pid-file=", "--user=root", "--group=root",
      "--bind-interfaces", "--listen-address=" + address_, "--port=53",
      // Authoritative for the domain: a name it was not given is not found, not forwarded.
      "--local=/" + domain + "/"};
  for (const auto& [name, address] : records) argv.push_back("--host-record=" + name + "," + address);
  process_ = std::make_unique<BackgroundProcess>(lab.InHost(k, argv), dir_ + "/dnsmasq.log");
  // It logs that it has started once its socket is bound.
  if (!Eventually([this] { return Log().find("started, version") != std::string::npos || !process_->alive(); },
                  std::chrono::seconds(10)) ||
      !process_->alive()) {
    // The log is read before the process is stopped and its directory removed, so the exception
    // can carry it.
    const std::string log = Log();
    process_.reset();
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("dnsmasq did not start:\n" + log);
  }
}

DnsServer::~DnsServer() {
  process_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string DnsServer::Log() const { return Slurp(dir_ + "/dnsmasq.log"); }

}  // namespace corvane::testing
