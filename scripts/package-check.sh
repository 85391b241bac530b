#!/usr/bin/env bash
# Builds the Debian package and checks it for real: its fields and files, lintian, the desktop
# entry and the manual pages; then, when asked, installs it, runs the installed server the way its
# systemd unit runs it, checks that an edited setting survives a reinstall, and removes and purges
# it.
#
#   scripts/package-check.sh [--with-install] [BUILD_DIR]
#
# The steps that install into this system run only with --with-install or when CI=true;
# otherwise one line says they were skipped. BUILD_DIR defaults to build-package/ (configured
# here, without tests). A given build directory is reconfigured with -DCMAKE_INSTALL_PREFIX=/usr
# when it has another prefix: the installed paths are fixed at configure time, and a Debian
# package lives under /usr and /etc.
# Needs root (or sudo) for the tools it installs, and with --with-install for the package itself.
# Prints "package-check: PASS" or "package-check: FAIL ..." last; exits 1 on failure.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
install_steps=0
[ "${CI:-}" = true ] && install_steps=1
if [ "${1:-}" = --with-install ]; then
  install_steps=1
  shift
fi
build="$(realpath -m "${1:-$root/build-package}")"
package=velmira
tools=(dpkg-dev file lintian desktop-file-utils man-db groff-base iproute2)
# S5 for the first connection: "5" 0xF4 "0" 0xA7 and the moderator password.
s5_prefix_hex="35 f4 30 a7"

as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
apt=(timeout 900 "${as_root[@]}" apt-get -y -q -o DPkg::Lock::Timeout=120)

failures=0
work=""
server_pid=""
installed_here=0

say() { printf '== %s\n' "$*"; }
ok() { printf '   ok: %s\n' "$*"; }
fail() {
  printf '   FAIL: %s\n' "$*"
  failures=$((failures + 1))
}
# A failure after which nothing further can be checked.
die() {
  fail "$*"
  exit 1
}

# A port from 20000 to 29999 (below the system's ephemeral ports) that nothing listens on now;
# the machine may be busy with other servers.
free_port() {
  local port
  for _ in $(seq 50); do
    port="$(shuf -i 20000-29999 -n 1)"
    if ! ss -Htan "sport = :$port" | grep -q .; then
      echo "$port"
      return
    fi
  done
  echo "$port"
}

# Whether dpkg has the package installed or remembers its conffiles.
known_to_dpkg() {
  local status
  status="$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" || return 1
  [ -n "$status" ] && [[ "$status" != *" not-installed" ]]
}

stop_server() {
  [ -n "$server_pid" ] || return 0
  if kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

finish() {
  local status=$?
  stop_server
  if [ "$installed_here" = 1 ] && known_to_dpkg; then
    "${apt[@]}" purge "$package" >/dev/null 2>&1 || true
  fi
  if [ -n "$work" ]; then rm -rf "$work"; fi
  if [ "$status" -eq 0 ] && [ "$failures" -eq 0 ]; then
    echo "package-check: PASS"
  else
    echo "package-check: FAIL ($failures problem(s); see FAIL lines above)"
    exit 1
  fi
}
trap finish EXIT

# --- Tools and the build ---------------------------------------------------------------------

say "tools"
"$root/scripts/setup.sh" "${tools[@]}"
ok "build tools and ${tools[*]} present"

say "build in $build"
if [ -f "$build/CMakeCache.txt" ]; then
  prefix="$(sed -n 's/^CMAKE_INSTALL_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")"
  if grep -q '^VELMIRA_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
    die "$build is a sanitizer build: package from a plain one"
  fi
  if [ "$prefix" != /usr ]; then
    echo "   note: reconfiguring $build with -DCMAKE_INSTALL_PREFIX=/usr (was ${prefix:-unset})"
    cmake "$build" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null || die "cmake reconfigure failed"
  fi
else
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DVELMIRA_BUILD_TESTS=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DCMAKE_UNITY_BUILD=ON \
    >/dev/null ||
    die "cmake configure failed"
fi
cmake --build "$build" -j"$(nproc)" --target velmira_packaging || die "build failed"

