#!/bin/sh
# Runs the rest of the command line with privileged_standin.py at /usr/bin/pkexec and at the Edge
# Server's privileged programs in /usr/local/sbin, and nothing in /opt. Only ever run inside the
# private mount namespace of `unshare -m --propagation private`: the mounts hide the machine's own.
set -eu
standin=$1
folder=$2
shift 2
mkdir -p "$folder/upper" "$folder/work"
cp "$standin" "$folder/upper/pkexec"
chmod 755 "$folder/upper/pkexec"
mount -t overlay overlay -o "lowerdir=/usr/bin,upperdir=$folder/upper,workdir=$folder/work" /usr/bin
mount -t tmpfs tmpfs /usr/local/sbin
mount -t tmpfs tmpfs /opt
for program in vellmor-edge-update vellmor-edge-reset-admin; do
  cp "$standin" "/usr/local/sbin/$program"
  chmod 755 "/usr/local/sbin/$program"
done
exec "$@"
