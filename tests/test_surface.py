"""The public surface of every module in one table: each function and method
with its signature (parameter names, kinds, defaults, annotation texts) and
docstring, each class with its bases and docstring, and what pickles by
reference. What a body decides is tested beside its module."""

import importlib
import inspect
import pickle

import cloudpickle
import pytest

FUNCTIONS = [
    (
        "misc.models.captured",
        "TavrinCapturedModel.from_ipynb_output",
        "(cls, output_obj: Dict[str, Any]) -> 'TavrinCapturedModel'",
        None,
    ),
    ("misc.models.captured", "TavrinCapturedModel.to_ipynb_output", "(self) -> Dict[str, Any]", None),
    (
        "misc.models.captured",
        "TavrinCapturedModel.from_tavrin_dict",
        "(cls, dict_obj: Dict[str, Any]) -> 'TavrinCapturedModel'",
        None,
    ),
    ("misc.models.captured", "TavrinCapturedModel.to_tavrin_dict", "(self) -> Dict[str, Any]", None),
    ("common.mixins", "LoggingMixin.__init__", "(self, *args: List[Any], **kwargs: Dict[str, Any]) -> None", None),
    ("common.mixins", "LoggingMixin.logger", "(self) -> logging.Logger", "property to expose logger"),
    (
        "common.mixins",
        "LoggingMixin.set_root_logging_level",
        "(level: int) -> None",
        "set the root logger handler's logging level\n\n        Args:\n            level ([type]): [description]\n        ",
    ),
    (
        "common.mixins",
        "LoggingMixin.set_logging_filename",
        "(filename: str) -> None",
        "Set the file logger handler's logging filename.\n\n        Args:\n            filename ([type]): [description]\n        ",
    ),
    ("common.pickler", "TavrinForkingPickler.__init__", "(self, file, protocol = None, buffer_callback = None)", None),
    (
        "common.pickler",
        "TavrinForkingPickler.register",
        "(cls, type, reduce)",
        "Register a reduce function for a type.",
    ),
    (
        "capture.output_tap",
        "TavrinOutputTap.__init__",
        "(self, metadata: Optional[Dict[str, str]] = None, ipython_shell: Optional[InteractiveShell] = None) -> None",
        None,
    ),
    ("capture.output_tap", "TavrinOutputTap.metadata", "(self) -> Optional[Dict[str, str]]", None),
    ("capture.output_tap", "TavrinOutputTap.captured", "(self) -> List[TavrinCapturedModel]", None),
    ("capture.output_tap", "TavrinOutputTap.send_to_front", "(self) -> bool", None),
    ("capture.output_tap", "TavrinOutputTap.verbose", "(self) -> bool", None),
    ("capture.output_tap", "TavrinOutputTap.logger", "(self) -> logging.Logger", None),
    ("capture.output_tap", "TavrinOutputTap.is_unwrapped", "(self) -> bool", None),
    ("capture.output_tap", "TavrinOutputTap.has_remaining_context", "(self) -> bool", None),
    (
        "capture.output_tap",
        "TavrinOutputTap.store_context",
        "(self, captured: List[TavrinCapturedModel], send_to_front: bool = True, verbose: bool = False) -> None",
        None,
    ),
    ("capture.output_tap", "TavrinOutputTap.remove_context", "(self) -> None", None),
    (
        "capture.output_tap",
        "TavrinOutputTap.wrap_methods",
        "(self, captured: List[TavrinCapturedModel], send_to_front: bool = True, verbose: bool = True) -> None",
        None,
    ),
    ("capture.output_tap", "TavrinOutputTap.unwrap_methods", "(self) -> None", None),
    ("ipython.engine_host", "TavrinIPEngineHost.instance", "(cls, *args, **kwargs)", None),
    ("ipython.engine_host", "TavrinIPEngineHost._connect_socket", "(self, s: Any, port: int) -> int", None),
    (
        "ipython.engine_host",
        "TavrinIPEngineHost.init_iopub",
        "(self, context: zmq.Context) -> None",
        "Initialize the iopub channel.",
    ),
    (
        "ipython.engine_host",
        "TavrinIPEngineHost.log_connection_info",
        "(self) -> None",
        "Display connection info, and store ports.",
    ),
    (
        "ipython.engine_host",
        "TavrinIPEngineHost.initialize",
        "(self, argv: Optional[List[str]] = None, iopub_mode: Literal['bind', 'connect'] = 'bind', *, relay_key: Optional[bytes] = None) -> None",
        "Initialize the application.",
    ),
    (
        "ipython.view_relay",
        "TavrinViewRelay.__init__",
        "(self, ipython_shell: Optional[InteractiveShell] = None) -> None",
        None,
    ),
    (
        "ipython.view_relay",
        "TavrinViewRelay.iosub_port",
        "(self) -> Optional[int]",
        "Port number for ZeroMQ subscriber.",
    ),
    (
        "ipython.view_relay",
        "TavrinViewRelay.key",
        "(self) -> bytes",
        "Key the workers of this relay's runs sign with; nothing else is shown.",
    ),
    ("ipython.view_relay", "TavrinViewRelay.stop", "(self) -> None", "Stop listener."),
    ("ipython.view_relay", "TavrinViewRelay.stopped", "(self) -> bool", "Whether the listener is stopped."),
    ("ipython.view_relay", "TavrinViewRelay.run", "(self) -> None", "Run listener."),
    ("ipython.view_relay", "TavrinViewRelay.close", "(self) -> None", "Stop thread and close ZeroMQ subscriber."),
    ("ipython.view_relay", "TavrinViewRelay.__del__", "(self) -> None", None),
    (
        "executors.unit_runner.run_routines",
        "_get_last_traceback",
        "(ipython_shell: InteractiveShell) -> Optional[List[str]]",
        "Get last_traceback messsage from the InteractiveShell.",
    ),
    (
        "executors.unit_runner.run_routines",
        "_run_cell",
        "(ipython_shell: InteractiveShell, cell_code: str) -> Tuple[bool, Optional[Any], Optional[List[str]]]",
        "Run the code in the InteractiveShell.",
    ),
    (
        "executors.unit_runner.run_routines",
        "execute_in_shell",
        "(ipython_shell: InteractiveShell, request: TavrinExecutionRequestModel, send_to_front: bool = True, verbose: bool = False, metadata: Optional[Dict[str, str]] = None) -> TavrinExecutionResponseModel",
        "Execute the request in the InteractiveShell.",
    ),
    (
        "executors.unit_runner.run_routines",
        "execute_in_process",
        "(iopub_port: int, request: bytes, send_to_front: bool = True, verbose: bool = False, metadata: Optional[Dict[str, str]] = None, *, relay_key: Optional[bytes] = None, run_watch: Optional[str] = None) -> bytes",
        "\n    Used when executing a request in a separate process.\n    The request is serialized and creates a new interactiveshell.\n    ",
    ),
    (
        "executors.remote_executor.tasks",
        "TavrinRemotePingTask.run",
        "(self) -> Tuple[bool, str]",
        "Ping to remote workers.",
    ),
    (
        "executors.remote_executor.tasks",
        "TavrinRemoteComponentExecuteTask.run",
        "(self, request: bytes, send_to_front: bool = True, verbose: bool = False, metadata: Optional[Dict[str, str]] = None) -> bytes",
        "The body of the task executed by workers.",
    ),
    (
        "callbacks.flow_reporter",
        "TavrinFlowHook.__init__",
        "(self, endpoint: str, header: Optional[str] = None, cookie: Optional[str] = None, timeout: int = 30) -> None",
        None,
    ),
    ("callbacks.flow_reporter", "TavrinFlowHook.endpoint", "(self) -> str", "Endpoint of API."),
    ("callbacks.flow_reporter", "TavrinFlowHook.base_url", "(self) -> str", "Base URL of API."),
    (
        "callbacks.flow_reporter",
        "TavrinFlowHook.headers",
        "(self) -> Dict[str, str]",
        "Headers to access Jupyter server.",
    ),
    ("callbacks.flow_reporter", "TavrinFlowHook.header", "(self) -> str", "Header to access Jupyter server."),
    (
        "callbacks.flow_reporter",
        "TavrinFlowHook.cookies",
        "(self) -> Dict[str, str]",
        "Cookies to access Jupyter server.",
    ),
    ("callbacks.flow_reporter", "TavrinFlowHook.cookie", "(self) -> str", "Cookie to access Jupyter server."),
    (
        "callbacks.flow_reporter",
        "TavrinFlowHook.post",
        "(self, data: TavrinFlowHookDataModel) -> None",
        "Post data to Jupyter server.",
    ),
    (
        "parameters_optimizer.callbacks.hook_contract",
        "ITavrinHPOCallback.__init__",
        "(self, flow_hook: Optional[TavrinFlowHook] = None) -> None",
        None,
    ),
    (
        "parameters_optimizer.callbacks.hook_contract",
        "ITavrinHPOCallback.__call__",
        "(self, study: Study, trial: Trial) -> None",
        None,
    ),
    (
        "parameters_optimizer.callbacks.trial_ticker",
        "TavrinHPOTrialTickerCallback.__init__",
        "(self, flow_hook) -> None",
        None,
    ),
    (
        "parameters_optimizer.callbacks.trial_ticker",
        "TavrinHPOTrialTickerCallback.__call__",
        "(self, study: Study, trial: Trial) -> None",
        None,
    ),
    (
        "parameters_optimizer.callbacks.halt_guard",
        "TavrinHPOHaltGuardCallback.__init__",
        "(self, flow_hook: Optional[TavrinFlowHook], halt_guard_rounds: int, direction: str) -> None",
        None,
    ),
    (
        "parameters_optimizer.callbacks.halt_guard",
        "TavrinHPOHaltGuardCallback.__call__",
        "(self, study: Study, trial: Trial) -> None",
        None,
    ),
    (
        "parameters_optimizer.optimizers.tuning_driver",
        "get_search_space",
        "(parameters: Dict[str, Any]) -> Dict[str, List[float]]",
        None,
    ),
    (
        "parameters_optimizer.optimizers.tuning_driver",
        "TavrinHPOptimizer.__init__",
        "(self, opt_method: str, directions: List[int], parameters: Optional[Dict[str, Any]] = None, halt_guard_rounds: Optional[int] = None, flow_hook: Optional[TavrinFlowHook] = None) -> None",
        None,
    ),
    ("parameters_optimizer.optimizers.tuning_driver", "TavrinHPOptimizer.create_study", "(self) -> None", None),
    (
        "parameters_optimizer.optimizers.tuning_driver",
        "TavrinHPOptimizer.optimize",
        "(self, target_func: Callable[[optuna.trial.Trial], Any], n_trials: int, target_names: List[str]) -> None",
        None,
    ),
    (
        "parameters_optimizer.optimizers.tuning_driver",
        "TavrinHPOptimizer.best_params",
        "(self) -> List[Dict[str, Any]]",
        None,
    ),
    (
        "parameters_optimizer.optimizers.tuning_driver",
        "TavrinHPOptimizer.best_values",
        "(self) -> List[List[float]]",
        None,
    ),
    (
        "parameters_optimizer.optimizers.tuning_driver",
        "TavrinHPOptimizer.best_trials",
        "(self) -> Dict[str, Any]",
        None,
    ),
    (
        "parameters_optimizer.optimizers.tuning_driver",
        "TavrinHPOptimizer.optimization_log",
        "(self) -> List[Dict[str, Any]]",
        None,
    ),
    (
        "misc.templates.blueprint_base",
        "SingletonInstance.__call__",
        "(cls, *args: Any, **kwargs: Any) -> Any",
        "\n        Possible changes to the value of the `__init__` argument do not affect\n        the returned instance.\n        ",
    ),
    ("misc.templates.blueprint_base", "BlueprintBase.__init__", "(self) -> None", None),
    ("misc.templates.blueprint_base", "BlueprintBase.render", "(self, **kwargs: Any) -> str", None),
    ("misc.templates.script_blueprint", "ScriptBlueprint.__init__", "(self) -> None", None),
    (
        "misc.templates.kfp_blueprint",
        "KfpBlueprintBase.compile_to_yaml",
        "(self, **kwargs: Any) -> str",
        "Build Python function-based components or pipeline.",
    ),
    ("misc.templates.kfp_blueprint", "KfpBlueprintComponent.__init__", "(self) -> None", None),
    ("misc.templates.kfp_blueprint", "KfpBlueprintPipeline.__init__", "(self) -> None", None),
    (
        "components.snippet_node",
        "TavrinComponentSnippetNode.__init__",
        "(self, identifier: str, name: str, code: str, metadata: Optional[TavrinComponentMetadataModel] = None, ipython_shell: Optional[InteractiveShell] = None) -> None",
        None,
    ),
    ("components.snippet_node", "TavrinComponentSnippetNode.__del__", "(self) -> None", None),
    ("components.snippet_node", "TavrinComponentSnippetNode.id", "(self) -> str", None),
    ("components.snippet_node", "TavrinComponentSnippetNode.name", "(self) -> str", None),
    ("components.snippet_node", "TavrinComponentSnippetNode.cell_code", "(self) -> str", None),
    ("components.snippet_node", "TavrinComponentSnippetNode.last_expr", "(self) -> Optional[str]", None),
    ("components.snippet_node", "TavrinComponentSnippetNode.metadata", "(self) -> TavrinComponentMetadataModel", None),
    ("components.snippet_node", "TavrinComponentSnippetNode.status", "(self) -> TavrinNodeState", None),
    ("components.snippet_node", "TavrinComponentSnippetNode.parents", "(self) -> List[Dict[str, str]]", None),
    ("components.snippet_node", "TavrinComponentSnippetNode.component_type", "(self) -> str", None),
    ("components.snippet_node", "TavrinComponentSnippetNode.use_diskcache", "(self) -> bool", None),
    (
        "components.snippet_node",
        "TavrinComponentSnippetNode.remote_config",
        "(self) -> Optional[TavrinComponentRemoteConfigModel]",
        None,
    ),
    ("components.snippet_node", "TavrinComponentSnippetNode.diskcache_dir", "(self) -> Optional[str]", None),
    ("components.snippet_node", "TavrinComponentSnippetNode.spill_state", "(self) -> TavrinSpillState", None),
    (
        "components.snippet_node",
        "TavrinComponentSnippetNode.module_statements",
        "(self) -> Optional[Dict[str, str]]",
        None,
    ),
    (
        "components.snippet_node",
        "TavrinComponentSnippetNode.non_module_outputs",
        "(self) -> Optional[Dict[str, Any]]",
        None,
    ),
    ("components.snippet_node", "TavrinComponentSnippetNode.outputs", "(self) -> Optional[Dict[str, Any]]", None),
    ("components.snippet_node", "TavrinComponentSnippetNode.last_output", "(self) -> Optional[Any]", None),
    (
        "components.snippet_node",
        "TavrinComponentSnippetNode.captured",
        "(self) -> Optional[List[TavrinCapturedModel]]",
        None,
    ),
    ("components.snippet_node", "TavrinComponentSnippetNode.exception_msg", "(self) -> Optional[List[str]]", None),
    (
        "components.snippet_node",
        "TavrinComponentSnippetNode.exception",
        "(self) -> Optional[TavrinPipelineError]",
        None,
    ),
    (
        "components.snippet_node",
        "TavrinComponentSnippetNode.add_parent",
        "(self, identifier: str, name: str) -> None",
        None,
    ),
    ("components.snippet_node", "TavrinComponentSnippetNode.remove_parent", "(self, identifier: str) -> bool", None),
    (
        "components.snippet_node",
        "TavrinComponentSnippetNode.load_memory_cache",
        "(self, cache: TavrinCacheModel) -> None",
        None,
    ),
    ("components.snippet_node", "TavrinComponentSnippetNode.clear_memory_cache", "(self) -> None", None),
    (
        "components.snippet_node",
        "TavrinComponentSnippetNode.clear_diskcache",
        "(self, rmtree: bool = False) -> None",
        None,
    ),
    ("components.snippet_node", "TavrinComponentSnippetNode.clear_cache", "(self) -> None", None),
    ("components.snippet_node", "TavrinComponentSnippetNode.handle_error", "(self, exc: BaseException) -> None", None),
    (
        "components.snippet_node",
        "TavrinComponentSnippetNode.from_model",
        "(cls, model: TavrinComponentModel) -> TavrinComponentSnippetNode",
        None,
    ),
    ("components.snippet_node", "TavrinComponentSnippetNode.to_model", "(self) -> TavrinComponentModel", None),
    ("components.snippet_node", "TavrinComponentSnippetNode.load_diskcache", "(self, cache_dir: str) -> bool", None),
    (
        "components.snippet_node",
        "TavrinComponentSnippetNode.write_diskcache",
        "(self, cache_dir: str, async_true: bool = False) -> Optional[Process]",
        None,
    ),
    ("components.snippet_node", "TavrinComponentSnippetNode.join_diskcache_task", "(self) -> None", None),
    ("components.snippet_node", "TavrinComponentSnippetNode.cancel_diskcache_task", "(self) -> None", None),
    ("components.snippet_node", "TavrinComponentSnippetNode.show_last_output", "(self) -> None", None),
    ("components.snippet_node", "TavrinComponentSnippetNode.show_captured", "(self) -> None", None),
    ("components.snippet_node", "TavrinComponentSnippetNode.show_exception_msg", "(self) -> None", None),
    (
        "components.snippet_node",
        "TavrinComponentSnippetNode.execute",
        "(self, module_statements: Optional[Dict[str, str]] = None, non_module_inputs: Optional[Dict[str, Any]] = None, parameters: Optional[Dict[str, Any]] = None, send_to_front: bool = True, verbose: bool = False) -> Optional[Any]",
        None,
    ),
    (
        "components.snippet_node",
        "TavrinComponentSnippetNode.execute_async",
        "(self, process_pool: Pool, iopub_port: int = 0, module_statements: Optional[Dict[str, str]] = None, non_module_inputs: Optional[Dict[str, Any]] = None, parameters: Optional[Dict[str, Any]] = None, send_to_front: bool = True) -> ApplyResult",
        None,
    ),
]

