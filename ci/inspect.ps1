# upgrade-data-check's inspect step, after the new build has opened and
# migrated the data folder in TAVRIN_DATA, and has exited: checks the marked
# rows with the upgrade-data-check.exe of the folder above this one, applies
# the README's triage and the schema gate, and leaves inspect-report.json and
# inspect-errors.txt in the current folder, beside seed-report.json. Settings
# come from the environment (the README's table). On GitHub Actions it also
# gives the step's outputs: ok (the verdict), status (the tool's), action (the
# log's last line on a failure) and the reports' paths. verdict.ps1 shows
# the verdict: a job summary, an annotation and a JUnit report.
$ErrorActionPreference = "Stop"  # every error stops the step
$PSNativeCommandUseErrorActionPreference = $false  # the tool's status is an answer
$here = (Get-Location).ProviderPath
$ok = "false"; $status = "none"
# Ends the step; on a failure both reports, then why, as the log's last line.
function Stop-Step($Code, $Message) {
  if ($Code -ne 0) {
    foreach ($r in "seed-report.json", "inspect-report.json") {
      # A # is only ever inside a JSON string, where \u0023 reads the same: so
      # a name cannot start a workflow command (Azure reads ##vso[ anywhere).
      $text = if (Test-Path $r) { "$(Get-Content $r -Raw -Encoding UTF8)".TrimEnd() -replace '#', '\u0023' } else { "missing" }
      [Console]::Error.WriteLine("${r}: $text") } }
  # The verdict's files never change the step's status.
  try { Write-Verdict inspect $Code $Message }
  catch { [Console]::Error.WriteLine("upgrade check: the summary or the JUnit report was not written: $_") }
  if ($Message) { [Console]::Error.WriteLine($Message) }
  if ($env:GITHUB_OUTPUT) {  # UTF-8 without a byte-order mark, in 5.1 too
    $outputs = "ok=$ok", "status=$status", "action=$Message", "seed-report=$here\seed-report.json",
      "inspect-report=$here\inspect-report.json", "inspect-errors=$here\inspect-errors.txt"
    # One line each: a line feed in a value (a setting echoed in a message)
    # would start an output of its own.
    [IO.File]::AppendAllText($env:GITHUB_OUTPUT, (($outputs -replace '[\r\n]', ' ') -join "`n") + "`n") }
  exit $Code }
