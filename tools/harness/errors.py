"""What the harness raises."""


class HarnessError(Exception):
    pass


class Timeout(HarnessError):
    pass
