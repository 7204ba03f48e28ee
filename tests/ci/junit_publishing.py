"""The Azure template publishes upgrade-check.junit.xml as test results also
on a failure, and fails on a missing file; the GitLab component keeps it as
its JUnit report also on a failure. Writes the component's last script line,
which fails the job on a missing report, to the file given.

  junit_publishing.py <clone> <where the GitLab job's last line goes>
"""
import sys
from pathlib import Path

import yaml


def main(root, last_line):
    root = Path(root)
    problems = []
    azure = yaml.safe_load((root / "azure-pipelines/inspect.yml").read_text(encoding="utf-8"))
    publish = [s for s in azure["steps"] if s.get("task") == "PublishTestResults@2"]
    if len(publish) != 1:
        problems.append("azure-pipelines/inspect.yml has no single PublishTestResults@2 step")
    else:
        want = {"testResultsFormat": "JUnit", "testResultsFiles": "upgrade-check.junit.xml",
                "failTaskOnMissingResultsFile": True}
        for k, v in want.items():
            if publish[0]["inputs"].get(k) != v:
                problems.append(f"azure-pipelines/inspect.yml's PublishTestResults@2: {k} is "
                                f"{publish[0]['inputs'].get(k)!r}, not {v!r}")
        if publish[0].get("condition") != "always()":
            problems.append("azure-pipelines/inspect.yml's PublishTestResults@2 does not run also on a failure")
    documents = list(yaml.safe_load_all((root / "templates/upgrade-data-check.yml").read_text(encoding="utf-8")))
    job = documents[1]["upgrade-data-check"]
    artifacts = job.get("artifacts", {})
    if artifacts.get("when") != "always" or artifacts.get("reports", {}).get("junit") != "upgrade-check.junit.xml":
        problems.append("templates/upgrade-data-check.yml does not keep upgrade-check.junit.xml as its JUnit "
                        "report, also on a failure")
    Path(last_line).write_text(job["script"][-1] + "\n", encoding="utf-8")
    for p in problems:
        print(f"FAILED: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    sys.exit(main(*sys.argv[1:]))
