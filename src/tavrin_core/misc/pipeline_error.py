"""The error that stands for a failed pipeline component."""

import re

# Terminal escape sequences (colours) of traceback lines.
_ESCAPES = re.compile(r"\x1B(?:[@-Z\\-_]|\[[0-?]*[ -/]*[@-~])")


class TavrinPipelineError(Exception):
    """A failed component's error lines, raised or shown as one exception.

    In IPython the lines themselves are the traceback (they are already a
    formatted, coloured traceback); elsewhere the exception's text is the
    lines without their colour codes.
    """

    def __init__(self, picked_stb, ipython_shell=None):
        self.picked_stb = list(picked_stb)
        self.ipython_shell = ipython_shell
        super().__init__(_ESCAPES.sub("", "\n".join(str(line) for line in self.picked_stb)))

    def __reduce__(self):
        # The shell stays behind: it belongs to this process.
        return (type(self), (self.picked_stb,))

    def _render_traceback_(self):
        # IPython shows these lines in place of the exception's own traceback.
        return list(self.picked_stb)
