"""How the release program fails and speaks: every message is one line on
standard error, "<who>: <message>"."""

import sys


class Failure(Exception):
    """A failure with a message for the user; the program ends with status 1.
    details (another program's output, say) are shown before the message,
    which stays the last line."""

    def __init__(self, message, details=""):
        super().__init__(message)
        self.details = details


def say(who, message):
    print(f"{who}: {message}", file=sys.stderr, flush=True)
