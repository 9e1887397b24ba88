import pathlib
import sys

# The loopback report servers live beside the connector's tests.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "callbacks"))

from report_server import make_server, report_server  # noqa: E402, F401
