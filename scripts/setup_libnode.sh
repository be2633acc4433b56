#!/usr/bin/env bash
# Provides V8 (inside Debian's libnode, Node 18) to the script engine under
# the repository-relative prefix build/libnode, which every preset shares:
#   build/libnode/usr/include/node                V8 10.2 headers
#   build/libnode/usr/lib/<multiarch>/libnode.so   the library
# Where no other Node.js is installed, libnode-dev is installed normally and
# the prefix only links to the system's copy. Where another Node.js is (its
# packages would be downgraded by libnode-dev), the two Debian packages are
# downloaded and unpacked into the prefix instead. Running it again does
# nothing once the prefix is complete.
set -euo pipefail
cd "$(dirname "$0")/.."

prefix=build/libnode
multiarch=$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)
libdir=$prefix/usr/lib/$multiarch
stamp=$prefix/.complete

if [ -f "$stamp" ] && [ -f "$prefix/usr/include/node/v8.h" ] && [ -e "$libdir/libnode.so" ]; then
  echo "setup_libnode: $prefix already present" >&2
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# Debian's own nodejs 18 depends on libnode108 itself, so libnode-dev fits
# beside it; any other nodejs (or a node binary outside dpkg) does not.
other_node=no
if installed nodejs; then
  node_version=$(dpkg-query -W -f='${Version}' nodejs)
  case "$node_version" in
    18.*dfsg*) ;;
    *) other_node=yes ;;
  esac
elif command -v node >/dev/null 2>&1; then
  other_node=yes
fi

rm -rf "$prefix"
mkdir -p "$prefix"

if installed libnode-dev || [ "$other_node" = no ]; then
  if ! installed libnode-dev; then
    echo "setup_libnode: installing libnode-dev" >&2
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends libnode-dev >/dev/null
  fi
  mkdir -p "$prefix/usr/include" "$libdir"
  ln -s /usr/include/node "$prefix/usr/include/node"
  ln -s "/usr/lib/$multiarch/libnode.so" "$libdir/libnode.so"
else
  echo "setup_libnode: unpacking libnode108 and libnode-dev into $prefix" >&2
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  if ! (cd "$work" && apt-get download libnode108 libnode-dev >/dev/null 2>&1); then
    "${sudo_cmd[@]}" apt-get update -qq
    (cd "$work" && apt-get download libnode108 libnode-dev >/dev/null)
  fi
  for deb in "$work"/*.deb; do dpkg -x "$deb" "$prefix"; done
fi

if [ ! -f "$prefix/usr/include/node/v8.h" ] || [ ! -e "$libdir/libnode.so" ]; then
  echo "setup_libnode: $prefix is incomplete" >&2
  exit 1
fi
touch "$stamp"
echo "setup_libnode: V8 ready under $prefix" >&2
