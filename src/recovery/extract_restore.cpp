#include "recovery/extract_restore.hpp"

#include <fmt/format.h>

#include "console/log.hpp"
#include "console/output.hpp"
#include "exec/runner.hpp"
#include "net/interfaces.hpp"
#include "recovery/archive.hpp"
#include "util/strings.hpp"

namespace corvane::recovery {

Status extractRestore(std::string_view supportDir, const std::string& archive, const std::string& extractDir) {
  TRY_ASSIGN(const std::vector<std::string> written, extractOnlyWritten(archive, extractDir));
  for (const std::string& name : written) {
    if (name.find('/') != std::string::npos || name.find("backup-") == std::string::npos) continue;
    const std::vector<std::string> fields = utils::Split(name, "-");
    if (fields.size() < 2) continue;
    auto iface = net::findInterface(fields[1]);
    if (!iface || iface->empty()) continue;
    const std::string path = extractDir + name;
    olog::Out(fmt::format("extracting file {}\n", path));
    exec::CmdResult r = exec::Run(exec::kDefaultTimeout, "/bin/sh", {std::string(supportDir) + "extract.sh", path});
    if (!r.ok()) {
      olog::Log(fmt::format("{} {} {}", r.error->text(), utils::FormatList(r.out), utils::FormatList(r.err)));
      return Fail(*r.error);
    }
    return Ok();
  }
  const std::string text = fmt::format("restore file {} doesn't contain this node information", archive);
  olog::Log(text);
  return Fail(text);
}

}  // namespace corvane::recovery
