import pathlib
import sys

# optuna first imported as the package imports it: without tqdm's notebook warning, which a kernel
# application made earlier in this process would otherwise bring out of the helpers' own `import optuna`.
import tavrin_core.parameters_optimizer  # noqa: F401

# The loopback report servers live beside the connector's tests.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "callbacks"))

from report_server import make_server, report_server  # noqa: E402, F401
