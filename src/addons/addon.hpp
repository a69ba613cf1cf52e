// Optional addons of a release (metrics-server, ...): the record of one addon and every step that makes it
// run in a cluster. An addon's manifests come as templates from its own package, installed under
// "/usr/local/share/kubeadm/addons/<name>/<image version without v>"; they are rendered with the cluster's
// image registry and applied or deleted with kubectl.
//
// Order used by callers: NewAddon, handleInstallAddonPrompt, handleAddonSetup, then handleAddonDeploy or
// handleAddonDelete. Every step prints its progress on the console and returns its failure.
#pragma once

#include <istream>
#include <map>
#include <string>
#include <string_view>

#include "config/cluster_config_fwd.hpp"
#include "release/catalogue.hpp"
#include "util/error.hpp"

namespace corvane::addons {

struct Addon {
  std::string name;           // as given by the user (validated against the release)
  std::string imageRegistry;  // the cluster's registry path (ClusterConfig::Image)
  std::string imageVersion;   // the addon's image tag in the release row, e.g. v0.3.1
  std::string rpmVersion;     // version-release of the addon's package, e.g. 0.3.1-2.1.8.el7
  release::Image releaseInfo; // the release row the addon belongs to

  // The directory of the addon's installed templates (and of the manifests rendered from them).
  std::string templateDir() const;
  // The values every template is rendered with: IMAGE = "<registry>/<name>:<image version>", HOSTALIAS = "".
  std::map<std::string, std::string> templateValues() const;

  // Makes sure the addon's package is installed ("yum list installed <name>-<rpm version>"). When it is not,
  // shows "[WARNING] This operation will run a yum cmd on your system: yum install <name>-<rpm version> -y"
  // and "press [y] to continue ..." and reads one byte from standard input (the second form: from `in`).
  // "y" runs the yum install through the local runner and returns its error; any other byte prints
  // "Canceled" and fails with "user canceled request to automatically install addon. Cmd that would have
  // been ran: <cmd>"; an answer that cannot be read is logged and returned ("EOF" at the end of input).
  // The package check's error is returned as it is.
  Status handleInstallAddonPrompt() const;
  Status handleInstallAddonPrompt(std::istream& in) const;

  // Renders every template of templateDir() whose base name matches the pattern ".template" into the file
  // named like it without ".template" (mode 0666 before the umask), with templateValues(). Templates in
  // subdirectories are looked for at the top directory under their base name. Prints "Generating addon %s
  // templates", the list of templates, and "Successfully generated addon %s templates". Fails (logged) with
  // the walk's error for a missing or unreadable directory, the read or parse error of a template (nothing
  // written for it), "Failed creating template output file. File: <path>", "Failed generating addon <name>
  // yaml from template <path>" when the output cannot be written, and "Refusing to render template <path>
  // over itself" for a matching name without ".template" (its output would destroy the template).
  // Files rendered before a failure stay.
  Status templateGenerate() const;
  // templateGenerate between "Setting up %s addon dependencies on the system" and "Successfully Setup
  // Addon: %s"; a failure prints "Failed generating addon Templates: %s Error: %s" and is returned.
  Status setup() const;
  // "kubectl apply" (deploy) or "kubectl delete" (deleteAddon) on templateDir() with the administrator
  // kubeconfig, between "Deploying Addon: %s" / "Deleting Addon: %s" and "Successfully Deployed Addon: %s" /
  // "Successfully Deleted Addon: %s". Fail with "Failed deploying addon, Error: %v" / "Failed deleting
  // addon, Error: %v" around kubectl's error. (The deleting step cannot be called `delete` in C++.)
  Status deploy() const;
  Status deleteAddon() const;

  // setup; its error becomes "Failed addon setup for deploying addon: %s, Error: %v".
  Status handleAddonSetup() const;
  // deploy; its error becomes "Failed deploying addon, Error: %v" (so the text appears twice).
  Status handleAddonDeploy() const;
  // setup again (error "Failed addon setup for deleting addon: %s, Error: %v"), then deleteAddon (error
  // "Failed deleting addon, Error: %v").
  Status handleAddonDelete() const;
};

// The addon called name for the cluster. The Kubernetes version is the running cluster's (fromCluster:
// the API server's version through the administrator kubeconfig) or the configuration's ImageVersion.
// Fails with the client's or the version query's error, GetRelImage's, validateAddonNames' (which prints
// "Validated addons: [..]" on success) or getAddonInfo's. Logs the addon's name, registry and versions.
Result<Addon> NewAddon(std::string_view name, const config::ClusterConfig& config, bool fromCluster);

}  // namespace corvane::addons