# An earlier run's report never counts: it is removed first, and the gate
# needs this run's status 0.
Remove-Item -Force -ErrorAction SilentlyContinue inspect-report.json, inspect-errors.txt
. "$PSScriptRoot\verdict.ps1"
# No trailing backslash (an escaped quote to Windows); a drive's root stays C:\.
$env:TAVRIN_DATA = "$env:TAVRIN_DATA".TrimEnd('\') -replace '^([A-Za-z]:)$', '$1\.'
if (-not $env:TAVRIN_DATA) { Stop-Step 2 "set TAVRIN_DATA to the data folder the new build has opened and closed" }
$env:UDC_EXE = (Resolve-Path -LiteralPath "$PSScriptRoot\..\upgrade-data-check.exe").ProviderPath
function Get-Setting($Name, $Default, $Pattern, $What) {
  $value = [Environment]::GetEnvironmentVariable($Name); if (-not $value) { $value = $Default }
  if ($value -cnotmatch $Pattern) { Stop-Step 2 "$Name must be $What, not '$value'" }
  $value }
$tries = [int](Get-Setting INSPECT_TRIES "6" '^[1-9][0-9]{0,3}\z' "a whole number from 1 to 9999")
$pause = [int](Get-Setting INSPECT_PAUSE_SECONDS "10" '^[1-9][0-9]{0,3}\z' "a whole number from 1 to 9999")
$expect = Get-Setting UDC_EXPECT_MIGRATION "yes" '^(yes|no)\z' "yes or no"
$null = Get-Setting UDC_SUMMARY "yes" '^(yes|no)\z' "yes or no"
# inspect, with the README's triage; a store still held is tried again.
for ($try = 1; $try -le $tries; $try++) {
  cmd /d /v:off /c '"%UDC_EXE%" inspect "%TAVRIN_DATA%" > inspect-report.json 2> inspect-errors.txt'
  $status = $LASTEXITCODE
  $errors = @(Get-Content inspect-errors.txt -Encoding UTF8 -ErrorAction SilentlyContinue)
  foreach ($line in $errors) { [Console]::Error.WriteLine($line) }
  if ($status -eq 0) { foreach ($n in 1..4) { Set-Check $n pass }; break }
  $last = "${status}:"; $said = ""; if ($errors.Count -gt 0) { $said = $errors[-1]; $last += $said }
  # Which check failed; the triage below may take the first one back.
  Set-Check 1 fail $said
  if ($last -ceq "1:") {
    $report = Get-Content inspect-report.json -Raw -Encoding UTF8 -ErrorAction SilentlyContinue
    if ("$report".StartsWith('{"ok":false,')) {
      $action = "fail the release: the new build lost or changed marked rows (see the inspect report)"
      Set-Check 1 pass; Set-Check 2 pass
      foreach ($c in @(3, "seededProfile"), @(4, "seededHistory")) {
        if ("$report".Contains("`"$($c[1])`":true")) { Set-Check $c[0] pass }
        else { Set-Check $c[0] fail "inspect-report.json holds $($c[1]) false" } } }
    else { $action = "stop: inspect gave neither a message nor a verdict; see the log"; Set-Check 1 fail "inspect gave neither a message nor a verdict" } }
  elseif ($last -clike "1:*could not unlock its encrypted local data.") {
    if ($errors -cmatch "hmac check failed") {
      $action = "fail the release: the store no longer opens with its key file (re-keyed without writing the key file, other cipher settings, or decrypted)" }
    elseif (Test-Path -LiteralPath "$env:TAVRIN_DATA\tavrin-metadata.sqlite3-journal") {
      $action = "reopen: a crash mid-commit left tavrin-metadata.sqlite3-journal; open the folder once with the new build, close it, run inspect again, and find out why it crashed" }
    elseif ($try -lt $tries) {
      [Console]::Error.WriteLine("upgrade check: the store is still held; trying again in $pause s ($try of $tries)")
      Start-Sleep -Seconds $pause; continue }
    else { $action = "wait: the store was still held after $tries tries; make the job wait until the new build has exited" } }
  elseif ($last -clike "1:*could not be verified.") {
    $action = "fresh folder: the store is damaged; run the check again on a fresh data folder, and fail the release if it is damaged again"
    Set-Check 1 pass; Set-Check 2 fail $said }
  elseif ($last -clike "1:*Query returned no rows") {
    $action = "fail the release: the marked profile lost its environment, or that environment its workspace"
    Set-Check 1 pass; Set-Check 2 pass; Set-Check 3 fail $said }
  elseif ($last -clike "1:*keychain-secured*") { $action = "cannot check: the new build moved the key to the system keychain; if it is meant to, check it another way, otherwise fail the release" }
  else { $action = "stop: see the message above and the README's triage table" }
  Stop-Step $status "upgrade check failed with status $status; what to do: $action"
}
if ($status -ne 0) { Stop-Step 1 "upgrade check: inspect did not pass (status $status); there is no verdict to gate on" }
$ok = "true"
# UDC_EXPECT_MIGRATION=yes: fail when the new build did not migrate the store,
# or when a report is missing or holds no schema.
if ($expect -ceq "no") { Set-Check 5 "not run" "not run: UDC_EXPECT_MIGRATION is no"; Stop-Step 0 }
function Get-Schema($Report) {
  $text = Get-Content $Report -Raw -Encoding UTF8 -ErrorAction SilentlyContinue
  [regex]::Match("$text", '"schema":\{"latest":[0-9]+,"migrations":[0-9]+\}').Value }
$before = Get-Schema seed-report.json; $after = Get-Schema inspect-report.json
if (-not $before -or -not $after) { Set-Check 5 fail "a report is missing or holds no schema"; Stop-Step 1 "a report is missing or holds no schema" }
if ($before -ceq $after) { Set-Check 5 fail "the schema is the same before and after"; Stop-Step 1 "the new build did not migrate the store: $after" }
Set-Check 5 pass
Stop-Step 0
