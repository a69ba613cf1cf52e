# Shared by the lab's stand-ins for kubeadm, kubectl, the kubelet and the services of a node. Sourced; the
# node's lab settings come from /var/lib/corvane-lab/env (written by the harness):
#   LAB_ADDRESS   this node's address on the lab network
#   LAB_API       the cluster's API server as the stand-ins reach it directly (https://host:port)
#   LAB_ETCD      the etcd server program that the stand-in kubelet runs for the etcd static pod
# Calls are recorded in the same log as the node's other stand-in host tools.
# shellcheck disable=SC2034 # used by the scripts that source this one
LAB=/var/lib/corvane-lab
CALLS=/var/lib/corvane-standins/calls.log
ON_CALL=/var/lib/corvane-standins/state/on-call
MANIFESTS=/etc/kubernetes/manifests
PKI=/etc/kubernetes/pki
# shellcheck source=/dev/null
. "$LAB/env"

# Records a call, then runs the node's on-call script of the host tools' stand-ins, if any: when it fails,
# so does the call, before it acts.
record_call() {
  (printf '%s' "$1"; shift; for a in "$@"; do printf ' %s' "$a"; done; echo) >> "$CALLS"
  if [ -x "$ON_CALL" ]; then "$ON_CALL" "$@" || exit 1; fi
}

die() {
  echo "$*" >&2
  exit 1
}

# api METHOD PATH [BODY]: one request to the API server with the cluster administrator's credentials;
# prints the answer, fails on an HTTP error.
api() {
  if [ $# -ge 3 ]; then
    printf '%s' "$3" | curl -sS --fail-with-body --max-time 20 --cacert "$LAB/api-ca.crt" --cert "$LAB/client.crt" \
      --key "$LAB/client.key" -X "$1" -H 'Content-Type: application/json' --data-binary @- "$LAB_API$2"
  else
    curl -sS --fail-with-body --max-time 20 --cacert "$LAB/api-ca.crt" --cert "$LAB/client.crt" \
      --key "$LAB/client.key" -X "$1" "$LAB_API$2"
  fi
}

# etcd_ctl ENDPOINT ARGS...: etcdctl (v3) against a member with this node's etcd client certificate.
etcd_ctl() {
  endpoint=$1
  shift
  ETCDCTL_API=3 etcdctl --endpoints "$endpoint" --cacert "$PKI/etcd/ca.crt" --cert "$PKI/etcd/server.crt" \
    --key "$PKI/etcd/server.key" --dial-timeout=2s --command-timeout=10s "$@"
}

# process_running PID: whether a process still runs. One that has ended but is not reaped yet (a zombie, state Z)
# has ended: the stand-ins start services and pods with the machine's init as their parent, which may reap
# them seconds later, and `kill -0` finds them until then.
process_running() {
  state=""
  { read -r _ _ state _ < "/proc/$1/stat"; } 2>/dev/null || return 1
  [ "$state" != Z ]
}

# process_ended PID: the opposite, for wait_for.
process_ended() { ! process_running "$1"; }

# wait_for SECONDS COMMAND...: retries the command every half second until it succeeds or the seconds
# have passed.
wait_for() {
  deadline=$(($(date +%s) + $1))
  shift
  while :; do
    "$@" >/dev/null 2>&1 && return 0
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.5
  done
}

# The first value of "KEY: value" in a YAML file, quotes removed.
yaml_value() {
  sed -n "s/^[[:space:]-]*$1:[[:space:]]*//p" "$2" | head -n 1 | tr -d '"'"'"
}

# add_pod NAME: a running pod in kube-system, as a kubelet reports it.
add_pod() {
  api POST /api/v1/namespaces/kube-system/pods "{\"metadata\": {\"name\": \"$1\"}, \"status\": {\"phase\": \"Running\"}}" >/dev/null
}
