#!/usr/bin/env bash
# Reads the built .exe as Windows will load it: it must be a console program
# that imports only Windows' KnownDLLs, with ASLR over a 64-bit address
# space, no executable data, the stack protector and fortified functions, no
# function that reads the registry, and no build-machine folder compiled in
# where OpenSSL would look for files.
# Usage: check_executable.sh <objdump> <nm> <exe> <openssldir, or "none" for a program without OpenSSL>
set -uo pipefail
objdump=$1 nm=$2 exe=$3 openssldir=$4
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

[ -n "$openssldir" ] || { echo "FAIL: no OPENSSLDIR given to check"; exit 1; }
headers=$("$objdump" -p "$exe") || { echo "FAIL: $objdump cannot read $exe"; exit 1; }

grep -q "^Subsystem[[:space:]].*(Windows CUI)" <<<"$headers" || fail "not a console program"

# Only Windows' KnownDLLs, which the loader takes from System32 alone. Any
# other import (bcrypt.dll, crypt32.dll, ...) is searched for beside the .exe
# first, where a planted copy would run inside the process that holds the key.
known_dlls=" advapi32.dll gdi32.dll kernel32.dll msvcrt.dll ole32.dll oleaut32.dll rpcrt4.dll sechost.dll shell32.dll shlwapi.dll user32.dll ws2_32.dll "
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
[ -n "$imports" ] || fail "no import table found"
for dll in $imports; do
  case "$known_dlls" in
    *" ${dll,,} "*) ;;
    *) fail "imports $dll, which is not one of Windows' KnownDLLs" ;;
  esac
done
echo "imports: $(echo $imports)"

# OpenSSL can be built to take its folders from the registry (OSSL_WINCTX);
# ours is not, and nothing else in the process reads the registry either.
registry=$(grep -oE '\<Reg(OpenKey|QueryValue|GetValue|EnumValue|OpenCurrentUser|OpenUserClassesRoot)[A-Za-z]*' <<<"$headers" | sort -u)
[ -z "$registry" ] || fail "imports registry readers: $(echo $registry)"

for flag in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
  sed -n '/^DllCharacteristics/,/^[A-Z]/p' <<<"$headers" | grep -qw "$flag" || fail "DllCharacteristics lacks $flag"
done
grep -q "^ImageBase[[:space:]]*0*1[0-9a-f]\{8\}$" <<<"$headers" || fail "image base below 4 GiB: high-entropy ASLR gains little"

symbols=$("$nm" "$exe")
for symbol in __stack_chk_fail __stack_chk_guard __memcpy_chk; do
  grep -qw "$symbol" <<<"$symbols" || fail "no $symbol: stack protector or fortified functions missing"
done

# OpenSSL's compiled-in folders must be ones an ordinary user cannot create.
if [ "$openssldir" != none ]; then
  grep -qaF "$openssldir" "$exe" || fail "OPENSSLDIR $openssldir is not the folder compiled in"
elif grep -qa 'OPENSSLDIR' "$exe"; then
  fail "OpenSSL is linked into a program that should not need it"
fi
if grep -qaE '/(root|home|tmp|work)/|\.cache' "$exe"; then
  fail "a build-machine folder is compiled in: $(grep -aoE '[[:print:]]*(/(root|home|tmp|work)/|\.cache)[[:print:]]*' "$exe" | head -3)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed for $exe"
  exit 1
fi
echo "all checks passed for $exe"
