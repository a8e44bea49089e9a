#!/bin/sh
# Installs the Debian packages the build needs, and any named as arguments
# (the fuzzing build adds clang's), skipping the work entirely when every one
# of them is already present.
set -eu
PACKAGES="g++ cmake ninja-build pkg-config libboost1.81-dev libboost-json1.81-dev
libssl-dev libpq-dev postgresql-15 postgresql-contrib
libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc libgtest-dev
libre2-dev $*"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing:$missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
