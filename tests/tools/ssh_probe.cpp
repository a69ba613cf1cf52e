// One remote command through the product's own SSH client (CreateSSH, RemoteExecV2), for running the
// client as the self-contained executable links it: built with CORVANE_STATIC beside corvane and run in
// a root that holds nothing else. Usage: ssh_probe KEY USER ADDRESS COMMAND. Prints the command's
// standard output; on failure the error text goes to standard error and the status is 1.
#include <cstdio>
#include <string>

#include "exec/ssh.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: ssh_probe KEY USER ADDRESS COMMAND\n", stderr);
    return 2;
  }
  using namespace corvane;
  auto config = exec::CreateSSH(argv[1], argv[2]);
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().text().c_str());
    return 1;
  }
  exec::RemoteOutput r = exec::RemoteExecV2(*config, argv[3], argv[4]);
  std::fputs(r.Stdout.c_str(), stdout);
  if (r.error) {
    std::fprintf(stderr, "%s\n", r.error->text().c_str());
    return 1;
  }
  return 0;
}
