#!/bin/sh
# keepalived health check: fails when the local API server does not answer, or when this node holds the
# cluster address and the API server does not answer on it.

fail() {
    echo "*** $*" 1>&2
    exit 1
}

curl --silent --max-time 2 --insecure "https://localhost:6443/healthz" -o /dev/null ||
    fail "Error GET https://localhost:6443/healthz"

if ip -4 addr show | grep -qF " VIRTUALIP/"; then
    curl --silent --max-time 2 --insecure "https://VIRTUALIP:6443/healthz" -o /dev/null ||
        fail "Error GET https://VIRTUALIP:6443/healthz"
fi
exit 0
