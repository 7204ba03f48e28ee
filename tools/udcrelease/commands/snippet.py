"""scripts/release snippet NAME...: prints (or writes) the marked pipeline
snippets of README.md and docs/, one after another."""

from pathlib import Path

from ..markers import document_of, snippet

HELP = "print (or write) pipeline snippets of README.md and docs/, one after another"


def arguments(parser):
    parser.add_argument("name", nargs="+", help="a snippet's marker name: get-bash, seed-powershell, ...")
    parser.add_argument("--readme", help="read this file (default: the one of README.md and docs/*.md that marks "
                                         "the snippet)")
    parser.add_argument("--output", help="write the snippet to this file")


def run(args):
    text = "".join(snippet(Path(args.readme or document_of(name)).read_text(encoding="utf-8"), name) + "\n"
                   for name in args.name)
    if args.output:
        Path(args.output).write_text(text, encoding="utf-8")
    else:
        print(text, end="")
