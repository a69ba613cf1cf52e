/*
 * Deploys or deletes an addon by running kubectl apply or delete on its template directory,
 * printing a message before and after and wrapping any failure in a message of its own.
 * handleAddonDelete runs setup first, so the templates are rendered before kubectl reads the
 * directory. handleAddonDeploy calls deploy directly, without setup.
 */
#include <fmt/format.h>

#include "addons/addon.hpp"
#include "kube/kubectl.hpp"
#include "console/output.hpp"

namespace corvane::addons {

Status Addon::deploy() const {
  olog::Out(fmt::format("Deploying Addon: {}\n", name));
  if (Status st = kube::KubectlApplyOrDeleteFromFile("apply", templateDir()); !st) {
    return Fail(fmt::format("Failed deploying addon, Error: {}", st.error().text()));
  }
  olog::Out(fmt::format("Successfully Deployed Addon: {}\n", name));
  return Ok();
}

Status Addon::deleteAddon() const {
  olog::Out(fmt::format("Deleting Addon: {}\n", name));
  if (Status st = kube::KubectlApplyOrDeleteFromFile("delete", templateDir()); !st) {
    return Fail(fmt::format("Failed deleting addon, Error: {}", st.error().text()));
  }
  olog::Out(fmt::format("Successfully Deleted Addon: {}\n", name));
  return Ok();
}

Status Addon::handleAddonDeploy() const {
  if (Status st = deploy(); !st) return Fail(fmt::format("Failed deploying addon, Error: {}", st.error().text()));
  return Ok();
}

Status Addon::handleAddonDelete() const {
  // setup renders the templates into the directory that kubectl deletes from, so a setup failure
  // stops the deletion before kubectl runs.
  if (Status st = setup(); !st) {
    return Fail(fmt::format("Failed addon setup for deleting addon: {}, Error: {}", name, st.error().text()));
  }
  if (Status st = deleteAddon(); !st) {
    return Fail(fmt::format("Failed deleting addon, Error: {}", st.error().text()));
  }
  return Ok();
}

}  // namespace corvane::addons
