# upgrade-data-check's verdict where the CI system shows one, dot-sourced by
# seed.ps1 and inspect.ps1: a job summary (GitHub's step summary, an Azure
# Pipelines summary, or upgrade-check-summary.md beside the reports; none
# with UDC_SUMMARY=no), one error annotation on a failure, and the JUnit
# report upgrade-check.junit.xml. It reads the reports the tool printed and
# prints nothing of the store's key. verdict.sh renders the same bytes.
$VerdictStarted = [DateTime]::UtcNow
$VerdictChecks = @("the store opens with its key file", "every page and the structure verified",
  "the marked profile intact", "its history entry intact", "the store migrated")
$VerdictResults = @("not run") * 5; $VerdictMessages = @("") * 5
# The profile names the summary lists, in UTF-8 bytes; the rest of it is
# short, so that it stays under 64 KiB (GitHub drops a larger one whole).
$VerdictNamesBudget = 49152
# Earlier runs' files never count.
Remove-Item -Force -ErrorAction SilentlyContinue upgrade-check-summary.md, upgrade-check.junit.xml
# A check's result: pass, fail (with why) or "not run" (with why).
function Set-Check($Number, $Result, $Why = "") { $VerdictResults[$Number - 1] = $Result; $VerdictMessages[$Number - 1] = $Why }
# Text from the store or the tool comes out as text, in Markdown and XML
# alike: markup, table and command characters become character references,
# and a control character its picture (U+2400 on), which XML also takes.
$VerdictSpecial = New-Object Text.RegularExpressions.Regex '[\x00-\x1F\x7F&<>"|`*_\[\]#~\\$:@\uFFFE\uFFFF]'
$VerdictReference = [Text.RegularExpressions.MatchEvaluator] {
  param($m) $c = [int][char]$m.Value
  if ($c -lt 32) { $c += 0x2400 } elseif ($c -eq 0x7F) { $c = 0x2421 } elseif ($c -ge 0xFFFE) { $c = 0xFFFD }
  "&#$c;" }
function ConvertTo-VerdictText([string]$Text) { $VerdictSpecial.Replace($Text, $VerdictReference) }
# The strings of a report's "profiles", as the tool printed them (one line of
# JSON), each as text.
$VerdictEscape = New-Object Text.RegularExpressions.Regex '\\(u[0-9A-Fa-f]{4}|.)'
$VerdictDecoded = [Text.RegularExpressions.MatchEvaluator] {
  param($e) $x = $e.Groups[1].Value
  switch -CaseSensitive ($x) { "b" { "`b" } "f" { "`f" } "n" { "`n" } "r" { "`r" } "t" { "`t" }
    default { if ($x.Length -eq 5) { [string][char][Convert]::ToInt32($x.Substring(1), 16) } else { $x } } } }
function Get-VerdictNames($Report) {
  $m = [regex]::Match($Report, '"profiles":\[((?:"(?:[^"\\]|\\.)*",?)*)\]')
  if (-not $m.Success) { return ,@() }
  $names = foreach ($s in [regex]::Matches($m.Groups[1].Value, '"((?:[^"\\]|\\.)*)"')) {
    $VerdictSpecial.Replace($VerdictEscape.Replace($s.Groups[1].Value, $VerdictDecoded), $VerdictReference) }
  ,@($names) }
function Get-VerdictSchema($Report) {
  $m = [regex]::Match($Report, '"schema":\{"latest":(null|[0-9]+),"migrations":([0-9]+)\}')
  if (-not $m.Success) { return "| missing | missing |" }
  $latest = if ($m.Groups[1].Value -ceq "null") { "none" } else { $m.Groups[1].Value }
  "| $latest | $($m.Groups[2].Value) |" }
# One annotation per system, its message escaped as each system reads it.
function Write-VerdictAnnotation($Line) {
  if ($env:GITHUB_ACTIONS -ceq "true") {
    [Console]::Out.WriteLine("::error title=upgrade check::" + ($Line -replace '%', '%25' -replace "`r", '%0D' -replace "`n", '%0A')) }
  elseif ($env:TF_BUILD) {
    [Console]::Out.WriteLine("##vso[task.logissue type=error]" + ($Line -replace '%', '%AZP25' -replace "`r", '%0D' -replace "`n", '%0A')) } }
