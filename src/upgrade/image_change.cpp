/*
 * Decides whether an upgrade changes the control-plane images and collects the target's release
 * data. Each failure is printed before it is returned, the image check's with the caller's prefix.
 */
#include "upgrade/image_change.hpp"

#include <fmt/format.h>

#include "console/message.hpp"
#include "console/output.hpp"

namespace corvane::upgrade {

Result<ImageChange> checkImageChange(std::string_view kubelet, std::string_view target, std::string_view in_use,
                                     std::string_view prefix) {
  auto changed = release::DidImagesChange(kubelet, target, in_use);
  if (!changed) {
    olog::Out(fmt::format("{}{}\n", prefix, changed.error().text()));
    return Fail(changed.error());
  }
  // The release data is fetched even when the images did not change, so the caller always gets
  // both values on success.
  auto rel = release::GetReleaseData(target, true);
  if (!rel) {
    olog::Out(fmt::format("[ERROR] finding release data.  {}\n", rel.error().text()));
    return Fail(rel.error());
  }
  return ImageChange{*changed, std::move(*rel)};
}

void sayImagesUnchanged(const Action& action) {
  olog::Msg{.Reason = fmt::format(
                "Controlplane images did not change in this {}. Registry and/or images will not be updated",
                action.word),
            .Color = "Yellow"}
      .Print("INFO");
}

}  // namespace corvane::upgrade
