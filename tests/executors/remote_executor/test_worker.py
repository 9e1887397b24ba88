"""The remote worker application as its cells meet it: their logging comes
back in their captured output, while the worker keeps its own log lines."""

import cloudpickle

from tavrin_core.executors import TavrinRemoteUnitRunner
from tavrin_core.misc.models import TavrinExecutionRequestModel


def captured_text(runner, code):
    answer = runner.execute(cloudpickle.dumps(TavrinExecutionRequestModel(cell_code=code)), False, False, None)
    response = cloudpickle.loads(answer)
    return "".join(item.text for item in response.result.captured or [] if item.type == "stream")


# A cell that configures logging, then a later one in the same pool process
# that only logs: each one's lines are in its own captured output and not in
# the worker's log, which still has the worker's own lines.
def test_cell_logging_reaches_its_captured_output(lone_worker, tmp_path):
    runner = TavrinRemoteUnitRunner("component-1", "Component 1", lone_worker.backend, lone_worker.broker)
    first = captured_text(
        runner, "import logging\nlogging.basicConfig(level=logging.INFO)\nlogging.info('i-A')\nlogging.warning('w-A')"
    )
    assert "INFO:root:i-A\n" in first and "WARNING:root:w-A\n" in first, first
    second = captured_text(runner, "import logging\nlogging.getLogger('cell').warning('w-B')\nprint('p-B')")
    # (Through the handler the first cell made, which holds that cell's
    # output stream: how such a stream writes into a later run is the run
    # routines' matter; here it is where the line goes.)
    assert "w-B" in second and "p-B\n" in second and "w-A" not in second, second
    log = (tmp_path / "worker.log").read_text(errors="replace")
    assert not any(line in log for line in ("i-A", "w-A", "w-B")), log[-2000:]
    assert "Task tavrin_core.remote.execute[" in log and "] received" in log and "succeeded in" in log
