"""What a release folder (dist/, dist/signed/) holds beside the zip, and how
a finished one replaces the last."""

import shutil
from pathlib import Path

from .failure import Failure, say

# What signing signs, as the zip's folder holds it, each with the detached
# signature it writes beside the signed package: the tool and the step
# program, by the same publisher.
SIGNED = (("upgrade-data-check.exe", "upgrade-data-check.exe.sig.pem"),
          ("upgrade-check-step.exe", "upgrade-check-step.exe.sig.pem"))
SIGNATURE = SIGNED[0][1]  # the .exe's, whose presence marks a signed release
SIGNATURES = [name for _, name in SIGNED]
# The one folder a release's SHA256SUMS may name a file in: the Chocolatey
# package's, as Chocolatey's tools look for it.
CHOCOLATEY = "chocolatey"


def provenance_name(zip_name):
    """The provenance published beside a zip."""
    return f"{zip_name}.intoto.jsonl"


def only_zip(listed, sums="SHA256SUMS"):
    """The one zip of the files a SHA256SUMS lists."""
    zips = [name for name in listed if name.endswith(".zip")]
    if len(zips) != 1:
        raise Failure(f"{sums} lists {len(zips)} zips, not one")
    return zips[0]


def replace_folder(new, target, who, what):
    """Moves the finished folder new to target. An earlier target is never
    removed without a word: one that holds signed results is kept as
    target.previous (an earlier copy of that is removed, and named)."""
    new, target = Path(new), Path(target)
    if target.exists():
        signed = [p for p in (target / "signed", target) if (p / SIGNATURE).is_file()]
        if signed:
            previous = target.with_name(target.name + ".previous")
            if previous.exists():
                say(who, f"removing {previous}, the signed results kept by the run before")
                shutil.rmtree(previous)
            target.rename(previous)
            say(who, f"the earlier {target.name}/ held signed results ({signed[0] / SIGNATURE}); "
                     f"it is kept as {previous}/")
        else:
            say(who, f"replacing the earlier {target}/ ({what})")
            shutil.rmtree(target)
    new.rename(target)
