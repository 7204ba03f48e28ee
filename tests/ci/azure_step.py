#!/usr/bin/env python3
"""Runs one step of an Azure Pipelines steps template as the agent runs a
PowerShell@2 task with pwsh: the template's parameters (those given, else
their defaults) put into its `${{ parameters.NAME }}` expressions, the
macros `$(NAME)` given here, its `env:` map in the environment, and a script
written as the task writes it (the preferences, then the inline script or
`. '<filePath>'`, then the line that makes $LASTEXITCODE the status, behind
a byte-order mark), started with the command given. Any other expression,
an expression inside an inline script, or another task is refused: this
runner knows only what the templates use.

  azure_step.py <template.yml> <step name> [NAME=VALUE... | --macro NAME=VALUE...] -- <command...>

The command gets the script file as its last argument (a harness that starts
pwsh -NoLogo -NoProfile -NonInteractive -Command ". '<file>'", as the task
does). The status is the command's."""

import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import yaml

EXPRESSION = re.compile(r"\$\{\{\s*(.*?)\s*\}\}")
MACRO = re.compile(r"\$\(([A-Za-z0-9_.]+)\)")


def main(argv):
    if "--" not in argv or len(argv) < 4:
        raise SystemExit(__doc__)
    split = argv.index("--")
    template_file, step_name, *settings = argv[:split]
    command = argv[split + 1:]
    parameters, macros, macro_next = {}, {}, False
    for setting in settings:
        if setting == "--macro":
            macro_next = True
            continue
        name, _, value = setting.partition("=")
        (macros if macro_next else parameters)[name] = value
        macro_next = False
    template = yaml.safe_load(Path(template_file).read_text(encoding="utf-8"))
    declared = {p["name"]: p for p in template.get("parameters", [])}
    unknown = sorted(set(parameters) - set(declared))
    if unknown:
        raise SystemExit(f"azure_step: {template_file} has no parameter {', '.join(unknown)}")
    missing = sorted(n for n, p in declared.items() if "default" not in p and n not in parameters)
    if missing:
        raise SystemExit(f"azure_step: a value is required for the parameters {', '.join(missing)}")
    values = {f"parameters.{n}": parameters.get(n, str(p.get("default", ""))) for n, p in declared.items()}

    def evaluate(text, where):
        def one(match):
            if match.group(1) not in values:
                raise SystemExit(f"azure_step: {where}: this runner does not evaluate ${{{{ {match.group(1)} }}}}")
            return values[match.group(1)]
        text = EXPRESSION.sub(one, str(text))
        return MACRO.sub(lambda m: macros.get(m.group(1), m.group(0)), text)

    steps = [s for s in template["steps"] if s.get("name") == step_name]
    if len(steps) != 1 or steps[0].get("task") != "PowerShell@2":
        raise SystemExit(f"azure_step: {template_file} has no single PowerShell@2 step named {step_name}")
    step = steps[0]
    inputs = step["inputs"]
    if str(inputs.get("pwsh")).lower() != "true":
        raise SystemExit(f"azure_step: the step {step_name} does not run pwsh")
    env = dict(os.environ, TF_BUILD="True")
    env.update({k: evaluate(v, f"env.{k}") for k, v in (step.get("env") or {}).items()})
    if inputs.get("targetType") == "inline":
        if "${{" in inputs["script"]:
            raise SystemExit(f"azure_step: the step {step_name} has an expression inside its script")
        script = inputs["script"]
    else:
        script = ". '" + evaluate(inputs["filePath"], "filePath").replace("'", "''") + "'"
    contents = ["$ErrorActionPreference = 'Stop'", "$ProgressPreference = 'SilentlyContinue'", script,
                "if (!(Test-Path -LiteralPath variable:\\LASTEXITCODE)) {",
                "    Write-Host '##vso[task.debug]$LASTEXITCODE is not set.'",
                "} else {",
                "    Write-Host ('##vso[task.debug]$LASTEXITCODE: {0}' -f $LASTEXITCODE)",
                "    exit $LASTEXITCODE",
                "}"]
    with tempfile.TemporaryDirectory(prefix="azure-step.") as temp:
        path = Path(temp) / "task.ps1"
        path.write_text("\ufeff" + "\n".join(contents), encoding="utf-8")
        return subprocess.run([*command, str(path)], env=env).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
