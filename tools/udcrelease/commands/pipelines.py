"""The CI templates that ship with the tool, checked against the schemas
their CI systems publish (pinned in packaging/inputs.lock, read from the
schemas folder that the manifests' check reads):

  get/, seed/, inspect/action.yml    the GitHub actions (action metadata)
  azure-pipelines/*.yml              the Azure Pipelines steps templates get, seed and inspect
  templates/upgrade-data-check.yml   the GitLab CI/CD component
  docs/examples/*.yml                the example pipeline of each

`scripts/release pipelines --check` prints one line per file, checks them all,
and fails when any does not validate."""

import tempfile

from ..clone import ROOT
from ..failure import Failure, say
from ..schemas import pinned_schema, validate

HELP = "check the GitHub actions and the CI templates against their systems' published schemas"

# (the schema's path in the schemas folder, the validator's options, the files it checks)
CHECKS = (
    ("github-actions/github-action.json", (), ("get/action.yml", "seed/action.yml", "inspect/action.yml")),
    ("github-actions/github-workflow.json", (), ("docs/examples/github-actions-windows.yml",)),
    # Its patterns are not valid in Unicode mode.
    ("azure-pipelines/service-schema.json", ("--legacy-regexp",),
     ("azure-pipelines/get.yml", "azure-pipelines/seed.yml", "azure-pipelines/inspect.yml",
      "docs/examples/azure-pipelines.yml")),
    # A component is two documents, its spec and its jobs, each checked on its own.
    ("gitlab-ci/ci.json", ("--each-document",), ("templates/upgrade-data-check.yml", "docs/examples/gitlab-ci.yml")),
)


def arguments(parser):
    parser.add_argument("--check", action="store_true", required=True,
                        help="check them (the only thing this command does)")


def run(args, root=ROOT):
    """Checks every group, also after one fails, so that one run names every
    file that is not valid."""
    failed = []
    with tempfile.TemporaryDirectory(prefix="udc-pipelines.") as work:
        for schema, options, files in CHECKS:
            paths = [root / f for f in files]
            missing = [f for f, p in zip(files, paths) if not p.is_file()]
            if missing:
                raise Failure(f"{', '.join(missing)} missing: nothing to check against {schema}")
            try:
                output, _ = validate(pinned_schema(schema), paths, work, *options)
            except Failure as failure:
                print(failure.details, end="")
                say("pipelines", str(failure))
                failed.append(schema)
                continue
            print(output, end="")
    if failed:
        raise Failure(f"not valid against {', '.join(failed)} (the validator's output above)")
    say("pipelines", "every action, template and example pipeline is valid against its CI system's schema")