say "cpack"
rm -rf "$build/package"
(cd "$build" && cpack -G DEB -B "$build/package") >"$build/package-cpack.log" 2>&1 || {
  cat "$build/package-cpack.log"
  die "cpack failed"
}
debs=("$build"/package/"$package"_*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  die "expected one ${package}_*.deb in $build/package"
fi
# apt reads local packages as its own unprivileged user: give it a readable copy.
work="$(mktemp -d /tmp/velmira-package-check.XXXXXX)"
chmod 0755 "$work"
deb="$work/$(basename "${debs[0]}")"
cp "${debs[0]}" "$deb"
chmod 0644 "$deb"
ok "built $(basename "$deb")"

# --- The package file ------------------------------------------------------------------------

say "package fields and contents"
before=$failures
depends="$(dpkg-deb -f "$deb" Depends)"
echo "   Depends: $depends"
depends_names="$(tr ',|' '\n' <<<"$depends" | sed 's/^ *//; s/[ (:].*//')"
for lib in libqt6core6 libqt6gui6 libqt6widgets6 libqt6httpserver6 libqt6websockets6 libc6; do
  grep -qx "$lib" <<<"$depends_names" || fail "Depends lacks $lib"
done
if [[ "$depends" == *asan* || "$depends" == *ubsan* || "$depends" == *velmira* ]]; then
  fail "Depends names something from the build: $depends"
fi
conffiles="$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles 2>/dev/null || true)"
[ "$conffiles" = /etc/velmira/velmira-server.ini ] ||
  fail "conffiles should list /etc/velmira/velmira-server.ini, has: ${conffiles:-nothing}"
listing="$(dpkg-deb -c "$deb")"
for path in ./usr/bin/velmira-server ./usr/libexec/velmira/velmira-server-window \
  ./usr/bin/velmira-client \
  ./usr/share/applications/velmira-server.desktop \
  ./usr/share/icons/hicolor/scalable/apps/velmira-server.svg \
  ./usr/share/man/man1/velmira-server.1.gz ./usr/share/man/man1/velmira-client.1.gz \
  ./lib/systemd/system/velmira-server.service ./etc/velmira/velmira-server.ini \
  ./usr/share/doc/velmira/copyright; do
  grep -q " $path\$" <<<"$listing" || fail "the package lacks $path"
done
# The chat page's library, loaded from its installed place when a web port is set.
grep -qE ' \./usr/lib/[^/]+/velmira/libvelmira-web\.so$' <<<"$listing" ||
  fail "the package lacks the chat page's library in /usr/lib/<triplet>/velmira"
grep -q '^-rw------- root/root .* ./etc/velmira/velmira-server.ini$' <<<"$listing" ||
  fail "the setting file should be -rw------- root/root"
[ "$failures" -eq "$before" ] && ok "Depends, conffiles, files and modes"

say "lintian"
lintian_out="$work/lintian.txt"
if timeout 600 lintian --fail-on error "$deb" >"$lintian_out" 2>&1; then
  ok "lintian: no errors"
else
  fail "lintian reports errors"
fi
grep -E '^[EWI]: ' "$lintian_out" | sed 's/^/   /' || true

# --- Installed -------------------------------------------------------------------------------

if [ "$install_steps" != 1 ]; then
  say "installed package: skipped (it installs into this system; run with --with-install or CI=true)"
  exit 0
fi

say "install"
if known_to_dpkg; then
  echo "   note: $package was installed before this check; purging it first"
  "${apt[@]}" purge "$package" >/dev/null || die "cannot purge the $package already installed"
fi
installed_here=1
if ! "${apt[@]}" install "$deb" >"$work/apt-install.log" 2>&1; then
  # A dependency missing from stale lists: refresh them once.
  "${as_root[@]}" apt-get update -qq || true
  "${apt[@]}" install "$deb" >"$work/apt-install.log" 2>&1 || {
    cat "$work/apt-install.log"
    die "apt-get install ./$(basename "$deb") failed"
  }
fi
ok "apt-get install ./$(basename "$deb")"
dpkg-query -W -f='${Status}\n' "$package" | grep -q '^install ok installed$' ||
  die "$package is not installed after apt-get install"
dpkg-query -L "$package" >"$work/files.txt"
config=/etc/velmira/velmira-server.ini
unit="$(grep '/systemd/system/velmira-server\.service$' "$work/files.txt" || true)"
[ -f "$unit" ] || die "the installed package has no velmira-server.service"
[ "$(stat -c '%a %U %G' "$config")" = "600 root root" ] ||
  fail "$config is $(stat -c '%a %U %G' "$config"), not 600 root root"
dpkg-query -W -f='${Conffiles}\n' "$package" | grep -q "^ $config " ||
  fail "dpkg does not treat $config as a conffile"

say "installed programs"
for program in velmira-server velmira-client; do
  help="$(timeout 10 "/usr/bin/$program" --help 2>&1)" || help="(exit status $?) $help"
  if [[ "$help" == "Usage: $program"* ]]; then
    ok "/usr/bin/$program --help"
  else
    fail "/usr/bin/$program --help: $help"
  fi
done

window=/usr/libexec/velmira/velmira-server-window
help="$(timeout 10 "$window" --help 2>&1)" || help="(exit status $?) $help"
if [[ "$help" == "Usage: velmira-server"* ]]; then
  ok "$window --help"
else
  fail "$window --help: $help"
fi
# A window wanted: velmira-server runs the window's program, which reads the setting file (the
# headless program never reads it in this mode) and stops with status 2 on a missing one.
status=0
out="$(QT_QPA_PLATFORM=offscreen timeout 10 /usr/bin/velmira-server --config /nonexistent.ini 2>&1)" ||
  status=$?
if [ "$status" -eq 2 ] && [[ "$out" == *nonexistent.ini* ]]; then
  ok "velmira-server runs $window for the window"
else
  fail "velmira-server without --headless (status $status): $out"
fi

# The chat page, served by the installed program from its installed library.
web_port="$(free_port)"
printf '[General]\nJoinTimeoutSeconds=30\n' >"$work/web.ini"
/usr/bin/velmira-server --headless --port 0 --web-port "$web_port" --config "$work/web.ini" \
  >"$work/web.out" 2>"$work/web.err" &
web_pid=$!
page=""
for _ in $(seq 50); do
  if grep -q "chat page served on port $web_port" "$work/web.err"; then
    page="$(timeout 5 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"
      printf "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" >&3
      cat <&3' _ "$web_port" 2>/dev/null || true)"
    break
  fi
  kill -0 "$web_pid" 2>/dev/null || break
  sleep 0.1
done
kill "$web_pid" 2>/dev/null || true
wait "$web_pid" 2>/dev/null || true
if [[ "$page" == "HTTP/1.1 200"* && "$page" == *"Content-Security-Policy: default-src 'none'"* &&
  "$page" == *"<html"* ]]; then
  ok "the installed server serves the chat page (--web-port $web_port)"
else
  fail "no chat page from the installed server on port $web_port: $(head -c 300 <<<"$page") $(cat "$work/web.err")"
fi

say "desktop entry and manual pages"
if desktop-file-validate /usr/share/applications/velmira-server.desktop; then
  ok "desktop-file-validate velmira-server.desktop"
else
  fail "desktop-file-validate velmira-server.desktop"
fi
for page in /usr/share/man/man1/velmira-server.1.gz /usr/share/man/man1/velmira-client.1.gz; do
  # --warnings makes groff report bad requests and escapes; any of them is a fault.
  rendered="$(MANWIDTH=80 MANPAGER=cat LC_ALL=C.UTF-8 timeout 30 man --warnings -l "$page" \
    2>"$work/man-warnings.txt" || true)"
  if [ -s "$work/man-warnings.txt" ]; then
    fail "man -l $page warns:"
    sed 's/^/     /' "$work/man-warnings.txt"
  elif ! grep -q '^EXIT STATUS' <<<"$rendered" || ! grep -q '^SYNOPSIS' <<<"$rendered"; then
    fail "man -l $page rendered no SYNOPSIS or EXIT STATUS"
  else
    ok "man -l $(basename "$page") ($(wc -l <<<"$rendered") lines)"
  fi
done

say "systemd unit $unit"
for setting in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes \
  AmbientCapabilities=CAP_NET_BIND_SERVICE CapabilityBoundingSet=CAP_NET_BIND_SERVICE \
  "LoadCredential=velmira-server.ini:$config" MemoryMax=256M ProcSubset=pid \
  MemoryDenyWriteExecute=yes "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" \
  "SystemCallFilter=io_uring_setup io_uring_enter io_uring_register"; do
  grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
done
for setting in Port=200 JoinTimeoutSeconds=30 MaxConnectionsPerAddress=10; do
  grep -qx "$setting" "$config" || fail "$config does not set $setting"
done
if command -v systemd-analyze >/dev/null; then
  if timeout 60 systemd-analyze verify "$unit" >"$work/verify.txt" 2>&1; then
    ok "systemd-analyze verify"
  else
    fail "systemd-analyze verify:"
    sed 's/^/     /' "$work/verify.txt"
  fi
fi

# Runs the unit's ExecStart once the way systemd would: an unprivileged user with no capability
# beyond the unit's, a clean environment, the setting handed over as a read-only credential; but
# with the credential's Port set to a free port above 1024, which the server must take from it
# (ExecStart names no port). Connects once and expects S5 for slot 0 with `password`, then stops
# the server with SIGTERM and expects exit status 0.
run_service_once() {
  local password="$1"
  local exec_line credential_name credential_source
  exec_line="$(sed -n 's/^ExecStart=//p' "$unit")"
  credential_name="$(sed -n 's/^LoadCredential=\([^:]*\):.*/\1/p' "$unit")"
  credential_source="$(sed -n 's/^LoadCredential=[^:]*://p' "$unit")"
  if [ -z "$exec_line" ] || [ "$(wc -l <<<"$exec_line")" -ne 1 ]; then
    fail "the unit should have one ExecStart"
    return
  fi

  local credentials="$work/credentials"
  rm -rf "$credentials"
  mkdir "$credentials"
  local chosen
  chosen="$(free_port)"
  # The operator's file with its Port line, if any, replaced.
  {
    grep -v '^[[:blank:]]*Port[[:blank:]]*=' "$credential_source" || true
    printf 'Port=%s\n' "$chosen"
  } >"$credentials/$credential_name"
  chown -R nobody:nogroup "$credentials"
  chmod 0400 "$credentials/$credential_name"
  chmod 0500 "$credentials"

  local -a words command
  read -r -a words <<<"$exec_line"
  local i=0 word
  while [ "$i" -lt "${#words[@]}" ]; do
    word="${words[$i]//%d/$credentials}"
    case "$word" in
      --port | --port=*) fail "ExecStart sets the port; the setting file's Port should" && return ;;
      *%*) fail "ExecStart has a specifier this check does not know: $word" && return ;;
      *) command+=("$word") ;;
    esac
    i=$((i + 1))
  done
  [[ " ${command[*]} " == *" --headless "* ]] || fail "ExecStart does not run --headless"
  echo "   running as nobody: ${command[*]}"

  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/ USER=nobody LOGNAME=nobody \
    CREDENTIALS_DIRECTORY="$credentials" \
    setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs --inh-caps=-all \
    "${command[@]}" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!

  local port=""
  for _ in $(seq 100); do
    port="$(sed -n 's/^Velmira: listening on port \([0-9][0-9]*\)$/\1/p' "$work/server.out")"
    [ -n "$port" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    fail "the service's command line did not listen within 10 s; stderr: $(cat "$work/server.err")"
    stop_server
    return
  fi
  if [ "$port" = "$chosen" ]; then
    ok "listening on the setting file's Port=$chosen"
  else
    fail "listening on port $port, not on the setting file's Port=$chosen"
  fi

  local expected received
  expected="$s5_prefix_hex $(printf '%s' "$password" | od -An -tx1 -v | xargs)"
  if exec 3<>"/dev/tcp/127.0.0.1/$port"; then
    received="$(timeout 5 head -c "$(wc -w <<<"$expected")" <&3 | od -An -tx1 -v | xargs || true)"
    exec 3<&-
  else
    received="(no connection)"
  fi
  if [ "$received" = "$expected" ]; then
    ok "connected to 127.0.0.1:$port, got S5: $received"
  else
    fail "S5 on 127.0.0.1:$port: expected $expected, got ${received:-nothing}"
  fi

  kill -TERM "$server_pid"
  local status=""
  for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$server_pid" 2>/dev/null; then
    fail "the server did not end within 10 s of SIGTERM"
    stop_server
    return
  fi
  wait "$server_pid" && status=0 || status=$?
  server_pid=""
  if [ "$status" -eq 0 ]; then
    ok "SIGTERM: exit status 0"
  else
    fail "SIGTERM: exit status $status"
  fi
  # The server log: the activation on the port it listened on, after the line's time, and no
  # warning.
  if grep -qE "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+(Z|[+-][0-9]{2}:[0-9]{2}) activated: listening on port $port\$" \
    "$work/server.err"; then
    ok "the log says: activated: listening on port $port"
  else
    fail "the log lacks the activation on port $port: $(cat "$work/server.err")"
  fi
  if grep -qi 'refused\|failed\|cannot\|warning' "$work/server.err"; then
    fail "the log warns: $(cat "$work/server.err")"
  fi
  if grep -qF -- "$password" "$work/server.out" "$work/server.err"; then
    fail "the server printed the moderator password"
  fi
}

