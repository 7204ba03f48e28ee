#!/usr/bin/env python3
"""Runs one step of a workflow that uses a local composite action, as
GitHub's runner does: its `with:` map evaluated (`${{ env.NAME }}` from this
process's environment, which stands for the job's, and
`${{ steps.ID.outputs.NAME }}` from the steps run before), the action's
defaults for the inputs left out, each of its steps' `env:` map evaluated
(`${{ inputs.NAME }}`), and its `run:` text written to a file and started
with the command given, with GITHUB_ACTIONS, GITHUB_ACTION_PATH, and a fresh
GITHUB_OUTPUT and GITHUB_STEP_SUMMARY. The action's outputs go to the steps
file for the next steps, and the step's summary to step-summary-<step id>.md
in the current folder. Any other
expression, a `${{` inside a `run:`, or a shell other than pwsh is refused:
this runner knows only what the actions use.

  github_step.py <workflow.yml> <step id> <steps file> <command...>

The command gets the `run:` file as its last argument (a harness that starts
PowerShell as the runner does: pwsh -command ". '<file>'"). The status is the
command's."""

import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import yaml

EXPRESSION = re.compile(r"\$\{\{\s*(.*?)\s*\}\}")


def evaluate(value, names, where):
    """value with each ${{ expression }} replaced from names {expression: text}."""
    def one(match):
        if match.group(1).startswith("env."):  # a variable the job does not set reads as empty
            return names.get(match.group(1), "")
        if match.group(1) not in names:
            raise SystemExit(f"github_step: {where}: this runner does not evaluate ${{{{ {match.group(1)} }}}}")
        return names[match.group(1)]
    return EXPRESSION.sub(one, str(value))


def main(workflow_file, step_id, steps_file, *command):
    workflow = yaml.safe_load(Path(workflow_file).read_text(encoding="utf-8"))
    jobs = list(workflow["jobs"].values())
    if len(jobs) != 1:
        raise SystemExit(f"github_step: {workflow_file} has {len(jobs)} jobs, not one")
    steps = [s for s in jobs[0]["steps"] if s.get("id") == step_id]
    if len(steps) != 1:
        raise SystemExit(f"github_step: {workflow_file} has {len(steps)} steps with the id {step_id}, not one")
    step = steps[0]
    uses = step.get("uses", "")
    if not uses.startswith("./"):
        raise SystemExit(f"github_step: the step {step_id} uses {uses!r}, not a local action")
    # A local action's path is the repository's, where the workflow lies in docs/examples/ or .github/workflows/.
    action_dir = Path(workflow_file).resolve().parent.parent.parent / uses[2:]
    action = yaml.safe_load((action_dir / "action.yml").read_text(encoding="utf-8"))
    if action["runs"]["using"] != "composite":
        raise SystemExit(f"github_step: {uses} is not a composite action")
    done = json.loads(Path(steps_file).read_text(encoding="utf-8")) if Path(steps_file).is_file() else {}
    names = {f"env.{k}": v for k, v in os.environ.items()}
    names.update({f"steps.{s}.outputs.{k}": v for s, outputs in done.items() for k, v in outputs.items()})
    given = {k: evaluate(v, names, f"{step_id}'s with.{k}") for k, v in (step.get("with") or {}).items()}
    declared = action.get("inputs") or {}
    unknown = sorted(set(given) - set(declared))
    if unknown:
        raise SystemExit(f"github_step: {uses} has no input {', '.join(unknown)}")
    inputs = {k: given.get(k, str(spec.get("default", ""))) for k, spec in declared.items()}
    inner_outputs = {}
    status = 0
    summary = ""
    with tempfile.TemporaryDirectory(prefix="github-step.") as temp:
        for number, inner in enumerate(action["runs"]["steps"]):
            if inner.get("shell") != "pwsh" or "run" not in inner:
                raise SystemExit(f"github_step: {uses} step {number + 1} is not a pwsh run step")
            if "${{" in inner["run"]:
                raise SystemExit(f"github_step: {uses} step {number + 1} has an expression inside run:")
            env = dict(os.environ)
            env.update({k: evaluate(v, {f"inputs.{i}": x for i, x in inputs.items()}, f"{uses}'s env.{k}")
                        for k, v in (inner.get("env") or {}).items()})
            script = Path(temp) / f"step-{number}.ps1"
            script.write_text(inner["run"], encoding="utf-8")
            output = Path(temp) / f"output-{number}"
            output.write_text("")
            step_summary = Path(temp) / f"summary-{number}"
            step_summary.write_text("")
            env.update(GITHUB_ACTIONS="true", GITHUB_ACTION_PATH=str(action_dir), GITHUB_OUTPUT=str(output),
                       GITHUB_STEP_SUMMARY=str(step_summary))
            status = subprocess.run([*command, str(script)], env=env).returncode
            summary += step_summary.read_text(encoding="utf-8")
            inner_outputs[inner.get("id", f"step{number}")] = dict(
                line.split("=", 1) for line in output.read_text(encoding="utf-8").splitlines() if "=" in line)
            if status != 0:
                break
    outputs_names = {f"steps.{s}.outputs.{k}": v for s, o in inner_outputs.items() for k, v in o.items()}
    done[step_id] = {k: EXPRESSION.sub(lambda m: outputs_names.get(m.group(1), ""), str(spec.get("value", "")))
                     for k, spec in (action.get("outputs") or {}).items()}
    Path(steps_file).write_text(json.dumps(done), encoding="utf-8")
    if summary:
        Path(f"step-summary-{step_id}.md").write_text(summary, encoding="utf-8")
    return status


if __name__ == "__main__":
    if len(sys.argv) < 5:
        raise SystemExit(__doc__)
    sys.exit(main(*sys.argv[1:]))
