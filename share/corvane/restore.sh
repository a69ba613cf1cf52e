#!/bin/sh
# Restarts the container engine and the kubelet after a restore, so the static pods start again from the
# restored files.
set -eu

systemctl daemon-reload
systemctl restart docker
systemctl restart kubelet
