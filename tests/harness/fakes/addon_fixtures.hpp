// Addon records shared by the addon tests.
#pragma once

#include "addons/addon.hpp"

namespace corvane::testing {

// metrics-server of the catalogue's releases, in the test registry.
inline const addons::Addon kMetricsServer{.name = "metrics-server",
                                          .imageRegistry = "reg.test:5000/kubernetes",
                                          .imageVersion = "v0.3.1",
                                          .rpmVersion = "0.3.1-2.1.8.el7",
                                          .releaseInfo = {}};

}  // namespace corvane::testing
