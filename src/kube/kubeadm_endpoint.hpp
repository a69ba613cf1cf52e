// One API server endpoint as kubeadm's cluster status records it, apart from the configuration documents
// (kube/kubeadm_config.hpp) so that the API client's declarations do not bring in the YAML library.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::kubeadm {

// One API server endpoint.
struct APIEndpoint {
  std::string AdvertiseAddress;
  int32_t BindPort = 0;
  bool operator==(const APIEndpoint&) const = default;
};

}  // namespace corvane::kubeadm
