#!/usr/bin/env bash
# Usage: scripts/test.sh [asan] [tsan] [windows] [bench]
# Builds and runs every test in each named configuration (all four when none is
# named): Linux ASan+UBSan, Linux TSan, the Windows build under Wine, and the
# benchmarks in a quick mode. Exits non-zero on any failure.
# Each configuration's run keeps its port leases and scan-service names in a
# folder of its own in the temporary directory, removed when the configuration
# ends; then the user's own directories are checked for anything the run left.
# Each configuration's tests run in a network namespace of their own where the
# system gives one, apart from every other program's hub discovery port 54366.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(asan tsan windows bench)
bash "$root/scripts/setup.sh" || exit 1

declare -A result
wine_up=""
stop_wine() {
  [ -n "$wine_up" ] || return 0
  WINEPREFIX="$wine_up" wineserver -k 2>/dev/null
  WINEPREFIX="$wine_up" wineserver -w 2>/dev/null
  # The server leaves its lock in its directory.
  local server dir
  server=$(wine_server_name "$wine_up")
  for dir in /tmp/wine-*/"$server"; do
    [ -d "$dir" ] && [ -O "$dir" ] && rm -rf "$dir" && rmdir "$(dirname "$dir")" 2>/dev/null
  done
  wine_up=""
}
# A test that loads the library as an application does makes its private folder in
# the user's home (.cache/tz9sdk/<host>) when it is missing; the run takes away those
# of its folders it did not find, once they are empty again.
home_folders_made=()
note_home_folders() {
  local home path
  home=$(getent passwd "$(id -u)" | cut -d: -f6)
  [ -n "$home" ] && [ -d "$home" ] || return 0
  for path in "$home/.cache" "$home/.cache/tz9sdk" "$home/.cache/tz9sdk/$(uname -n)"; do
    [ -e "$path" ] || home_folders_made=("$path" "${home_folders_made[@]}")  # deepest first
  done
}
remove_home_folders() {
  local path
  for path in "${home_folders_made[@]}"; do rmdir "$path" 2>/dev/null; done
  return 0
}
note_home_folders

on_exit() {
  stop_wine
  remove_home_folders
  [ -n "${TZ9_TEST_RUN_ROOT:-}" ] && rm -rf "$TZ9_TEST_RUN_ROOT"
}
trap on_exit EXIT

# The server directory of a prefix: /tmp/wine-*/server-<device>-<inode of the prefix>.
wine_server_name() {
  stat -c '%d %i' "$1" | { read -r d i; printf 'server-%x-%x' "$d" "$i"; }
}

# The process id of the server running for a prefix, if any: the holder of the lock
# in its server directory (as /proc/locks names the file: major:minor:inode).
wine_server_pid() {
  local lock dev at
  for lock in /tmp/wine-*/"$(wine_server_name "$1")"/lock; do
    [ -f "$lock" ] && [ -O "$lock" ] || continue
    dev=$(stat -c %d "$lock")
    at=$(printf '%02x:%02x:%s' $(((dev >> 8) & 0xfff)) $(((dev & 0xff) | ((dev >> 12) & 0xfff00))) \
      "$(stat -c %i "$lock")")
    awk -v at="$at" '$2 == "POSIX" && $6 == at { print $5; exit }' /proc/locks
  done | head -n 1
}

