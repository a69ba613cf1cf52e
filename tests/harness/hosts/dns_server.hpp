// A DNS server for tests: dnsmasq (Debian's dnsmasq-base) in host k of a NetworkLab, answering on port
// 53 of that host's address, for one domain only. It knows the names it is given and answers every
// other name of the domain as not found (NXDOMAIN); it forwards nothing and reads none of the machine's
// files (no /etc/hosts, /etc/resolv.conf or dnsmasq configuration). Stopped by the destructor.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "harness/fakes/background_process.hpp"
#include "harness/hosts/network_lab.hpp"

namespace corvane::testing {

class DnsServer {
 public:
  // Starts the server for `domain` ("dns.test") with the records (name -> IPv4 address) and waits until
  // it answers; throws std::runtime_error (with its log) when it does not.
  DnsServer(const NetworkLab& lab, int k, const std::string& domain, const std::map<std::string, std::string>& records);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // The address it answers on, for a resolv.conf "nameserver" line.
  const std::string& address() const { return address_; }
  // What it has logged so far (every query it answered).
  std::string Log() const;

 private:
  std::string dir_;
  std::string address_;
  std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace corvane::testing
