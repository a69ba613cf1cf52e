# The release the stand-in kubeadm plays, and what that release accepts and deploys. Sourced by the
# stand-in kubeadm after lib.sh. The release is the installed kubeadm package's (the stand-in package
# manager's record, "kubeadm-1.13.12-1.0.1.el7.x86_64"), so a yum install of another build during an
# upgrade changes the release the next call plays, as installing the package does.
#
# Where each rule comes from, in kubeadm's source (kubernetes/kubernetes, cmd/kubeadm/app/):
#   configuration versions   util/config/common.go (DetectUnsupportedVersion, 1.13 line; the support
#                            matrix it documents: 1.12 reads v1alpha2 and v1alpha3, 1.13 v1alpha3 and
#                            v1beta1, 1.14 converts v1alpha3 only in "kubeadm config migrate")
#   v1alpha3 in 1.13         apis/kubeadm/v1alpha3/conversion.go (1.13 line)
#   feature gates            features/features.go (1.13/1.14 line: CoreDNS a deprecated gate),
#                            apis/kubeadm/validation/validation.go (ValidateFeatureGates),
#                            cmd/upgrade/common.go (CheckDeprecatedFlags before an upgrade)
#   DNS add-on               phases/addons/dns/dns.go (EnsureDNSAddon: the CoreDNS gate up to 1.12,
#                            dns.type from 1.13), images/images.go (GetDNSImage), constants/constants.go
#                            (KubeDNSVersion, CoreDNSVersion, GetDNSVersion)
# shellcheck shell=sh
# shellcheck disable=SC2034 # used by the stand-in kubeadm

PACKAGES=/var/lib/corvane-standins/state/rpm

# The installed kubeadm's version ("1.13.12") and release ("1.13").
installed_kubeadm() {
  [ -f "$PACKAGES/kubeadm" ] || die "kubeadm: the kubeadm package is not installed"
  sed -n 's/^kubeadm-\([0-9][0-9]*\.[0-9][0-9]*\.[0-9][0-9]*\)-.*/\1/p' "$PACKAGES/kubeadm" | head -n 1
}
KUBEADM_VERSION=$(installed_kubeadm)
RELEASE=${KUBEADM_VERSION%.*}
case $RELEASE in
  1.12|1.13|1.14) ;;
  *) die "kubeadm stand-in: no rules for kubeadm \"$KUBEADM_VERSION\" (1.12, 1.13 and 1.14 are played)" ;;
esac

# Images of the release (constants/constants.go of each release; the CoreDNS versions kubeadm installs
# are also listed by the CoreDNS project, coredns/deployment kubernetes/CoreDNS-k8s_version.md).
KUBE_DNS_VERSION=1.14.13
case $RELEASE in
  1.12) COREDNS_VERSION=1.2.2 ETCD_VERSION=3.2.24 ;;
  1.13) COREDNS_VERSION=1.2.6 ETCD_VERSION=3.2.24 ;;
  1.14) COREDNS_VERSION=1.3.1 ETCD_VERSION=3.3.10 ;;
esac
DEFAULT_REPOSITORY=k8s.gcr.io

# "apiVersion kind" of every document of a configuration file, one line each.
config_documents() {
  awk '/^---/ { if (v != "" || k != "") print v, k; v = ""; k = ""; next }
       /^apiVersion:/ { v = $2 }
       /^kind:/ { k = $2 }
       END { if (v != "" || k != "") print v, k }' "$1" | tr -d '"'"'"
}

# The configuration version of the file's ClusterConfiguration (or v1alpha2 MasterConfiguration).
cluster_config_version() {
  config_documents "$1" | awk '$2 == "ClusterConfiguration" || $2 == "MasterConfiguration" { sub(".*/", "", $1); print $1; exit }'
}

# Fails, as this release's kubeadm does, on a document of a configuration version it does not read.
check_config_versions() {
  config_documents "$1" | while read -r version kind; do
    case $version in kubeadm.k8s.io/*) ;; *) continue ;; esac
    case "$RELEASE ${version#kubeadm.k8s.io/}" in
      "1.12 v1alpha2"|"1.12 v1alpha3"|"1.13 v1alpha3"|"1.13 v1beta1"|"1.14 v1beta1") ;;
      *" v1alpha1") old_api_spec "$version" v1.11 ;;
      *" v1alpha2") old_api_spec "$version" v1.12 ;;
      "1.14 v1alpha3")
        die "your configuration file uses a deprecated API spec: \"$version\". Please use 'kubeadm config migrate --old-config old.yaml --new-config new.yaml', which will write the new, similar spec using a newer API version." ;;
      *) die "no kind \"$kind\" is registered for version \"$version\" in scheme \"k8s.io/kubernetes/cmd/kubeadm/app/apis/kubeadm/scheme/scheme.go:31\"" ;;
    esac
  done
}

old_api_spec() {
  die "your configuration file uses an old API spec: \"$1\". Please use kubeadm $2 instead and run 'kubeadm config migrate --old-config old.yaml --new-config new.yaml', which will write the new, similar spec using a newer API version."
}

# A value of a top-level section of a document ("dns" "type"), quotes removed; empty when absent.
section_value() {  # SECTION KEY FILE
  sed -n "/^$1:/,/^[^[:space:]#]/s/^[[:space:]][[:space:]]*$2:[[:space:]]*//p" "$3" | head -n 1 | tr -d '"'"'"
}

