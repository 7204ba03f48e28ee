# upgrade-data-check's get step: downloads the release, checks it and leaves
# the tool in UDC_TOOL. The job's settings: see the README's table.
$ErrorActionPreference = "Stop"  # every error stops the step
function Stop-Step($Status, $Message) { [Console]::Error.WriteLine($Message); exit $Status }
function Get-Setting($Name, $What) {
  $value = [Environment]::GetEnvironmentVariable($Name)
  if (-not $value) { Stop-Step 2 "set $Name to $What" }
  $value }
$Release = Get-Setting UDC_RELEASE_URL "the folder the release is published in"
$Version = Get-Setting UDC_VERSION "the release, for example 1.0.0"
$Pinned = Get-Setting UDC_ZIP_SHA256 "the SHA-256 of the release zip"
$Publisher = Get-Setting UDC_PUBLISHER "the signer's whole subject as Windows shows it (CN=..., O=..., ...), or to none for an unsigned release"
$Tool = if ($env:UDC_TOOL) { $env:UDC_TOOL } else { "upgrade-data-check" }
if ($Release -notmatch '^https?://[^/]') { Stop-Step 2 "UDC_RELEASE_URL is not an http or https address: '$Release'" }
if ($Version -cnotmatch '^[0-9]+\.[0-9]+\.[0-9]+\z') { Stop-Step 2 "UDC_VERSION is not a version: '$Version'" }
if ($Pinned -notmatch '^[0-9A-F]{64}\z') { Stop-Step 2 "UDC_ZIP_SHA256 is not a SHA-256: '$Pinned'" }
$Parent = Split-Path -Parent $Tool
if ($Parent -and -not (Test-Path -LiteralPath $Parent -PathType Container)) { Stop-Step 2 "UDC_TOOL is in a folder that does not exist: '$Tool'" }
$Package = "upgrade-data-check-$Version-windows-x86_64"
# An earlier run's tool goes first, so that a refused download leaves none.
foreach ($folder in $Package, $Tool) { if (Test-Path -LiteralPath $folder) { Remove-Item -LiteralPath $folder -Recurse -Force } }
$ProgressPreference = "SilentlyContinue"  # 5.1 downloads slowly with its progress bar
foreach ($file in "$Package.zip", "SHA256SUMS") {
  try { Invoke-WebRequest "$Release/$file" -OutFile $file -UseBasicParsing }
  catch { Stop-Step 1 "cannot download $Release/${file}: $($_.Exception.Message) (check UDC_RELEASE_URL and UDC_VERSION)" } }
$actual = (Get-FileHash "$Package.zip" -Algorithm SHA256).Hash.ToLowerInvariant()  # -ne ignores case
if ($actual -ne $Pinned) { Stop-Step 1 "the zip's SHA-256 is $actual, not UDC_ZIP_SHA256 $Pinned" }
# The zip's own line of SHA256SUMS must name the same digest.
$line = @(Get-Content SHA256SUMS | Where-Object { $_.Length -gt 66 -and $_.Substring(66) -ceq "$Package.zip" })
if ($line.Count -ne 1 -or $line[0] -ne "$actual  $Package.zip") { Stop-Step 1 "SHA256SUMS does not list $actual for $Package.zip" }
Expand-Archive "$Package.zip" -DestinationPath .  # aside, and put in place only once checked
if ($Publisher -cne "none") {  # Get-AuthenticodeSignature: Windows only
  foreach ($file in "upgrade-data-check.exe", "upgrade-check-step.exe") {
    $signature = Get-AuthenticodeSignature -LiteralPath ".\$Package\$file"
    if ($signature.Status -ne "Valid") { Stop-Step 1 "${file}: signature: $($signature.Status)" }
    $subject = $signature.SignerCertificate.Subject
    if ($subject -cne $Publisher) { Stop-Step 1 "$file is not signed by ${Publisher}: signed by $subject" } } }
Move-Item -LiteralPath $Package $Tool
if ($env:GITHUB_OUTPUT) { [IO.File]::AppendAllText($env:GITHUB_OUTPUT, "tool=$((Resolve-Path -LiteralPath $Tool).ProviderPath -replace '[\r\n]', ' ')`n") }
