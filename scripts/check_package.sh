#!/usr/bin/env bash
# Builds the Debian package from a built tree, installs it with apt-get (which
# brings its dependencies), runs the installed driver as its service user
# against a private Mosquitto and the platform simulator with the source and
# build trees out of its sight, and removes the package again.
#   bash scripts/check_package.sh [preset (default)]
#
# It changes the machine while it runs (a package, a system user), so it
# undoes all of it on exit, stops only what it started (by PID), and takes a
# lock so that two runs on one machine never overlap. It is skipped, and
# says so, only where packages cannot be installed: no dpkg/apt-get, or
# neither root nor password-less sudo. It also stands aside where a
# driver-coap package is installed already (someone's real installation).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
repo=$(pwd)
preset=${1:-default}
build=build/$preset
package=driver-coap

skip() {
  echo "check_package: SKIPPED: $*" >&2
  exit 0
}
fail() {
  echo "check_package: FAILED: $*" >&2
  exit 1
}
say() { echo "check_package: $*" >&2; }

if [ "$preset" != default ]; then
  skip "the package is built from the default preset only (this run: $preset)"
fi
command -v dpkg >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1 ||
  skip "no dpkg/apt-get on this machine: Debian packages cannot be installed here"
sudo_cmd=()
if [ "$(id -u)" != 0 ]; then
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    sudo_cmd=(sudo -n)
  else
    skip "not root and no password-less sudo: packages cannot be installed here"
  fi
fi
as_root() { "${sudo_cmd[@]}" "$@"; }

[ -x "$build/drivers/coap/main/driver-coap" ] || fail "$build/drivers/coap/main/driver-coap is missing; build the preset first"
[ -x "$build/tools/simulator/platform-simulator" ] || fail "$build/tools/simulator/platform-simulator is missing"

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# One run at a time on this machine: installing and removing the same
# package from two runs at once would pull it from under the other.
exec 9>"/tmp/driver-coap-package-check.lock"
if ! flock -w 900 9; then fail "another package check holds /tmp/driver-coap-package-check.lock"; fi

if installed "$package"; then
  skip "a $package package is installed on this machine already; not replacing it (remove it to run this check)"
fi

start_services driver-package
# The installed program runs as the service user: it must reach its
# configuration in the work folder.
chmod 0711 "$work"
driver_pid=
we_installed=no
user_existed=no
group_existed=no
getent passwd "$package" >/dev/null && user_existed=yes
getent group "$package" >/dev/null && group_existed=yes

# The driver runs as another user: signals to it go through as_root.
stop_driver() {
  [ -n "$driver_pid" ] || return 0
  as_root kill -TERM "$driver_pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$driver_pid" 2>/dev/null || break; sleep 0.1; done
  as_root kill -KILL "$driver_pid" 2>/dev/null || true
  wait "$driver_pid" 2>/dev/null || true
  driver_pid=
}

cleanup() {
  local rc=$?
  stop_driver
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  if [ "$we_installed" = yes ] && installed "$package"; then
    say "removing $package"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=300 "$package" >/dev/null 2>&1 ||
      as_root dpkg --purge "$package" >/dev/null 2>&1 || true
  fi
  if [ "$user_existed" = no ] && getent passwd "$package" >/dev/null; then as_root userdel "$package" || true; fi
  if [ "$group_existed" = no ] && getent group "$package" >/dev/null; then as_root groupdel "$package" || true; fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT

# --- build the package ----------------------------------------------------------
say "building the package from $build"
(cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  fail "cpack failed"
}
deb=$(ls "$work"/package/${package}_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || fail "cpack made no ${package}_*.deb"
chmod 0755 "$work/package"
chmod 0644 "$deb"
say "built $(basename "$deb") ($(du -h "$deb" | cut -f1))"

depends=$(dpkg-deb -f "$deb" Depends)
contents=$(dpkg-deb -c "$deb")
for want in ./usr/bin/driver-coap ./usr/bin/driver-coap-try ./usr/lib/driver-coap/libnode.so. ./etc/driver-coap/config.yaml \
            ./lib/systemd/system/driver-coap.service ./etc/logrotate.d/driver-coap; do
  grep -qF "$want" <<<"$contents" || fail "the package lacks $want"
done
grep -qE '(^|, )libuv1' <<<"$depends" || fail "Depends lacks the script engine's libraries: $depends"
grep -qE '(^|, )libmosquitto1' <<<"$depends" || fail "Depends lacks libmosquitto1: $depends"
if grep -q libnode <<<"$depends"; then fail "the package must carry libnode, not depend on it: $depends"; fi
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)
for want in /etc/driver-coap/config.yaml /etc/logrotate.d/driver-coap; do
  grep -qx "$want" <<<"$conffiles" || fail "$want is not a conffile"
done

# --- install it -----------------------------------------------------------------
say "installing $(basename "$deb") with apt-get"
we_installed=yes
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  -o DPkg::Lock::Timeout=300 "$deb" >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log" >&2
  fail "apt-get install failed"
}
installed "$package" || fail "$package is not installed after apt-get install"
getent passwd "$package" >/dev/null || fail "the package made no $package user"
[ "$(stat -c '%U:%G %a' /etc/driver-coap/config.yaml)" = "root:$package 640" ] ||
  fail "/etc/driver-coap/config.yaml is $(stat -c '%U:%G %a' /etc/driver-coap/config.yaml), not root:$package 640"