# $Step: seed or inspect; $Code: the step's status; $Line: the log's last line.
function Write-Verdict($Step, $Code, $Line) {
  $utf8 = New-Object Text.UTF8Encoding $false
  $here = (Get-Location).ProviderPath
  # A seed step that failed has no inspect report of this run to show.
  $inspect = if ($Step -ceq "inspect") { "$(Get-Content inspect-report.json -Raw -Encoding UTF8 -ErrorAction SilentlyContinue)" } else { "" }
  $seed = "$(Get-Content seed-report.json -Raw -Encoding UTF8 -ErrorAction SilentlyContinue)"
  $names = Get-VerdictNames $inspect
  $text = ConvertTo-VerdictText $Line
  $heading = if ($Code -eq 0) { "passed" } elseif ($Step -ceq "seed") { "the seed step failed" } else { "failed" }
  $sign = @{ "pass" = [string][char]0x2713; "fail" = [string][char]0x2717; "not run" = "not run" }
  if ($env:UDC_SUMMARY -cne "no") {
    $md = New-Object Text.StringBuilder
    [void]$md.Append("### Upgrade check: $heading`n`n| check | result |`n|---|---|`n")
    for ($i = 0; $i -lt 5; $i++) { [void]$md.Append("| $($VerdictChecks[$i]) | $($sign[$VerdictResults[$i]]) |`n") }
    if ($Code -ne 0) { [void]$md.Append("`n**What to do:** $text`n") }
    [void]$md.Append("`n| schema | latest | migrations |`n|---|---|---|`n")
    [void]$md.Append("| before (seed-report.json) $(Get-VerdictSchema $seed)`n| after (inspect-report.json) $(Get-VerdictSchema $inspect)`n")
    if (-not $inspect) { [void]$md.Append("`nNo profile names: there is no inspect report.`n") }
    else {
      [void]$md.Append("`n| # | profile name |`n|---|---|`n")
      $used = 0; $shown = 0
      foreach ($name in $names) {
        $row = "| $($shown + 1) | $name |`n"
        $used += $utf8.GetByteCount($row)
        if ($used -gt $VerdictNamesBudget) { break }
        [void]$md.Append($row); $shown++ }
      if ($shown -lt $names.Count) {
        [void]$md.Append("`n$($names.Count - $shown) of $($names.Count) profile names are not shown, to keep this summary under 64 KiB; inspect-report.json holds them all.`n") } }
    $summary = $md.ToString()
    if ($env:GITHUB_STEP_SUMMARY) { [IO.File]::AppendAllText($env:GITHUB_STEP_SUMMARY, $summary, $utf8) }
    else {
      $file = Join-Path $here upgrade-check-summary.md
      [IO.File]::WriteAllText($file, $summary, $utf8)
      if ($env:TF_BUILD) { [Console]::Out.WriteLine("##vso[task.uploadsummary]$file") } } }
  if ($Code -ne 0) { Write-VerdictAnnotation $Line }
  # JUnit, valid against Ant's schema and Jenkins': one test case per check.
  $failures = @($VerdictResults | Where-Object { $_ -ceq "fail" }).Count
  $skipped = @($VerdictResults | Where-Object { $_ -ceq "not run" }).Count
  $kind = if ($Line -cmatch 'what to do: ([^:]+):') { $Matches[1] } else { "upgrade check" }
  $host_ = ConvertTo-VerdictText $(if ([Environment]::MachineName) { [Environment]::MachineName } else { "localhost" })
  $xml = New-Object Text.StringBuilder
  [void]$xml.Append("<?xml version=`"1.0`" encoding=`"UTF-8`"?>`n")
  [void]$xml.Append("<testsuite name=`"upgrade check`" tests=`"5`" failures=`"$failures`" errors=`"0`" skipped=`"$skipped`"")
  [void]$xml.Append(" time=`"$([int]([DateTime]::UtcNow - $VerdictStarted).TotalSeconds)`" timestamp=`"$($VerdictStarted.ToString('yyyy-MM-ddTHH:mm:ss', [Globalization.CultureInfo]::InvariantCulture))`" hostname=`"$host_`">`n")
  [void]$xml.Append("  <properties>`n    <property name=`"step`" value=`"$Step`"/>`n    <property name=`"status`" value=`"$Code`"/>`n  </properties>`n")
  for ($i = 0; $i -lt 5; $i++) {
    [void]$xml.Append("  <testcase name=`"$($VerdictChecks[$i])`" classname=`"upgrade-data-check`" time=`"0`"")
    $why = $VerdictMessages[$i]
    if (-not $why) { $why = if ($VerdictResults -ccontains "fail") { "not run: an earlier check failed" } elseif ($Code -ne 0) { "not run: $Line" } else { "not run" } }
    $why = ConvertTo-VerdictText $why
    switch -CaseSensitive ($VerdictResults[$i]) {
      "pass" { [void]$xml.Append("/>`n") }
      "fail" { [void]$xml.Append(">`n    <failure message=`"$why`" type=`"$(ConvertTo-VerdictText $kind)`">$text</failure>`n  </testcase>`n") }
      default { [void]$xml.Append(">`n    <skipped message=`"$why`"/>`n  </testcase>`n") } } }
  [void]$xml.Append("  <system-out>")
  foreach ($name in $names) { [void]$xml.Append("$name`n") }
  [void]$xml.Append("</system-out>`n  <system-err/>`n</testsuite>`n")
  [IO.File]::WriteAllText((Join-Path $here upgrade-check.junit.xml), $xml.ToString(), $utf8) }
