#!/bin/sh
# Runs the rest of the command line with the bundle given over the system's CA bundle and the
# hosts file given over /etc/hosts. Only ever run inside the private mount namespace of
# `unshare -m --propagation private`: the mounts hide the machine's own.
set -eu
bundle=$1
hosts=$2
shift 2
mount --bind "$bundle" /etc/ssl/certs/ca-certificates.crt
mount --bind "$hosts" /etc/hosts
exec "$@"