runpath=$(readelf -d /usr/bin/driver-coap | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = '$ORIGIN/../lib/driver-coap' ] || fail "RUNPATH of /usr/bin/driver-coap is '$runpath'"
libs=$(ldd /usr/bin/driver-coap)
if grep -q "not found" <<<"$libs"; then fail "unresolved libraries: $(grep 'not found' <<<"$libs")"; fi
libnode=$(awk '/libnode/ { print $3 }' <<<"$libs")
[[ "$(realpath -m "$libnode")" == /usr/lib/driver-coap/libnode.so.* ]] ||
  fail "libnode does not come from /usr/lib/driver-coap: $(grep libnode <<<"$libs")"
if command -v systemd-analyze >/dev/null 2>&1; then
  systemd-analyze verify /lib/systemd/system/driver-coap.service >"$work/verify.log" 2>&1 || {
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify rejects the unit"
  }
fi

version=$(dpkg-deb -f "$deb" Version)
[ "$(/usr/bin/driver-coap --version)" = "driver-coap v$version" ] ||
  fail "driver-coap --version says '$(/usr/bin/driver-coap --version)', the package is $version"
# The shipped configuration loads without a slip (its hosts need not
# resolve here).
shipped=$(as_root setpriv --reuid="$package" --regid="$package" --init-groups \
  /usr/bin/driver-coap --config /etc/driver-coap/ --serviceId check --check-config 2>&1 || true)
if grep -qE '^WARN|配置解析错误|读取配置错误' <<<"$shipped" || ! grep -q '^serviceId: "check"$' <<<"$shipped"; then
  echo "$shipped" >&2
  fail "the shipped /etc/driver-coap/config.yaml does not load cleanly"
fi

if command -v logrotate >/dev/null 2>&1; then
  as_root logrotate -d -s "$work/logrotate.state" /etc/logrotate.d/driver-coap >"$work/logrotate.log" 2>&1 || {
    cat "$work/logrotate.log" >&2
    fail "logrotate rejects /etc/logrotate.d/driver-coap"
  }
fi

# --- run the installed driver -----------------------------------------------------
sim_port=$(free_port)
"$build/tools/simulator/platform-simulator" --port "$sim_port" --start tools/simulator/start.json \
  >"$work/simulator.out" 2>&1 &
pids+=("$!")
wait_port "$sim_port" 20

mkdir -p "$work/run/etc"
cat >"$work/run/etc/config.yaml" <<CONF
serviceId: package-check
driver:
  id: driver-coap
  name: CoAP driver
driverGrpc:
  host: 127.0.0.1
  port: $sim_port
log:
  level: 4
  format: json
mq:
  mqtt:
    host: 127.0.0.1
    port: $MQTT_PORT
    username: $MQTT_USER
    password: $MQTT_PASSWORD
coap:
  port: 0
CONF
chmod -R a+rX "$work/run"
as_root setpriv --reuid="$package" --regid="$package" --init-groups \
  /usr/bin/driver-coap --config "$work/run/etc/" --check-config >"$work/check.out" 2>&1 || {
  cat "$work/check.out" >&2
  fail "driver-coap --check-config rejects the run's configuration"
}

# The installed program as the service user, with the source and build trees
# out of sight (an empty file system over them) where the system lets this
# script make a mount namespace; elsewhere the RUNPATH and ldd checks above
# stand for it.
run_as_service=(setpriv --reuid="$package" --regid="$package" --init-groups --inh-caps=-all)
hide_repo=no
if as_root unshare --mount true 2>/dev/null; then hide_repo=yes; fi
# Runs an installed program with the source and build trees hidden where
# that is possible.
run_installed() {
  if [ "$hide_repo" = yes ]; then
    as_root unshare --mount sh -c 'mount -t tmpfs -o ro,size=4k none "$1" && shift && exec "$@"' sh "$repo" "$@"
  else
    "$@"
  fi
}