start_wine() {
  local prefix=$1 pid
  # No menu builder: it writes menu entries into the user's ~/.config and ~/.local.
  export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d"
  unset DISPLAY
  mkdir -p "$prefix"
  # A server of this prefix left by a run that was killed would serve this run's
  # programs instead of a new one, and make their sockets in the network it runs in,
  # outside this run's namespace: it is stopped first.
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  # A persistent server and a booted prefix, detached from our pipes: otherwise
  # wine's background processes hold ctest's output open.
  wineserver -p </dev/null >/dev/null 2>&1
  pid=$(wine_server_pid "$prefix")
  if [ -z "$pid" ] || [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" != "$(readlink /proc/$$/ns/net)" ]; then
    echo "windows: the Wine server of $prefix (${pid:-not found}) is not this run's own, in its network" \
      "namespace, and could not be stopped: the tests would not be isolated, so none runs." \
      "Stop it (WINEPREFIX=$prefix wineserver -k) and run again." >&2
    return 1
  fi
  wine_up=$prefix
  wine wineboot -i </dev/null >/dev/null 2>&1
}

# The users the tests become: nobody, and those of the private-directory road test.
test_uids=(65534 4242 4243 4244 4245)

# The lock files in the user's own private directories (inode and path): a test
# that loads the library as an application does keeps its leases there, and one
# whose child ends while holding a port leaves that port's file behind.
user_lock_files() {
  local home dir
  home=$(getent passwd "$(id -u)" | cut -d: -f6)
  for dir in "$home/.cache/tz9sdk/$(uname -n)" "/run/user/$(id -u)" "/tmp/tz9-$(id -u)"; do
    find "$dir" -maxdepth 1 -type f -name 'Tz9.*' -printf '%i %p\n' 2>/dev/null
  done
  return 0  # a directory the user does not have holds nothing
}

# Gives a lock file back the way the library does: only when no one holds it,
# and removed while locked, so a process about to take it opens the name anew.
give_back_lock() {
  local path=$1
  (
    exec 9<"$path" || exit 0
    flock -n 9 || exit 0
    [ "$(stat -L -c '%d %i' /proc/self/fd/9)" = "$(stat -c '%d %i' "$path")" ] && rm -f "$path"
  ) 2>/dev/null
}

# Gives one configuration's run its tag and its own folder (exported to the tests).
start_run() {
  export TZ9_TEST_RUN_TAG="run$$x$RANDOM"
  TZ9_TEST_RUN_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/tz9-test-run.XXXXXX") || return 1
  export TZ9_TEST_RUN_ROOT
  # Reached by the tests' other users too.
  chmod 0755 "$TZ9_TEST_RUN_ROOT" && test_users_in_tmp > "$TZ9_TEST_RUN_ROOT/.before" \
    && user_lock_files > "$TZ9_TEST_RUN_ROOT/.locks-before" && return 0
  rm -rf "$TZ9_TEST_RUN_ROOT"
  unset TZ9_TEST_RUN_TAG TZ9_TEST_RUN_ROOT
  return 1
}

# What the test users own in /tmp, by inode and name: what was there before the
# run (another program's, or an older run's) is not this run's. Only a run as root
# becomes those users; another user's run made none of it.
test_users_in_tmp() {
  local uid
  [ "$(id -u)" -eq 0 ] || return 0
  for uid in "${test_uids[@]}"; do find /tmp -mindepth 1 -maxdepth 1 -uid "$uid" -printf '%i %p\n' 2>/dev/null; done
}

# Of the places named on stdin (inode and path), those still there once a run beside
# this one has had time to remove what it made meanwhile (a test's file of the moment
# is gone within seconds; what a run left stays).
lasting() {
  local places=() kept place tries
  while IFS= read -r place; do places+=("$place"); done
  for tries in $(seq 60); do
    kept=()
    for place in "${places[@]}"; do
      [ -e "${place#* }" ] && [ "$(stat -c %i "${place#* }" 2>/dev/null)" = "${place%% *}" ] && kept+=("$place")
    done
    places=("${kept[@]}")
    [ ${#places[@]} -eq 0 ] && return 0
    [ "$tries" -lt 60 ] && sleep 1
  done
  printf '%s\n' "${places[@]}"
}

# Removes the run's folder, with what killed children left in it; then lists
# anything the run left in the user's own directories: named with its tag, or
# made in /tmp by its test users while it ran.
end_run() {
  local home dir place found=()
  while IFS= read -r place; do found+=("${place#* }"); done \
    < <(test_users_in_tmp | grep -v -x -F -f "$TZ9_TEST_RUN_ROOT/.before" | lasting)
  # Lock files made while the run went on and held by no one: the run's own, or
  # free ones that any holder-to-be would remove the same way.
  while IFS= read -r place; do give_back_lock "${place#* }"; done \
    < <(user_lock_files | grep -v -x -F -f "$TZ9_TEST_RUN_ROOT/.locks-before")
  rm -rf "$TZ9_TEST_RUN_ROOT"
  home=$(getent passwd "$(id -u)" | cut -d: -f6)
  for dir in "$home/.cache/tz9sdk" "/run/user/$(id -u)" /tmp; do
    [ -d "$dir" ] || continue
    while IFS= read -r place; do found+=("$place"); done \
      < <(find "$dir" -maxdepth 3 -name "*test.$TZ9_TEST_RUN_TAG.*" 2>/dev/null)
  done
  unset TZ9_TEST_RUN_TAG TZ9_TEST_RUN_ROOT
  [ ${#found[@]} -eq 0 ] && return 0
  echo "the test run left behind:"
  printf '  %s\n' "${found[@]}"
  return 1
}

run_ctest() {
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure --timeout 300 -j "${TZ9_JOBS:-$(nproc)}" "$@")
}

# The tests hear the machine's hub discovery port 54366 where a program loads the
# library as an application does. A configuration's tests run apart from everything
# else on the machine in a network namespace of their own (loopback only): as root
# a plain one; as another user one owned by a user namespace, which maps the user to
# itself (a second user namespace inside one mapped to root, which may bring up the
# loopback) and shows other users' files as nobody's: Wine minds only the user's
# own, but the Linux library refuses a private directory under such a home (the
# owner of /home is checked), so the Linux configurations of another user share the
# machine's network, and their tests of that port take a lock across the machine
# (tests/support/tz9_port_lock.h). Prints the isolation the configuration gets.
isolation_for() {
  local config=$1
  [ -n "$ip_cmd" ] && command -v unshare >/dev/null || { echo shared; return; }
  if [ "$(id -u)" -eq 0 ]; then
    in_namespace_of namespace true 2>/dev/null && { echo namespace; return; }
  elif [ "$config" = windows ]; then
    in_namespace_of user-namespace true 2>/dev/null && { echo user-namespace; return; }
  fi
  echo shared
}
ip_cmd=$(PATH=$PATH:/usr/sbin:/sbin command -v ip)
export ip_cmd

describe_isolation() {
  case "$1" in
    namespace) echo "tests in a network namespace of their own" ;;
    user-namespace) echo "tests in a network namespace of their own, in a user namespace" ;;
    *) echo "tests in the machine's network: those of the discovery port take the machine-wide lock (TCP 127.0.0.1:54366) in turn with other runs" ;;
  esac
}

# Runs a command (a function of this script included) with the given isolation.
in_namespace_of() {
  local isolation=$1; shift
  case "$isolation" in
    namespace) unshare -n -- bash -c '"$ip_cmd" link set lo up && "$@"' _ "$@" ;;
    user-namespace)
      unshare -r -n -- bash -c '"$ip_cmd" link set lo up && as_own_user "$@"' _ "$(id -u)" "$(id -g)" "$@" ;;
    *) "$@" ;;
  esac
}
# Inside a user namespace mapped to root: becomes the user again (uid, gid, command).
as_own_user() {
  exec unshare --map-user="$1" --map-group="$2" -- bash -c '"$@"' _ "${@:3}"
}