# The CoreDNS feature gate of a ClusterConfiguration: "true", "false", or empty when not set.
coredns_gate() { section_value featureGates CoreDNS "$1"; }

# 1.13 reads a v1alpha3 document by converting it, and refuses what the conversion cannot carry over: an
# etcd image without its repository and tag, or of another name than etcd.
check_conversion() {  # CLUSTER_CONFIGURATION_FILE
  [ "$RELEASE $(cluster_config_version "$1")" = "1.13 v1alpha3" ] || return 0
  image=$(sed -n '/^etcd:/,/^[^[:space:]#]/s/^[[:space:]]*image:[[:space:]]*//p' "$1" | head -n 1 | tr -d '"'"'")
  [ -n "$image" ] || return 0
  case $image in
    */*:*) ;;
    *) die "Conversion Error: kubeadm does not support converting v1alpha3 configurations with etcd image without explicit repository or tag definition. Please fix the image name" ;;
  esac
  name=${image##*/}
  [ "${name%%:*}" = etcd ] ||
    die "Conversion Error: kubeadm does not support converting v1alpha3 configurations with etcd imageName different than etcd. Please fix the image name"
}

# Fails on the feature gates this release refuses in a document read without conversion: from 1.13 the
# CoreDNS gate is deprecated, and their validation takes only supported gates.
check_feature_gates() {  # CLUSTER_CONFIGURATION_FILE
  gate=$(coredns_gate "$1")
  [ -n "$gate" ] || return 0
  case "$RELEASE $(cluster_config_version "$1")" in
    "1.13 v1beta1"|"1.14 v1beta1")
      die "featureGates: Invalid value: map[string]bool{\"CoreDNS\":$gate}: CoreDNS is not a valid feature name. Valid features are: [CoreDNS]" ;;
  esac
}

# Before an upgrade, 1.13 and 1.14 stop at a cluster configuration that still names a deprecated gate.
check_upgrade_feature_gates() {  # CLUSTER_CONFIGURATION_FILE
  [ -n "$(coredns_gate "$1")" ] || return 0
  case "$RELEASE $(cluster_config_version "$1")" in
    "1.13 v1beta1"|"1.14 v1beta1")
      echo "[upgrade/config] featureGates:CoreDNS has been removed in v1.13"
      echo "	Use kubeadm-config to select which DNS addon to install."
      die "[upgrade/config] FATAL. Unable to upgrade a cluster using deprecated feature-gate flags. Please see the release notes" ;;
  esac
}

# The DNS add-on this release deploys for a cluster configuration: "TYPE REPOSITORY TAG", TYPE CoreDNS or
# kube-dns. Up to 1.12 the CoreDNS gate (on by default) decides and the images come from the cluster's
# repository with the release's versions; 1.13 converts a v1alpha3 document the same way (the gate becomes
# dns.type); a v1beta1 document names dns.type (CoreDNS when left out, and anything but CoreDNS deploys
# kube-dns) with an optional dns.imageRepository and dns.imageTag.
dns_addon() {  # CLUSTER_CONFIGURATION_FILE
  repo=$(yaml_value imageRepository "$1")
  [ -n "$repo" ] || repo=$DEFAULT_REPOSITORY
  if [ "$(cluster_config_version "$1")" = v1beta1 ]; then
    type=$(section_value dns type "$1")
    [ "$type" = CoreDNS ] || [ -z "$type" ] || type=kube-dns
    [ -n "$type" ] || type=CoreDNS
    dns_repo=$(section_value dns imageRepository "$1")
    tag=$(section_value dns imageTag "$1")
    [ -z "$dns_repo" ] || repo=$dns_repo
  else
    type=CoreDNS
    [ "$(coredns_gate "$1")" != false ] || type=kube-dns
    tag=""
  fi
  if [ -z "$tag" ]; then
    if [ "$type" = CoreDNS ]; then tag=$COREDNS_VERSION; else tag=$KUBE_DNS_VERSION; fi
  fi
  echo "$type $repo $tag"
}

# The flags a command of this release takes; anything else fails as cobra does. Values follow their flag
# as the next word or after "=".
#   join: the discovery and node flags; --experimental-control-plane from 1.11 (cmd/join.go), and
#         --certificate-key from 1.14, with the uploaded control-plane certificates (phases/uploadcerts)
#   init: --config and --ignore-preflight-errors; --experimental-upload-certs from 1.14
known_flag() {  # COMMAND FLAG
  case "$1 $2" in
    "join --token"|"join --discovery-token-ca-cert-hash"|"join --discovery-token"|"join --discovery-file"|\
    "join --tls-bootstrap-token"|"join --discovery-token-unsafe-skip-ca-verification"|\
    "join --ignore-preflight-errors"|"join --config"|"join --node-name"|"join --cri-socket"|\
    "join --apiserver-advertise-address"|"join --apiserver-bind-port"|"join --experimental-control-plane") return 0 ;;
    "join --certificate-key"|"init --experimental-upload-certs") [ "$RELEASE" = 1.14 ] ;;
    "init --config"|"init --ignore-preflight-errors"|"init --skip-token-print") return 0 ;;
    *) return 1 ;;
  esac
}

check_flags() {  # COMMAND ARGS...
  command=$1
  shift
  for arg in "$@"; do
    case $arg in
      --*) known_flag "$command" "${arg%%=*}" || die "Error: unknown flag: ${arg%%=*}" ;;
    esac
  done
}