say "the service's command line, headless, as an unprivileged user"
run_service_once brumal

say "the setting file is for root and the service only"
status=0
env -i PATH=/usr/bin:/bin setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs \
  timeout 10 /usr/bin/velmira-server --headless --port 0 --config "$config" \
  >"$work/denied.out" 2>"$work/denied.err" || status=$?
if [ "$status" -eq 2 ] && [ -s "$work/denied.err" ]; then
  ok "another user cannot read $config: exit 2, $(cat "$work/denied.err")"
else
  fail "another user reading $config: expected exit 2, got $status ($(cat "$work/denied.err"))"
fi

say "an edited setting survives a reinstall (conffile)"
printf '[General]\nDefaultModeratorPassword=niebla\n' >"$config"
if "${apt[@]}" install --reinstall -o Dpkg::Options::=--force-confold "$deb" \
  >"$work/apt-reinstall.log" 2>&1; then
  if grep -qx 'DefaultModeratorPassword=niebla' "$config" &&
    [ "$(stat -c '%a %U' "$config")" = "600 root" ]; then
    ok "the operator's value is kept"
    run_service_once niebla
  else
    fail "the reinstall replaced the operator's $config"
  fi
else
  cat "$work/apt-reinstall.log"
  fail "apt-get install --reinstall failed"
fi

# --- Removed and purged ----------------------------------------------------------------------

say "remove and purge"
if "${apt[@]}" remove "$package" >"$work/apt-remove.log" 2>&1; then
  ok "apt-get remove"
  left=()
  while read -r path; do
    [ -f "$path" ] && [ "$path" != "$config" ] && left+=("$path")
  done <"$work/files.txt"
  ((${#left[@]} == 0)) || fail "files left after remove: ${left[*]}"
  [ -f "$config" ] || fail "remove should keep the conffile $config"
else
  cat "$work/apt-remove.log"
  fail "apt-get remove failed"
fi
if "${apt[@]}" purge "$package" >"$work/apt-purge.log" 2>&1; then
  ok "apt-get purge"
  installed_here=0
  if known_to_dpkg; then
    fail "dpkg still knows $package after purge"
  fi
  [ ! -e /etc/velmira ] || fail "/etc/velmira is left after purge"
  leftovers="$(find /etc/systemd /var/lib/systemd -name '*velmira*' 2>/dev/null || true)"
  [ -z "$leftovers" ] || fail "systemd state left after purge: $leftovers"
else
  cat "$work/apt-purge.log"
  fail "apt-get purge failed"
fi
