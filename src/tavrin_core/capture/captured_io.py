"""Replaying the captured outputs of a component run in the notebook."""

import sys

from tavrin_core.ipython.utils import is_zmq_ipython_shell

_STDERR_NAMES = ("stderr", "<stderr>")


class TavrinCapturedIO:
    """Shows captured output items again, for the component that made them.

    In a kernel's ZeroMQ shell every item goes to the front end through the
    shell's display publisher with the component's identifier in its metadata
    (stream text as display data, the way the output tap forwards it), so the
    front end can place it with its component. In any other process stream
    text goes to the standard streams; display data goes to the shell's display
    publisher, and is left out when there is no shell.
    """

    def __init__(self, captured, ipython_shell=None):
        self.captured = captured
        self.ipython_shell = ipython_shell

    def show(self, component_id=None):
        shell = self.ipython_shell
        in_kernel = is_zmq_ipython_shell(ipython_shell=shell)
        metadata = {"component_id": component_id}
        for item in self.captured or ():
            if item.type == "stream":
                to_stderr = item.name in _STDERR_NAMES
                text = item.text or ""
                if in_kernel:
                    mime = "application/vnd.jupyter.stderr" if to_stderr else "application/vnd.jupyter.stdout"
                    shell.display_pub.publish(data={mime: text}, metadata=dict(metadata), transient={}, update=False)
                else:
                    stream = sys.stderr if to_stderr else sys.stdout
                    stream.write(text)
                    stream.flush()
            elif shell is None:
                continue
            elif item.type == "display_data":
                shell.display_pub.publish(
                    data=item.data or {},
                    metadata={**(item.metadata or {}), **metadata},
                    transient=item.transient,
                    update=item.update,
                )
            elif item.type == "clear_output":
                shell.display_pub.clear_output(wait=item.wait)
