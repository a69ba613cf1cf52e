#include "kube/kubeadm_config.hpp"

#include <optional>

#include <fmt/format.h>

#include "util/strings.hpp"
#include "util/yaml_load.hpp"

namespace corvane::kubeadm {
namespace {

// Looks a key up without the non-const operator[], which would leave an empty entry behind.
YAML::Node Get(const YAML::Node& map, const std::string& key) {
  if (!map || !map.IsMap()) return YAML::Node();
  return map[key];
}

// The control-plane components whose settings v1alpha3 keeps in flat fields and v1beta1 nests.
struct ComponentFields {
  const char* component;  // v1beta1 field holding the nested settings
  const char* prefix;     // v1alpha3 prefix of the flat fields
  bool has_cert_sans;
};
constexpr ComponentFields kComponents[] = {
    {"apiServer", "apiServer", true},
    {"controllerManager", "controllerManager", false},
    {"scheduler", "scheduler", false},
};

// Host path mounts: v1alpha3 says "writable", v1beta1 "readOnly", each false when left out, so a mount
// without its flag gets the other version's flag spelled out.
YAML::Node ConvertVolumes(const YAML::Node& volumes, bool to_beta) {
  YAML::Node out = YAML::Clone(volumes);
  if (!out.IsSequence()) return out;
  for (YAML::Node v : out) {
    if (!v.IsMap()) continue;
    const char* from = to_beta ? "writable" : "readOnly";
    const char* to = to_beta ? "readOnly" : "writable";
    if (YAML::Node value = Get(v, from)) {
      bool flag = value.as<bool>(false);
      v.remove(from);
      v[to] = !flag;
    } else {
      v[to] = true;  // without "writable" a mount is read-only, without "readOnly" writable
    }
  }
  return out;
}

void MoveField(YAML::Node& from, const std::string& from_key, YAML::Node& to, const std::string& to_key) {
  YAML::Node value = Get(from, from_key);
  if (!value) return;
  to[to_key] = value;
  from.remove(from_key);
}

void ClusterToBeta(YAML::Node& f) {
  for (const ComponentFields& c : kComponents) {
    YAML::Node existing = Get(f, c.component);
    YAML::Node nested = existing && existing.IsMap() ? existing : YAML::Node(YAML::NodeType::Map);
    const std::string p = c.prefix;
    MoveField(f, p + "ExtraArgs", nested, "extraArgs");
    if (YAML::Node volumes = Get(f, p + "ExtraVolumes")) {
      nested["extraVolumes"] = ConvertVolumes(volumes, true);
      f.remove(p + "ExtraVolumes");
    }
    if (c.has_cert_sans) MoveField(f, p + "CertSANs", nested, "certSANs");
    if (nested.size() > 0) f[c.component] = nested;
  }
}

void ClusterToAlpha(YAML::Node& f) {
  for (const ComponentFields& c : kComponents) {
    YAML::Node nested = Get(f, c.component);
    if (!nested || !nested.IsMap()) continue;
    const bool held = nested.size() > 0;
    const std::string p = c.prefix;
    MoveField(nested, "extraArgs", f, p + "ExtraArgs");
    if (YAML::Node volumes = Get(nested, "extraVolumes")) {
      f[p + "ExtraVolumes"] = ConvertVolumes(volumes, false);
      nested.remove("extraVolumes");
    }
    if (c.has_cert_sans) MoveField(nested, "certSANs", f, p + "CertSANs");
    // Settings without a v1alpha3 counterpart (timeoutForControlPlane) stay where they were; a section
    // the conversion emptied goes, one that was empty already stays, as any field we do not model.
    if (held && nested.size() == 0) f.remove(c.component);
  }
}

// The DNS add-on: v1alpha3 names it by the CoreDNS feature gate (on when left out), v1beta1 by dns.type.
// kubeadm converts one into the other (apis/kubeadm/v1alpha3/conversion.go, 1.13: the gate becomes the
// type and goes; back in v1alpha3 only kube-dns sets the gate, to false), and from 1.13 refuses to
// upgrade a cluster whose v1beta1 record still names the gate (cmd/upgrade/common.go,
// features.CheckDeprecatedFlags). A gate that is not a plain boolean, or sections that are not mappings,
// are left as they are.
constexpr const char* kCoreDnsGate = "CoreDNS";
constexpr const char* kCoreDnsType = "CoreDNS";
constexpr const char* kKubeDnsType = "kube-dns";

// The value of a plain boolean scalar (true, false, yes, off, ...), as kubeadm's reader takes it; a
// quoted one is text.
std::optional<bool> PlainBool(const YAML::Node& n) {
  if (!n.IsScalar() || n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return std::nullopt;
  bool value = false;
  if (!YAML::convert<bool>::decode(n, value)) return std::nullopt;
  return value;
}

void DnsGateToType(YAML::Node& f) {
  YAML::Node gates = Get(f, "featureGates");
  if (gates && !gates.IsMap()) return;
  const bool has_gate = gates && Get(gates, kCoreDnsGate);
  const std::optional<bool> on = has_gate ? PlainBool(Get(gates, kCoreDnsGate)) : std::optional<bool>(true);
  const YAML::Node existing = Get(f, "dns");
  if (!on || (existing && !existing.IsMap())) return;
  // A look-up that found nothing is no node to assign to: a new section is made instead.
  YAML::Node dns = existing ? existing : YAML::Node(YAML::NodeType::Map);
  dns["type"] = *on ? kCoreDnsType : kKubeDnsType;
  f["dns"] = dns;
  if (has_gate) {
    gates.remove(kCoreDnsGate);
    if (gates.size() == 0) f.remove("featureGates");
  }
}

void DnsTypeToGate(YAML::Node& f) {
  YAML::Node dns = Get(f, "dns");
  const YAML::Node existing = Get(f, "featureGates");
  if (!dns || !dns.IsMap() || !Get(dns, "type") || (existing && !existing.IsMap())) return;
  const YAML::Node type = Get(dns, "type");
  if (type.IsScalar() && type.Scalar() == kKubeDnsType) {
    YAML::Node gates = existing ? existing : YAML::Node(YAML::NodeType::Map);
    gates[kCoreDnsGate] = false;
    f["featureGates"] = gates;
  }
  dns.remove("type");
  if (dns.size() == 0) f.remove("dns");
}

void ConvertShape(const std::string& kind, YAML::Node& f, bool to_beta) {
  if (kind == kClusterConfigurationKind) {
    if (to_beta) {
      ClusterToBeta(f);
      DnsGateToType(f);
    } else {
      ClusterToAlpha(f);
      DnsTypeToGate(f);
    }
  } else if (kind == kInitConfigurationKind) {
    to_beta ? MoveField(f, "apiEndpoint", f, "localAPIEndpoint") : MoveField(f, "localAPIEndpoint", f, "apiEndpoint");
  }
}

bool HasControlCharacter(const std::string& text) {
  for (unsigned char ch : text) {
    if (ch < 0x20 || ch == 0x7f) return true;
  }
  return false;
}

// Writes a node as YAML keeping every scalar's type: a scalar that was quoted when read (or tagged as a
// string) is written double-quoted, so "false", "30" or "3.3" read back as texts, not as a boolean or
// numbers; plain scalars stay plain, but for texts holding control characters (a carriage return, a
// tab), which a plain scalar would lose or change and which are texts anyway: they are written
// double-quoted with escapes. Any other explicit tag is written with the scalar. Collections keep their
// flow or block style.
void EmitTyped(YAML::Emitter& out, const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      if (n.Style() == YAML::EmitterStyle::Flow) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const auto& kv : n) {
        out << YAML::Key;
        EmitTyped(out, kv.first);
        out << YAML::Value;
        EmitTyped(out, kv.second);
      }
      out << YAML::EndMap;
      return;
    case YAML::NodeType::Sequence:
      if (n.Style() == YAML::EmitterStyle::Flow) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const auto& item : n) EmitTyped(out, item);
      out << YAML::EndSeq;
      return;
    case YAML::NodeType::Scalar: {
      const bool text = n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str";
      if (!text && !n.Tag().empty() && n.Tag() != "?") {
        out << YAML::VerbatimTag(n.Tag());  // any other explicit tag ("!!int", "!custom") stays
      }
      if (text || HasControlCharacter(n.Scalar())) out << YAML::DoubleQuoted;
      out << n.Scalar();
      return;
    }
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      out << YAML::Null;
      return;
  }
}

}  // namespace