windows_tests() {
  local root=$1
  start_wine "$root/build/windows/wineprefix" && run_ctest "$root/build/windows" --timeout 120
  local rc=$?
  stop_wine
  return $rc
}
export -f run_ctest start_wine stop_wine windows_tests as_own_user wine_server_name wine_server_pid

for config in "${configs[@]}"; do
  echo "=== $config"
  start_run || { echo "cannot make the test run's folder" >&2; result[$config]=1; continue; }
  isolation=$(isolation_for "$config")
  echo "$config: $(describe_isolation "$isolation")"
  case "$config" in
    asan)
      export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
      bash "$root/scripts/build.sh" asan && in_namespace_of "$isolation" run_ctest "$root/build/asan" ;;
    tsan)
      export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
      bash "$root/scripts/build.sh" tsan && in_namespace_of "$isolation" run_ctest "$root/build/tsan" ;;
    windows)
      # The Wine server makes the programs' sockets: it starts inside the namespace.
      # The server it leaves is stopped here as well, should the namespace's shell die.
      bash "$root/scripts/build.sh" windows && wine_up=$root/build/windows/wineprefix \
        && in_namespace_of "$isolation" windows_tests "$root"
      rc=$?; stop_wine; (exit $rc) ;;
    bench)
      bash "$root/scripts/build.sh" release && in_namespace_of "$isolation" bash "$root/scripts/bench.sh" --quick ;;
    *) echo "unknown configuration: $config" >&2; false ;;
  esac
  rc=$?
  end_run || rc=1
  result[$config]=$rc
done

echo "=== summary"
passed=0 failed=0
for config in "${configs[@]}"; do
  if [ "${result[$config]}" -eq 0 ]; then echo "$config: passed"; passed=$((passed + 1))
  else echo "$config: FAILED"; failed=$((failed + 1)); fi
done
echo "configurations: $passed passed, $failed failed"
[ $failed -eq 0 ]
