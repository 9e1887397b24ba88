from .flow_reporter import TavrinFlowHook