Result<KubeadmObject> Decode(std::string_view yaml, std::string_view expected_kind) {
  KubeadmObject obj;
  auto loaded = utils::LoadYaml(yaml);
  if (!loaded) return Fail(fmt::format("invalid kubeadm configuration document: {}", loaded.error().text()));
  try {
    YAML::Node root = *loaded;
    if (!root.IsMap()) return Fail("invalid kubeadm configuration document: not a mapping");
    const YAML::Node version_node = Get(root, "apiVersion");
    const std::string api_version = version_node && version_node.IsScalar() ? version_node.Scalar() : "";
    const std::string alpha = fmt::format("{}/{}", kGroup, kV1alpha3);
    const std::string beta = fmt::format("{}/{}", kGroup, kV1beta1);
    if (api_version != alpha && api_version != beta) {
      return Fail(fmt::format("unsupported apiVersion {} of kubeadm configuration", utils::Quote(api_version)));
    }
    const YAML::Node kind_node = Get(root, "kind");
    obj.Kind = kind_node && kind_node.IsScalar() ? kind_node.Scalar() : "";
    if (obj.Kind.empty()) return Fail("kubeadm configuration document without kind");
    if (!expected_kind.empty() && obj.Kind != expected_kind) {
      return Fail(fmt::format("kubeadm configuration document of kind {}, expected {}", obj.Kind, expected_kind));
    }
    root.remove("apiVersion");
    root.remove("kind");
    obj.Fields = root;
    if (api_version == alpha) ConvertShape(obj.Kind, obj.Fields, true);
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("invalid kubeadm configuration document: {}", e.what()));
  }
  return obj;
}

