"""scripts/release sign-exe INPUT OUTPUT: signs one .exe, with the package's
time as the signing time, and verifies the signature."""

import os

from ..authenticode import sign_exe
from ..failure import say
from ..options import needs_certificate, signing_options

HELP = "sign one .exe and verify the signature"


def arguments(parser):
    signing_options(parser)
    parser.add_argument("input", help="the unsigned .exe")
    parser.add_argument("output", help="the signed .exe to write")


def run(args):
    needs_certificate(args)
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH") or 0)
    sign_exe(args.input, args.output, args.pkcs12, args.password_file, epoch, args.timestamp_url, args.cafile)
    say("sign-exe", f"signed and verified {args.output}")
