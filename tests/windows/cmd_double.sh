#!/usr/bin/env bash
# Test double for `cmd` on Debian, where PowerShell runs a README snippet as
# written: PowerShell on Windows hands `cmd /d /v:off /c '<line>'` to cmd.exe as
# the command line cmd /d /v:off /c "<line>", one pair of quotes around the line and its
# own quotes left as they are. This builds that command line and has Wine's
# cmd.exe parse it: the line's quoting, variables and redirections are Wine's
# cmd's to handle. Here PowerShell passes its arguments as they are.
#   UDC_WINE_RUN, UDC_WINE, UDC_RUN_COMMAND_LINE: cmake/wine-run, wine, and
#   the test program that starts a command line exactly as written.
set -euo pipefail
if [ $# -ne 4 ] || [ "$1" != /d ] || [ "$2" != /v:off ] || [ "$3" != /c ] || [ -z "$4" ]; then
  echo "cmd (test double): expected the arguments /d /v:off /c <line>, got $# of them: $*" >&2
  exit 125
fi
for v in UDC_WINE_RUN UDC_WINE UDC_RUN_COMMAND_LINE; do
  [ -n "${!v:-}" ] || { echo "cmd (test double): $v is not set" >&2; exit 125; }
done
UDC_COMMAND_LINE="cmd /d /v:off /c \"$4\"" exec "$UDC_WINE_RUN" "$UDC_WINE" "$UDC_RUN_COMMAND_LINE"