Result<std::string> Encode(const KubeadmObject& obj, std::string_view version) {
  if (version != kV1alpha3 && version != kV1beta1) {
    return Fail(fmt::format("unsupported kubeadm configuration version {}", version));
  }
  try {
    YAML::Node fields = YAML::Clone(obj.Fields);
    if (!fields.IsMap()) fields = YAML::Node(YAML::NodeType::Map);
    if (version == kV1alpha3) ConvertShape(obj.Kind, fields, false);
    YAML::Node doc(YAML::NodeType::Map);
    doc["apiVersion"] = fmt::format("{}/{}", kGroup, version);
    doc["kind"] = obj.Kind;
    for (const auto& kv : fields) doc[kv.first] = kv.second;
    YAML::Emitter out;
    EmitTyped(out, doc);
    if (!out.good()) return Fail(fmt::format("failed to write kubeadm configuration: {}", out.GetLastError()));
    return std::string(out.c_str()) + "\n";
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("failed to write kubeadm configuration: {}", e.what()));
  }
}

std::string ImageRepository(const KubeadmObject& cfg) {
  const YAML::Node n = Get(cfg.Fields, "imageRepository");
  return n && n.IsScalar() ? n.Scalar() : "";
}

void SetImageRepository(KubeadmObject& cfg, std::string_view repository) {
  cfg.Fields["imageRepository"] = std::string(repository);
}

std::string KubernetesVersion(const KubeadmObject& cfg) {
  const YAML::Node n = Get(cfg.Fields, "kubernetesVersion");
  return n && n.IsScalar() ? n.Scalar() : "";
}

void DropEtcd(KubeadmObject& cfg) {
  if (Get(cfg.Fields, "etcd")) cfg.Fields.remove("etcd");
}

bool HasAPIEndpoints(const KubeadmObject& status) {
  const YAML::Node n = Get(status.Fields, "apiEndpoints");
  return n && n.IsMap();
}

Result<std::map<std::string, APIEndpoint>> APIEndpoints(const KubeadmObject& status) {
  std::map<std::string, APIEndpoint> out;
  if (!HasAPIEndpoints(status)) return out;
  try {
    for (const auto& kv : Get(status.Fields, "apiEndpoints")) {
      APIEndpoint ep;
      if (YAML::Node a = Get(kv.second, "advertiseAddress")) ep.AdvertiseAddress = a.as<std::string>();
      if (YAML::Node p = Get(kv.second, "bindPort")) ep.BindPort = p.as<int32_t>();
      out[kv.first.as<std::string>()] = ep;
    }
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("invalid apiEndpoints in ClusterStatus: {}", e.what()));
  }
  return out;
}

void SetAPIEndpoint(KubeadmObject& status, const std::string& node_name, const APIEndpoint& ep) {
  if (!HasAPIEndpoints(status)) status.Fields["apiEndpoints"] = YAML::Node(YAML::NodeType::Map);
  const YAML::Node existing = Get(Get(status.Fields, "apiEndpoints"), node_name);
  // An existing entry is updated in place, so fields of it that we do not model stay.
  YAML::Node entry = existing && existing.IsMap() ? existing : YAML::Node(YAML::NodeType::Map);
  entry["advertiseAddress"] = ep.AdvertiseAddress;
  entry["bindPort"] = ep.BindPort;
  status.Fields["apiEndpoints"][node_name] = entry;
}

}  // namespace corvane::kubeadm
