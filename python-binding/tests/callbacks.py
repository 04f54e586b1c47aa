"""A number that runs Python code while the binding converts it."""


class CallsBack:
    """Converting it (as a float or as an index) runs `action` and records the outcome:
    its result, or the exception it raised."""

    def __init__(self, action):
        self.action = action
        self.outcome = None

    def _run(self):
        try:
            self.outcome = self.action()
        except Exception as error:  # noqa: BLE001 - the test inspects it
            self.outcome = error

    def __float__(self):
        self._run()
        return 0.0

    def __index__(self):
        self._run()
        return 0