CLASSES = [
    (
        "misc.models.captured",
        "TavrinCapturedModel",
        ["BaseModel"],
        "Model definition for captured outputs of TavrinCapturedIO.",
    ),
    (
        "misc.models.unit_runner",
        "TavrinExecutionRequestModel",
        ["BaseModel"],
        "Model for remote execution request arguments.",
    ),
    (
        "misc.models.unit_runner",
        "TavrinExecutionResponseModel",
        ["BaseModel"],
        "Model for remote execution result response.",
    ),
    (
        "misc.models.flow_hook",
        "TavrinFlowHookDataModel",
        ["BaseModel"],
        "Callback Data Model for kernels to send data to server.",
    ),
    (
        "misc.enums.node_state",
        "TavrinNodeState",
        ["str", "Enum"],
        "Data structure for the status of the TavrinComponent.",
    ),
    (
        "misc.enums.spill_state",
        "TavrinSpillState",
        ["str", "Enum"],
        "Data structure for the state of the TavrinDiskcache.",
    ),
    (
        "misc.enums.flow_state",
        "TavrinFlowState",
        ["str", "Enum"],
        "Data structure for the status of the TavrinPipeline.",
    ),
    ("misc.enums.graph_mode", "TavrinGraphMode", ["int", "Enum"], "DAG execution types."),
    ("common.mixins", "LoggingMixin", ["object"], "A mixin class to add logging."),
    (
        "common.pickler",
        "TavrinForkingPickler",
        ["Pickler"],
        "\n    Add a .register() method of multiprocessing.reduction.ForkingPickler by inheriting from "
        "cloudpickle.Pickler.\n    ",
    ),
    (
        "capture.output_tap",
        "TavrinOutputTap",
        ["object"],
        "Wrapper manager for display-pub Session's send method.\n\nWhile wrapped, the following methods are replaced for "
        "the whole process:\n    - sys.stdout.write()\n    - sys.stderr.write()\n    - shell.display_pub.publish()\n"
        "    - shell.display_pub.clear_output()\n\nOutput travels through two chains:\n"
        "    text:    print() -> sys.stdout.write() -> the stream's own send\n"
        "    display: display() -> shell.display_pub.publish() -> the publisher's own send\n\n"
        "On Windows, sys.stdout is sometimes a colorama StreamWrapper instead of\nipykernel's OutStream.\n",
    ),
    ("ipython.engine_host", "TavrinIPEngineHost", ["IPKernelApp"], "The IPYKernel application class for Tavrin."),
    (
        "ipython.view_relay",
        "TavrinViewRelay",
        ["Thread"],
        "A router that forwards display_data passed to the IOSub socket to the display_pub in InteractiveShell.",
    ),
    ("executors.remote_executor.tasks", "TavrinRemotePingTask", ["Task"], "Remote ping task."),
    ("executors.remote_executor.tasks", "TavrinRemoteComponentExecuteTask", ["Task"], "Remote execution task."),
    (
        "callbacks.flow_reporter",
        "TavrinFlowHook",
        ["object"],
        "Connector for communicating from Python kernel to API server.",
    ),
    ("parameters_optimizer.callbacks.hook_contract", "ITavrinHPOCallback", ["object"], "Callback interface."),
    ("parameters_optimizer.callbacks.trial_ticker", "TavrinHPOTrialTickerCallback", ["ITavrinHPOCallback"], None),
    ("parameters_optimizer.callbacks.halt_guard", "TavrinHPOHaltGuardCallback", ["ITavrinHPOCallback"], None),
    ("parameters_optimizer.optimizers.tuning_driver", "TavrinHPOptimizer", ["object"], "Parameter optimizing manager."),
    ("misc.templates.blueprint_base", "SingletonInstance", ["type"], "Singleton base class."),
    ("misc.templates.blueprint_base", "BlueprintBase", ["object"], None),
    ("misc.templates.script_blueprint", "ScriptBlueprint", ["BlueprintBase"], None),
    ("misc.templates.kfp_blueprint", "KfpBlueprintBase", ["BlueprintBase"], None),
    ("misc.templates.kfp_blueprint", "KfpBlueprintComponent", ["KfpBlueprintBase"], None),
    ("misc.templates.kfp_blueprint", "KfpBlueprintPipeline", ["KfpBlueprintBase"], None),
    (
        "components.snippet_node",
        "TavrinComponentSnippetNode",
        ["object"],
        "Data structure to represent a code cell in a pipeline (or a graph node.)",
    ),
]


