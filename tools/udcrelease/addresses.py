"""Addresses that settings name."""

import re

from .failure import Failure


def http_address(value, variable):
    """value, the http(s) address a setting names, without a trailing "/".
    Refused unless it is a plain address: it goes into files (apt's sources,
    YAML, JSON) and is joined with paths, so no white space, line feed, query,
    fragment or other scheme may stand in it."""
    if not re.fullmatch(r"https?://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~%!&'()*+,;=:@/-]*)?", value):
        raise Failure(f"{variable} is not an http(s) address without white space, a query or a fragment: {value!r}")
    return value.rstrip("/")
