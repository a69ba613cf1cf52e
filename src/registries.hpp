// Registry hosts the cluster files refer to. They are build settings (CMake cache variables), so a
// distribution can point the product at its own registry without touching the code.
#pragma once

#include <string_view>

#ifndef CORVANE_DEFAULT_REGISTRY
#error "CORVANE_DEFAULT_REGISTRY must be defined by the build"
#endif
#ifndef CORVANE_UPSTREAM_REGISTRY
#error "CORVANE_UPSTREAM_REGISTRY must be defined by the build"
#endif
#ifndef CORVANE_UPSTREAM_FLANNEL_REGISTRY
#error "CORVANE_UPSTREAM_FLANNEL_REGISTRY must be defined by the build"
#endif

namespace corvane::config {

// Host of the default image registry (no path).
inline constexpr std::string_view kDefaultRegistry = CORVANE_DEFAULT_REGISTRY;
// Host of the upstream Kubernetes image registry (no path).
inline constexpr std::string_view kUpstreamRegistry = CORVANE_UPSTREAM_REGISTRY;
// Host of the upstream flannel image registry (no path).
inline constexpr std::string_view kUpstreamFlannelRegistry = CORVANE_UPSTREAM_FLANNEL_REGISTRY;

// The default image prefix of generated descriptions and of the installed manifests.
inline constexpr std::string_view kDefaultImagePath = "/kubernetes";
// The prefix of developer-channel (technology preview) releases.
inline constexpr std::string_view kDeveloperImagePath = "/kubernetes_developer";
// The path of flannel images under the upstream flannel registry.
inline constexpr std::string_view kUpstreamFlannelPath = "/coreos";

}  // namespace corvane::config