def resolve(module, path):
    obj = importlib.import_module("tavrin_core." + module)
    for part in path.split("."):
        obj = inspect.getattr_static(obj, part)
    if isinstance(obj, (classmethod, staticmethod)):
        obj = obj.__func__
    if isinstance(obj, property):
        obj = obj.fget
    return getattr(obj, "__wrapped__", obj)  # initialize is wrapped by catch_config_error


def render(function):
    """The signature as written in a declaration, annotation texts unquoted."""
    sig = inspect.signature(function)
    parts = []
    for p in sig.parameters.values():
        if p.kind == p.KEYWORD_ONLY and not any(q.kind == q.VAR_POSITIONAL for q in sig.parameters.values()):
            if "*" not in parts:
                parts.append("*")
        text = {p.VAR_POSITIONAL: "*", p.VAR_KEYWORD: "**"}.get(p.kind, "") + p.name
        if p.annotation is not p.empty:
            text += ": " + p.annotation
        if p.default is not p.empty:
            text += " = " + repr(p.default)
        parts.append(text)
    result = "(" + ", ".join(parts) + ")"
    if sig.return_annotation is not sig.empty:
        result += " -> " + sig.return_annotation
    return result


@pytest.mark.parametrize("module, path, signature, doc", FUNCTIONS, ids=[f"{m}.{p}" for m, p, *_ in FUNCTIONS])
def test_function(module, path, signature, doc):
    function = resolve(module, path)
    assert render(function) == signature
    assert function.__doc__ == doc
    assert function.__module__ == "tavrin_core." + module
    assert function.__qualname__ == path and function.__name__ == path.rsplit(".", 1)[-1]
    if "." not in path:
        # module functions travel to process pools by reference
        for dumps in (pickle.dumps, cloudpickle.dumps):
            assert pickle.loads(dumps(function)) is function


@pytest.mark.parametrize("module, name, bases, doc", CLASSES, ids=[c[1] for c in CLASSES])
def test_class(module, name, bases, doc):
    cls = getattr(importlib.import_module("tavrin_core." + module), name)
    assert [b.__name__ for b in cls.__bases__] == bases
    assert cls.__doc__ == doc
    assert (cls.__module__, cls.__qualname__) == ("tavrin_core." + module, name)
    assert pickle.loads(pickle.dumps(cls)) is cls


def test_a_flow_hook_is_called_as_it_posts():
    from tavrin_core.callbacks import TavrinFlowHook

    assert TavrinFlowHook.__call__ is TavrinFlowHook.post
