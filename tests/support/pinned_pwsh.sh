# shellcheck shell=bash
# The PowerShell the clone's tool manifest pins, found once and then started
# directly (dotnet exec "$pwsh_dll" ...), which spares every start the tool
# lookup. Sets $pwsh_dll; a PowerShell that cannot be found stops the test.
#   pinned_pwsh <clone>
pinned_pwsh() {
  pwsh_dll=$(cd "$1" && dotnet tool run pwsh -- -NoLogo -NoProfile -NonInteractive \
    -Command '[System.Reflection.Assembly]::GetEntryAssembly().Location') ||
    { echo "FAILED: dotnet tool run pwsh failed"; exit 1; }
  [ -f "$pwsh_dll" ] || { echo "FAILED: PowerShell's entry assembly is not a file: '$pwsh_dll'"; exit 1; }
}
