# shellcheck shell=bash disable=SC2016,SC2154
# The pipeline's cases, one a line: CMake makes a test of each case for each
# form that runs it, and tests/readme_pipeline_test.sh runs the one it is
# given (the line is read only then: its words may use what that script
# defines: $stale, still_running, with_profiles, ...).
#   pipeline_case <forms> <name> <the simulated newer build, "nothing", or shell that stands for the upgrade>
#       <shell run between seed and the upgrade, or ""> <the step's status expected> <last line of standard error, or "">
#       [<environment of the job>]
#   pipeline_check <forms> <name> <the script's function that checks it>
# forms: steps (the step program itself: the Debian build by Bash, the
# Windows one under Wine), every (those, and each CI form: the PowerShell
# lines, the GitHub actions, the Azure templates, the GitLab component),
# or one form's name. Each form ends the same way; the CI forms run the
# cases that show their invocation: the settings reach the program, the
# outputs, summary and JUnit report land where the system reads them, and
# the status passes through.

# The schema gate: a build that migrates the store passes; one that does
# nothing fails on the gate, unless UDC_EXPECT_MIGRATION=no turns it off; one
# that loses the marked history fails on inspect's verdict; a gate setting that
# is neither yes nor no is refused.
pipeline_case every migrates add-favourites "" 0 ""
pipeline_case every does-nothing nothing "" 3 "$not_migrated"
pipeline_case every loses-history lose-history "" 1 "$lost_rows"
pipeline_case every does-nothing-gate-off nothing "" 0 "" "UDC_EXPECT_MIGRATION=no"
pipeline_case every gate-setting-refused add-favourites "" 2 "UDC_EXPECT_MIGRATION must be yes or no, not 'maybe'" "UDC_EXPECT_MIGRATION=maybe"

# The gate fails closed on a retried seed step (which fails, the folder being
# seeded; the job goes on, as the READMEs allow) followed by an upgrade that
# does nothing, and on a seed report emptied or missing before an upgrade
# that migrates.
pipeline_case steps retried-seed-then-nothing nothing "start-step ./seed.$ext >/dev/null 2>&1 || true" 3 "$not_migrated"
pipeline_case steps emptied-seed-report add-favourites ": > seed-report.json" 8 "$no_schema"
pipeline_case steps missing-seed-report add-favourites "rm seed-report.json" 8 "$no_schema"

# An inspect report left by an earlier run never passes the gate, whatever
# INSPECT_TRIES and INSPECT_PAUSE_SECONDS hold; a value that is not a whole
# number from 1 to 9999 stops the job before inspect, and so does a job
# without TAVRIN_DATA.
pipeline_case steps stale-report-default-tries key-to-keychain "$stale" 7 "$keychain"
pipeline_case steps stale-report-empty-tries key-to-keychain "$stale" 7 "$keychain" "INSPECT_TRIES= INSPECT_PAUSE_SECONDS="
pipeline_case every stale-report-one-try key-to-keychain "$stale" 7 "$keychain" "INSPECT_TRIES=1"
pipeline_case steps stale-report-zero-tries key-to-keychain "$stale" 2 "$(refused INSPECT_TRIES 0)" "INSPECT_TRIES=0"
pipeline_case steps stale-report-word-tries key-to-keychain "$stale" 2 "$(refused INSPECT_TRIES six)" "INSPECT_TRIES=six"
pipeline_case steps stale-report-negative-tries key-to-keychain "$stale" 2 "$(refused INSPECT_TRIES -1)" "INSPECT_TRIES=-1"
pipeline_case steps stale-report-fraction-tries key-to-keychain "$stale" 2 "$(refused INSPECT_TRIES 2.5)" "INSPECT_TRIES=2.5"
pipeline_case steps stale-report-too-many-tries key-to-keychain "$stale" 2 "$(refused INSPECT_TRIES 10000)" "INSPECT_TRIES=10000"
pipeline_case steps stale-report-zero-pause key-to-keychain "$stale" 2 "$(refused INSPECT_PAUSE_SECONDS 0)" "INSPECT_PAUSE_SECONDS=0"
pipeline_case every stale-report-word-pause key-to-keychain "$stale" 2 "$(refused INSPECT_PAUSE_SECONDS ten)" "INSPECT_PAUSE_SECONDS=ten"
pipeline_case every no-data-folder add-favourites "" 2 "set TAVRIN_DATA to the data folder a fresh install of the old build made" "TAVRIN_DATA="

