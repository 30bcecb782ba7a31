#!/usr/bin/env bash
# scripts/setup against stand-ins for dpkg-query, apt-get, sudo and id, which are the only
# programs on its PATH besides a few standard tools: what it installs, how, and what it
# says when it cannot.
set -euo pipefail
setup=$(cd "$(dirname "$0")/.." && pwd)/setup
bash=$(command -v bash)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL [$case_name]: $*" >&2; failures=$((failures + 1)); }
expect_eq() {  # expect_eq WHAT ACTUAL EXPECTED
  [[ $2 == "$3" ]] || fail "$1: got [$2], expected [$3]"
}

# A fresh machine: the stand-ins, and the state of the package database. Every package
# counts as installed unless it is listed in $work/unknown (dpkg never heard of it) or
# given another state in $work/states ("name state" lines).
new_machine() {  # new_machine UID WITH_SUDO
  rm -rf "$work/bin" "$work/calls" "$work/unknown" "$work/states"
  mkdir -p "$work/bin"
  touch "$work/calls" "$work/unknown" "$work/states"
  for tool in env awk grep cat readlink; do ln -s "$(command -v $tool)" "$work/bin/$tool"; done
  cat >"$work/bin/dpkg-query" <<STUB
#!$bash
rc=0
for name in "\$@"; do
  [[ \$name == -* ]] && continue
  if [[ \$'\n'\$(<"$work/unknown")\$'\n' == *\$'\n'\$name\$'\n'* ]]; then
    echo "dpkg-query: no packages found matching \$name" >&2
    rc=1
    continue
  fi
  state=installed
  while read -r known s; do [[ \$known == "\$name" ]] && state=\$s; done <"$work/states"
  echo "\$name \$state"
done
exit \$rc
STUB
  cat >"$work/bin/apt-get" <<STUB
#!$bash
echo "apt-get \$* | frontend=\${DEBIAN_FRONTEND:-} stdin=\$(readlink /proc/self/fd/0)" >>"$work/calls"
if [[ " \$* " == *" install "* ]]; then
  for name in "\$@"; do [[ \$name == -* || \$name == install ]] || echo "\$name installed" >>"$work/states"; done
  : >"$work/unknown"
fi
STUB
  cat >"$work/bin/id" <<STUB
#!$bash
echo $1
STUB
  if [[ $2 == yes ]]; then
    cat >"$work/bin/sudo" <<STUB
#!$bash
echo "sudo \$*" >>"$work/calls"
exec "\$@"
STUB
  fi
  chmod +x "$work"/bin/*
}

run_setup() {
  set +e
  PATH=$work/bin "$bash" "$setup" >"$work/out" 2>"$work/err"
  status=$?
  set -e
}

# What apt-get was asked, without the stand-in's own notes on sudo.
apt_calls() { grep '^apt-get' "$work/calls" || true; }
sudo_calls() { grep -c '^sudo' "$work/calls" || true; }

case_name="root: the unknown and the not-installed package, nothing else"
new_machine 0 no
echo libzip-dev >"$work/unknown"
printf 'xvfb not-installed\nzip installed\n' >"$work/states"
run_setup
expect_eq "exit status" "$status" 0
expect_eq "apt-get calls" "$(apt_calls)" \
  "apt-get -q update | frontend=noninteractive stdin=/dev/null
apt-get -q install -y libzip-dev xvfb | frontend=noninteractive stdin=/dev/null"
expect_eq "sudo calls" "$(sudo_calls)" 0
expect_eq "stdout" "$(<"$work/out")" "setup: installing libzip-dev xvfb"
: >"$work/calls"
run_setup  # everything is there now
expect_eq "second run: exit status" "$status" 0
expect_eq "second run: apt-get calls" "$(apt_calls)" ""

case_name="root: everything installed"
new_machine 0 yes
run_setup
expect_eq "exit status" "$status" 0
expect_eq "calls" "$(<"$work/calls")" ""
expect_eq "stdout" "$(<"$work/out")" ""
expect_eq "stderr" "$(<"$work/err")" ""

case_name="a user with sudo"
new_machine 1000 yes
echo qt6-base-dev >"$work/unknown"
printf 'libpq-dev config-files\n' >"$work/states"
run_setup
expect_eq "exit status" "$status" 0
expect_eq "apt-get calls" "$(apt_calls)" \
  "apt-get -q update | frontend=noninteractive stdin=/dev/null
apt-get -q install -y libpq-dev qt6-base-dev | frontend=noninteractive stdin=/dev/null"
expect_eq "sudo calls" "$(grep '^sudo' "$work/calls")" \
  "sudo env DEBIAN_FRONTEND=noninteractive apt-get -q update
sudo env DEBIAN_FRONTEND=noninteractive apt-get -q install -y libpq-dev qt6-base-dev"

case_name="root: the directory packages on a machine without them"
new_machine 0 no
printf 'libldap-dev\nslapd\nldap-utils\n' >"$work/unknown"
run_setup
expect_eq "exit status" "$status" 0
expect_eq "apt-get calls" "$(apt_calls)" \
  "apt-get -q update | frontend=noninteractive stdin=/dev/null
apt-get -q install -y libldap-dev slapd ldap-utils | frontend=noninteractive stdin=/dev/null"

case_name="a user without sudo"
new_machine 1000 no
echo libzip-dev >"$work/unknown"
printf 'xvfb half-installed\n' >"$work/states"
run_setup
expect_eq "exit status" "$status" 1
expect_eq "calls" "$(<"$work/calls")" ""
[[ $(<"$work/err") == *"missing: libzip-dev xvfb"* ]] || fail "the message names the missing packages: $(<"$work/err")"

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "scripts/setup: all cases passed"
