#!/usr/bin/env bash
# Runs the built `setup` and checks its command line (standard error, exit
# status and the files present for each case), the files it writes (checked
# independently with Python), their modes under two umasks, re-runs that
# must change nothing, and a write that fails with ENOSPC through an
# LD_PRELOAD shim.
set -uo pipefail
setup=${SETUP_BIN:?SETUP_BIN must name the setup binary}
src=${RELAY_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
python=/usr/bin/python3
files="$src/tests/e2e/setup_files.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! "$python" -c 'import cryptography' 2>/dev/null; then
  echo "SKIP: $python lacks the cryptography package (Debian package python3-cryptography)"
  exit 77
fi
failures=0
passes=0
pass() { passes=$((passes + 1)); }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

success="Service identity preserved. Relay client settings, when applicable, are in the private client-connection.json file."
url=https://r.example/v2/control
t_url="an HTTPS /v2/control URL is required"
t_role="role must be registration or relay"
t_relay="valid relay host and TCP port required"
t_dns="registration STUN requires distinct DNS host:port endpoints"
t_count="configure at least two STUN endpoints, or explicitly leave discovery disabled"
t_real="state directory must be a real directory"
t_owner="existing service identity must be an owner-only regular file"
t_differs="existing service URL or role differs; explicit configuration edit required"

# run_setup ARGS...: runs setup; status in $status, output in $work/out, $work/err.
run_setup() {
  timeout 20 "$setup" "$@" > "$work/out" 2> "$work/err"
  status=$?
}

# listing DIR: "-" when DIR is absent, else its sorted entries joined by ",".
listing() {
  if [ ! -e "$1" ]; then echo -; return; fi
  ls -A "$1" | sort | paste -sd, -
}

# row STATUS STDERR FILES ARGS...: runs setup in a fresh case directory; "@D"
# in ARGS stands for its state directory "$case/state". STDERR is the whole
# standard error (one line), or "usage:<first line>" for a first line
# followed by the usage text; FILES is what `listing` of the state directory
# must give. A success must print exactly the success line.
n=0
row() {
  local want_status=$1 want_err=$2 want_files=$3
  shift 3
  n=$((n + 1))
  local case="$work/case$n" args=() a
  mkdir -p "$case"
  for a in "$@"; do args+=("${a//@D/$case/state}"); done
  run_setup "${args[@]}"
  local got_err got_files
  got_err=$(cat "$work/err")
  got_files=$(listing "$case/state")
  local what="setup ${args[*]}"
  if [ "$status" != "$want_status" ]; then fail "$what: status $status, want $want_status ($got_err)"; return; fi
  if [[ $want_err == usage:* ]]; then
    if [ "$(head -1 "$work/err")" != "${want_err#usage:}" ] || [ "$(sed -n 2p "$work/err")" != "Usage of setup:" ]; then
      fail "$what: stderr $got_err"; return
    fi
  elif [ "$got_err" != "$want_err" ]; then
    fail "$what: stderr \"$got_err\", want \"$want_err\""; return
  fi
  if [ "$want_status" = 0 ] && [ "$(cat "$work/out")" != "$success" ]; then fail "$what: stdout $(cat "$work/out")"; return; fi
  if [ "$got_files" != "$want_files" ]; then fail "$what: files $got_files, want $want_files"; return; fi
  pass
}

reg=(-directory @D -role registration -control-url "$url")
rel=(-directory @D -role relay -control-url "$url" -relay-host relay.example)
four=client-connection.json,relay-access-keys.json,relay-control.json,service-info.json
nine=a:1,b:1,c:1,d:1,e:1,f:1,g:1,h:1,i:1

# Successes, and the URL forms that pass.
row 0 "" service-info.json "${reg[@]}"
row 0 "" "$four" "${rel[@]}"
row 0 "" service-info.json -directory @D -role registration -control-url HTTPS://r.example/v2/control
row 0 "" service-info.json -directory @D -role registration -control-url "https://r.example/v2/control?"
row 0 "" service-info.json --directory=@D --role=registration --control-url="$url" --name=
# The URL check, first of all.
for bad in "$url?a=1" "$url#top" https://user@r.example/v2/control https://r.example/v2/other \
           http://r.example/v2/control https://r.example/v2/control/ https:///v2/control ""; do
  row 1 "$t_url" - -directory @D -role registration -control-url "$bad"
done
row 1 "$t_url" - -directory @D -role bad -control-url "$url?q"
row 1 "$t_role" - -directory @D -role combined -control-url "$url"
row 1 "$t_role" - -directory @D -control-url "$url"
# The relay address, checked for the role "relay" only.
row 1 "$t_relay" - "${rel[@]}" -relay-host "relay example"
row 1 "$t_relay" - -directory @D -role relay -control-url "$url"
row 1 "$t_relay" - "${rel[@]}" -relay-tcp-port 0
row 1 "$t_relay" - "${rel[@]}" -relay-tcp-port 65536
row 0 "" service-info.json "${reg[@]}" -relay-tcp-port 0 -relay-host "bad host/"
row 0 "" service-info.json "${reg[@]}" -relay-tcp-port 65536
# STUN entries, each checked before their count.
row 0 "" service-info.json "${reg[@]}" -stun-servers a.example:3478,b.example:3478
for bad in "a:1, b:2" a:1,a:1 "[::1]:1" 1.2.3.4:1 h:0 h:65536 h , "$nine,h:0"; do
  row 1 "$t_dns" - "${reg[@]}" -stun-servers "$bad"
done
row 1 "$t_dns" - "${rel[@]}" -stun-servers a.example:1,b.example:2
row 1 "$t_count" - "${reg[@]}" -stun-servers a.example:1
row 1 "$t_count" - "${reg[@]}" -stun-servers "$nine"
# The directory: required (status 2, before every other check), real, creatable.
row 2 "persistent directory required" - -role bad -control-url bad -stun-servers , -relay-tcp-port 0
row 2 "persistent directory required" - -directory "" "${reg[@]:2}"
mkdir -p "$work/target"
ln -s "$work/target" "$work/link"
row 1 "$t_real" - -directory "$work/link" -role registration -control-url "$url"
if [ -z "$(ls -A "$work/target")" ]; then pass; else fail "a run through a link wrote into its target"; fi
touch "$work/plain"
row 1 "mkdir $work/plain: Not a directory" - -directory "$work/plain/state" -role registration -control-url "$url"
# Flag syntax.
run_setup -h
if [ "$status" = 0 ] && [ "$(head -1 "$work/err")" = "Usage of setup:" ] &&
   grep -q -- "-relay-tcp-port int" "$work/err" && grep -q 'Provider display name (default "ZellQuarry")' "$work/err"; then
  pass
else
  fail "-h: status $status: $(cat "$work/err")"
fi
row 2 "usage:flag provided but not defined: -no-such-flag" - "${reg[@]}" -no-such-flag
row 2 "usage:invalid value \"abc\" for flag -relay-tcp-port: parse error" - "${rel[@]}" -relay-tcp-port abc
row 2 "usage:flag needs an argument: -role" - -directory @D -role

# The files, checked independently: encoding, secrets, digests.
check_files() {
  if "$python" "$files" "$@"; then pass; else fail "files: $*"; fi
}
run_setup -directory "$work/r1" -role registration -control-url "$url" -name "A<&>B"
check_files registration "$work/r1" "$url" "A<&>B"
if grep -qF '"providerName": "A\u003c\u0026\u003eB",' "$work/r1/service-info.json"; then pass; else fail "escapes"; fi
run_setup -directory "$work/r2" -role registration -control-url "$url" -stun-servers b.example:19302,a.example:3478
check_files registration "$work/r2" "$url" ZellQuarry b.example:19302,a.example:3478
run_setup -directory "$work/r3" -role registration -control-url HTTPS://R.example/v2/control?#
check_files registration "$work/r3" HTTPS://R.example/v2/control?# ZellQuarry
run_setup -directory "$work/x1" -role relay -control-url "$url" -relay-host relay.example -relay-tcp-port 8443 \
  -name $'Tab\there "quoted" \\ slash'
check_files relay "$work/x1" "$url" $'Tab\there "quoted" \\ slash' relay.example 8443
run_setup -directory "$work/x2" -role relay -control-url "$url" -relay-host relay.example
check_files relay "$work/x2" "$url" ZellQuarry relay.example 443
check_files distinct "$work/x1" "$work/x2"
check_files distinct "$work/r1" "$work/r2"
if ! grep -rqF -- "$(cut -d'"' -f4 <(grep '"key"' "$work/x2/client-connection.json"))" "$work/out" "$work/err"; then
  pass
else
  fail "a secret was printed"
fi

# Modes under two umasks: files 0600, a new directory 0700, an existing 0755 one kept.
mode() { stat -c %a "$1"; }
for mask in 022 077; do
  d="$work/umask$mask"
  (umask "$mask" && "$setup" -directory "$d/new/state" -role relay -control-url "$url" -relay-host h > /dev/null)
  got="$(mode "$d/new") $(mode "$d/new/state")"
  for f in "$d"/new/state/*; do got+=" $(mode "$f")"; done
  if [ "$got" = "700 700 600 600 600 600" ]; then pass; else fail "umask $mask modes: $got"; fi
  mkdir -p "$d/open" && chmod 755 "$d/open"
  (umask "$mask" && "$setup" -directory "$d/open" -role registration -control-url "$url" > /dev/null)
  if [ "$(mode "$d/open") $(mode "$d/open/service-info.json")" = "755 600" ]; then pass; else fail "umask $mask: existing directory"; fi
done

# Re-runs: a match prints the success line and changes nothing, by contents,
# inodes and times.
snapshot() { (cd "$1" && for f in $(ls -A | sort); do stat -c '%n %i %s %Y %Z %a' "$f"; sha256sum "$f"; done); }
same_rerun() {
  local d=$1
  shift
  local before
  before=$(snapshot "$d")
  run_setup "$@"
  if [ "$status" = 0 ] && [ "$(cat "$work/out")" = "$success" ] && [ "$before" = "$(snapshot "$d")" ]; then
    pass
  else
    fail "re-run $*: status $status, $(cat "$work/err")"
  fi
}
sleep 1  # so that a rewrite would show in the times too
same_rerun "$work/x2" -directory "$work/x2" -role relay -control-url "$url" -relay-host relay.example
same_rerun "$work/x2" -directory "$work/x2" -role relay -control-url "$url" -relay-host other.example -name Other \
  -relay-tcp-port 1
rm "$work/x2/client-connection.json"
same_rerun "$work/x2" -directory "$work/x2" -role relay -control-url "$url" -relay-host relay.example
same_rerun "$work/r2" -directory "$work/r2" -role registration -control-url "$url" \
  -stun-servers b.example:19302,a.example:3478
same_rerun "$work/r3" -directory "$work/r3" -role registration -control-url HTTPS://R.example/v2/control?#

# expect_failure TEXT ARGS...: status 1 and exactly TEXT on standard error.
expect_failure() {
  local want=$1
  shift
  run_setup "$@"
  if [ "$status" = 1 ] && [ "$(cat "$work/err")" = "$want" ] && [ ! -s "$work/out" ]; then
    pass
  else
    fail "setup $*: status $status, stderr $(cat "$work/err"), want \"$want\""
  fi
}
expect_failure "$t_differs" -directory "$work/x2" -role relay -control-url https://r.example/v2/control? -relay-host h
expect_failure "$t_differs" -directory "$work/x2" -role registration -control-url "$url"
expect_failure "$t_differs" -directory "$work/r2" -role registration -control-url "$url" \
  -stun-servers a.example:3478,b.example:19302
expect_failure "$t_differs" -directory "$work/r1" -role registration -control-url "$url" -stun-servers a:1,b:2
expect_failure "$t_differs" -directory "$work/r3" -role registration -control-url HTTPS://r.example/v2/control?#

mkdir -p "$work/e" && chmod 700 "$work/e"
fixture() {  # fixture NAME MODE TEXT: an identity file of that mode in $work/e/NAME
  mkdir -p "$work/e/$1"
  printf '%s' "$3" > "$work/e/$1/service-info.json"
  chmod "$2" "$work/e/$1/service-info.json"
}
good="{\"controlURL\":\"$url\",\"role\":\"registration\",\"stunServers\":[]}"
fixture match 600 "$good"
# Keys other than the three compared are not needed.
run_setup -directory "$work/e/match" -role registration -control-url "$url"
if [ "$status" = 0 ] && [ "$(cat "$work/out")" = "$success" ] && [ "$(listing "$work/e/match")" = service-info.json ]; then
  pass
else
  fail "a hand-written matching identity: status $status, $(cat "$work/err")"
fi
fixture group 640 "$good"
expect_failure "$t_owner" -directory "$work/e/group" -role registration -control-url "$url"
mkdir -p "$work/e/link"
ln -s "$work/e/match/service-info.json" "$work/e/link/service-info.json"
expect_failure "$t_owner" -directory "$work/e/link" -role registration -control-url "$url"
fixture broken 600 "{\"controlURL\":\"$url\",\"role\":\"registration\",\"stunServers\":["
expect_failure "$t_differs" -directory "$work/e/broken" -role registration -control-url "$url"
fixture nolist 600 "{\"controlURL\":\"$url\",\"role\":\"registration\"}"
expect_failure "$t_differs" -directory "$work/e/nolist" -role registration -control-url "$url"
fixture null 600 "{\"controlURL\":\"$url\",\"role\":\"registration\",\"stunServers\":null}"
expect_failure "$t_differs" -directory "$work/e/null" -role registration -control-url "$url"
mkdir -p "$work/e/leftover"
printf '{}' > "$work/e/leftover/relay-control.json"
expect_failure "open $work/e/leftover/relay-control.json: File exists" \
  -directory "$work/e/leftover" -role relay -control-url "$url" -relay-host h
if [ "$(listing "$work/e/leftover")" = relay-control.json ] && [ "$(cat "$work/e/leftover/relay-control.json")" = "{}" ]; then
  pass
else
  fail "leftover directory changed: $(listing "$work/e/leftover")"
fi

# A full disk on the identity's write: no partial identity is left, the
# relay files before it stay complete, and once they are removed a run succeeds.
cat > "$work/enospc.c" <<'C'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* write(2) to a file whose name ends in "/$SETUP_FAIL_WRITE" writes half of
   the bytes once, then fails with ENOSPC. */
ssize_t write(int fd, const void* buf, size_t count) {
  static ssize_t (*real)(int, const void*, size_t);
  static int wrote_half;
  if (!real) real = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  const char* name = getenv("SETUP_FAIL_WRITE");
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = name ? readlink(link, target, sizeof target - 1) : -1;
  if (n > 0) {
    target[n] = '\0';
    size_t len = strlen(name);
    if ((size_t)n > len && target[n - len - 1] == '/' && strcmp(target + n - len, name) == 0) {
      if (!wrote_half && count > 1) {
        wrote_half = 1;
        return real(fd, buf, count / 2);
      }
      errno = ENOSPC;
      return -1;
    }
  }
  return real(fd, buf, count);
}
C
if cc -shared -fPIC -o "$work/enospc.so" "$work/enospc.c" -ldl; then
  d="$work/full"
  ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD="$work/enospc.so" SETUP_FAIL_WRITE=service-info.json \
    timeout 20 "$setup" -directory "$d" -role relay -control-url "$url" -relay-host relay.example \
    > "$work/out" 2> "$work/err"
  status=$?
  if [ "$status" = 1 ] && [ "$(cat "$work/err")" = "write $d/service-info.json: No space left on device" ] &&
     [ "$(listing "$d")" = client-connection.json,relay-access-keys.json,relay-control.json ] &&
     "$python" "$files" encoding "$d/relay-control.json" "$d/relay-access-keys.json" "$d/client-connection.json"; then
    pass
  else
    fail "ENOSPC on the identity: status $status, $(cat "$work/err"), files $(listing "$d")"
  fi
  rm "$d"/*.json
  run_setup -directory "$d" -role relay -control-url "$url" -relay-host relay.example
  if [ "$status" = 0 ]; then check_files relay "$d" "$url" ZellQuarry relay.example 443; else fail "run after ENOSPC"; fi
else
  fail "could not build the ENOSPC shim"
fi

echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
