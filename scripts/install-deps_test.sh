#!/usr/bin/env bash
# Runs the real scripts/install-deps with stand-ins for dpkg-query, apt-get, sudo and id first on
# PATH. The stand-ins record their arguments; each case checks the calls, the exit status and what
# was printed.
set -uo pipefail
unset DEBIAN_FRONTEND
script="$(cd "$(dirname "$0")" && pwd)/install-deps"
work=$(mktemp -d "${TMPDIR:-/tmp}/install-deps-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/bin"
# Knows every package but those in $STUB_MISSING; exits 1 when one is absent, as the real one does.
cat >"$work/bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
echo "dpkg-query $*" >>"$STUB_LOG"
status=0
for a in "$@"; do
  case "$a" in -*) continue ;; esac
  if [[ " $STUB_MISSING " == *" $a "* ]]; then
    echo "dpkg-query: no packages found matching $a" >&2
    status=1
  else
    echo "$a=install ok installed"
  fi
done
exit $status
EOF
cat >"$work/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "${DEBIAN_FRONTEND:+DEBIAN_FRONTEND=$DEBIAN_FRONTEND }apt-get $*" >>"$STUB_LOG"
[ "$1" = install ] && [ -n "${STUB_INSTALL_FAILS:-}" ] && { echo "E: Unable to locate package" >&2; exit 100; }
exit 0
EOF
cat >"$work/bin/sudo" <<'EOF'
#!/usr/bin/env bash
echo "sudo $*" >>"$STUB_LOG"
exec "$@"
EOF
cat >"$work/bin/id" <<'EOF'
#!/usr/bin/env bash
[ "$1" = -u ] && echo "$STUB_UID"
EOF
chmod +x "$work/bin/"*

failures=0
# check NAME WANT_STATUS WANT_STDOUT_REGEX WANT_STDERR_REGEX WANT_CALLS_REGEX
# The regexes are extended ones over the whole output (newlines joined by '|'); '^$' means empty.
check() {
  local name=$1 want_status=$2 want_out=$3 want_err=$4 want_calls=$5
  : >"$work/log"
  STUB_LOG="$work/log" PATH="$work/bin:$PATH" bash "$script" >"$work/out" 2>"$work/err"
  local status=$?
  local out err calls
  out=$(paste -sd'|' "$work/out")
  err=$(paste -sd'|' "$work/err")
  calls=$(grep -v '^dpkg-query ' "$work/log" | paste -sd'|')
  local ok=1
  [ "$status" -eq "$want_status" ] || ok=0
  [[ "$out" =~ $want_out ]] || ok=0
  [[ "$err" =~ $want_err ]] || ok=0
  [[ "$calls" =~ $want_calls ]] || ok=0
  if [ $ok -eq 0 ]; then
    failures=$((failures + 1))
    echo "FAIL $name: status $status (want $want_status)"
    echo "  stdout: $out"
    echo "  stderr: $err"
    echo "  calls:  $calls"
  else
    echo "ok   $name"
  fi
}

install='DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends'

# name ; missing ; uid ; install fails ; status ; stdout ; stderr ; calls other than dpkg-query
cases=(
  "all installed;;0;;0;^$;^$;^$"
  "three missing;x11-utils zenity lua5.1;0;;0;^install-deps: installing lua5.1 x11-utils zenity$;^$;^apt-get update -qq[|]$install lua5.1 x11-utils zenity$"
  "install fails;x11-utils zenity lua5.1;0;yes;1;installing;install-deps: apt-get install failed for: lua5.1 x11-utils zenity$;^apt-get update -qq[|]$install lua5.1 x11-utils zenity$"
  "not root;xclip;1000;;0;^install-deps: installing xclip$;^$;^sudo apt-get update -qq[|]apt-get update -qq[|]sudo env DEBIAN_FRONTEND=noninteractive apt-get install .* xclip[|]$install xclip$"
)
for c in "${cases[@]}"; do
  IFS=';' read -r name missing uid fails status out err calls <<<"$c"
  export STUB_MISSING="$missing" STUB_UID="$uid" STUB_INSTALL_FAILS="$fails"
  check "$name" "$status" "$out" "$err" "$calls"
done
[ $failures -eq 0 ]
