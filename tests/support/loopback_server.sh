# shellcheck shell=bash
# The tests' one loopback server, sourced by the scripts that serve a
# release or an archive: started in the background, its process id in
# $server and its port in $port; a server that has not said its port within
# 30 seconds stops the test.
#   loopback_serve <folder> <log>: Python's HTTP server for a folder
#   loopback_start <log> <sed script that prints the port> <command...>: a
#     server of the test's own, which prints its port
loopback_start() {
  local log=$1 script=$2
  shift 2
  # The log exists before the server starts: the server's own shell opens it
  # only once it runs, which on a busy machine may be after the first read.
  : > "$log"
  "$@" >> "$log" 2>&1 < /dev/null &
  server=$!
  port=
  for _ in $(seq 300); do
    port=$(sed -n "$script" "$log")
    [ -z "$port" ] || return 0
    sleep 0.1
  done
  cat "$log"
  echo "FAILED: the loopback server did not start: $*"
  exit 1
}
loopback_serve() {
  loopback_start "$2" 's/.* port \([0-9]*\) .*/\1/p' python3 -u -m http.server --bind 127.0.0.1 --directory "$1" 0
}