# The offline script tool: the simulator's start configuration and the
# device's payload give the point and the reply the driver gives below.
cp tools/simulator/start.json "$work/run/start.json"
chmod a+r "$work/run/start.json"
payload='{"id":"sensor-1","device":{"tags":[{"id":"temp","value":215},{"id":"hum","value":40.5}]}}'
run_installed /usr/bin/driver-coap-try --start "$work/run/start.json" --payload "$payload" >"$work/try.out" 2>"$work/try.err" || {
  cat "$work/try.out" "$work/try.err" >&2
  fail "driver-coap-try failed"
}
grep -q '^publish data/default/sensor-table/sensor-1 {.*"temp":21.5' "$work/try.out" &&
  grep -qx 'reply 2.05 设备sensor-1接收到数据' "$work/try.out" || {
  cat "$work/try.out" "$work/try.err" >&2
  fail "driver-coap-try printed something else"
}

# Each is one simple command run in the background, so $! is the driver's
# own PID (every program in the chain executes the next).
if [ "$hide_repo" = yes ]; then
  say "running /usr/bin/driver-coap as $package with $repo hidden"
  "${sudo_cmd[@]}" unshare --mount sh -c 'mount -t tmpfs -o ro,size=4k none "$1" && shift && exec "$@"' sh "$repo" \
    "${run_as_service[@]}" /usr/bin/driver-coap --config "$work/run/etc/" >"$work/driver.out" 2>&1 &
else
  say "running /usr/bin/driver-coap as $package (no mount namespace here to hide $repo)"
  "${sudo_cmd[@]}" "${run_as_service[@]}" /usr/bin/driver-coap --config "$work/run/etc/" >"$work/driver.out" 2>&1 &
fi
driver_pid=$!

coap_port=
for _ in $(seq 1 300); do
  coap_port=$(sed -n 's/.*coap: listening on [^ ]*:\([0-9][0-9]*\).*/\1/p' "$work/driver.out" | head -1)
  [ -n "$coap_port" ] && break
  kill -0 "$driver_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$coap_port" ]; then
  cat "$work/driver.out" >&2
  fail "the installed driver did not start serving CoAP"
fi

mosquitto_sub -h 127.0.0.1 -p "$MQTT_PORT" -u "$MQTT_USER" -P "$MQTT_PASSWORD" -t 'data/#' -v -C 1 -W 30 \
  >"$work/sub.out" 2>&1 &
sub_pid=$!
pids+=("$sub_pid")
sleep 0.5  # the subscription is made before the device sends
reply=$(coap-client-notls -m post -e "$payload" "coap://127.0.0.1:$coap_port/sensors" 2>&1 || true)
[ "$reply" = "设备sensor-1接收到数据" ] || {
  cat "$work/driver.out" >&2
  fail "the installed driver answered '$reply'"
}
wait "$sub_pid" || true
grep -q '^data/default/sensor-table/sensor-1 {.*"temp":21.5' "$work/sub.out" || {
  cat "$work/sub.out" "$work/driver.out" >&2
  fail "the point did not reach the broker"
}

# SIGHUP (systemctl reload, logrotate) leaves it running.
as_root kill -HUP "$driver_pid"
for _ in $(seq 1 100); do grep -q "SIGHUP: log output reopened" "$work/driver.out" && break; sleep 0.1; done
grep -q "SIGHUP: log output reopened" "$work/driver.out" && kill -0 "$driver_pid" 2>/dev/null || {
  cat "$work/driver.out" >&2
  fail "the installed driver did not take SIGHUP"
}

as_root kill -TERM "$driver_pid"
status=0
wait "$driver_pid" || status=$?
driver_pid=
[ "$status" = 0 ] || {
  cat "$work/driver.out" >&2
  fail "the installed driver exited with status $status after SIGTERM"
}

# --- remove it --------------------------------------------------------------------
as_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=300 "$package" \
  >"$work/purge.log" 2>&1 || {
  cat "$work/purge.log" >&2
  fail "apt-get purge failed"
}
installed "$package" && fail "$package is still installed after purge"
for gone in /usr/bin/driver-coap /usr/lib/driver-coap /etc/driver-coap /lib/systemd/system/driver-coap.service \
            /etc/logrotate.d/driver-coap; do
  [ ! -e "$gone" ] || fail "$gone is left after purge"
done
say "passed: built, installed, ran against Mosquitto and the simulator, removed"
