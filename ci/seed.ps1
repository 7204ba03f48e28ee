# upgrade-data-check's seed step, before the upgrade: writes the marked rows
# into the data folder in TAVRIN_DATA with the upgrade-data-check.exe of the
# folder above this one, and leaves seed-report.json (and the tool's messages,
# seed-errors.txt) in the current folder.
# Settings come from the environment (the README's table). On GitHub Actions
# it also gives the step's outputs: status (the tool's) and report. On a
# failure verdict.ps1 shows it: a job summary, an annotation and a JUnit report.
$ErrorActionPreference = "Stop"  # every error stops the step
$PSNativeCommandUseErrorActionPreference = $false  # the tool's status is an answer
. "$PSScriptRoot\verdict.ps1"
function Stop-Step($Code, $Message) {
  if ($Code -ne 0) {  # the verdict's files never change the step's status
    try { Write-Verdict seed $Code $Message }
    catch { [Console]::Error.WriteLine("upgrade check: the summary or the JUnit report was not written: $_") } }
  if ($Message) { [Console]::Error.WriteLine($Message) }
  if ($env:GITHUB_OUTPUT) {  # UTF-8 without a byte-order mark, in 5.1 too
    # One line each: a line feed in a value would start an output of its own.
    [IO.File]::AppendAllText($env:GITHUB_OUTPUT, ((("status=$status", "report=$Report") -replace '[\r\n]', ' ') -join "`n") + "`n") }
  exit $Code }
$status = "none"
$Report = Join-Path (Get-Location).ProviderPath seed-report.json
# No trailing backslash (an escaped quote to Windows); a drive's root stays C:\.
$env:TAVRIN_DATA = "$env:TAVRIN_DATA".TrimEnd('\') -replace '^([A-Za-z]:)$', '$1\.'
if (-not $env:TAVRIN_DATA) { Stop-Step 2 "set TAVRIN_DATA to the data folder a fresh install of the old build made" }
if ("$env:UDC_SUMMARY" -cnotmatch '^(yes|no|)\z') { Stop-Step 2 "UDC_SUMMARY must be yes or no, not '$env:UDC_SUMMARY'" }
$env:UDC_EXE = (Resolve-Path -LiteralPath "$PSScriptRoot\..\upgrade-data-check.exe").ProviderPath
# Moved into place only on success: a retried step keeps the first report.
cmd /d /v:off /c '"%UDC_EXE%" seed "%TAVRIN_DATA%" > seed-report.json.part 2> seed-errors.txt'
$status = $LASTEXITCODE
$errors = @(Get-Content seed-errors.txt -Encoding UTF8 -ErrorAction SilentlyContinue)
foreach ($line in $errors) { [Console]::Error.WriteLine($line) }
if ($status -eq 0) { Move-Item -Force seed-report.json.part seed-report.json; Stop-Step 0 }
$said = if ($errors.Count -gt 0) { ": $($errors[-1])" } else { "" }
Stop-Step $status "upgrade check: seed failed with status $status$said"
