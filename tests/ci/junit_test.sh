#!/usr/bin/env bash
# The JUnit reports the pipeline cases give (their golden files, which each
# case's own run matches byte for byte) are valid against both published
# schemas, Ant's and Jenkins', as Debian's xmllint reads them; as a control,
# a report with a <testcase> outside a suite must fail both. The Azure
# template and the GitLab component publish the report also on a failure,
# and a missing report fails the job: Azure's task by its setting, GitLab's
# job by its last script line, run here in PowerShell without and with it.
#   junit_test.sh <clone>
set -euo pipefail
root=$1 schemas=$1/packaging/schemas/junit
work=$(mktemp -d "${TMPDIR:-/tmp}/udc-test-XXXXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0 checked=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
command -v xmllint >/dev/null || { echo "FAILED: xmllint is missing (scripts/setup installs libxml2-utils)"; exit 1; }
valid() { xmllint --noout --schema "$schemas/$2" "$1" > "$work/xmllint.out" 2>&1; }

for report in "$root"/tests/golden/pipeline/*/upgrade-check.junit.xml; do
  [ -f "$report" ] || continue
  for schema in JUnit.xsd junit-10.xsd; do
    valid "$report" "$schema" || { fail "${report#"$root"/} is not valid against $schema:"; sed 's/^/    /' "$work/xmllint.out"; }
  done
  checked=$((checked + 1))
done
[ "$checked" -gt 0 ] || { echo "FAILED: no JUnit report in tests/golden/pipeline/"; exit 1; }
echo "ok: $checked JUnit reports, each valid against JUnit.xsd and junit-10.xsd"

# The control: a report with one case moved out of its suite.
report=$(find "$root/tests/golden/pipeline" -name upgrade-check.junit.xml | sort | head -n 1)
{ head -n 1 "$report"
  echo '<testsuites>'
  echo '  <testcase name="outside a suite" classname="upgrade-data-check" time="0"/>'
  tail -n +2 "$report"
  echo '</testsuites>'; } > "$work/outside.xml"
for schema in JUnit.xsd junit-10.xsd; do
  if valid "$work/outside.xml" "$schema"; then fail "a <testcase> outside a suite passed $schema"
  elif ! grep -q "testcase" "$work/xmllint.out"; then fail "the control failed $schema for another reason:"; sed 's/^/    /' "$work/xmllint.out"
  else echo "ok: the control, a <testcase> outside a suite, fails $schema"; fi
done

# Published also on a failure, and a missing report fails the job.
if python3 "$root/tests/ci/junit_publishing.py" "$root" "$work/last-line.ps1"; then
  echo "ok: the Azure template and the GitLab component publish the report, also on a failure"
else
  failures=$((failures + 1))
fi
# The component's last line, in a job's folder, without and with the report.
mkdir "$work/job"
# shellcheck source=../support/pinned_pwsh.sh
. "$root/tests/support/pinned_pwsh.sh"
pinned_pwsh "$root"
last_line() { (cd "$work/job" && dotnet exec "$pwsh_dll" -NoLogo -NoProfile -NonInteractive -File "$work/last-line.ps1") > "$work/pwsh.out" 2>&1; }
if last_line; then fail "the GitLab job's last line passed without upgrade-check.junit.xml"
elif ! grep -q "upgrade-check.junit.xml is missing" "$work/pwsh.out"; then
  fail "the GitLab job's last line failed for another reason:"; sed 's/^/    /' "$work/pwsh.out"
else echo "ok: the GitLab job fails without upgrade-check.junit.xml"; fi
cp "$report" "$work/job/upgrade-check.junit.xml"
if last_line; then echo "ok: the GitLab job passes with it"
else fail "the GitLab job's last line failed with the report:"; sed 's/^/    /' "$work/pwsh.out"; fi
echo "$failures failed"
[ "$failures" -eq 0 ]
