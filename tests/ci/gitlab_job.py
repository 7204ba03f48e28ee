#!/usr/bin/env python3
"""Runs the job of a GitLab CI/CD component as a runner whose shell is pwsh
runs it: the component's inputs (those given, else their defaults) put into
its `$[[ inputs.NAME ]]` expressions (an array input as a list, which the
script flattens), its `variables:` in the environment (each taken as it is,
with `expand: false`), and the whole script
in one PowerShell session, on standard input, each line followed by the
runner's check of its status. Any other expression, or a component of more
than one job, is refused: this runner knows only what the component uses.

  gitlab_job.py <component.yml> <preamble.ps1> [NAME=VALUE...] -- <pwsh command...>

A VALUE that starts with "[" is a JSON array. The preamble's lines come first
in the session (a harness's drive mapping); the pwsh command gets the
runner's arguments added. The status is PowerShell's."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import yaml

EXPRESSION = re.compile(r"\$\[\[\s*(.*?)\s*\]\]")
CHECK = "if(!$?) { Exit &{if($LASTEXITCODE) {$LASTEXITCODE} else {1}} }"


def interpolate(value, inputs):
    if isinstance(value, dict):
        return {k: interpolate(v, inputs) for k, v in value.items()}
    if isinstance(value, list):
        return [interpolate(v, inputs) for v in value]
    if not isinstance(value, str):
        return value
    whole = EXPRESSION.fullmatch(value.strip())
    if whole and whole.group(1) in inputs:
        return inputs[whole.group(1)]

    def one(match):
        if match.group(1) not in inputs:
            raise SystemExit(f"gitlab_job: this runner does not interpolate $[[ {match.group(1)} ]]")
        return str(inputs[match.group(1)])
    return EXPRESSION.sub(one, value)


def flattened(items):
    for item in items:
        if isinstance(item, list):
            yield from flattened(item)
        else:
            yield item


def main(argv):
    if "--" not in argv or len(argv) < 4:
        raise SystemExit(__doc__)
    split = argv.index("--")
    component_file, preamble, *settings = argv[:split]
    command = argv[split + 1:]
    spec, jobs = yaml.safe_load_all(Path(component_file).read_text(encoding="utf-8"))
    declared = spec["spec"]["inputs"]
    given = {}
    for setting in settings:
        name, _, value = setting.partition("=")
        given[name] = json.loads(value) if value.startswith("[") else value
    unknown = sorted(set(given) - set(declared))
    if unknown:
        raise SystemExit(f"gitlab_job: {component_file} has no input {', '.join(unknown)}")
    missing = sorted(n for n, s in declared.items() if "default" not in (s or {}) and n not in given)
    if missing:
        raise SystemExit(f"gitlab_job: the inputs {', '.join(missing)} are required")
    inputs = {f"inputs.{n}": given.get(n, (s or {}).get("default")) for n, s in declared.items()}
    if len(jobs) != 1:
        raise SystemExit(f"gitlab_job: {component_file} has {len(jobs)} jobs, not one")
    job = interpolate(next(iter(jobs.values())), inputs)
    env = dict(os.environ, GITLAB_CI="true")
    for name, variable in (job.get("variables") or {}).items():
        if not isinstance(variable, dict) or variable.get("expand") is not False:
            raise SystemExit(f"gitlab_job: the variable {name} is not taken as it is (expand: false)")
        env[name] = str(variable["value"])
    lines = ["& {", '$ErrorActionPreference = "Stop"', *Path(preamble).read_text(encoding="utf-8").splitlines()]
    for line in flattened(job["script"]):
        lines += [str(line).strip(), CHECK, ""]
    # A block read from standard input ends at the empty line after it, as the runner writes it.
    lines += ["}", ""]
    script = "\n".join(lines) + "\n"
    return subprocess.run([*command, "-NoProfile", "-NoLogo", "-InputFormat", "text", "-OutputFormat", "text",
                           "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", "-"],
                          input=script.encode("utf-8"), env=env).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