# Every simulated newer build the fixture knows gets its row of the triage
# table; one case takes its catch-all row, and a tool that fails with neither
# a message nor a report is not read as lost rows.
pipeline_check bash triage-covers-the-fixture triage_covers_the_fixture
pipeline_case steps add-favourites add-favourites "" 0 ""
pipeline_case steps rebuild-history rebuild-history "" 0 ""
pipeline_case steps rekey rekey "" 3 "$not_migrated"
pipeline_case steps wal wal "" 3 "$not_migrated"
pipeline_case steps vacuum vacuum "" 3 "$not_migrated"
pipeline_case steps lose-history lose-history "" 1 "$lost_rows"
pipeline_case steps drop-history-table drop-history-table "" 1 "$lost_rows"
pipeline_case steps fail-history fail-history "" 1 "$lost_rows"
pipeline_case steps move-port move-port "" 1 "$lost_rows"
pipeline_case steps rename-environments rename-environments "" 1 "$lost_rows"
pipeline_case steps lose-environments lose-environments "" 1 "$(what_to_do "fail the release: the marked profile lost its environment, or that environment its workspace")"
# Newer schemas that declare collations or rename a column in another letter
# case: kept data passes, and a value changed only in case or by a trailing
# blank fails.
pipeline_case steps nocase-profiles nocase-profiles "" 0 ""
pipeline_case steps uppercase-sql-text uppercase-sql-text "" 0 ""
pipeline_case steps nocase-profiles-lowercased nocase-profiles-lowercased "" 1 "$lost_rows"
pipeline_case steps rtrim-history-text rtrim-history-text "" 1 "$lost_rows"
pipeline_case steps uppercase-sql-text-changed uppercase-sql-text-changed "" 1 "$lost_rows"
pipeline_case steps rekey-forgetting-key-file rekey-forgetting-key-file "" 1 "$key"
pipeline_case steps other-cipher-settings other-cipher-settings "" 1 "$key"
pipeline_case steps decrypt decrypt "" 1 "$key"
pipeline_case steps key-to-keychain key-to-keychain "" 7 "$keychain"
# A tool that fails with neither a message nor a report (killed, say):
# nothing shows that rows were lost, so the job does not say so.
pipeline_case steps silent-failure "$(silent_tool "$work/silent") cp \"$work/silent\" $tool_file" "" 8 "$(what_to_do "stop: inspect gave neither a message nor a verdict; see the log")"
# Damaged is not held: no second try, no advice to wait.
pipeline_case steps torn-page torn-page "" 5 "$damaged"
pipeline_case steps cut-store cut-store "" 5 "$damaged"
pipeline_case steps cut-store-by-a-page cut-store-by-a-page "" 5 "$damaged"
pipeline_case steps damaged-wal-frame damaged-wal-frame "" 5 "$damaged"
pipeline_case steps index-behind-table index-behind-table "" 5 "$damaged"
# Any other failure: the catch-all row of the table, which statuses 2 and 101 take too.
pipeline_case steps invalid-key-file "printf 'not a key file' > \"\$UDC_TEST_DATA/metadata.bootstrap\"" "" 8 "$(what_to_do "stop: see the message above and the README's triage table")"
pipeline_case steps crash-mid-commit crash-mid-commit "" 6 "$(what_to_do "reopen: a crash mid-commit left tavrin-metadata.sqlite3-journal; open the folder once with the new build, close it, run inspect again, and find out why it crashed")"

# Names that would break the table, inject markup or a workflow command, or
# end the XML come out as text in all three outputs; the summary stays under
# 64 KiB however many profiles there are, and UDC_SUMMARY=no turns it off
# (the annotation and the JUnit report stay); any other value stops the job
# at its first step that reads it.
pipeline_case every hostile-names "$(with_profiles lose-history "$(add_profiles "${hostile_names[@]}")")" "" 1 "$lost_rows"
pipeline_case steps many-profiles "$(with_profiles add-favourites "$many_profiles")" "" 0 ""
pipeline_case every summary-off lose-history "" 1 "$lost_rows" "UDC_SUMMARY=no"
pipeline_case steps summary-setting-refused add-favourites "" 2 "UDC_SUMMARY must be yes or no, not 'maybe'" "UDC_SUMMARY=maybe"

# A store held until inspect's first try has failed on it is waited out; one
# held past the last try gets "wait".
pipeline_case steps held-then-released "$(still_running until-the-first-try)" "" 0 "upgrade check: the store is still held; trying again in 3 s (1 of 3)" "INSPECT_TRIES=3 INSPECT_PAUSE_SECONDS=3"
pipeline_case steps held-past-the-last-try "$(still_running)" "" 4 "$(what_to_do "wait: the store was still held after 2 tries; make the job wait until the new build has exited")" "INSPECT_TRIES=2 INSPECT_PAUSE_SECONDS=1"
