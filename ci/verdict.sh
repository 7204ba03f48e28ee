# shellcheck shell=bash
# upgrade-data-check's verdict where the CI system shows one, sourced by
# seed.sh and inspect.sh: a job summary (GitHub's step summary, an Azure
# Pipelines summary, or upgrade-check-summary.md beside the reports; none
# with UDC_SUMMARY=no), one error annotation on a failure, and the JUnit
# report upgrade-check.junit.xml. It reads the reports the tool printed and
# prints nothing of the store's key. verdict.ps1 renders the same bytes.
verdict_started=$(date -u +%Y-%m-%dT%H:%M:%S) verdict_seconds=$SECONDS
verdict_checks=("the store opens with its key file" "every page and the structure verified"
  "the marked profile intact" "its history entry intact" "the store migrated")
verdict_results=("not run" "not run" "not run" "not run" "not run") verdict_messages=("" "" "" "" "")
# The profile names the summary lists, in bytes; the rest of it is short,
# so that it stays under 64 KiB (GitHub drops a larger one whole).
verdict_names_budget=49152
# Earlier runs' files never count.
rm -f upgrade-check-summary.md upgrade-check.junit.xml
# A check's result: pass, fail (with why) or "not run" (with why).
set_check() { verdict_results[$1 - 1]=$2; verdict_messages[$1 - 1]=${3:-}; }
# Text from the store or the tool comes out as text, in Markdown and XML
# alike: markup, table and command characters become character references,
# and a control character its picture (U+2400 on), which XML also takes.
# mode=text: the input's lines as one text; mode=names: the strings of the
# report's "profiles" (one line of JSON, as the tool printed it), one a line.
# shellcheck disable=SC2016
verdict_awk='
function esc(s,    out, i, n, c) {
  out = ""; n = length(s)
  for (i = 1; i <= n; i++) {
    c = substr(s, i, 1)
    if (c in code) out = out "&#" code[c] ";"
    else if (c == "\357" && (substr(s, i + 1, 2) == "\277\276" || substr(s, i + 1, 2) == "\277\277")) { out = out "&#65533;"; i += 2 }
    else out = out c
  }
  return out
}
function hex(h,    v, i) {
  v = 0
  for (i = 1; i <= 4; i++) v = v * 16 + index("0123456789abcdef", tolower(substr(h, i, 1))) - 1
  return v
}
function point(v) {  # a \u escape, as its character
  if (v < 32) return "&#" (9216 + v) ";"
  if (v < 128) return esc(sprintf("%c", v))
  if (v < 2048) return sprintf("%c%c", 192 + int(v / 64), 128 + v % 64)
  if (v >= 55296 && v < 57344) return "\357\277\275"
  return esc(sprintf("%c%c%c", 224 + int(v / 4096), 128 + int(v / 64) % 64, 128 + v % 64))
}
BEGIN {
  for (i = 1; i < 32; i++) code[sprintf("%c", i)] = 9216 + i
  code[sprintf("%c", 127)] = 9249
  for (i = 32; i < 127; i++) ord[sprintf("%c", i)] = i
  specials = "&<>\"|`*_[]#~\\$:@"
  for (i = 1; i <= length(specials); i++) code[substr(specials, i, 1)] = ord[substr(specials, i, 1)]
  decoded["b"] = "\b"; decoded["f"] = "\f"; decoded["n"] = "\n"; decoded["r"] = "\r"; decoded["t"] = "\t"
}
mode == "text" { out = out (NR > 1 ? "&#9226;" : "") esc($0) }
mode == "names" { s = s $0 }
END {
  if (mode == "text") { printf "%s", out; exit }
  p = index(s, "\"profiles\":[")
  if (!p) exit
  i = p + 12; n = length(s)
  while (substr(s, i, 1) == "\"") {
    i++; out = ""
    while (i <= n) {
      c = substr(s, i, 1)
      if (c == "\"") { i++; break }
      if (c == "\\") {
        e = substr(s, i + 1, 1)
        if (e == "u") { out = out point(hex(substr(s, i + 2, 4))); i += 6 }
        else { out = out esc(e in decoded ? decoded[e] : e); i += 2 }
        continue
      }
      run = i
      while (i <= n && (c = substr(s, i, 1)) != "\"" && c != "\\") i++
      out = out esc(substr(s, run, i - run))
    }
    print out
    if (substr(s, i, 1) == ",") i++
  }
}'
verdict_text() { printf '%s\n' "$1" | LC_ALL=C awk -v mode=text "$verdict_awk"; }
# A report's schema as two cells of the summary's table.
verdict_schema() {
  local found latest
  found=$(grep -oE '"schema":\{"latest":(null|[0-9]+),"migrations":[0-9]+\}' "$1" 2>/dev/null | head -n 1) ||
    true
  [ -n "$found" ] || { echo "| missing | missing |"; return; }
  latest=${found#*\"latest\":} latest=${latest%%,*}
  [ "$latest" != null ] || latest=none
  found=${found#*\"migrations\":}
  echo "| $latest | ${found%\}} |"
}
# One annotation per system, its message escaped as each system reads it.
verdict_annotation() {
  local line=$1
  if [ "${GITHUB_ACTIONS:-}" = true ]; then
    line=${line//%/%25} line=${line//$'\r'/%0D}
    printf '::error title=upgrade check::%s\n' "${line//$'\n'/%0A}"
  elif [ -n "${TF_BUILD:-}" ]; then
    line=${line//%/%AZP25} line=${line//$'\r'/%0D}
    printf '##vso[task.logissue type=error]%s\n' "${line//$'\n'/%0A}"
  fi
}
write_verdict() {  # <step: seed or inspect> <the step's status> <the log's last line>
  local LC_ALL=C  # lengths in bytes
  local step=$1 code=$2 line=$3 here=$PWD inspect="" text heading kind host summary i name row
  local used=0 shown=0 failures=0 skipped=0 why names=()
  # A seed step that failed has no inspect report of this run to show.
  [ "$step" != inspect ] || [ ! -s inspect-report.json ] || inspect="inspect-report.json"
  [ -z "$inspect" ] || mapfile -t names < <(LC_ALL=C awk -v mode=names "$verdict_awk" "$inspect")
  text=$(verdict_text "$line")
  if [ "$code" = 0 ]; then heading=passed; elif [ "$step" = seed ]; then heading="the seed step failed"; else heading=failed; fi
  if [ "${UDC_SUMMARY:-}" != no ]; then
    summary="### Upgrade check: $heading"$'\n\n'"| check | result |"$'\n'"|---|---|"$'\n'
    for i in 0 1 2 3 4; do
      case ${verdict_results[i]} in
        pass) row=$'\342\234\223' ;;
        fail) row=$'\342\234\227' ;;
        *) row="not run" ;;
      esac
      summary+="| ${verdict_checks[i]} | $row |"$'\n'
    done
    [ "$code" = 0 ] || summary+=$'\n'"**What to do:** $text"$'\n'
    summary+=$'\n'"| schema | latest | migrations |"$'\n'"|---|---|---|"$'\n'
    summary+="| before (seed-report.json) $(verdict_schema seed-report.json)"$'\n'
    summary+="| after (inspect-report.json) $(verdict_schema "${inspect:-/dev/null}")"$'\n'
    if [ -z "$inspect" ]; then
      summary+=$'\n'"No profile names: there is no inspect report."$'\n'
    else
      summary+=$'\n'"| # | profile name |"$'\n'"|---|---|"$'\n'
      for name in "${names[@]}"; do
        row="| $((shown + 1)) | $name |"$'\n'
        used=$((used + ${#row}))
        [ "$used" -le "$verdict_names_budget" ] || break
        summary+=$row shown=$((shown + 1))
      done
      [ "$shown" -eq "${#names[@]}" ] || summary+=$'\n'"$((${#names[@]} - shown)) of ${#names[@]} profile names are not shown, to keep this summary under 64 KiB; inspect-report.json holds them all."$'\n'
    fi
    if [ -n "${GITHUB_STEP_SUMMARY:-}" ]; then
      printf '%s' "$summary" >> "$GITHUB_STEP_SUMMARY"
    else
      printf '%s' "$summary" > upgrade-check-summary.md
      [ -z "${TF_BUILD:-}" ] || printf '##vso[task.uploadsummary]%s\n' "$here/upgrade-check-summary.md"
    fi
  fi
  [ "$code" = 0 ] || verdict_annotation "$line"
  # JUnit, valid against Ant's schema and Jenkins': one test case per check.
  for i in 0 1 2 3 4; do
    case ${verdict_results[i]} in fail) failures=$((failures + 1)) ;; pass) ;; *) skipped=$((skipped + 1)) ;; esac
  done
  kind="upgrade check"
  [[ ! $line =~ what\ to\ do:\ ([^:]+): ]] || kind=${BASH_REMATCH[1]}
  host=${COMPUTERNAME:-${HOSTNAME:-$(uname -n 2>/dev/null || true)}}
  host=$(verdict_text "${host:-localhost}")
  {
    printf '%s\n' '<?xml version="1.0" encoding="UTF-8"?>'
    printf '<testsuite name="upgrade check" tests="5" failures="%s" errors="0" skipped="%s" time="%s" timestamp="%s" hostname="%s">\n' \
      "$failures" "$skipped" "$((SECONDS - verdict_seconds))" "$verdict_started" "$host"
    printf '  <properties>\n    <property name="step" value="%s"/>\n    <property name="status" value="%s"/>\n  </properties>\n' "$step" "$code"
    for i in 0 1 2 3 4; do
      printf '  <testcase name="%s" classname="upgrade-data-check" time="0"' "${verdict_checks[i]}"
      why=${verdict_messages[i]}
      if [ -z "$why" ]; then
        if [[ " ${verdict_results[*]} " == *" fail "* ]]; then why="not run: an earlier check failed"
        elif [ "$code" != 0 ]; then why="not run: $line"
        else why="not run"; fi
      fi
      why=$(verdict_text "$why")
      case ${verdict_results[i]} in
        pass) printf '/>\n' ;;
        fail) printf '>\n    <failure message="%s" type="%s">%s</failure>\n  </testcase>\n' "$why" "$(verdict_text "$kind")" "$text" ;;
        *) printf '>\n    <skipped message="%s"/>\n  </testcase>\n' "$why" ;;
      esac
    done
    printf '  <system-out>'
    [ "${#names[@]}" -eq 0 ] || printf '%s\n' "${names[@]}"
    printf '</system-out>\n  <system-err/>\n</testsuite>\n'
  } > upgrade-check.junit.xml
}
