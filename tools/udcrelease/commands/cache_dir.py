"""scripts/release cache-dir: prints the cache folder outside the clone."""

from ..cache import cache_root

HELP = "print the cache folder outside the clone (CMake asks it too)"


def arguments(parser):
    pass


def run(args):
    print(cache_root())
