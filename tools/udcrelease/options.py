"""Options that more than one command takes."""

import os

from .failure import Failure


def signing_options(parser):
    parser.add_argument("--pkcs12", metavar="FILE", default=os.environ.get("UDC_SIGN_PKCS12"),
                        help="the code-signing certificate and its key, PKCS#12 (default: $UDC_SIGN_PKCS12)")
    parser.add_argument("--password-file", metavar="FILE", default=os.environ.get("UDC_SIGN_PASSWORD_FILE"),
                        help="the file that holds its password, which only osslsigncode reads "
                             "(default: $UDC_SIGN_PASSWORD_FILE)")
    parser.add_argument("--timestamp-url", metavar="URL", default=os.environ.get("UDC_SIGN_TIMESTAMP_URL") or None,
                        help="an RFC 3161 time-stamp server, optional (default: $UDC_SIGN_TIMESTAMP_URL)")
    parser.add_argument("--cafile", metavar="FILE", default=os.environ.get("UDC_SIGN_CAFILE") or None,
                        help="the CA certificates to verify the signature against, for a publisher whose CA the "
                             "system does not know (default: $UDC_SIGN_CAFILE, else the system's CAs)")


def needs_certificate(args):
    if not args.pkcs12 or not args.password_file:
        raise Failure("signing needs --pkcs12 (or UDC_SIGN_PKCS12) and --password-file (or UDC_SIGN_PASSWORD_FILE)")
