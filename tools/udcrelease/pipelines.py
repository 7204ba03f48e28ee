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

from .common import ROOT, Failure, say, sha256
from .manifests import schemas_folder, validate
from .pins import PINS, schemas as pinned_digests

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


def pinned_schema(name):
    """The published schema name, refused unless it has the digest the commit pins."""
    digest = pinned_digests().get(name)
    if not digest:
        raise Failure(f"{PINS.name} pins no schema {name}: add its schema.{name}=<SHA-256> line")
    path = schemas_folder() / name
    if not path.is_file():
        raise Failure(f"the published schema {path} is missing: set UDC_MANIFEST_SCHEMAS to the folder that holds "
                      f"{name.split('/')[0]}/")
    if sha256(path) != digest:
        raise Failure(f"{path} is not the published schema {PINS.name} pins ({digest})")
    return path


def check(root=ROOT):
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
