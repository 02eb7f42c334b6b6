#!/usr/bin/env bash
# The README's test command on Debian 13 (trixie): ./run-tests.sh with nothing in the
# environment but PATH and HOME, as root in a Debian 13 system made by debootstrap
# --variant=minbase, in a copy of this clone as it is (uncommitted changes too); then
# tools/check-install.sh --shared there, for the installed tree and the Debian package with its
# dependencies as Debian 13 names them. The system, with git, dpkg-dev, lintian and the packages
# tools/setup.sh test installs in it on its first run, is kept under /var/cache/epaper29-ci and
# made again when a package list or tools/setup.sh changes; each run works in a throwaway copy
# of it. Needs root, debootstrap and overlayfs; making the system fetches Debian 13's packages.
#   tools/check-debian13.sh            the two
#   tools/check-debian13.sh -- CMD...  CMD in the tree instead (e.g. -- ./run-demo.sh)
set -euo pipefail
. "$(dirname "$0")/debian-root.sh"

lists=(tools/debian-packages-demo.txt tools/debian-packages.txt tools/debian-packages-test.txt)
# git as the clone it runs in came with it: the Python package's test asks git what the build
# left in the source tree. dpkg-dev and lintian for the Debian package.
prepare='apt-get update -qq && apt-get install -y -q --no-install-recommends git dpkg-dev lintian &&
    tools/setup.sh test'
key=$(recipe_key "trixie minbase; $prepare" tools/setup.sh "${lists[@]}")
kept_root debian13 trixie "$key" "$prepare"

command='./run-tests.sh && tools/check-install.sh --shared'
if [ "${1:-}" = "--" ]; then
    shift
    command=$(printf '%q ' "$@")
fi
echo "Debian 13 ($(cat "$root/etc/debian_version")): $command"
if ! in_root "$root" overlay "$command"; then
    echo "tools/check-debian13.sh: $command failed on Debian 13 (the output above says where)" >&2
    exit 1
fi
